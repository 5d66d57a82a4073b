#pragma once

// A thin RAII layer over the SQLite C interface: a connection, prepared statements with typed
// binding and reading by column name, and transactions that roll back unless committed.

#include "base/errors.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tallwick::sql {

// A failure reported by SQLite. `code()` is the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT...).
class DatabaseError : public Error {
public:
    DatabaseError(int code, const std::string& message) : Error(message), code_(code) {}
    int code() const { return code_; }
    bool is_locked() const;

private:
    int code_;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement;
class ConnectionPool;

class Connection {
public:
    // Opens (creating when missing) the database file with the given busy time-out.
    Connection(const std::filesystem::path& path, int busy_timeout_ms);
    Connection(Connection&& other) noexcept : db_(other.db_), pool_(std::move(other.pool_)) { other.db_ = nullptr; }
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;

    // Runs one or more statements that take no parameters.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

private:
    friend class ConnectionPool;
    struct PoolState;
    Connection(sqlite3* db, std::shared_ptr<PoolState> pool) : db_(db), pool_(std::move(pool)) {}

    sqlite3* db_ = nullptr;
    std::shared_ptr<PoolState> pool_;  // set: the handle goes back to its pool instead of closing
};

// Keeps a few idle connections to one database for the next operations of this process, so that
// an operation does not pay for opening the file, reading the schema and (in WAL mode) creating
// and checkpointing the log again. A connection comes back to the pool only outside any
// transaction, with no statement left open; the pool never hands a connection across fork().
class ConnectionPool {
public:
    // `setup` runs once on every newly opened connection (pragmas).
    ConnectionPool(std::filesystem::path path, int busy_timeout_ms, std::string setup_sql, std::size_t max_idle = 16);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    Connection acquire();

private:
    std::filesystem::path path_;
    int busy_timeout_ms_;
    std::string setup_sql_;
    std::shared_ptr<Connection::PoolState> state_;
};

// One row of a result, read by column name or index.
class Row {
public:
    bool is_null(std::string_view column) const;
    std::string text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;
    bool boolean(std::string_view column) const { return integer(column) != 0; }
    const std::vector<std::string>& columns() const { return *names_; }
    const Value& value(std::size_t index) const { return values_[index]; }

private:
    friend class Statement;
    std::size_t index_of(std::string_view column) const;
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Binds positional parameters (1-based); chains.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::optional<std::string>& value);
    // Binds text without copying it: the caller keeps it alive until the statement is reset.
    Statement& bind_unowned(int index, std::string_view value);
    Statement& bind(int index, const Value& value);

    // Binds all parameters in order.
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Runs a statement that returns no rows.
    void run();
    // Steps to the next row; false at the end.
    bool step();
    Row row() const;
    // Direct reads of the current row by 0-based column, for hot loops.
    std::string column_text(int index) const;
    std::int64_t column_int(int index) const;
    std::vector<Row> all();
    std::optional<Row> first();
    void reset();

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    mutable std::shared_ptr<const std::vector<std::string>> names_;
};

enum class TransactionKind { kDeferred, kImmediate, kExclusive };

// Begins on construction, rolls back on destruction unless committed.
class Transaction {
public:
    Transaction(Connection& connection, TransactionKind kind = TransactionKind::kDeferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace tallwick::sql
