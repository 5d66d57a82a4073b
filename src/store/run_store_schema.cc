// Opening agent.db: the schema, the migrations that bring older files up to it, and the
// connection discipline shared by every operation.

#include "store/run_store.h"
#include "store/run_store_internal.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace tallwick {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
    run_id TEXT PRIMARY KEY,
    report_date TEXT NOT NULL UNIQUE,
    trigger TEXT NOT NULL,
    status TEXT NOT NULL,
    stage TEXT NOT NULL,
    degraded INTEGER NOT NULL DEFAULT 0,
    degraded_reason TEXT NOT NULL DEFAULT '',
    diary_file TEXT NOT NULL DEFAULT '',
    error_code TEXT NOT NULL DEFAULT '',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    scan_complete INTEGER NOT NULL DEFAULT 0,
    local_report_path TEXT NOT NULL DEFAULT '',
    obsidian_sync_state TEXT NOT NULL DEFAULT 'disabled'
);
CREATE TABLE IF NOT EXISTS run_folders (
    run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL,
    folder_name TEXT NOT NULL,
    folder_path TEXT NOT NULL,
    entries_json TEXT NOT NULL,
    changes_json TEXT NOT NULL,
    baseline_committed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, folder_id)
);
CREATE TABLE IF NOT EXISTS artifacts (
    run_id TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
    markdown TEXT NOT NULL,
    metadata_known INTEGER NOT NULL DEFAULT 1,
    degraded INTEGER NOT NULL DEFAULT 0,
    pending_count INTEGER NOT NULL DEFAULT 0,
    added INTEGER NOT NULL DEFAULT 0,
    modified INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS notifications (
    run_id TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
    attempts INTEGER NOT NULL DEFAULT 0,
    sent INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS notification_deliveries (
    run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (run_id, kind)
);
CREATE TABLE IF NOT EXISTS reviews (
    review_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    status TEXT NOT NULL,
    source_count INTEGER NOT NULL DEFAULT 0,
    ai_used INTEGER NOT NULL DEFAULT 0,
    ai_calls INTEGER NOT NULL DEFAULT 0,
    draft_json TEXT NOT NULL DEFAULT '{}',
    answers_json TEXT NOT NULL DEFAULT '{}',
    final_markdown TEXT NOT NULL DEFAULT '',
    obsidian_file TEXT NOT NULL DEFAULT '',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (kind, period_start, period_end)
);
CREATE TABLE IF NOT EXISTS projects (
    project_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(project_id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    report_date TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_captures (
    run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
    project_id TEXT NOT NULL,
    project_name TEXT NOT NULL,
    added INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    deleted INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (run_id, project_id)
);
CREATE TABLE IF NOT EXISTS file_analyses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL REFERENCES projects(project_id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    modified TEXT NOT NULL DEFAULT '',
    file_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    keywords_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL,
    error_code TEXT NOT NULL DEFAULT '',
    dwg_version TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    UNIQUE (project_id, relative_path, sha256)
);
CREATE TABLE IF NOT EXISTS run_progress (
    run_id TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
    files INTEGER NOT NULL DEFAULT 0,
    bytes INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memories_project_id ON memories(project_id);
CREATE INDEX IF NOT EXISTS idx_memories_report_date ON memories(report_date);
CREATE INDEX IF NOT EXISTS idx_memory_captures_state ON memory_captures(state, run_id);
CREATE INDEX IF NOT EXISTS idx_file_analyses_project_created ON file_analyses(project_id, created_at DESC, id DESC);
)sql";

// One column to add to an older table; definition is pasted verbatim after the name, and SQLite
// requires a NOT NULL added column to carry a non-NULL default, which every entry has.
struct AddedColumn {
    const char* table;
    const char* name;
    const char* definition;
};

// Columns that older files lack, in the order they are added.
constexpr AddedColumn kAddedColumns[] = {
    {"runs", "scan_complete", "INTEGER NOT NULL DEFAULT 0"},
    {"runs", "local_report_path", "TEXT NOT NULL DEFAULT ''"},
    {"runs", "obsidian_sync_state", "TEXT NOT NULL DEFAULT 'disabled'"},
    {"runs", "degraded_reason", "TEXT NOT NULL DEFAULT ''"},
    {"artifacts", "degraded", "INTEGER NOT NULL DEFAULT 0"},
    {"artifacts", "pending_count", "INTEGER NOT NULL DEFAULT 0"},
    {"artifacts", "added", "INTEGER NOT NULL DEFAULT 0"},
    {"artifacts", "modified", "INTEGER NOT NULL DEFAULT 0"},
    {"artifacts", "deleted", "INTEGER NOT NULL DEFAULT 0"},
};

std::set<std::string> column_names(sql::Connection& db, const std::string& table) {
    std::set<std::string> names;
    // Table names come from the constant table above, never from outside.
    auto stmt = db.prepare("PRAGMA table_info(" + table + ")");
    while (stmt.step()) names.insert(stmt.row().text("name"));
    return names;
}

// Runs after kSchema, so each table already exists and only tables created before a column was
// introduced get altered; an old runs table lacking scan_complete gains it with 0 in every
// existing row.
void add_missing_columns(sql::Connection& db) {
    std::map<std::string, std::set<std::string>> existing;
    for (const AddedColumn& column : kAddedColumns) {
        // try_emplace keeps the set already stored for a table, so later entries see the names
        // inserted after earlier ALTERs in this loop rather than a stale snapshot.
        auto& names = existing.try_emplace(column.table, column_names(db, column.table)).first->second;
        if (names.count(column.name) != 0) continue;
        db.exec(std::string("ALTER TABLE ") + column.table + " ADD COLUMN " + column.name + " " + column.definition);
        names.insert(column.name);
    }
    // Handled apart from the list because its default of 1 suits new rows, but every row that
    // existed before the column was added must be marked 0; a file created with the current schema
    // never enters this branch.
    if (column_names(db, "artifacts").count("metadata_known") == 0) {
        db.exec("ALTER TABLE artifacts ADD COLUMN metadata_known INTEGER NOT NULL DEFAULT 1");
        // Rows written before this column existed never recorded their counts.
        db.exec("UPDATE artifacts SET metadata_known = 0");
    }
}

// Each legacy notifications row becomes a 'final' delivery: sent = 1 gives 'sent', otherwise
// attempts 3 gives 'failed' and attempts 0 gives 'pending'. INSERT OR IGNORE on the (run_id, kind)
// key makes repeated opens harmless and leaves a delivery row that already exists, and any later
// changes to it, untouched.
void copy_legacy_deliveries(sql::Connection& db) {
    db.exec(R"sql(
        INSERT OR IGNORE INTO notification_deliveries (run_id, kind, attempts, state, last_error)
        SELECT run_id, 'final', attempts,
               CASE WHEN sent = 1 THEN 'sent' WHEN attempts > 0 THEN 'failed' ELSE 'pending' END,
               last_error
        FROM notifications
    )sql");
}

// Higher number wins when duplicate reviews are collapsed; any status not listed ranks 0, below
// 'degraded'.
int review_status_priority(const std::string& status) {
    if (status == "finalized") return 4;
    if (status == "preview") return 3;
    if (status == "questions") return 2;
    if (status == "degraded") return 1;
    return 0;
}

// One review per kind and period start, ending on the canonical end of its period.
void normalize_review_periods(sql::Connection& db) {
    // Snapshot of the fields needed to choose which duplicate survives.
    struct Review {
        std::string id, kind, start, end, status, updated_at;
    };
    // Groups are keyed by (kind, period_start); order remembers each key's first appearance in
    // rowid order, so groups are processed in insertion order rather than the map's sorted order.
    std::map<std::pair<std::string, std::string>, std::vector<Review>> groups;
    std::vector<std::pair<std::string, std::string>> order;
    auto stmt = db.prepare(
        "SELECT review_id, kind, period_start, period_end, status, updated_at FROM reviews ORDER BY rowid");
    // All rows are buffered before any DELETE or UPDATE runs, so the reading statement never sees
    // the table change underneath it.
    while (stmt.step()) {
        const sql::Row row = stmt.row();
        Review r{row.text("review_id"), row.text("kind"),   row.text("period_start"),
                 row.text("period_end"), row.text("status"), row.text("updated_at")};
        // Kinds other than weekly and monthly are left exactly as stored.
        if (r.kind != "weekly" && r.kind != "monthly") continue;
        const auto key = std::make_pair(r.kind, r.start);
        if (groups.find(key) == groups.end()) order.push_back(key);
        groups[key].push_back(std::move(r));
    }
    for (const auto& key : order) {
        const auto& reviews = groups[key];
        const auto start = parse_iso_date(key.second);
        // A start that does not parse skips the whole group: none of its rows are deleted or
        // changed.
        if (!start) continue;
        // A weekly period starting on day 1 ends on day 7; a monthly one ends on the last day of
        // the start's month, e.g. a start on the 10th of a 30-day month ends on the 30th.
        const Date end = key.first == "weekly"
                             ? start->add_days(6)
                             : Date{start->year, start->month, Date::days_in_month(start->year, start->month)};
        // The highest priority wins, and among equal priorities the later updated_at, compared as
        // strings; a full tie keeps the earliest rowid because the comparison is strict. A
        // 'finalized' review beats a newer 'preview'.
        const Review* winner = &reviews.front();
        for (const Review& r : reviews) {
            const int p = review_status_priority(r.status);
            const int w = review_status_priority(winner->status);
            if (p > w || (p == w && r.updated_at > winner->updated_at)) winner = &r;
        }
        // Losers are deleted before the winner's end is rewritten, because a loser may already
        // hold the canonical end and the UNIQUE (kind, period_start, period_end) constraint would
        // reject the UPDATE.
        for (const Review& r : reviews) {
            if (&r == winner) continue;
            db.prepare("DELETE FROM reviews WHERE review_id = ?").bind_all(r.id).run();
        }
        // Writes only when the end differs, so an already normalized file gets no updates.
        if (winner->end != end.to_string()) {
            db.prepare("UPDATE reviews SET period_end = ? WHERE review_id = ?").bind_all(end.to_string(), winner->id).run();
        }
    }
}

}  // namespace

// The returned connection goes back to the shared pool when destroyed, if it is idle and the pool
// has room.
sql::Connection RunStore::connect() const { return connections_->acquire(); }

std::string RunStore::now() const { return checked_now(now_provider_).to_utc().isoformat(); }

// Initialization is retried only on lock errors, up to 6 attempts, sleeping 50, 100, 150, 200 and
// 250 ms between them; any other DatabaseError, or a sixth lock failure, propagates out of the
// constructor.
RunStore::RunStore(std::filesystem::path path, NowProvider now_provider)
    : path_(std::move(path)),
      now_provider_(std::move(now_provider)),
      connections_(std::make_shared<sql::ConnectionPool>(path_, 30000,
                                                         "PRAGMA busy_timeout = 30000; PRAGMA foreign_keys = ON;")) {
    constexpr int kAttempts = 6;
    for (int attempt = 1;; ++attempt) {
        try {
            initialize();
            return;
        } catch (const sql::DatabaseError& e) {
            if (!e.is_locked() || attempt == kAttempts) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        }
    }
}

// WAL mode is set before the transaction because SQLite cannot change the journal mode inside one.
// The exclusive transaction serializes concurrent openers, and tx is destroyed before db, so a
// failing step rolls everything back before the connection is released.
void RunStore::initialize() {
    sql::Connection db = connect();
    db.exec("PRAGMA journal_mode = WAL");
    sql::Transaction tx(db, sql::TransactionKind::kExclusive);
    db.exec(kSchema);
    add_missing_columns(db);
    copy_legacy_deliveries(db);
    normalize_review_periods(db);
    tx.commit();
}

}  // namespace tallwick
