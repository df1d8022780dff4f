#pragma once
// The device registry: device UUID -> numeric device ID, public key, PC description, last heartbeat.
// Every statement is prepared with bound parameters; nothing a client sends becomes SQL text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/error.hpp"

struct sqlite3;

namespace rendezvous {

// The range new device IDs come from: the six-digit numbers clients take for IDs. IDs handed out
// before, outside it, keep working.
inline constexpr std::uint64_t FIRST_DEVICE_ID = 100000;
inline constexpr std::uint64_t LAST_DEVICE_ID = 999999;

// Why no ID was handed out.
enum class IdRefusal { UnknownDevice, NoneLeft };
using IdGrant = std::expected<std::uint64_t, IdRefusal>;

class Registry {
public:
    // `path` is a file name or ":memory:". Opens in WAL mode and creates the schema when missing.
    static Result<Registry> open(const std::string& path);

    Registry(Registry&& other) noexcept;
    Registry& operator=(Registry&& other) noexcept;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // Keeps the ID of a known UUID (updating key and description), else gives it a fresh one; NoneLeft
    // when every ID of the range is taken.
    Result<IdGrant> register_device(const std::string& uuid, const std::string& pubkey,
                                    const std::string& description);
    // A fresh ID for a known UUID; UnknownDevice for an unknown one, NoneLeft as above.
    Result<IdGrant> new_id(const std::string& uuid);
    // False when the UUID and the ID do not belong together.
    Result<bool> heartbeat(const std::string& uuid, std::uint64_t id);

    // Support submissions. A feedback is refused (false) when the device already sent one on `day`.
    Result<bool> add_feedback(std::uint64_t device_id, std::uint64_t day, const std::string& category,
                              const std::string& subject, const std::string& message,
                              const std::string& system_info);
    Result<> add_diagnostics(std::uint64_t device_id, const std::string& log, const std::string& note,
                             const std::string& system_info);

    Result<std::optional<std::string>> pubkey_of(std::uint64_t id);
    Result<std::optional<std::uint64_t>> id_of(const std::string& uuid);
    Result<std::optional<std::string>> uuid_of(std::uint64_t id);

private:
    explicit Registry(sqlite3* db) : db_(db) {}
    // A free ID of the range other than `avoid`; nullopt when there is none.
    Result<std::optional<std::uint64_t>> fresh_id(std::optional<std::uint64_t> avoid);
    // The first free ID at or after `from` up to LAST_DEVICE_ID.
    Result<std::optional<std::uint64_t>> free_id_from(std::uint64_t from, std::optional<std::uint64_t> avoid);
    Result<std::optional<std::string>> text_by_id(const char* sql, std::uint64_t id);

    sqlite3* db_ = nullptr;
};

// A uniformly drawn ID of the range (FIRST_DEVICE_ID .. LAST_DEVICE_ID) from the system's random source.
std::uint64_t random_device_id();

// 128 random bits as 32 lower-case hex digits.
std::string random_session_id();

} // namespace rendezvous
