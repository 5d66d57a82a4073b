// Projects, file analyses, memories and the memory-capture queue.

#include "base/crypto.h"
#include "base/contains.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/text.h"
#include "store/memory_rules.h"
#include "store/run_store.h"
#include "store/run_store_internal.h"

#include <algorithm>

namespace tallwick {

using namespace store_detail;

namespace {

// Project column order shared by the inserts and every select. The six VALUES placeholders in
// ensure_project and upsert_project bind in this order: id, name, description, status, created_at,
// updated_at.
constexpr const char* kProjectColumns = "project_id, name, description, status, created_at, updated_at";
// save_memory binds its six values in this order and reads the row back with the same list, so the
// mapping keys it returns are these column names.
constexpr const char* kMemoryColumns = "id, project_id, title, content, report_date, created_at";
// Every analysis lookup and listing selects these columns. analysis_to_json then swaps the
// keywords_json text for a parsed keywords array.
constexpr const char* kAnalysisColumns =
    "id, project_id, relative_path, sha256, size, modified, file_type, summary, keywords_json, status, error_code, "
    "dwg_version, created_at";

// The file_type values check_file_analysis accepts. Any other type fails validation. in_set scans
// the whole list, so the order of entries does not matter.
constexpr std::array<const char*, 13> kFileAnalysisTypes = {"doc",  "dwg",  "dxf",  "pdf",  "ppt",     "xls",     "code",
                                                            "docx", "pptx", "text", "xlsx", "unknown", "markdown"};
// The only status values an analysis may carry when it is saved.
constexpr std::array<const char*, 4> kFileAnalysisStatuses = {"skipped", "analyzed", "unavailable", "metadata_only"};
// The error codes an analysis may carry. The empty string is one of the accepted entries.
constexpr std::array<const char*, 9> kFileAnalysisErrors = {
    "",           "code_file",          "no_content",        "protected_pdf",        "file_not_found",
    "analysis_failed", "extraction_failed", "permission_denied", "unsupported_format"};

// Exact, case-sensitive comparison against each entry. For example, "pdf" passes against
// kFileAnalysisTypes and "PDF" fails.
template <std::size_t N>
bool in_set(const std::array<const char*, N>& set, const std::string& value) {
    return std::any_of(set.begin(), set.end(), [&](const char* v) { return value == v; });
}

// Returns one project as a column-named mapping, or nullopt when no row has that id. The write
// methods call it inside their transaction to return what was actually stored.
std::optional<Json> project_row(sql::Connection& db, const std::string& project_id) {
    auto row = db.prepare(std::string("SELECT ") + kProjectColumns + " FROM projects WHERE project_id = ?")
                   .bind_all(project_id)
                   .first();
    if (!row) return std::nullopt;
    return row_to_json(*row);
}

// Builds the outward form of an analysis row: every column as stored, except keywords_json, which
// becomes a keywords array of strings.
Json analysis_to_json(const sql::Row& row) {
    Json out = row_to_json(row);
    Json keywords = Json::array();
    // Parse failures give an empty list, and so does a valid value that is not an array.
    // Non-string entries are dropped, so a stored ["a", 3, "b"] reads as ["a", "b"].
    try {
        const Json parsed = parse_json(row.text("keywords_json"));
        if (parsed.is_array()) {
            for (const Json& k : parsed) {
                if (k.is_string()) keywords.push_back(k);
            }
        }
    } catch (const ValueError&) {
        // A damaged keyword list reads as no keywords.
    }
    // The mapping is rebuilt key by key so that keywords replaces keywords_json instead of sitting
    // beside the raw column text.
    Json reordered = Json::object();
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (it.key() == "keywords_json") {
            reordered["keywords"] = keywords;
        } else {
            reordered[it.key()] = it.value();
        }
    }
    return reordered;
}

// The key is project, path and hash together. A file whose content changes has a new sha256 and
// finds no analysis until one is saved for the new hash.
sql::Statement prepare_analysis_lookup(sql::Connection& db) {
    return db.prepare(std::string("SELECT ") + kAnalysisColumns +
                      " FROM file_analyses WHERE project_id = ? AND relative_path = ? AND sha256 = ?");
}

// One lookup through a prepared statement, which is left reset for the next.
std::optional<Json> analysis_row(sql::Statement& lookup, const std::string& project_id, const std::string& path,
                                 const std::string& sha256) {
    // The reset comes before the null check, so the statement can be rebound whether or not this
    // lookup found a row.
    auto row = lookup.bind_all(project_id, path, sha256).first();
    lookup.reset();
    if (!row) return std::nullopt;
    return analysis_to_json(*row);
}

// Single-lookup form: prepares a fresh statement for one key on the given connection.
std::optional<Json> analysis_row(sql::Connection& db, const std::string& project_id, const std::string& path,
                                 const std::string& sha256) {
    sql::Statement lookup = prepare_analysis_lookup(db);
    return analysis_row(lookup, project_id, path, sha256);
}

// The memory as a checked mapping of its fields.
Json validated_memory(const Json& memory) {
    // Keys are checked before values, so any key outside kMemoryAllowedFields is refused at once,
    // even when every required field is valid.
    if (!memory.is_object()) throw ValueError("memory must be a mapping or MemoryRecord");
    for (auto it = memory.begin(); it != memory.end(); ++it) {
        if (!contains(kMemoryAllowedFields, std::string_view(it.key()))) {
            throw ValueError("memory contains unsupported fields");
        }
    }
    // All four fields must be present, and validate_memory_value from memory_rules checks each
    // value. A missing field names itself in the error message.
    for (const char* field : {"project_id", "title", "content", "report_date"}) {
        if (!memory.contains(field)) throw ValueError(std::string("memory is missing required fields: ") + field);
        validate_memory_value(field, memory[field]);
    }
    // The date must be exactly ten characters by text::length and parse as an ISO date. A longer
    // string that only begins with a valid date fails on length before it is parsed.
    const std::string report_date = memory["report_date"].get<std::string>();
    if (text::length(report_date) != 10 || !parse_iso_date(report_date)) {
        throw ValueError("memory report_date must be an ISO date");
    }
    // id and created_at are optional. Null and the empty string both count as absent here, and
    // save_memory then chooses a UUID or the current time.
    const Json& id = member(memory, "id");
    if (!id.is_null() && !(id.is_string() && id.get<std::string>().empty())) validate_memory_value("id", id);
    const Json& created = member(memory, "created_at");
    if (!created.is_null() && !(created.is_string() && created.get<std::string>().empty())) {
        validate_memory_value("created_at", created);
        // A given created_at must parse as an ISO timestamp and carry a timezone. A naive
        // timestamp is refused rather than given an assumed zone.
        const auto parsed = parse_iso_datetime(created.get<std::string>());
        if (!parsed) throw ValueError("memory created_at must be an ISO timestamp");
        if (!parsed->is_aware()) throw ValueError("memory created_at must be timezone-aware");
    }
    // The input is returned unchanged; the checks above only throw.
    return memory;
}

}  // namespace

