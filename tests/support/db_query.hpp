#pragma once
// Reads one number from an SQLite database file, as the rendezvous server left it. Link SQLite.

#include <cstdint>
#include <filesystem>
#include <string>

#include <sqlite3.h>

namespace qlm_test {

// The first column of the first row of `sql`, opened read-only; -1 when there is no row or no file.
inline std::int64_t db_number(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
        if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

} // namespace qlm_test
