// Runs, stage checkpoints, scan rows, report artifacts, notification deliveries and reviews.

#include "base/crypto.h"
#include "base/errors.h"
#include "base/regex.h"
#include "store/run_store.h"
#include "store/run_store_internal.h"

namespace tallwick {
namespace store_detail {

// Reads each RunRecord field by column name, so the row must come from a select that includes
// every kRunColumns entry.
RunRecord run_from_row(const sql::Row& row) {
    RunRecord r;
    r.run_id = row.text("run_id");
    r.report_date = row.text("report_date");
    r.trigger = row.text("trigger");
    // Values outside the vocabulary can only come from a file edited by hand; they read as the
    // most cautious members rather than failing every listing.
    r.status = parse_run_status(row.text("status")).value_or(RunStatus::kFailed);
    r.stage = parse_run_stage(row.text("stage")).value_or(RunStage::kCreated);
    r.degraded = row.boolean("degraded");
    r.degraded_reason = row.text("degraded_reason");
    r.diary_file = row.text("diary_file");
    r.error_code = row.text("error_code");
    r.error_message = row.text("error_message");
    r.created_at = row.text("created_at");
    r.updated_at = row.text("updated_at");
    r.local_report_path = row.text("local_report_path");
    r.obsidian_sync_state = row.text("obsidian_sync_state");
    return r;
}

// Copies each column under its name by the value's type: text, integer or real. Any other value
// becomes null.
Json row_to_json(const sql::Row& row) {
    Json out = Json::object();
    const auto& names = row.columns();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const sql::Value& v = row.value(i);
        if (const auto* s = std::get_if<std::string>(&v)) {
            out[names[i]] = *s;
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            out[names[i]] = *n;
        } else if (const auto* d = std::get_if<double>(&v)) {
            out[names[i]] = *d;
        } else {
            out[names[i]] = nullptr;
        }
    }
    return out;
}

// Every not-found case in the store throws KeyError with the key, or with a composite such as run
// id and folder id joined by a slash.
void missing(const std::string& what) { throw KeyError(what); }

// Steps the statement to its end; each row becomes a mapping, in query order.
Json all_rows(sql::Statement& stmt) {
    Json out = Json::array();
    while (stmt.step()) out.push_back(row_to_json(stmt.row()));
    return out;
}

}  // namespace store_detail

using namespace store_detail;

namespace {

// Case-sensitive, exact comparison against each allowed literal.
bool is_one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) return true;
    }
    return false;
}

// final and failure are the only delivery kinds. Every notification method checks the kind before
// connecting.
void check_notification_kind(const std::string& kind) {
    if (kind != "final" && kind != "failure") throw ValueError("unknown notification kind");
}

// The path must be a date-named Markdown filename whose date is a valid ISO date. Each failure
// gets its own message.
void check_local_report_path(const std::string& path) {
    require_valid_date(check_date_file_name(path), "local report path must be a date-named Markdown filename",
                       "local report path must use a valid ISO date");
}

}  // namespace

// Returns the run for a report date and whether this call created it. The immediate transaction is
// begun before the select, so the check and the insert are serialized against other writers.
std::pair<RunRecord, bool> RunStore::get_or_create(const std::string& report_date, const std::string& trigger) {
    sql::Connection db = connect();
    sql::Transaction tx(db, sql::TransactionKind::kImmediate);
    const std::string select = std::string("SELECT ") + kRunColumns + " FROM runs WHERE report_date = ?";
    if (auto row = db.prepare(select).bind_all(report_date).first()) {
        // An existing run is returned unchanged, with false for created.
        tx.commit();
        return {run_from_row(*row), false};
    }
    const std::string stamp = now();
    // A new run gets a random id, status pending and stage created. Columns not listed here take
    // their table defaults.
    db.prepare(
          "INSERT INTO runs (run_id, report_date, trigger, status, stage, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind_all(crypto::random_uuid(), report_date, trigger, std::string(to_string(RunStatus::kPending)),
                  std::string(to_string(RunStage::kCreated)), stamp, stamp)
        .run();
    auto row = db.prepare(select).bind_all(report_date).first();
    if (!row) throw Error("run insert completed without a stored record");
    tx.commit();
    return {run_from_row(*row), true};
}

