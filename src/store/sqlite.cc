/*
 * Wraps the SQLite C API: Connection owns a database handle, Statement a prepared statement, Row a
 * decoded copy of one result row, and Transaction a BEGIN/COMMIT/ROLLBACK scope. ConnectionPool
 * hands out Connections that share one PoolState with it; a Connection destroyed outside a
 * transaction with no unfinalized statements puts its handle on the idle list instead of closing
 * it. Every SQLite failure surfaces as a DatabaseError carrying the primary result code.
 */
#include "store/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tallwick::sql {
namespace {

// Prefers the handle's own message; the mask keeps only the primary result code. Being noreturn
// lets step() end without a return after calling it.
[[noreturn]] void raise(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DatabaseError(rc & 0xFF, message != nullptr ? message : "database error");
}

}  // namespace

// Besides the BUSY and LOCKED codes, any message containing "locked" in any letter case counts, so
// retry loops also catch lock errors reported under another code.
bool DatabaseError::is_locked() const {
    if (code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED) return true;
    std::string lowered(what());
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("locked") != std::string::npos;
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to; with many
// request threads that mutex is the busiest lock of the program. Set once, before first use.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// NOMUTEX leaves the handle unserialized, so one thread at a time must use it. On failure SQLite
// may still have allocated a handle, so the message is copied out before the handle is closed.
Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) {
    configure_sqlite_once();
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const int code = rc;
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(code & 0xFF, message);
    }
    // With extended codes off, errors carry primary codes; the busy timeout makes SQLite retry a
    // locked database for that many milliseconds before returning BUSY.
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

// Shared through shared_ptr by the pool and every Connection it issued, so a Connection that
// outlives its pool can still lock the mutex, see closed, and close its own handle. max_idle is
// overwritten by the pool constructor.
struct Connection::PoolState {
    std::mutex mutex;
    std::vector<sqlite3*> idle;
    std::size_t max_idle = 16;
    pid_t owner = ::getpid();
    bool closed = false;

    // Handles inherited through fork() belong to the parent: they are forgotten, never used or
    // closed here.
    void forget_if_forked() {
        if (owner == ::getpid()) return;
        idle.clear();
        owner = ::getpid();
    }
};

// A handle is reused only with autocommit on (no open transaction), no unfinalized statements, the
// pool open and fewer than max_idle idle; otherwise it is closed. sqlite3_close_v2 defers the real
// close until outstanding statements are finalized.
Connection::~Connection() {
    if (db_ == nullptr) return;
    if (pool_ && sqlite3_get_autocommit(db_) != 0 && sqlite3_next_stmt(db_, nullptr) == nullptr) {
        std::lock_guard lock(pool_->mutex);
        pool_->forget_if_forked();
        if (!pool_->closed && pool_->idle.size() < pool_->max_idle) {
            pool_->idle.push_back(db_);
            return;
        }
    }
    sqlite3_close_v2(db_);
}

ConnectionPool::ConnectionPool(std::filesystem::path path, int busy_timeout_ms, std::string setup_sql,
                               std::size_t max_idle)
    : path_(std::move(path)),
      busy_timeout_ms_(busy_timeout_ms),
      setup_sql_(std::move(setup_sql)),
      state_(std::make_shared<Connection::PoolState>()) {
    state_->max_idle = max_idle;
}

// Marking closed makes connections still checked out close their handles instead of returning
// them.
ConnectionPool::~ConnectionPool() {
    std::lock_guard lock(state_->mutex);
    state_->forget_if_forked();
    for (sqlite3* db : state_->idle) sqlite3_close_v2(db);
    state_->idle.clear();
    state_->closed = true;
}

// Reuses the most recently returned handle. The lock is released before opening a new one, so a
// slow open does not block other threads.
Connection ConnectionPool::acquire() {
    {
        std::lock_guard lock(state_->mutex);
        state_->forget_if_forked();
        if (!state_->idle.empty()) {
            sqlite3* db = state_->idle.back();
            state_->idle.pop_back();
            return Connection(db, state_);
        }
    }
    Connection fresh(path_, busy_timeout_ms_);
    if (!setup_sql_.empty()) fresh.exec(setup_sql_);
    sqlite3* db = fresh.db_;
    // Cleared so fresh's destructor does not close the handle being handed to the pooled
    // Connection.
    fresh.db_ = nullptr;
    return Connection(db, state_);
}