// Inserts the project only when no row with that id exists. An existing project keeps its name,
// description, status and both stamps. The row returned is whichever one is now stored.
Json RunStore::ensure_project(const std::string& project_id, const std::string& name, const std::string& description,
                              const std::string& status) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    // One stamp fills both created_at and updated_at, so a new project starts with equal times.
    const std::string stamp = now();
    db.prepare(std::string("INSERT OR IGNORE INTO projects (") + kProjectColumns + ") VALUES (?, ?, ?, ?, ?, ?)")
        .bind_all(project_id, name, description, status, stamp, stamp)
        .run();
    auto row = project_row(db, project_id);
    // The throw comes before commit, so a failed read-back never commits the insert.
    if (!row) throw Error("project ensure completed without a stored record");
    tx.commit();
    return *row;
}

// Unlike ensure_project, an existing project gets the given name, description, status and a fresh
// updated_at. created_at keeps its first value because the conflict clause does not set it.
Json RunStore::upsert_project(const std::string& project_id, const std::string& name, const std::string& description,
                              const std::string& status) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    const std::string stamp = now();
    db.prepare(std::string("INSERT INTO projects (") + kProjectColumns +
               ") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(project_id) DO UPDATE SET name = excluded.name, "
               "description = excluded.description, status = excluded.status, updated_at = excluded.updated_at")
        .bind_all(project_id, name, description, status, stamp, stamp)
        .run();
    auto row = project_row(db, project_id);
    if (!row) throw Error("project upsert completed without a stored record");
    tx.commit();
    return *row;
}