// Throws KeyError for an unknown id, unlike get_by_date, which returns nullopt.
RunRecord RunStore::get(const std::string& run_id) {
    sql::Connection db = connect();
    auto row = db.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE run_id = ?").bind_all(run_id).first();
    if (!row) missing(run_id);
    return run_from_row(*row);
}

std::optional<RunRecord> RunStore::get_by_date(const std::string& report_date) {
    sql::Connection db = connect();
    auto row = db.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE report_date = ?")
                   .bind_all(report_date)
                   .first();
    if (!row) return std::nullopt;
    return run_from_row(*row);
}

// Any positive limit is accepted. Runs are newest first, and rowid breaks ties between runs
// created with the same stamp.
std::vector<RunRecord> RunStore::list_runs(std::int64_t limit) {
    if (limit < 1) throw ValueError("limit must be positive");
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kRunColumns +
                           " FROM runs ORDER BY created_at DESC, rowid DESC LIMIT ?");
    stmt.bind_all(limit);
    std::vector<RunRecord> runs;
    while (stmt.step()) runs.push_back(run_from_row(stmt.row()));
    return runs;
}

// Every given value is checked before connecting. status, stage, error_code and error_message are
// always written. The other fields change only when given.
RunRecord RunStore::update_run(const std::string& run_id, const RunUpdate& u) {
    if (u.trigger && !is_one_of(*u.trigger, {"manual", "scheduled"})) throw ValueError("invalid run trigger");
    if (u.local_report_path) check_local_report_path(*u.local_report_path);
    if (u.obsidian_sync_state && !is_one_of(*u.obsidian_sync_state, {"failed", "synced", "disabled"})) {
        throw ValueError("invalid obsidian sync state");
    }
    if (u.degraded_reason &&
        !is_one_of(*u.degraded_reason, {"", "ai_report_degraded", "folder_scan_failed", "local_report_write_failed"})) {
        throw ValueError("invalid degraded reason");
    }
    sql::Connection db = connect();
    // degraded binds as integer 1 or 0 when given and as NULL otherwise, so COALESCE keeps the
    // stored flag.
    sql::Transaction tx(db);
    // COALESCE keeps the stored value of every optional field that was not given.
    db.prepare(
          "UPDATE runs SET status = ?, stage = ?, degraded = COALESCE(?, degraded), "
          "degraded_reason = COALESCE(?, degraded_reason), diary_file = COALESCE(?, diary_file), "
          "local_report_path = COALESCE(?, local_report_path), "
          "obsidian_sync_state = COALESCE(?, obsidian_sync_state), trigger = COALESCE(?, trigger), "
          "error_code = ?, error_message = ?, updated_at = ? WHERE run_id = ?")
        .bind(1, to_string(u.status))
        .bind(2, to_string(u.stage))
        .bind(3, u.degraded ? sql::Value(std::int64_t{*u.degraded ? 1 : 0}) : sql::Value(nullptr))
        .bind(4, u.degraded_reason)
        .bind(5, u.diary_file)
        .bind(6, u.local_report_path)
        .bind(7, u.obsidian_sync_state)
        .bind(8, u.trigger)
        .bind(9, u.error_code)
        .bind(10, u.error_message)
        .bind(11, now())
        .bind(12, run_id)
        .run();
    // Zero changed rows means no run with that id, reported as KeyError before commit.
    if (db.changes() == 0) missing(run_id);
    auto row = db.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE run_id = ?").bind_all(run_id).first();
    tx.commit();
    return run_from_row(*row);
}

