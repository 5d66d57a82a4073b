#pragma once

// Whole database files: copying one while others may write it, checking a copy, and looking into
// a database that is not ours to change.

#include <filesystem>
#include <string>

namespace tallwick::sql {

// Copies `source` (opened read-only) into the new file `destination` with SQLite's online backup,
// so the copy is one consistent state even while another connection commits. Throws
// DatabaseError; `destination` must not exist, and nothing is left there on failure.
void backup_database(const std::filesystem::path& source, const std::filesystem::path& destination);

// True when `PRAGMA quick_check` of the file answers the single row "ok". The file is opened as
// immutable, so checking it leaves no -wal or -shm beside it.
bool quick_check_ok(const std::filesystem::path& database);

// True when the file opens read-only as SQLite and holds a table named `table`.
bool has_table(const std::filesystem::path& database, const std::string& table);

// True for a file name that a database keeps beside itself only while it is open or mid-write.
bool is_database_companion(const std::string& file_name);

}  // namespace tallwick::sql