Json RunStore::update_project(const std::string& project_id, const std::optional<std::string>& name,
                              const std::optional<std::string>& description, const std::optional<std::string>& status) {
    // An empty optional binds as SQL NULL, and COALESCE then keeps the stored column, so only the
    // given fields change. A call with no fields would only touch updated_at, so it is refused.
    if (!name && !description && !status) throw ValueError("at least one project field must be provided");
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare(
          "UPDATE projects SET name = COALESCE(?, name), description = COALESCE(?, description), "
          "status = COALESCE(?, status), updated_at = ? WHERE project_id = ?")
        .bind_all(name, description, status, now(), project_id)
        .run();
    // changes() counts the rows the UPDATE matched. Zero means no such project, which missing()
    // reports as a KeyError carrying the id.
    if (db.changes() == 0) missing(project_id);
    // The dereference rests on the update having just matched this project in the same
    // transaction.
    Json row = *project_row(db, project_id);
    tx.commit();
    return row;
}

// Projects are ordered by name ignoring ASCII case. project_id breaks ties between equal names so
// the order is stable.
Json RunStore::list_projects() {
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kProjectColumns +
                           " FROM projects ORDER BY name COLLATE NOCASE, project_id");
    return all_rows(stmt);
}

// Each project comes with memory_count, its latest report_date and the title of its newest memory.
// A project with no memories gets 0 and two empty strings, because COALESCE replaces the NULL
// subquery results.
Json RunStore::list_project_overviews() {
    sql::Connection db = connect();
    auto stmt = db.prepare(
        "SELECT p.project_id, p.name, p.description, p.status, p.created_at, p.updated_at, "
        "(SELECT COUNT(*) FROM memories m WHERE m.project_id = p.project_id) AS memory_count, "
        "COALESCE((SELECT MAX(m.report_date) FROM memories m WHERE m.project_id = p.project_id), '') "
        "AS latest_report_date, "
        "COALESCE((SELECT m.title FROM memories m WHERE m.project_id = p.project_id "
        "ORDER BY m.report_date DESC, m.created_at DESC, m.id DESC LIMIT 1), '') AS latest_memory_title "
        "FROM projects p ORDER BY p.name COLLATE NOCASE, p.project_id");
    return all_rows(stmt);
}

// Presence check for an exact project, path and hash key. It selects a constant instead of the
// analysis columns and parses no keywords.
bool RunStore::has_file_analysis(const std::string& project_id, const std::string& relative_path,
                                 const std::string& sha256) {
    sql::Connection db = connect();
    return db.prepare("SELECT 1 FROM file_analyses WHERE project_id = ? AND relative_path = ? AND sha256 = ?")
        .bind_all(project_id, relative_path, sha256)
        .first()
        .has_value();
}

std::optional<Json> RunStore::get_file_analysis(const std::string& project_id, const std::string& relative_path,
                                                const std::string& sha256) {
    sql::Connection db = connect();
    return analysis_row(db, project_id, relative_path, sha256);
}

// The results line up with keys by position: found[i] answers keys[i] or is nullopt. One
// connection and one prepared statement serve every lookup.
std::vector<std::optional<Json>> RunStore::get_file_analyses(
    const std::string& project_id, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::vector<std::optional<Json>> found;
    found.reserve(keys.size());
    // An empty request returns an empty vector without opening a connection.
    if (keys.empty()) return found;
    sql::Connection db = connect();
    sql::Statement lookup = prepare_analysis_lookup(db);
    for (const auto& [relative_path, sha256] : keys) {
        found.push_back(analysis_row(lookup, project_id, relative_path, sha256));
    }
    return found;
}