// updated_at and cutoff are compared as text, so the result is meaningful only when both use the
// same timestamp form. No limit on age is checked here.
bool RunStore::has_stale_active_runs(const std::string& cutoff) {
    sql::Connection db = connect();
    return db.prepare("SELECT 1 FROM runs WHERE status IN ('pending', 'running') AND updated_at <= ? LIMIT 1")
        .bind_all(cutoff)
        .first()
        .has_value();
}

// The cutoff must be an aware ISO timestamp. Pending or running runs last updated at or before it
// move to recovery_required with the stalled error code and message. Returns how many runs moved.
std::int64_t RunStore::fail_stale_active_runs(const std::string& cutoff) {
    const auto parsed = parse_iso_datetime(cutoff);
    if (!parsed || !parsed->is_aware()) throw ValueError("cutoff must be an aware ISO timestamp");
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare(
          "UPDATE runs SET status = 'recovery_required', error_code = ?, error_message = ?, updated_at = ? "
          "WHERE status IN ('pending', 'running') AND updated_at <= ?")
        .bind_all(kStalledRunErrorCode, kStalledRunErrorMessage, now(), cutoff)
        .run();
    const std::int64_t changed = db.changes();
    tx.commit();
    return changed;
}

// Lists completed runs in an inclusive report-date range with their artifact figures. The inner
// join leaves out runs that have no artifact.
Json RunStore::list_completed_artifacts(const std::string& period_start, const std::string& period_end) {
    sql::Connection db = connect();
    auto stmt = db.prepare(
        "SELECT r.report_date, r.status, a.markdown, a.added, a.modified, a.deleted, a.pending_count "
        "FROM runs r JOIN artifacts a ON a.run_id = r.run_id "
        "WHERE r.report_date >= ? AND r.report_date <= ? AND r.status IN ('success', 'degraded') "
        "ORDER BY r.report_date");
    stmt.bind_all(period_start, period_end);
    return all_rows(stmt);
}

// Replaces the run's folder rows as a whole: it checks the run exists, deletes the old rows,
// inserts each new folder uncommitted and marks the scan complete, all in one transaction.
void RunStore::replace_folder_scans(const std::string& run_id, const std::vector<FolderScanRow>& rows) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    if (!db.prepare("SELECT 1 FROM runs WHERE run_id = ?").bind_all(run_id).first()) missing(run_id);
    db.prepare("DELETE FROM run_folders WHERE run_id = ?").bind_all(run_id).run();
    auto insert = db.prepare(
        "INSERT INTO run_folders (run_id, folder_id, folder_name, folder_path, entries_json, changes_json, "
        "baseline_committed) VALUES (?, ?, ?, ?, ?, ?, 0)");
    for (const FolderScanRow& row : rows) {
        // The reset before each bind lets one prepared insert serve every folder.
        insert.reset();
        insert.bind_all(run_id, row.folder_id, row.folder_name, row.folder_path, row.entries_json, row.changes_json);
        insert.run();
    }
    // scan_complete is set even when rows is empty, so a scan with no folders still counts as
    // finished.
    db.prepare("UPDATE runs SET scan_complete = 1, updated_at = ? WHERE run_id = ?").bind_all(now(), run_id).run();
    tx.commit();
}

// An unknown run throws KeyError instead of reading as incomplete.
bool RunStore::is_scan_complete(const std::string& run_id) {
    sql::Connection db = connect();
    auto row = db.prepare("SELECT scan_complete FROM runs WHERE run_id = ?").bind_all(run_id).first();
    if (!row) missing(run_id);
    return row->boolean("scan_complete");
}

// A single upsert, run without a transaction, keeps only the latest file and byte counts for each
// run.
void RunStore::record_progress(const std::string& run_id, std::int64_t files, std::int64_t bytes) {
    sql::Connection db = connect();
    db.prepare(
          "INSERT INTO run_progress (run_id, files, bytes, updated_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(run_id) DO UPDATE SET files = excluded.files, bytes = excluded.bytes, updated_at = excluded.updated_at")
        .bind_all(run_id, files, bytes, now())
        .run();
}

