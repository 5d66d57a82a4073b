/*
 * Registers the record's HTTP handlers for saved daily reports, projects, memory search and the
 * outcomes dashboard. Each handler checks its query, path capture or JSON body first and answers
 * 400 before touching storage. Report handlers then reach the report writer through the
 * orchestrator; project and memory handlers reach the run store and scanner, all through the
 * application's services. The view and download routes share one reader lambda. That lambda writes
 * its own error response and returns nothing on failure, so both routes simply stop.
 */
#include "web/record_routes.h"

#include "base/text.h"
#include "library/outcomes_dashboard.h"
#include "library/report_parser.h"
#include "report/local_report_writer.h"
#include "scan/scan_coordinator.h"
#include "store/run_store.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <cstdio>
#include <typeinfo>

namespace tallwick::web {
namespace {

// An absent parameter reads as the empty string, so callers treat absent and empty alike.
std::string query(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : "";
}

// This is a case-insensitive substring test: both sides are casefolded before searching. An empty
// needle matches anything, which is why callers check for empty first.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    return text::casefold(haystack).find(text::casefold(needle)) != std::string::npos;
}

// The writer is null when there is no orchestrator. Every report route treats a null writer as
// local reports being unavailable.
std::shared_ptr<ReportWriter> current_writer(const WebServices& services) {
    return services.agent.orchestrator ? services.agent.orchestrator->writer() : nullptr;
}

// Only these five keys reach the page, so any other field of a stored memory is dropped. A missing
// or non-string value is sent as an empty string.
Json visible_memory(const Json& memory) {
    Json out = Json::object();
    for (const char* key : {"id", "project_id", "title", "report_date", "created_at"}) {
        const Json& value = member(memory, key);
        out[key] = value.is_string() ? value : Json("");
    }
    return out;
}

// The file-change lines of a saved report ("- 新增｜方案/说明.txt｜已识别内容" under "## 文件变更"),
// which the view leaves out; lines of another shape are skipped.
Json file_changes_of(const std::string& markdown) {
    Json changes = Json::array();
    bool inside = false;
    for (const std::string& line : text::split_lines(markdown)) {
        if (line.starts_with("## ")) {
            // Each "## " heading re-decides the section. Lines count only until the next heading
            // of any other title.
            inside = text::strip(line.substr(3)) == "文件变更";
            continue;
        }
        if (!inside || !line.starts_with("- ")) continue;
        const std::string rest = line.substr(2);
        // The separator is the full-width bar, a multi-byte UTF-8 sequence, so every offset steps
        // by bar.size() rather than by one.
        const std::string bar = "｜";
        const std::size_t first = rest.find(bar);
        // For example, "新增｜a.txt｜已识别" yields status "新增", path "a.txt" and label "已识别". A line
        // with fewer than two bars has second at npos and is skipped.
        const std::size_t second = first == std::string::npos ? first : rest.find(bar, first + bar.size());
        if (second == std::string::npos) continue;
        // The label is everything after the second bar, so any further bars stay inside it.
        changes.push_back({{"status", rest.substr(0, first)},
                           {"path", rest.substr(first + bar.size(), second - first - bar.size())},
                           {"label", rest.substr(second + bar.size())}});
    }
    return changes;
}

// This is a linear scan over every project, comparing the stored project_id with the id as given.
bool project_exists(RunStore& store, const std::string& project_id) {
    for (const Json& project : store.list_projects()) {
        if (member(project, "project_id") == project_id) return true;
    }
    return false;
}

}  // namespace

