#pragma once
// The device registry: device UUID -> numeric device ID, public key, PC description, last heartbeat.
// Every statement is prepared with bound parameters; nothing a client sends becomes SQL text.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

struct sqlite3;

namespace rendezvous {

class Registry {
public:
    // `path` is a file name or ":memory:". Opens in WAL mode and creates the schema when missing.
    static Result<Registry> open(const std::string& path);

    Registry(Registry&& other) noexcept;
    Registry& operator=(Registry&& other) noexcept;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // Keeps the ID of a known UUID (updating key and description), else gives it a fresh one.
    Result<std::uint64_t> register_device(const std::string& uuid, const std::string& pubkey,
                                          const std::string& description);
    // A fresh ID for a known UUID; nullopt for an unknown one.
    Result<std::optional<std::uint64_t>> new_id(const std::string& uuid);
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
    Result<std::uint64_t> fresh_id(std::optional<std::uint64_t> avoid);
    Result<std::optional<std::string>> text_by_id(const char* sql, std::uint64_t id);

    sqlite3* db_ = nullptr;
};

// A uniformly drawn number of nine digits (100000000 .. 999999999) from the system's random source.
std::uint64_t random_device_id();

// 128 random bits as 32 lower-case hex digits.
std::string random_session_id();

} // namespace rendezvous