// Returns nullopt until record_progress has stored counts for the run.
std::optional<std::pair<std::int64_t, std::int64_t>> RunStore::get_progress(const std::string& run_id) {
    sql::Connection db = connect();
    auto stmt = db.prepare("SELECT files, bytes FROM run_progress WHERE run_id = ?");
    stmt.bind_all(run_id);
    if (!stmt.step()) return std::nullopt;
    return std::make_pair(stmt.column_int(0), stmt.column_int(1));
}

// Full folder rows including entries_json. list_folder_changes selects the same rows without that
// column.
Json RunStore::list_folders(const std::string& run_id) {
    return folder_rows(run_id, "run_id, folder_id, folder_name, folder_path, entries_json, changes_json, baseline_committed");
}

Json RunStore::list_folder_changes(const std::string& run_id) {
    return folder_rows(run_id, "run_id, folder_id, folder_name, folder_path, changes_json, baseline_committed");
}

// columns is pasted into the statement text, so it must be a valid column list. Both callers pass
// fixed literals.
Json RunStore::folder_rows(const std::string& run_id, const char* columns) {
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + columns + " FROM run_folders WHERE run_id = ? ORDER BY folder_id");
    stmt.bind_all(run_id);
    return all_rows(stmt);
}

// Folders whose baseline is not yet committed, in folder_id order. The five columns fill
// FolderScanRow in the order it is built here.
std::vector<FolderScanRow> RunStore::list_uncommitted_folders(const std::string& run_id) {
    sql::Connection db = connect();
    auto stmt = db.prepare(
        "SELECT folder_id, folder_name, folder_path, entries_json, changes_json FROM run_folders "
        "WHERE run_id = ? AND baseline_committed = 0 ORDER BY folder_id");
    stmt.bind_all(run_id);
    std::vector<FolderScanRow> rows;
    while (stmt.step()) {
        rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3),
                        stmt.column_text(4)});
    }
    return rows;
}

// Marks one folder's baseline committed. No matching run and folder pair throws KeyError.
void RunStore::mark_baseline_committed(const std::string& run_id, const std::string& folder_id) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare("UPDATE run_folders SET baseline_committed = 1 WHERE run_id = ? AND folder_id = ?")
        .bind_all(run_id, folder_id)
        .run();
    if (db.changes() == 0) missing(run_id + "/" + folder_id);
    tx.commit();
}

// Upsert keyed on run_id. Saving again replaces every stored figure of the artifact.
void RunStore::save_report_artifact(const std::string& run_id, const ReportResult& report) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare(
          "INSERT INTO artifacts (run_id, markdown, degraded, pending_count, added, modified, deleted, "
          "metadata_known) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(run_id) DO UPDATE SET markdown = excluded.markdown, degraded = excluded.degraded, "
          "pending_count = excluded.pending_count, added = excluded.added, modified = excluded.modified, "
          "deleted = excluded.deleted, metadata_known = excluded.metadata_known")
        .bind_all(run_id, report.markdown, report.degraded, report.pending_count, report.added, report.modified,
                  report.deleted, report.metadata_known)
        .run();
    tx.commit();
}

// Single-id form of run_overviews. An unknown run throws KeyError.
RunOverview RunStore::run_overview(const std::string& run_id) {
    const auto overviews = run_overviews({run_id});
    if (!overviews.front()) missing(run_id);
    return *overviews.front();
}