void register_record_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    // Every handler captures this raw pointer, so the application must outlive the server's
    // request handling.
    WebApplication* self = &app;

    server.Get("/api/reports", [self](const httplib::Request& req, httplib::Response& res) {
        // An absent limit is read as "30". Anything bounded_decimal_limit rejects answers 400.
        const auto limit = bounded_decimal_limit(req.has_param("limit") ? req.get_param_value("limit") : "30");
        if (!limit) return send_error(res, 400, "invalid_limit", "limit must be an integer from 1 to 100");
        const std::string q = text::strip(query(req, "q"));
        const std::string project = text::strip(query(req, "project"));
        const std::string from = text::strip(query(req, "from"));
        const std::string to = text::strip(query(req, "to"));
        // Lengths are counted by text::length on the stripped values, so surrounding spaces don't
        // count toward the 100.
        if (text::length(q) > 100) return send_error(res, 400, "invalid_query", "q must not exceed 100 characters");
        if (text::length(project) > 100) {
            return send_error(res, 400, "invalid_project", "project must not exceed 100 characters");
        }
        if ((!from.empty() && !valid_iso_date(Json(from))) || (!to.empty() && !valid_iso_date(Json(to)))) {
            return send_error(res, 400, "invalid_date", "from and to must be ISO dates");
        }
        // Plain string comparison orders YYYY-MM-DD dates correctly because the fields are
        // fixed-width; for example "2024-03-09" < "2024-03-10".
        if (!from.empty() && !to.empty() && from > to) {
            return send_error(res, 400, "invalid_date_range", "from must not be after to");
        }
        const auto writer = current_writer(*self->services());
        if (!writer) return send_error(res, 503, "reports_unavailable", "未启用本地日报保存位置");
        std::vector<std::string> dates;
        try {
            // A failure to list the range fails the whole request with 503. A single unreadable
            // report is only skipped, below.
            dates = report_dates_in_range(*writer, from, to);
        } catch (const Error&) {
            return send_error(res, 503, "reports_unavailable", "local reports are unavailable");
        }
        Json reports = Json::array();
        for (const std::string& date : dates) {
            // The limit is checked before each read and counts matched reports, not dates read.
            // With limit 2 and the first date filtered out, the second and third dates are
            // returned.
            if (static_cast<std::int64_t>(reports.size()) >= *limit) break;
            std::string markdown;
            try {
                markdown = writer->read(date);  // a report that cannot be read is skipped here
            } catch (const Error&) {
                continue;
            }
            // Both filters match anywhere in the raw markdown, ignoring case. The project filter
            // is a text match, not a project id lookup.
            if (!q.empty() && !contains_folded(markdown, q)) continue;
            if (!project.empty() && !contains_folded(markdown, project)) continue;
            reports.push_back({{"date", date},
                               {"path", date + ".md"},
                               {"excerpt", clean_report_excerpt(normalize_report_for_view(markdown, date))}});
        }
        send_json(res, 200, Json{{"status", "ok"}, {"reports", reports}});
    });

    // Beyond the documented routes: one month's days with a report and their run's state, for the
    // calendar.
    server.Get("/api/reports/calendar", [self](const httplib::Request& req, httplib::Response& res) {
        const std::string month = query(req, "month");
        // The month's shape is checked by validating its first day, so "2024-02" is checked as
        // "2024-02-01".
        if (!valid_iso_date(Json(month + "-01"))) return send_error(res, 400, "invalid_month", "month 必须是 YYYY-MM");
        const auto writer = current_writer(*self->services());
        if (!writer) return send_error(res, 503, "reports_unavailable", "未启用本地日报保存位置");
        std::vector<std::string> dates;
        try {
            // Day 31 is the end bound for every month, so the range reaches each month's last day.
            dates = report_dates_in_range(*writer, month + "-01", month + "-31");
        } catch (const Error&) {
            return send_error(res, 503, "reports_unavailable", "local reports are unavailable");
        }
        Json days = Json::array();
        // Days are sent in the reverse of the order report_dates_in_range returns them.
        for (auto it = dates.rbegin(); it != dates.rend(); ++it) {
            const auto run = self->services()->agent.store->get_by_date(*it);
            // A date with a report but no stored run gets an empty run_status.
            days.push_back({{"date", *it}, {"run_status", run ? std::string(to_string(run->status)) : ""}});
        }
        send_json(res, 200, Json{{"status", "ok"}, {"month", month}, {"days", days}});
    });

    // Shared by the view and download routes, this lambda returns the date and the raw markdown.
    // On failure it has already sent 400 for a bad date, or 404 when there is no writer or the
    // report can't be read.
    auto read_report = [self](const httplib::Request& req, httplib::Response& res) -> std::optional<std::pair<std::string, std::string>> {
        // The route pattern fixes only the digit layout; valid_iso_date is still applied to the
        // captured text.
        const std::string date = req.matches[1].str();
        if (!valid_iso_date(Json(date))) {
            send_error(res, 400, "invalid_report_date", "report_date must be an ISO date");
            return std::nullopt;
        }
        const auto writer = current_writer(*self->services());
        if (!writer) {
            send_error(res, 404, "report_unavailable", "未启用本地日报保存位置");
            return std::nullopt;
        }
        try {
            return std::make_pair(date, writer->read(date));
        } catch (const Error&) {
            send_error(res, 404, "report_unavailable", "local report is unavailable");
            return std::nullopt;
        }
    };

    server.Get(R"(/api/reports/(\d{4}-\d{2}-\d{2}))", [read_report](const httplib::Request& req, httplib::Response& res) {
        const auto report = read_report(req, res);
        if (!report) return;
        // The markdown is normalized for display, while the view and the file changes are both
        // taken from the raw stored text.
        send_json(res, 200, Json{{"status", "ok"},
                                 {"date", report->first},
                                 {"markdown", normalize_report_for_view(report->second, report->first)},
                                 {"view", parse_daily_report(report->second, report->first)},
                                 {"file_changes", file_changes_of(report->second)}});
    });

    server.Get(R"(/api/reports/(\d{4}-\d{2}-\d{2})/download)", [read_report](const httplib::Request& req,
                                                                           httplib::Response& res) {
        const auto report = read_report(req, res);
        if (!report) return;
        // The filename is built only from the captured date, which the route pattern limits to
        // digits and dashes, so nothing else reaches the header.
        res.set_header("Content-Disposition", "attachment; filename=\"" + report->first + ".md\"");
        res.set_content(report->second, "text/markdown; charset=utf-8");
    });

    // This pattern captures any path segment, so the date check below is the only thing guarding
    // it.
    server.Post(R"(/api/reports/([^/]+)/open)", [self](const httplib::Request& req, httplib::Response& res) {
        // The body is read only so that a request without an acceptable JSON body stops here; its
        // content is not used.
        if (!read_json_body(req, res)) return;
        const std::string date = req.matches[1].str();
        if (!valid_iso_date(Json(date))) return send_error(res, 400, "invalid_report_date", "report_date must be an ISO date");
        const auto writer = current_writer(*self->services());
        // Here a missing writer or an unopenable report answers 409, where the read routes answer
        // 404.
        if (!writer) return send_error(res, 409, "report_unavailable", "未启用本地日报保存位置");
        std::filesystem::path target;
        try {
            target = writer->path_for_open(date);
        } catch (const Error&) {
            return send_error(res, 409, "report_unavailable", "local report is unavailable");
        }
        try {
            self->services()->file_opener->open(target);
        } catch (const std::exception& e) {
            // Only the exception's type name is logged, not its message. The page gets a generic
            // 500.
            std::fprintf(stderr, "open local report failed type=%s\n", typeid(e).name());
            return send_error(res, 500, "report_open_failed", "opening local report failed");
        }
        send_json(res, 200, Json{{"status", "ok"}});
    });

    server.Get("/api/projects", [self](const httplib::Request&, httplib::Response& res) {
        const AgentServices& agent = self->services()->agent;
        // Projects are reconciled on every list request, before the overviews are read.
        agent.scanner->reconcile_projects();
        send_json(res, 200, Json{{"status", "ok"}, {"projects", agent.store->list_project_overviews()}});
    });

    server.Get(R"(/api/projects/([^/]+)/archive)", [self](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1].str();
        if (!valid_project_id(Json(id))) return send_error(res, 400, "invalid_project_id", "project_id is invalid");
        // An absent limit here is read as "20".
        const auto limit = bounded_decimal_limit(req.has_param("limit") ? req.get_param_value("limit") : "20");
        if (!limit) return send_error(res, 400, "invalid_limit", "limit must be an integer from 1 to 100");
        RunStore& store = *self->services()->agent.store;
        // Existence is checked first, so an unknown id gets 404 rather than an empty archive list.
        if (!project_exists(store, id)) return send_error(res, 404, "project_not_found", "project does not exist");
        Json archives = Json::array();
        for (const Json& analysis : store.list_file_analyses(id, *limit)) {
            // Only these five fields of each stored file analysis are sent.
            archives.push_back({{"relative_path", member(analysis, "relative_path")},
                                {"file_type", member(analysis, "file_type")},
                                {"summary", member(analysis, "summary")},
                                {"keywords", member(analysis, "keywords")},
                                {"status", member(analysis, "status")}});
        }
        send_json(res, 200, Json{{"status", "ok"}, {"project_id", id}, {"archives", archives}});
    });

    server.Patch(R"(/api/projects/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const std::string id = req.matches[1].str();
        if (!valid_project_id(Json(id))) return send_error(res, 400, "invalid_project_id", "project_id is invalid");
        // The body must be non-empty and hold only name, description or status. For example {}
        // fails, and so does {"name":"x","color":1}.
        bool only_known = !body->empty();
        for (auto it = body->begin(); it != body->end(); ++it) {
            only_known = only_known && (it.key() == "name" || it.key() == "description" || it.key() == "status");
        }
        if (!only_known) {
            return send_error(res, 400, "invalid_project_fields", "provide one or more editable project fields");
        }
        std::optional<std::string> name, description, status;
        if (body->contains("name")) {
            const Json& value = (*body)["name"];
            // The name is trimmed before checking. A non-string counts as empty, so it is rejected
            // the same way as blank text.
            const std::string trimmed = value.is_string() ? text::strip(value.get<std::string>()) : "";
            if (trimmed.empty() || text::length(trimmed) > 500) {
                return send_error(res, 400, "invalid_name", "name must be a non-empty string up to 500 characters");
            }
            name = trimmed;
        }
        if (body->contains("description")) {
            const Json& value = (*body)["description"];
            // Description length is checked before stripping, and an empty string is accepted. The
            // stored value is the stripped text.
            if (!value.is_string() || text::length(value.get<std::string>()) > 2000) {
                return send_error(res, 400, "invalid_description", "description must be a string up to 2000 characters");
            }
            description = text::strip(value.get<std::string>());
        }
        if (body->contains("status")) {
            const Json& value = (*body)["status"];
            // The status must be a string equal to one of the three values; a non-string value
            // never equals them.
            if (!value.is_string() || (value != "active" && value != "paused" && value != "archived")) {
                return send_error(res, 400, "invalid_status", "status must be active, paused, or archived");
            }
            status = value.get<std::string>();
        }
        try {
            // Fields the body left out are passed as nullopt. A KeyError from the store, for an
            // unknown id, becomes 404.
            const Json project = self->services()->agent.store->update_project(id, name, description, status);
            Json record = Json::object();
            // The reply carries only these six project fields.
            for (const char* key : {"project_id", "name", "description", "status", "created_at", "updated_at"}) {
                record[key] = member(project, key);
            }
            send_json(res, 200, Json{{"status", "ok"}, {"project", record}});
        } catch (const KeyError&) {
            send_error(res, 404, "project_not_found", "project does not exist");
        }
    });

    server.Get("/api/memories/search", [self](const httplib::Request& req, httplib::Response& res) {
        const std::string q = query(req, "q");
        // q must be valid UTF-8 of at most 500 characters, with no byte below 32. That rejects
        // tabs and newlines but accepts non-ASCII bytes and an empty q.
        bool plain = text::is_valid_utf8(q) && text::length(q) <= 500;
        for (unsigned char c : q) plain = plain && c >= 32;
        if (!plain) return send_error(res, 400, "invalid_query", "q must be a short plain-text query");
        const std::string project_id = query(req, "project_id");
        if (!project_id.empty() && !valid_project_id(Json(project_id))) {
            return send_error(res, 400, "invalid_project_id", "project_id is invalid");
        }
        const std::string from = query(req, "from");
        const std::string to = query(req, "to");
        if ((!from.empty() && !valid_iso_date(Json(from))) || (!to.empty() && !valid_iso_date(Json(to)))) {
            return send_error(res, 400, "invalid_date", "from and to must be ISO dates");
        }
        // A reversed range here reuses the invalid_date code.
        if (!from.empty() && !to.empty() && from > to) return send_error(res, 400, "invalid_date", "from must not be after to");
        // An absent limit is read as "20".
        const auto limit = bounded_decimal_limit(req.has_param("limit") ? req.get_param_value("limit") : "20");
        if (!limit) return send_error(res, 400, "invalid_limit", "limit must be an integer from 1 to 100");
        RunStore& store = *self->services()->agent.store;
        // An unknown project answers 404 before any search runs.
        if (!project_id.empty() && !project_exists(store, project_id)) {
            return send_error(res, 404, "project_not_found", "project does not exist");
        }
        // The three optional filters start unset and are set only for non-empty parameters.
        MemoryQuery search{q, std::nullopt, std::nullopt, std::nullopt, *limit};
        if (!project_id.empty()) search.project_id = project_id;
        if (!from.empty()) search.date_from = from;
        if (!to.empty()) search.date_to = to;
        Json memories = Json::array();
        for (const Json& memory : store.search_memories(search)) memories.push_back(visible_memory(memory));
        send_json(res, 200, Json{{"status", "ok"}, {"memories", memories}});
    });

    server.Get("/api/outcomes", [self](const httplib::Request& req, httplib::Response& res) {
        // The range defaults to "last7". An empty anchor is passed through, and
        // resolve_outcome_range works out the dates relative to the application's current date.
        const std::string kind = text::strip(req.has_param("range") ? req.get_param_value("range") : "last7");
        const std::string anchor = text::strip(query(req, "anchor"));
        std::pair<Date, Date> range;
        try {
            range = resolve_outcome_range(kind, anchor, self->now().date);
        } catch (const Error&) {
            return send_error(res, 400, "invalid_outcome_range", "成果范围或日期无效");
        }
        const auto writer = current_writer(*self->services());
        if (!writer) return send_error(res, 503, "reports_unavailable", "未启用本地日报保存位置");
        const std::string from = range.first.to_string();
        const std::string to = range.second.to_string();
        Json reports;
        try {
            // Unlike the list, one unreadable report of the range fails the whole dashboard.
            reports = reports_in_range(*writer, from, to);
        } catch (const Error&) {
            return send_error(res, 503, "reports_unavailable", "本地日报暂时无法读取");
        }
        // The dashboard is built from the range kind, the resolved date bounds as strings and the
        // reports read for them.
        send_json(res, 200, Json{{"status", "ok"}, {"dashboard", build_outcomes_dashboard(kind, from, to, reports)}});
    });
}

}  // namespace tallwick::web