namespace {

// Validates a single analysis before any connection is opened, throwing ValueError at the first
// group of rules that fails.
void check_file_analysis(const std::string& relative_path, const std::string& sha256, const FileAnalysis& analysis) {
    // This check refuses only empty paths and paths starting with '/'. Other forms pass it.
    if (relative_path.empty() || relative_path[0] == '/') {
        throw ValueError("relative_path must be a non-empty relative path");
    }
    // crypto::is_sha256_hex decides the hash format; the message describes it as a lowercase
    // SHA-256 hash.
    if (!crypto::is_sha256_hex(sha256)) throw ValueError("sha256 must be a lowercase SHA-256 hash");
    const std::size_t summary_length = text::length(analysis.summary);
    // The metadata rules fold into one flag, so any failure gives the same message. The rules are
    // a summary of 1 to 2000 by text::length, a known type, a known status, a known error code and
    // at most eight keywords.
    bool metadata_ok = in_set(kFileAnalysisTypes, analysis.file_type) && summary_length >= 1 &&
                       summary_length <= 2000 && in_set(kFileAnalysisStatuses, analysis.status) &&
                       in_set(kFileAnalysisErrors, analysis.error_code) && analysis.keywords.size() <= 8;
    // Each keyword must be non-empty and at most 100 long. Once the flag is false it stays false,
    // so a ninth keyword already fails before this loop runs.
    for (const std::string& keyword : analysis.keywords) {
        metadata_ok = metadata_ok && !keyword.empty() && text::length(keyword) <= 100;
    }
    if (!metadata_ok) throw ValueError("invalid derived file analysis metadata");
    // The path-length check runs last, so an over-long path with bad metadata reports the metadata
    // error instead.
    if (text::length(relative_path) > 1024) throw ValueError("relative_path is too long");
}

// Under SQLite's INSERT OR IGNORE, a row that would break a table constraint is skipped without an
// error. A conflicting row therefore does not stop a batch.
sql::Statement prepare_analysis_insert(sql::Connection& db) {
    return db.prepare(
        "INSERT OR IGNORE INTO file_analyses (project_id, relative_path, sha256, size, modified, file_type, "
        "summary, keywords_json, status, error_code, dwg_version, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

// Binds one row, runs it and resets the statement, so save_file_analyses can drive a whole batch
// through one prepared insert.
void insert_file_analysis(sql::Statement& insert, const FileAnalysisRow& r, const std::string& created_at) {
    Json keywords = Json::array();
    for (const std::string& keyword : r.analysis.keywords) keywords.push_back(keyword);
    // A negative size is stored as 0, and modified is cut by text::cut to 64. Keywords are stored
    // as JSON array text. dwg_version starts as "unknown" for dwg files and empty for every other
    // type.
    insert.bind_all(r.project_id, r.relative_path, r.sha256, std::max<std::int64_t>(r.size, 0), text::cut(r.modified, 64),
                  r.analysis.file_type, r.analysis.summary, dump(keywords, JsonFormat::spaced()), r.analysis.status,
                  r.analysis.error_code, std::string(r.analysis.file_type == "dwg" ? "unknown" : ""), created_at)
        .run();
    insert.reset();
}

}  // namespace

Json RunStore::save_file_analysis(const std::string& project_id, const std::string& relative_path,
                                  const std::string& sha256, std::int64_t size, const std::string& modified,
                                  const FileAnalysis& analysis) {
    // Validation throws before any connection or transaction exists.
    check_file_analysis(relative_path, sha256, analysis);
    sql::Connection db = connect();
    sql::Transaction tx(db);
    sql::Statement insert = prepare_analysis_insert(db);
    insert_file_analysis(insert, FileAnalysisRow{project_id, relative_path, sha256, size, modified, analysis}, now());
    // The row is read back inside the transaction. When no row matches, the throw comes before
    // commit.
    auto row = analysis_row(db, project_id, relative_path, sha256);
    if (!row) throw Error("file analysis was not stored");
    tx.commit();
    return *row;
}

// Rows that fail validation are dropped silently. The rest share one created_at and one
// transaction. The count returned is the number of rows that passed validation, not the number the
// database reported as changed.
std::int64_t RunStore::save_file_analyses(const std::vector<FileAnalysisRow>& rows) {
    // These pointers refer into rows and are used only while this call holds it.
    std::vector<const FileAnalysisRow*> valid;
    for (const FileAnalysisRow& row : rows) {
        try {
            check_file_analysis(row.relative_path, row.sha256, row.analysis);
            valid.push_back(&row);
        } catch (const ValueError&) {
            // An analysis the store cannot keep is left out; the rest of the batch is stored.
        }
    }
    // With nothing valid, no connection is opened and the result is 0.
    if (valid.empty()) return 0;
    sql::Connection db = connect();
    sql::Transaction tx(db);
    const std::string created_at = now();
    sql::Statement insert = prepare_analysis_insert(db);
    // created_at is taken once, before the loop, so every row in the batch carries the same stamp.
    for (const FileAnalysisRow* row : valid) insert_file_analysis(insert, *row, created_at);
    tx.commit();
    return static_cast<std::int64_t>(valid.size());
}

// Returns every stored path and hash pair for the project, so callers can test many files for an
// analysis with set lookups instead of one query each.
std::set<std::pair<std::string, std::string>> RunStore::file_analysis_keys(const std::string& project_id) {
    sql::Connection db = connect();
    auto stmt = db.prepare("SELECT relative_path, sha256 FROM file_analyses WHERE project_id = ?");
    stmt.bind_all(project_id);
    std::set<std::pair<std::string, std::string>> keys;
    while (stmt.step()) keys.emplace(stmt.column_text(0), stmt.column_text(1));
    return keys;
}

// A limit outside 1 to 200 is refused before connecting. Results are newest first, and id breaks
// ties between equal created_at values.
Json RunStore::list_file_analyses(const std::string& project_id, std::int64_t limit) {
    if (limit < 1 || limit > 200) throw ValueError("limit must be between 1 and 200");
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kAnalysisColumns +
                           " FROM file_analyses WHERE project_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
    stmt.bind_all(project_id, limit);
    Json out = Json::array();
    while (stmt.step()) out.push_back(analysis_to_json(stmt.row()));
    return out;
}

// Spreads the record into a six-field mapping and takes the mapping path, so both overloads share
// one set of checks. An empty id or created_at then counts as absent.
Json RunStore::save_memory(const MemoryRecord& memory) {
    Json mapping = {{"id", memory.id},           {"project_id", memory.project_id},   {"title", memory.title},
                    {"content", memory.content}, {"report_date", memory.report_date}, {"created_at", memory.created_at}};
    return save_memory(mapping);
}

Json RunStore::save_memory(const Json& memory) {
    const Json checked = validated_memory(memory);
    const Json& id_value = member(checked, "id");
    // An absent or empty id gets a random UUID, so such a call always inserts a new memory instead
    // of updating one.
    const std::string id =
        id_value.is_string() && !id_value.get<std::string>().empty() ? id_value.get<std::string>() : crypto::random_uuid();
    const Json& created_value = member(checked, "created_at");
    // An absent or empty created_at takes the current time. A given one has already passed the
    // aware-timestamp check.
    const std::string created_at = created_value.is_string() && !created_value.get<std::string>().empty()
                                       ? created_value.get<std::string>()
                                       : now();
    sql::Connection db = connect();
    sql::Transaction tx(db);
    // On an existing id the project, title, content and report date are replaced. created_at keeps
    // its first value because the conflict clause leaves it out.
    db.prepare(std::string("INSERT INTO memories (") + kMemoryColumns +
               ") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, "
               "title = excluded.title, content = excluded.content, report_date = excluded.report_date")
        .bind_all(id, checked["project_id"].get<std::string>(), checked["title"].get<std::string>(),
                  checked["content"].get<std::string>(), checked["report_date"].get<std::string>(), created_at)
        .run();
    auto row = db.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE id = ?").bind_all(id).first();
    // The read-back happens before commit, so the returned mapping is the stored row.
    if (!row) throw Error("memory save completed without a stored record");
    tx.commit();
    return row_to_json(*row);
}

// Filters are appended to the clause and to args in step, so placeholders and values keep the same
// order. The limit is refused outside 1 to 100 before connecting.
Json RunStore::search_memories(const MemoryQuery& q) {
    if (q.limit < 1 || q.limit > 100) throw ValueError("limit must be between 1 and 100");
    std::string where = "1 = 1";
    std::vector<std::string> args;
    if (!q.query.empty()) {
        // Backslash, percent and underscore are escaped so they match themselves. For example, a
        // query of 50% becomes the pattern %50\%%, which matches only text containing "50%".
        std::string escaped;
        for (char c : q.query) {
            if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
            escaped.push_back(c);
        }
        where += " AND (title LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\')";
        // The same pattern is pushed twice because the clause has one placeholder for title and
        // one for content.
        args.push_back("%" + escaped + "%");
        args.push_back("%" + escaped + "%");
    }
    if (q.project_id) {
        where += " AND project_id = ?";
        args.push_back(*q.project_id);
    }
    // Both date bounds are inclusive and compare as text, which orders ISO dates the same way as
    // the dates themselves.
    if (q.date_from) {
        where += " AND report_date >= ?";
        args.push_back(*q.date_from);
    }
    if (q.date_to) {
        where += " AND report_date <= ?";
        args.push_back(*q.date_to);
    }
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + where +
                           " ORDER BY report_date DESC, created_at DESC, id DESC LIMIT ?");
    // Positions start at 1 and follow args. With a text query and a project filter, args fill
    // positions 1 to 3 and the limit binds at 4.
    int i = 0;
    for (const std::string& arg : args) stmt.bind(++i, arg);
    stmt.bind(++i, q.limit);
    return all_rows(stmt);
}

namespace {

// Queues one pending capture per project summary, all with the same stamp and an empty last_error.
// The statement is reset before each bind so one prepared insert serves the loop. Conflicting rows
// are skipped by OR IGNORE.
void insert_captures(sql::Connection& db, const std::string& run_id,
                     const std::vector<ProjectChangeSummary>& summaries, const std::string& stamp) {
    auto insert = db.prepare(
        "INSERT OR IGNORE INTO memory_captures (run_id, project_id, project_name, added, modified, deleted, state, "
        "last_error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', '', ?, ?)");
    for (const ProjectChangeSummary& s : summaries) {
        insert.reset();
        insert.bind_all(run_id, s.project_id, s.project_name, s.added, s.modified, s.deleted, stamp, stamp);
        insert.run();
    }
}

}  // namespace

// All summaries for the run are queued in one transaction and committed together.
void RunStore::queue_memory_captures(const std::string& run_id, const std::vector<ProjectChangeSummary>& summaries) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    insert_captures(db, run_id, summaries, now());
    tx.commit();
}