// found[i] answers run_ids[i], and an unknown id gives nullopt. Every part except the run itself
// is a left join, so a run without an artifact, progress or deliveries still yields an overview
// with those parts unset.
std::vector<std::optional<RunOverview>> RunStore::run_overviews(const std::vector<std::string>& run_ids) {
    std::vector<std::optional<RunOverview>> found;
    found.reserve(run_ids.size());
    if (run_ids.empty()) return found;
    sql::Connection db = connect();
    // One statement for everything a page shows beside the run record, prepared once.
    auto stmt = db.prepare(
        "SELECT r.scan_complete, a.pending_count, a.metadata_known, p.files, p.bytes, "
        "f.state, f.attempts, x.state, x.attempts "
        "FROM runs r LEFT JOIN artifacts a ON a.run_id = r.run_id "
        "LEFT JOIN run_progress p ON p.run_id = r.run_id "
        "LEFT JOIN notification_deliveries f ON f.run_id = r.run_id AND f.kind = 'final' "
        "LEFT JOIN notification_deliveries x ON x.run_id = r.run_id AND x.kind = 'failure' "
        "WHERE r.run_id = ?");
    for (const std::string& run_id : run_ids) {
        stmt.bind_all(run_id);
        // The reset happens before continue, so the next id binds on a cleared statement.
        if (!stmt.step()) {
            found.emplace_back();
            stmt.reset();
            continue;
        }
        const sql::Row row = stmt.row();
        RunOverview overview;
        // scan_complete is true only when the column holds integer 1.
        overview.scan_complete = row.value(0) == sql::Value(std::int64_t{1});
        // pending_count is set only when an artifact exists and its metadata_known is 1. An
        // artifact with 4 pending and metadata_known 0 leaves it unset.
        if (std::holds_alternative<std::int64_t>(row.value(1)) && row.value(2) == sql::Value(std::int64_t{1})) {
            overview.pending_count = std::get<std::int64_t>(row.value(1));
        }
        // progress needs both counts. With no progress row, the left join yields NULL for both and
        // progress stays unset.
        if (std::holds_alternative<std::int64_t>(row.value(3)) && std::holds_alternative<std::int64_t>(row.value(4))) {
            overview.progress = std::make_pair(std::get<std::int64_t>(row.value(3)), std::get<std::int64_t>(row.value(4)));
        }
        // Columns 5 and 6 hold the final delivery's state and attempts, and columns 7 and 8 hold
        // the failure delivery's. A kind is recorded only when its row exists.
        for (const auto& [kind, column] : {std::pair{"final", 5}, std::pair{"failure", 7}}) {
            if (std::holds_alternative<std::string>(row.value(column)) &&
                std::holds_alternative<std::int64_t>(row.value(column + 1))) {
                overview.deliveries[kind] = {std::get<std::string>(row.value(column)),
                                             std::get<std::int64_t>(row.value(column + 1))};
            }
        }
        found.push_back(std::move(overview));
        stmt.reset();
    }
    return found;
}

// Throws KeyError when the run has no stored artifact.
ReportResult RunStore::get_report_artifact(const std::string& run_id) {
    sql::Connection db = connect();
    auto row = db.prepare(
                     "SELECT markdown, degraded, pending_count, added, modified, deleted, metadata_known "
                     "FROM artifacts WHERE run_id = ?")
                   .bind_all(run_id)
                   .first();
    if (!row) missing(run_id);
    ReportResult r;
    r.markdown = row->text("markdown");
    r.degraded = row->boolean("degraded");
    r.pending_count = row->integer("pending_count");
    r.added = row->integer("added");
    r.modified = row->integer("modified");
    r.deleted = row->integer("deleted");
    r.metadata_known = row->boolean("metadata_known");
    return r;
}

// Returns nullopt when no delivery of that kind has begun for the run.
std::optional<Json> RunStore::get_notification(const std::string& run_id, const std::string& kind) {
    check_notification_kind(kind);
    sql::Connection db = connect();
    auto row = db.prepare("SELECT attempts, state, last_error FROM notification_deliveries WHERE run_id = ? AND kind = ?")
                   .bind_all(run_id, kind)
                   .first();
    if (!row) return std::nullopt;
    return row_to_json(*row);
}

