#include "registry.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <openssl/rand.h>
#include <sqlite3.h>

namespace rendezvous {

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One prepared statement, finalized on every path out.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, const std::string& s) {
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_); }
    std::int64_t int_col(int i) const { return sqlite3_column_int64(st_, i); }
    bool null_col(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
    std::string text_col(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }
    std::unexpected<util::Error> error(std::string_view what) const {
        return util::fail("{}: {}", what, sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Binds `args` as ?1, ?2, ... and runs the statement to its end; `what` names it in an error.
template <class... Args>
Result<> run(sqlite3* db, std::string_view what, const char* sql, const Args&... args) {
    Stmt st(db, sql);
    if (!st.ok()) return st.error(what);
    int i = 0;
    (st.bind(++i, args), ...);
    if (st.step() != SQLITE_DONE) return st.error(what);
    return {};
}

// The first `N` columns, as whole numbers, of the first row `sql` gives for `args`; none without a row.
template <std::size_t N, class... Args>
Result<std::optional<std::array<std::int64_t, N>>> first_row(sqlite3* db, std::string_view what,
                                                             const char* sql, const Args&... args) {
    Stmt st(db, sql);
    if (!st.ok()) return st.error(what);
    int i = 0;
    (st.bind(++i, args), ...);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return st.error(what);
    std::array<std::int64_t, N> row{};
    for (std::size_t c = 0; c < N; ++c)
        row[c] = st.int_col(static_cast<int>(c));
    return row;
}

bool is_unique_violation(int rc) {
    return rc == SQLITE_CONSTRAINT || (rc & 0xff) == SQLITE_CONSTRAINT;
}

// Inserts race only with another process sharing the file, so a few rounds settle it.
constexpr int ID_ATTEMPTS = 32;
// Gone devices are removed this many at a time, oldest first, when no ID is free.
constexpr int RECLAIM_BATCH = 256;

} // namespace

std::uint64_t random_below(std::uint64_t n) {
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
    for (;;) {
        std::uint64_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
        if (r < limit) return r % n;
    }
}

std::string random_session_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

Result<Registry> Registry::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Registry reg(db);
    if (rc != SQLITE_OK) {
        return util::fail("cannot open registry {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db, 5000);
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS devices ("
        " uuid TEXT PRIMARY KEY NOT NULL,"
        " id INTEGER NOT NULL UNIQUE,"
        " pubkey TEXT NOT NULL,"
        " description TEXT NOT NULL,"
        " registered INTEGER NOT NULL,"
        " last_heartbeat INTEGER);"
        // Who held a key, and who has been away longest.
        "CREATE INDEX IF NOT EXISTS devices_by_key ON devices (pubkey);"
        "CREATE INDEX IF NOT EXISTS devices_by_seen ON devices (coalesce(last_heartbeat, registered));"
        // IDs their devices gave up for new ones, and when: nobody gets them for DEVICE_GONE_AFTER.
        "CREATE TABLE IF NOT EXISTS retired_ids ("
        " id INTEGER PRIMARY KEY NOT NULL,"
        " retired INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS retired_ids_by_age ON retired_ids (retired);"
        "CREATE TABLE IF NOT EXISTS new_id_usage ("
        " source TEXT NOT NULL,"
        " day INTEGER NOT NULL,"
        " ids INTEGER NOT NULL,"
        " PRIMARY KEY (source, day));"
        "CREATE TABLE IF NOT EXISTS seen_signatures ("
        " signature TEXT PRIMARY KEY NOT NULL,"
        " day INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS feedback ("
        " device_id INTEGER NOT NULL,"
        " day INTEGER NOT NULL,"
        " category TEXT NOT NULL,"
        " subject TEXT NOT NULL,"
        " message TEXT NOT NULL,"
        " system_info TEXT NOT NULL,"
        " received INTEGER NOT NULL,"
        " UNIQUE (device_id, day));"
        "CREATE TABLE IF NOT EXISTS diagnostics ("
        " device_id INTEGER NOT NULL,"
        " log TEXT NOT NULL,"
        " note TEXT NOT NULL,"
        " system_info TEXT NOT NULL,"
        " received INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS diagnostics_by_device ON diagnostics (device_id, received);"
        "CREATE TABLE IF NOT EXISTS support_usage ("
        " source TEXT NOT NULL,"
        " day INTEGER NOT NULL,"
        " submissions INTEGER NOT NULL,"
        " bytes INTEGER NOT NULL,"
        " PRIMARY KEY (source, day));";
    char* err = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        return util::fail("cannot prepare registry {}: {}", path, msg);
    }
    if (auto loaded = reg.load_free_ids(); !loaded) return std::unexpected(loaded.error());
    return reg;
}

Registry::Registry(Registry&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), support_(other.support_),
      new_ids_per_source_(other.new_ids_per_source_), free_ids_(std::move(other.free_ids_)) {}

Registry& Registry::operator=(Registry&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
        support_ = other.support_;
        new_ids_per_source_ = other.new_ids_per_source_;
        free_ids_ = std::move(other.free_ids_);
    }
    return *this;
}

Registry::~Registry() {
    sqlite3_close(db_);
}

Result<> Registry::load_free_ids() {
    constexpr std::uint64_t span = LAST_DEVICE_ID - FIRST_DEVICE_ID + 1;
    std::vector<bool> taken(span);
    Stmt q(db_, "SELECT id FROM devices WHERE id BETWEEN ?1 AND ?2"
                " UNION ALL SELECT id FROM retired_ids WHERE id BETWEEN ?1 AND ?2");
    if (!q.ok()) return q.error("free IDs");
    q.bind(1, static_cast<std::int64_t>(FIRST_DEVICE_ID)).bind(2, static_cast<std::int64_t>(LAST_DEVICE_ID));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        taken[static_cast<std::uint64_t>(q.int_col(0)) - FIRST_DEVICE_ID] = true;
    if (rc != SQLITE_DONE) return q.error("free IDs");
    free_ids_.clear();
    for (std::uint64_t i = 0; i < span; ++i)
        if (!taken[i]) free_ids_.push_back(static_cast<std::uint32_t>(FIRST_DEVICE_ID + i));
    return {};
}

Result<> Registry::reclaim_gone() {
    // Devices gone longest, and IDs given up as long ago, count alike.
    for (const char* sql : {"DELETE FROM devices WHERE rowid IN (SELECT rowid FROM devices"
                            " WHERE coalesce(last_heartbeat, registered) < ?1"
                            " ORDER BY coalesce(last_heartbeat, registered) LIMIT ?2) RETURNING id",
                            "DELETE FROM retired_ids WHERE id IN (SELECT id FROM retired_ids"
                            " WHERE retired < ?1 ORDER BY retired LIMIT ?2) RETURNING id"}) {
        Stmt del(db_, sql);
        if (!del.ok()) return del.error("reclaim");
        del.bind(1, now_seconds() - DEVICE_GONE_AFTER.count()).bind(2, std::int64_t{RECLAIM_BATCH});
        int rc;
        while ((rc = del.step()) == SQLITE_ROW) {
            const auto id = static_cast<std::uint64_t>(del.int_col(0));
            if (id >= FIRST_DEVICE_ID && id <= LAST_DEVICE_ID)
                free_ids_.push_back(static_cast<std::uint32_t>(id));
        }
        if (rc != SQLITE_DONE) return del.error("reclaim");
    }
    return {};
}

Result<std::optional<std::uint64_t>> Registry::take_free_id() {
    if (free_ids_.empty())
        if (auto r = reclaim_gone(); !r) return std::unexpected(r.error());
    if (free_ids_.empty()) return std::optional<std::uint64_t>();
    const auto at = random_below(free_ids_.size());
    const std::uint64_t id = free_ids_[at];
    free_ids_[at] = free_ids_.back();
    free_ids_.pop_back();
    return std::optional<std::uint64_t>(id);
}

Result<bool> Registry::new_id_allowed(const Origin& from) {
    for (std::size_t i = 0; i < from.sources.size() && i < new_ids_per_source_.size(); ++i) {
        auto used = first_row<1>(db_, "budget", "SELECT ids FROM new_id_usage WHERE source = ?1 AND day = ?2",
                                 from.sources[i], static_cast<std::int64_t>(from.day));
        if (!used) return std::unexpected(used.error());
        if (*used && (**used)[0] >= static_cast<std::int64_t>(new_ids_per_source_[i])) return false;
    }
    return true;
}

Result<> Registry::book_new_id(const Origin& from) {
    const auto day = static_cast<std::int64_t>(from.day);
    for (const auto& source : from.sources)
        if (auto r = run(db_, "budget",
                         "INSERT INTO new_id_usage (source, day, ids) VALUES (?1, ?2, 1)"
                         " ON CONFLICT (source, day) DO UPDATE SET ids = ids + 1",
                         source, day);
            !r)
            return r;
    return run(db_, "budget", "DELETE FROM new_id_usage WHERE day < ?1", day - 1);
}

namespace {

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at once: another process sharing the file cannot book the same
        // budget between our check and our insert.
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        if (ok_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool ok() const { return ok_; }
    bool commit() {
        ok_ = false;
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3* db_;
    bool ok_ = false;
};

std::unexpected<util::Error> db_error(sqlite3* db, std::string_view what) {
    return util::fail("{}: {}", what, sqlite3_errmsg(db));
}

} // namespace

// `use(id)` gives SQLITE_DONE once the ID is the device's, a unique violation when another process took
// it meanwhile, or another code.
template <class Use> Result<IdGrant> Registry::with_new_id(const Origin& from, Use use) {
    for (int i = 0; i < ID_ATTEMPTS; ++i) {
        Transaction tx(db_);
        if (!tx.ok()) return db_error(db_, "new id");
        auto allowed = new_id_allowed(from);
        if (!allowed) return std::unexpected(allowed.error());
        if (!*allowed) return IdGrant(std::unexpected(IdRefusal::SourceFull));
        auto id = take_free_id();
        if (!id) return std::unexpected(id.error());
        if (!*id) return IdGrant(std::unexpected(IdRefusal::NoneLeft));
        auto used = use(**id);
        if (!used) {
            free_ids_.push_back(static_cast<std::uint32_t>(**id));
            return std::unexpected(used.error());
        }
        if (!*used) continue; // taken by another process: it is not free, so it stays off the list
        if (auto booked = book_new_id(from); !booked || !tx.commit()) {
            free_ids_.push_back(static_cast<std::uint32_t>(**id));
            return booked ? db_error(db_, "new id") : std::unexpected(booked.error());
        }
        return IdGrant(**id);
    }
    return util::fail("new id: no free device ID found");
}

Result<std::optional<std::uint64_t>> Registry::take_over(const std::string& uuid, const std::string& pubkey,
                                                         const std::string& description) {
    Stmt upd(db_, "UPDATE devices SET uuid = ?1, description = ?3, last_heartbeat = ?4 WHERE rowid ="
                  " (SELECT rowid FROM devices WHERE pubkey = ?2"
                  "  ORDER BY coalesce(last_heartbeat, registered) DESC LIMIT 1) RETURNING id");
    if (!upd.ok()) return upd.error("register");
    upd.bind(1, uuid).bind(2, pubkey).bind(3, description).bind(4, now_seconds());
    const int rc = upd.step();
    if (rc == SQLITE_ROW) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(upd.int_col(0)));
    if (rc != SQLITE_DONE) return upd.error("register");
    return std::optional<std::uint64_t>();
}

Result<IdGrant> Registry::register_device(const std::string& uuid, const std::string& pubkey,
                                          const std::string& description, const Origin& from,
                                          const std::function<bool()>& key_proven) {
    // A key names one device: another's key under a UUID of one's own would pass its offers off as ours.
    // Whoever proves to hold the key is that device, though, under whatever UUID it has now (a PC that
    // lost its UUID file makes a new one): a new UUID then takes the key's row, ID and all.
    {
        Stmt held(db_, "SELECT 1 FROM devices WHERE pubkey = ?1 AND uuid != ?2 LIMIT 1");
        if (!held.ok()) return held.error("register");
        held.bind(1, pubkey).bind(2, uuid);
        int rc = held.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return held.error("register");
        if (rc == SQLITE_ROW) {
            if (!key_proven || !key_proven()) return IdGrant(std::unexpected(IdRefusal::KeyTaken));
            auto own = id_of(uuid);
            if (!own) return std::unexpected(own.error());
            // Two rows would become one: that is not what a lost UUID file asks for.
            if (*own) return IdGrant(std::unexpected(IdRefusal::KeyTaken));
            auto moved = take_over(uuid, pubkey, description);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) return IdGrant(**moved);
        }
    }

    // A registration is a sign of life, as a heartbeat is.
    Stmt upd(db_, "UPDATE devices SET pubkey = ?2, description = ?3, last_heartbeat = ?4 WHERE uuid = ?1"
                  " RETURNING id");
    if (!upd.ok()) return upd.error("register");
    upd.bind(1, uuid).bind(2, pubkey).bind(3, description).bind(4, now_seconds());
    int rc = upd.step();
    if (rc == SQLITE_ROW) return IdGrant(static_cast<std::uint64_t>(upd.int_col(0)));
    if (rc != SQLITE_DONE) return upd.error("register");

    bool raced = false;
    auto granted = with_new_id(from, [&](std::uint64_t id) -> Result<bool> {
        Stmt ins(
            db_,
            "INSERT INTO devices (uuid, id, pubkey, description, registered) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!ins.ok()) return ins.error("register");
        ins.bind(1, uuid).bind(2, static_cast<std::int64_t>(id)).bind(3, pubkey).bind(4, description);
        ins.bind(5, now_seconds());
        const int r = ins.step();
        if (r == SQLITE_DONE) return true;
        if (!is_unique_violation(r)) return ins.error("register");
        // Another process sharing the file took the ID, or registered the UUID, meanwhile.
        auto known = id_of(uuid);
        if (!known || !*known) return false;
        raced = true;
        return util::fail("registered meanwhile");
    });
    if (raced && !granted)
        if (auto known = id_of(uuid); known && *known) return IdGrant(**known);
    return granted;
}

Result<IdGrant> Registry::new_id(const std::string& uuid, const Origin& from) {
    auto current = id_of(uuid);
    if (!current) return std::unexpected(current.error());
    if (!*current) return IdGrant(std::unexpected(IdRefusal::UnknownDevice));
    bool gone = false;
    auto granted = with_new_id(from, [&](std::uint64_t id) -> Result<bool> {
        Stmt upd(db_, "UPDATE devices SET id = ?2 WHERE uuid = ?1");
        if (!upd.ok()) return upd.error("new id");
        upd.bind(1, uuid).bind(2, static_cast<std::int64_t>(id));
        const int rc = upd.step();
        if (is_unique_violation(rc)) return false;
        if (rc != SQLITE_DONE) return upd.error("new id");
        gone = sqlite3_changes(db_) == 0;
        if (gone) return util::fail("removed meanwhile");
        // The old ID is still in address books and on notes: the next newcomer must not answer to it.
        if (**current < FIRST_DEVICE_ID || **current > LAST_DEVICE_ID) return true;
        if (auto r = run(db_, "new id", "INSERT OR REPLACE INTO retired_ids (id, retired) VALUES (?1, ?2)",
                         static_cast<std::int64_t>(**current), now_seconds());
            !r)
            return std::unexpected(r.error());
        return true;
    });
    if (gone) return IdGrant(std::unexpected(IdRefusal::UnknownDevice));
    return granted;
}

Result<bool> Registry::heartbeat(const std::string& uuid, std::uint64_t id) {
    Stmt upd(db_, "UPDATE devices SET last_heartbeat = ?3 WHERE uuid = ?1 AND id = ?2");
    if (!upd.ok()) return upd.error("heartbeat");
    upd.bind(1, uuid).bind(2, static_cast<std::int64_t>(id)).bind(3, now_seconds());
    if (upd.step() != SQLITE_DONE) return upd.error("heartbeat");
    return sqlite3_changes(db_) > 0;
}

template <class Insert>
Result<Stored> Registry::within_budget(const Submitter& from, std::size_t bytes, Insert insert) {
    Transaction tx(db_);
    if (!tx.ok()) return db_error(db_, "support");
    // A signature is over the path, the day and the body: the same one again is the same request again.
    auto seen =
        first_row<0>(db_, "support", "SELECT 1 FROM seen_signatures WHERE signature = ?1", from.signature);
    if (!seen) return std::unexpected(seen.error());
    if (*seen) return Stored::Repeat;
    const auto day = static_cast<std::int64_t>(from.day);
    auto used = first_row<2>(db_, "support",
                             "SELECT submissions, bytes FROM support_usage WHERE source = ?1 AND day = ?2",
                             from.source, day);
    if (!used) return std::unexpected(used.error());
    const auto [n, b] = used->value_or(std::array<std::int64_t, 2>{});
    if (n >= static_cast<std::int64_t>(support_.submissions_per_source) ||
        b + static_cast<std::int64_t>(bytes) > static_cast<std::int64_t>(support_.bytes_per_source))
        return Stored::SourceFull;

    auto stored = insert();
    if (!stored || *stored != Stored::Yes) return stored;

    Result<> done = run(db_, "support",
                        "INSERT INTO support_usage (source, day, submissions, bytes) VALUES (?1, ?2, 1, ?3)"
                        " ON CONFLICT (source, day) DO UPDATE SET submissions = submissions + 1,"
                        " bytes = bytes + excluded.bytes",
                        from.source, day, static_cast<std::int64_t>(bytes));
    if (done)
        done = run(db_, "support", "INSERT INTO seen_signatures (signature, day) VALUES (?1, ?2)",
                   from.signature, static_cast<std::int64_t>(from.signed_day));
    // A signature of a day before yesterday is refused anyway.
    if (done) done = run(db_, "support", "DELETE FROM seen_signatures WHERE day < ?1", day - 1);
    // Yesterday's stays for a client whose clock is a day behind; older days are done with.
    if (done) done = run(db_, "support", "DELETE FROM support_usage WHERE day < ?1", day - 1);
    if (!done) return std::unexpected(done.error());
    if (!tx.commit()) return db_error(db_, "support");
    return Stored::Yes;
}

Result<Stored> Registry::add_feedback(const Submitter& from, const std::string& category,
                                      const std::string& subject, const std::string& message,
                                      const std::string& system_info) {
    const std::size_t bytes = category.size() + subject.size() + message.size() + system_info.size();
    return within_budget(from, bytes, [&]() -> Result<Stored> {
        Stmt ins(db_,
                 "INSERT INTO feedback (device_id, day, category, subject, message, system_info, received)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!ins.ok()) return ins.error("feedback");
        ins.bind(1, static_cast<std::int64_t>(from.device_id)).bind(2, static_cast<std::int64_t>(from.day));
        ins.bind(3, category).bind(4, subject).bind(5, message).bind(6, system_info).bind(7, now_seconds());
        const int rc = ins.step();
        if (rc == SQLITE_DONE) return Stored::Yes;
        if (is_unique_violation(rc)) return Stored::DeviceFull;
        return ins.error("feedback");
    });
}

Result<Stored> Registry::add_diagnostics(const Submitter& from, const std::string& log,
                                         const std::string& note, const std::string& system_info) {
    const std::size_t bytes = log.size() + note.size() + system_info.size();
    return within_budget(from, bytes, [&]() -> Result<Stored> {
        const auto start = static_cast<std::int64_t>(from.day) * 86400;
        Stmt count(
            db_,
            "SELECT count(*) FROM diagnostics WHERE device_id = ?1 AND received >= ?2 AND received < ?3");
        if (!count.ok()) return count.error("diagnostics");
        count.bind(1, static_cast<std::int64_t>(from.device_id)).bind(2, start).bind(3, start + 86400);
        if (count.step() != SQLITE_ROW) return count.error("diagnostics");
        if (count.int_col(0) >= static_cast<std::int64_t>(support_.diagnostics_per_device))
            return Stored::DeviceFull;
        Stmt ins(db_, "INSERT INTO diagnostics (device_id, log, note, system_info, received) VALUES (?1, ?2, "
                      "?3, ?4, ?5)");
        if (!ins.ok()) return ins.error("diagnostics");
        ins.bind(1, static_cast<std::int64_t>(from.device_id))
            .bind(2, log)
            .bind(3, note)
            .bind(4, system_info);
        ins.bind(5, now_seconds());
        if (ins.step() != SQLITE_DONE) return ins.error("diagnostics");
        return Stored::Yes;
    });
}

Result<std::optional<std::string>> Registry::text_by_id(const char* sql, std::uint64_t id) {
    Stmt q(db_, sql);
    if (!q.ok()) return q.error("lookup");
    q.bind(1, static_cast<std::int64_t>(id));
    int rc = q.step();
    if (rc == SQLITE_ROW) return std::optional<std::string>(q.text_col(0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return q.error("lookup");
}

Result<std::optional<std::string>> Registry::pubkey_of(std::uint64_t id) {
    return text_by_id("SELECT pubkey FROM devices WHERE id = ?1", id);
}

Result<std::optional<std::string>> Registry::uuid_of(std::uint64_t id) {
    return text_by_id("SELECT uuid FROM devices WHERE id = ?1", id);
}

Result<std::optional<std::uint64_t>> Registry::id_of(const std::string& uuid) {
    Stmt q(db_, "SELECT id FROM devices WHERE uuid = ?1");
    if (!q.ok()) return q.error("lookup");
    q.bind(1, uuid);
    int rc = q.step();
    if (rc == SQLITE_ROW) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(q.int_col(0)));
    if (rc == SQLITE_DONE) return std::optional<std::uint64_t>();
    return q.error("lookup");
}

} // namespace rendezvous
