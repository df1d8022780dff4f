#pragma once
// The device registry: device UUID -> numeric device ID, public key, PC description, last heartbeat.
// Every statement is prepared with bound parameters; nothing a client sends becomes SQL text.

#include <cstddef>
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

// What support submissions may store in a day. A feedback is one a device; the texts are what a
// stranger's made-up devices would fill the database with, so one address has a budget of its own.
struct SupportLimits {
    std::size_t diagnostics_per_device = 3;
    std::size_t submissions_per_source = 50;
    std::size_t bytes_per_source = 16u << 20;
};

struct Submitter {
    std::uint64_t device_id = 0;
    std::uint64_t day = 0;
    std::string source;
};

enum class Stored { Yes, DeviceFull, SourceFull };

class Registry {
public:
    // `path` is a file name or ":memory:". Opens in WAL mode and creates the schema when missing.
    static Result<Registry> open(const std::string& path);

    void set_support_limits(const SupportLimits& l) { support_ = l; }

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

    // Support submissions, stored only within the limits of the device and of the source address (one
    // text naming the address or its network) for the UTC day `day`.
    Result<Stored> add_feedback(const Submitter& from, const std::string& category,
                                const std::string& subject, const std::string& message,
                                const std::string& system_info);
    Result<Stored> add_diagnostics(const Submitter& from, const std::string& log, const std::string& note,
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
    // Runs `insert` inside one transaction once the source's budget allows `bytes` more, and books them.
    template <class Insert>
    Result<Stored> within_budget(const Submitter& from, std::size_t bytes, Insert insert);

    sqlite3* db_ = nullptr;
    SupportLimits support_;
};

// A uniformly drawn ID of the range (FIRST_DEVICE_ID .. LAST_DEVICE_ID) from the system's random source.
std::uint64_t random_device_id();

// 128 random bits as 32 lower-case hex digits.
std::string random_session_id();

} // namespace rendezvous