// The first call inserts the delivery with attempts 1. Each later call adds one to attempts, sets
// the state back to sending and clears the error.
void RunStore::begin_notification(const std::string& run_id, const std::string& kind) {
    check_notification_kind(kind);
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare(
          "INSERT INTO notification_deliveries (run_id, kind, attempts, state, last_error) "
          "VALUES (?, ?, 1, 'sending', '') "
          "ON CONFLICT(run_id, kind) DO UPDATE SET attempts = attempts + 1, state = 'sending', last_error = ''")
        .bind_all(run_id, kind)
        .run();
    tx.commit();
}

// Records the outcome of an attempt begun by begin_notification. Without a row for the run and
// kind, it throws KeyError.
void RunStore::finish_notification(const std::string& run_id, const std::string& kind, bool sent,
                                   const std::string& error) {
    check_notification_kind(kind);
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare("UPDATE notification_deliveries SET state = ?, last_error = ? WHERE run_id = ? AND kind = ?")
        .bind_all(std::string(sent ? "sent" : "failed"), error, run_id, kind)
        .run();
    if (db.changes() == 0) missing(run_id + "/" + kind);
    tx.commit();
}

namespace {

// Column order used by the review insert and by every review select.
constexpr const char* kReviewColumns =
    "review_id, kind, period_start, period_end, status, source_count, ai_used, ai_calls, draft_json, "
    "answers_json, final_markdown, obsidian_file, error_message, created_at, updated_at";

// An absent or null key gives the fallback, and a non-string value throws.
std::string text_field(const Json& review, const char* key, const char* fallback) {
    const Json& v = member(review, key);
    if (v.is_null()) return fallback;
    if (!v.is_string()) throw ValueError(std::string("review ") + key + " must be a string");
    return v.get<std::string>();
}

// Null gives 0 and booleans give 1 or 0. Any value is_integer rejects throws.
std::int64_t int_field(const Json& review, const char* key) {
    const Json& v = member(review, key);
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (!is_integer(v)) throw ValueError(std::string("review ") + key + " must be a whole number");
    return v.get<std::int64_t>();
}

// where must hold as many placeholders as args. Each arg binds as text from position 1, and at
// most the first matching row is returned.
std::optional<Json> review_where(sql::Connection& db, const std::string& where, const std::vector<std::string>& args) {
    auto stmt = db.prepare(std::string("SELECT ") + kReviewColumns + " FROM reviews WHERE " + where);
    for (std::size_t i = 0; i < args.size(); ++i) stmt.bind(static_cast<int>(i + 1), args[i]);
    auto row = stmt.first();
    if (!row) return std::nullopt;
    return row_to_json(*row);
}

}  // namespace