// Queues the run's captures and marks the run complete in one immediate transaction, so both
// changes commit together. Only completed statuses are accepted, and the run must exist.
RunRecord RunStore::finalize_run_with_memory_captures(const std::string& run_id, RunStatus status,
                                                      const std::vector<ProjectChangeSummary>& summaries) {
    if (!is_completed(status)) throw ValueError("memory capture finalization requires a completed status");
    sql::Connection db = connect();
    sql::Transaction tx(db, sql::TransactionKind::kImmediate);
    // An unknown run throws KeyError before any capture row is written.
    if (!db.prepare("SELECT 1 FROM runs WHERE run_id = ?").bind_all(run_id).first()) missing(run_id);
    const std::string stamp = now();
    insert_captures(db, run_id, summaries, stamp);
    // The run moves to stage complete. degraded follows the status alone: true only for kDegraded.
    // Any earlier error code and message are cleared.
    db.prepare(
          "UPDATE runs SET status = ?, stage = 'complete', degraded = ?, error_code = '', error_message = '', "
          "updated_at = ? WHERE run_id = ?")
        .bind_all(std::string(to_string(status)), status == RunStatus::kDegraded, stamp, run_id)
        .run();
    auto row = db.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE run_id = ?").bind_all(run_id).first();
    tx.commit();
    return run_from_row(*row);
}

