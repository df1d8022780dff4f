#pragma once
// The device registry: device UUID -> numeric device ID, public key, PC description, last heartbeat.
// Every statement is prepared with bound parameters; nothing a client sends becomes SQL text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parties.hpp"
#include "util/error.hpp"

struct sqlite3;

namespace rendezvous {

// The range new device IDs come from: the six-digit numbers clients take for IDs. IDs handed out
// before, outside it, keep working.
inline constexpr std::uint64_t FIRST_DEVICE_ID = 100000;
inline constexpr std::uint64_t LAST_DEVICE_ID = 999999;

// A device neither registered nor sent a heartbeat for this long has left: its ID may go to another.
inline constexpr std::chrono::seconds DEVICE_GONE_AFTER{365 * 86400};

// New IDs (new devices and new IDs of known ones) one address (IPv6: one /64), one /56 and one /48 may
// have in a UTC day.
inline constexpr ReachLimits DEFAULT_NEW_IDS_PER_SOURCE = {20, 40, 100};

// Why no ID was handed out.
enum class IdRefusal { UnknownDevice, NoneLeft, SourceFull, KeyTaken };
using IdGrant = std::expected<std::uint64_t, IdRefusal>;

// Where a request for an ID comes from: the parties of its address, nearest first, and the UTC day.
struct Origin {
    Parties sources;
    std::uint64_t day = 0;
};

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
    // The request's signature: a submission is stored once, however often it is sent.
    std::string signature;
    // The day the signature was made for.
    std::uint64_t signed_day = 0;
};

enum class Stored { Yes, DeviceFull, SourceFull, Repeat };

class Registry {
public:
    // `path` is a file name or ":memory:". Opens in WAL mode and creates the schema when missing.
    static Result<Registry> open(const std::string& path);

    void set_support_limits(const SupportLimits& l) { support_ = l; }
    void set_new_ids_per_source(const ReachLimits& l) { new_ids_per_source_ = l; }

    Registry(Registry&& other) noexcept;
    Registry& operator=(Registry&& other) noexcept;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // Keeps the ID of a known UUID (updating key and description), else gives it a fresh one. A key
    // another device holds is KeyTaken, unless `key_proven()` (the request is signed by that key; asked
    // only then) and the UUID is new: then the key's device takes the UUID, and keeps its ID. SourceFull when
    // one of `from`'s parties has had its new IDs for the day, NoneLeft when every ID of the range is taken
    // by a device seen within DEVICE_GONE_AFTER or given up within that time.
    Result<IdGrant> register_device(const std::string& uuid, const std::string& pubkey,
                                    const std::string& description, const Origin& from,
                                    const std::function<bool()>& key_proven = {});
    // A fresh ID for a known UUID; UnknownDevice for an unknown one, the others as above. The ID given
    // up goes to nobody for DEVICE_GONE_AFTER.
    Result<IdGrant> new_id(const std::string& uuid, const Origin& from);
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
    // The free IDs of the range, read once at open: a pick then costs the same however full it is.
    Result<> load_free_ids();
    // A free ID drawn at random and taken off the free list; when the list is empty the devices gone
    // longest are removed first, and the IDs given up that long ago come back. nullopt when nothing is
    // free.
    Result<std::optional<std::uint64_t>> take_free_id();
    Result<> reclaim_gone();
    // Moves the row holding `pubkey` to `uuid`; its ID when there was one.
    Result<std::optional<std::uint64_t>> take_over(const std::string& uuid, const std::string& pubkey,
                                                   const std::string& description);
    // Whether each of `from`'s parties may have one more new ID today, and booking one for each.
    Result<bool> new_id_allowed(const Origin& from);
    Result<> book_new_id(const Origin& from);
    // Takes a free ID and runs `use` with it inside one transaction, within `from`'s budget.
    template <class Use> Result<IdGrant> with_new_id(const Origin& from, Use use);
    Result<std::optional<std::string>> text_by_id(const char* sql, std::uint64_t id);
    // Runs `insert` inside one transaction once the source's budget allows `bytes` more, and books them.
    template <class Insert>
    Result<Stored> within_budget(const Submitter& from, std::size_t bytes, Insert insert);

    sqlite3* db_ = nullptr;
    SupportLimits support_;
    ReachLimits new_ids_per_source_ = DEFAULT_NEW_IDS_PER_SOURCE;
    std::vector<std::uint32_t> free_ids_;
};

// A uniformly drawn number below `n` (n > 0) from the system's random source.
std::uint64_t random_below(std::uint64_t n);

// 128 random bits as 32 lower-case hex digits.
std::string random_session_id();

} // namespace rendezvous