// sqlite3_exec needs NUL-terminated text and runs every semicolon-separated statement in it, which
// is how kSchema is applied; its message is allocated by SQLite, copied, then freed.
void Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw DatabaseError(rc & 0xFF, message);
    }
}

// The explicit length means the view need not be NUL-terminated; only the first statement is
// compiled and the tail is ignored, so multi-statement text belongs in exec.
Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
    return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Linear search for an exact name as SQLite reports it, which is the alias when AS is used; an
// unknown name throws KeyError.
std::size_t Row::index_of(std::string_view column) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) return i;
    }
    throw KeyError("no such column");
}

bool Row::is_null(std::string_view column) const {
    return std::holds_alternative<std::nullptr_t>(values_[index_of(column)]);
}

// Numbers are converted to text and NULL yields an empty string; a double prints with six
// decimals, so 1.5 becomes "1.500000".
std::string Row::text(std::string_view column) const {
    const Value& v = values_[index_of(column)];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return {};
}

// A double is truncated toward zero (2.9 gives 2); text goes through stoll, so "12abc" gives 12,
// while non-numeric or out-of-range text gives 0, as does NULL.
std::int64_t Row::integer(std::string_view column) const {
    const Value& v = values_[index_of(column)];
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

// The source's stmt_ is cleared so its destructor finalizes nothing; sqlite3_finalize accepts a
// null pointer as a no-op.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
    other.stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::nullptr_t) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller must keep the bytes
// alive until the statement is rebound, reset or finalized.
Statement& Statement::bind_unowned(int index, std::string_view value) {
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the argument may be a
    // temporary.
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    // An empty optional binds SQL NULL.
    return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const Value& value) {
    // Each alternative of Value is dispatched to the matching bind overload.
    return std::visit([&](const auto& v) -> Statement& { return bind(index, v); }, value);
}

// Steps to completion and discards any rows, for statements run only for their effect.
void Statement::run() {
    while (step()) {
    }
}

// A BUSY result that outlasts the busy timeout is raised here as a DatabaseError.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
}

// Column names are read once and shared by every Row from this statement. Each value's type comes
// from sqlite3_column_type, so one column can yield different alternatives across rows.
Row Statement::row() const {
    const int count = sqlite3_column_count(stmt_);
    if (!names_) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
        names_ = std::move(names);
    }
    Row row;
    row.names_ = names_;
    row.values_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                row.values_.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
                break;
            case SQLITE_FLOAT:
                row.values_.emplace_back(sqlite3_column_double(stmt_, i));
                break;
            case SQLITE_NULL:
                row.values_.emplace_back(nullptr);
                break;
            default: {
                // Text and blob are both copied into a string; the byte count is read after the
                // text call, as SQLite requires for the length to match the returned text.
                const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                const int size = sqlite3_column_bytes(stmt_, i);
                row.values_.emplace_back(std::string(data != nullptr ? data : "", static_cast<std::size_t>(size)));
            }
        }
    }
    return row;
}

std::string Statement::column_text(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

// Reads whatever rows remain from the current position.
std::vector<Row> Statement::all() {
    std::vector<Row> rows;
    while (step()) rows.push_back(row());
    return rows;
}

// Steps once; a later step() continues from the next row.
std::optional<Row> Statement::first() {
    if (!step()) return std::nullopt;
    return row();
}

// Bindings are cleared as well as rewound, so every parameter reads as NULL until it is bound
// again.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Transaction::Transaction(Connection& connection, TransactionKind kind) : connection_(connection) {
    switch (kind) {
        case TransactionKind::kDeferred:
            connection_.exec("BEGIN");
            break;
        case TransactionKind::kImmediate:
            connection_.exec("BEGIN IMMEDIATE");
            break;
        case TransactionKind::kExclusive:
            connection_.exec("BEGIN EXCLUSIVE");
            break;
    }
}

// Also runs when commit() threw, since done_ is set only after COMMIT succeeds; errors are
// swallowed because a destructor must not throw.
Transaction::~Transaction() {
    if (done_) return;
    try {
        connection_.exec("ROLLBACK");
    } catch (...) {
        // The transaction may already have been rolled back by SQLite itself.
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    done_ = true;
}

}  // namespace tallwick::sql