// Lists pending captures with the run's report date and the artifact markdown. Only runs whose
// status is success or degraded and that have an artifact are included, oldest run first and then
// by project.
Json RunStore::list_pending_memory_captures(const std::optional<std::string>& run_id) {
    sql::Connection db = connect();
    auto stmt = db.prepare(
        "SELECT c.run_id, c.project_id, c.project_name, c.added, c.modified, c.deleted, r.report_date, a.markdown "
        "FROM memory_captures c JOIN runs r ON r.run_id = c.run_id JOIN artifacts a ON a.run_id = c.run_id "
        "WHERE c.state = 'pending' AND r.status IN ('success', 'degraded') AND (? IS NULL OR c.run_id = ?) "
        "ORDER BY r.created_at, c.project_id");
    // The same optional fills both placeholders. When it is nullopt, ? IS NULL is true and the run
    // filter drops out, so captures for every run are listed.
    stmt.bind(1, run_id).bind(2, run_id);
    return all_rows(stmt);
}

// A failed capture returns to pending with an error text, so list_pending_memory_captures offers
// it again. A completed one clears last_error. No matching row throws KeyError.
void RunStore::finish_memory_capture(const std::string& run_id, const std::string& project_id, bool completed) {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare("UPDATE memory_captures SET state = ?, last_error = ?, updated_at = ? WHERE run_id = ? AND project_id = ?")
        .bind_all(std::string(completed ? "completed" : "pending"),
                  std::string(completed ? "" : "memory capture failed"), now(), run_id, project_id)
        .run();
    if (db.changes() == 0) missing(run_id + "/" + project_id);
    tx.commit();
}