// When a given review_id is already stored, that review is updated. Otherwise the review is
// matched by kind and period, and that review is updated or a new one inserted. The stored mapping
// is read back before commit.
Json RunStore::save_review(const Json& review) {
    if (!review.is_object()) throw ValueError("review must be a mapping");
    const Json& status = member(review, "status");
    if (!status.is_string()) throw ValueError("review status is required");
    const std::string review_id = text_field(review, "review_id", "");
    const std::int64_t source_count = int_field(review, "source_count");
    // ai_used is stored as 0 or 1, so a given 3 is stored as 1.
    const std::int64_t ai_used = int_field(review, "ai_used") != 0 ? 1 : 0;
    const std::int64_t ai_calls = int_field(review, "ai_calls");
    const std::string draft = text_field(review, "draft_json", "{}");
    const std::string answers = text_field(review, "answers_json", "{}");
    const std::string final_markdown = text_field(review, "final_markdown", "");
    const std::string obsidian_file = text_field(review, "obsidian_file", "");
    const std::string error_message = text_field(review, "error_message", "");
    const std::string stamp = now();

    sql::Connection db = connect();
    sql::Transaction tx(db);
    // The ten SET values take positions 1 to 10, so the where arguments bind from position 11.
    auto update_where = [&](const std::string& where, const std::vector<std::string>& args) {
        auto stmt = db.prepare(
            "UPDATE reviews SET status = ?, source_count = ?, ai_used = ?, ai_calls = ?, draft_json = ?, "
            "answers_json = ?, final_markdown = ?, obsidian_file = ?, error_message = ?, updated_at = ? WHERE " +
            where);
        stmt.bind_all(status.get<std::string>(), source_count, ai_used, ai_calls, draft, answers, final_markdown,
                      obsidian_file, error_message, stamp);
        for (std::size_t i = 0; i < args.size(); ++i) stmt.bind(static_cast<int>(11 + i), args[i]);
        stmt.run();
    };

    // A review_id that is given but not stored falls through to the period path. There it becomes
    // the id only when a new review is inserted.
    if (!review_id.empty() && review_where(db, "review_id = ?", {review_id})) {
        update_where("review_id = ?", {review_id});
        Json stored = *review_where(db, "review_id = ?", {review_id});
        tx.commit();
        return stored;
    }
    const std::string kind = text_field(review, "kind", "");
    const std::string start = text_field(review, "period_start", "");
    const std::string end = text_field(review, "period_end", "");
    // kind and period are required only on this path. An update by an existing id needs neither.
    if (kind.empty() || start.empty() || end.empty()) throw ValueError("review kind and period are required");
    const std::vector<std::string> period{kind, start, end};
    if (review_where(db, "kind = ? AND period_start = ? AND period_end = ?", period)) {
        // An update by period keeps the stored review_id, even when a different id was given.
        update_where("kind = ? AND period_start = ? AND period_end = ?", period);
    } else {
        db.prepare(std::string("INSERT INTO reviews (") + kReviewColumns +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(review_id.empty() ? crypto::random_uuid() : review_id, kind, start, end, status.get<std::string>(),
                      source_count, ai_used, ai_calls, draft, answers, final_markdown, obsidian_file, error_message,
                      stamp, stamp)
            .run();
    }
    // The review is read back by period, which covers both the update and the insert.
    Json stored = *review_where(db, "kind = ? AND period_start = ? AND period_end = ?", period);
    tx.commit();
    return stored;
}

Json RunStore::get_review(const std::string& review_id) {
    sql::Connection db = connect();
    auto row = review_where(db, "review_id = ?", {review_id});
    if (!row) missing(review_id);
    return *row;
}

std::optional<Json> RunStore::find_review(const std::string& kind, const std::string& period_start,
                                          const std::string& period_end) {
    sql::Connection db = connect();
    return review_where(db, "kind = ? AND period_start = ? AND period_end = ?", {kind, period_start, period_end});
}

// A limit outside 1 to 100 is refused. Reviews are ordered by latest period_end first, then by
// newest created_at.
Json RunStore::list_reviews(std::int64_t limit) {
    if (limit < 1 || limit > 100) throw ValueError("limit must be between 1 and 100");
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kReviewColumns +
                           " FROM reviews ORDER BY period_end DESC, created_at DESC LIMIT ?");
    stmt.bind_all(limit);
    return all_rows(stmt);
}

// Finalized reviews of one kind whose period_end lies inclusively within the range, earliest
// period_end first.
Json RunStore::list_finalized_reviews(const std::string& kind, const std::string& period_start,
                                      const std::string& period_end) {
    sql::Connection db = connect();
    auto stmt = db.prepare(
        "SELECT review_id, period_start, period_end, final_markdown FROM reviews "
        "WHERE kind = ? AND status = 'finalized' AND period_end >= ? AND period_end <= ? ORDER BY period_end");
    stmt.bind_all(kind, period_start, period_end);
    return all_rows(stmt);
}

}  // namespace tallwick
