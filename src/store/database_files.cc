/*
 * Works on whole SQLite files through the C API: an online backup into a new file, a quick
 * integrity check, a table lookup and the recognition of companion file names. Every connection is
 * opened through a file: URI built by file_uri and held in a Handle, so it is closed on every
 * exit, including a thrown DatabaseError. The read functions turn open and prepare failures into
 * false.
 */
#include "store/database_files.h"

#include "store/sqlite.h"

#include <sqlite3.h>

namespace tallwick::sql {
namespace {

// Closes on every way out.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close_v2(db); }
};

void open(Handle& handle, const std::string& uri, int flags) {
    const int rc = sqlite3_open_v2(uri.c_str(), &handle.db, flags | SQLITE_OPEN_URI, nullptr);
    // The low eight bits of an SQLite result code are its primary code, and that is what
    // DatabaseError receives.
    if (rc != SQLITE_OK) throw DatabaseError(rc & 0xFF, "cannot open the database");
}

// A file: URI for a path, with the characters URIs reserve escaped.
std::string file_uri(const std::filesystem::path& path, const std::string& query) {
    std::string uri = "file:";
    for (unsigned char c : path.string()) {
        // Besides the reserved %, ? and #, control bytes, space and every byte outside ASCII are
        // escaped; a space, for example, becomes %20.
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            static const char* hex = "0123456789ABCDEF";
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + query;
}

}  // namespace

void backup_database(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::error_code ec;
    // symlink_status also sees a link at the destination, even a dangling one, so such a link is
    // refused as well.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
        throw DatabaseError(SQLITE_CANTOPEN, "the destination exists");
    }
    int rc = SQLITE_OK;
    {
        Handle from;
        Handle to;
        open(from, file_uri(source, "mode=ro"), SQLITE_OPEN_READONLY);
        // Lets the source connection wait up to 30000 ms for a lock held by a writer.
        sqlite3_busy_timeout(from.db, 30000);
        open(to, file_uri(destination, "mode=rwc"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
        if (backup == nullptr) {
            rc = sqlite3_errcode(to.db);
        } else {
            // Busy or locked steps are retried: a writer of the source holds it only briefly.
            do {
                // A page count of -1 copies all remaining pages in one step.
                rc = sqlite3_backup_step(backup, -1);
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
            } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
            const int finish = sqlite3_backup_finish(backup);
            // A finished copy takes the result of finish; an earlier failing step keeps its own
            // code.
            if (rc == SQLITE_DONE) rc = finish;
        }
    }
    // Both connections are closed by the end of the block above, so the destination and its
    // journal, WAL and shared-memory files can be removed.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::remove(destination.string() + suffix, ec);
        }
        throw DatabaseError(rc & 0xFF, "the database backup failed");
    }
}

bool quick_check_ok(const std::filesystem::path& database) {
    try {
        Handle handle;
        open(handle, file_uri(database, "immutable=1"), SQLITE_OPEN_READONLY);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle.db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) return false;
        std::vector<std::string> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        const int rc = sqlite3_finalize(stmt);
        // An empty result, several problem rows or a failed finalize all count as a failed check.
        return rc == SQLITE_OK && rows.size() == 1 && rows[0] == "ok";
    } catch (const DatabaseError&) {
        return false;
    }
}

bool has_table(const std::filesystem::path& database, const std::string& table) {
    try {
        Handle handle;
        open(handle, file_uri(database, "mode=ro"), SQLITE_OPEN_READONLY);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &stmt,
                               nullptr) != SQLITE_OK) {
            return false;
        }
        sqlite3_bind_text(stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        const bool found = sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_finalize(stmt);
        return found;
    } catch (const DatabaseError&) {
        return false;
    }
}

bool is_database_companion(const std::string& name) {
    for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace tallwick::sql