// Restores the final status of runs left running at stage complete that already have queued
// captures and an artifact. A run whose degraded flag is 1 becomes degraded, any other becomes
// success, and errors are cleared. Returns how many runs changed.
std::int64_t RunStore::recover_queued_memory_capture_runs() {
    sql::Connection db = connect();
    sql::Transaction tx(db);
    db.prepare(
          "UPDATE runs SET status = CASE WHEN degraded = 1 THEN 'degraded' ELSE 'success' END, error_code = '', "
          "error_message = '', updated_at = ? "
          "WHERE status = 'running' AND stage = 'complete' "
          "AND EXISTS (SELECT 1 FROM memory_captures c WHERE c.run_id = runs.run_id) "
          "AND EXISTS (SELECT 1 FROM artifacts a WHERE a.run_id = runs.run_id)")
        .bind_all(now())
        .run();
    const std::int64_t changed = db.changes();
    tx.commit();
    return changed;
}

// Lists runs at stage complete that still need captures built. Each has its scan complete, an
// artifact, a final notification sent or failed, no uncommitted folder baseline and no capture
// rows yet. The last condition keeps these apart from the runs recover_queued_memory_capture_runs
// handles.
std::vector<RunRecord> RunStore::list_capture_rebuild_runs() {
    sql::Connection db = connect();
    auto stmt = db.prepare(std::string("SELECT ") + kRunColumns +
                           " FROM runs WHERE status = 'running' AND stage = 'complete' AND scan_complete = 1 "
                           "AND EXISTS (SELECT 1 FROM artifacts a WHERE a.run_id = runs.run_id) "
                           "AND EXISTS (SELECT 1 FROM notification_deliveries d WHERE d.run_id = runs.run_id "
                           "AND d.kind = 'final' AND d.state IN ('sent', 'failed')) "
                           "AND NOT EXISTS (SELECT 1 FROM run_folders f WHERE f.run_id = runs.run_id "
                           "AND f.baseline_committed = 0) "
                           "AND NOT EXISTS (SELECT 1 FROM memory_captures c WHERE c.run_id = runs.run_id) "
                           "ORDER BY created_at, run_id");
    std::vector<RunRecord> runs;
    while (stmt.step()) runs.push_back(run_from_row(stmt.row()));
    return runs;
}

}  // namespace tallwick
