/*
 * Registers the HTTP routes for brief drafts on the application's server: listing, creating from
 * the saved reports of a date range, reading, patching under a revision check, rebuilding,
 * previewing, exporting, and downloading, opening or revealing an export. Handlers that touch
 * drafts look up the brief store in the services on each request and answer 503 or 404 when it is
 * absent. Create and rebuild take one path: resolve the range, read its reports through the report
 * writer, build the dashboard, then build a draft. Exports are written by the exporter and
 * remembered in one ExportRecords, which the export, download, open and reveal handlers share; a
 * file is served only under the draft it was recorded for.
 */
#include "web/brief_routes.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "brief/brief_document.h"
#include "brief/brief_exporter.h"
#include "brief/brief_model.h"
#include "brief/brief_store.h"
#include "library/outcomes_dashboard.h"
#include "report/local_report_writer.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <map>
#include <mutex>

namespace tallwick::web {
namespace {

// What was exported in this run of the program: export id to the draft and the written file.
// Records live in memory only, so open and reveal end with the program.
class ExportRecords {
public:
    // A draft id paired with the file its export wrote; find compares draft_id, so an export id
    // works only under the draft it was made for.
    struct Record {
        std::string draft_id;
        std::filesystem::path path;
    };

    // The id is 16 random bytes hex-encoded, 32 characters, the length the download route's
    // pattern requires; the lock covers only the map insert.
    std::string add(const std::string& draft_id, const std::filesystem::path& path) {
        const std::string id = crypto::hex_encode(crypto::random_bytes(16));
        std::lock_guard lock(mutex_);
        records_[id] = {draft_id, path};
        return id;
    }

    // The export's file when the id was recorded for this draft and the file is still there.
    std::optional<std::filesystem::path> find(const std::string& draft_id, const Json& export_id) const {
        // Open and reveal pass this value straight from a request body, so a number, null or
        // missing member is answered as no export instead of being read as text.
        if (!export_id.is_string()) return std::nullopt;
        std::lock_guard lock(mutex_);
        const auto found = records_.find(export_id.get<std::string>());
        // An id recorded under another draft is treated as unknown, so /api/briefs/A/exports/<id
        // of an export of B> finds nothing.
        if (found == records_.end() || found->second.draft_id != draft_id) return std::nullopt;
        std::error_code error;
        // A file removed since the export, or replaced by a folder, gives nullopt; the error code
        // keeps a failing stat from throwing.
        if (!std::filesystem::is_regular_file(found->second.path, error)) return std::nullopt;
        return found->second.path;
    }

private:
    // Mutable so the const find can lock it; the export handler adds records while the download,
    // open and reveal handlers read them, and httplib may run these on different worker threads.
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
};

std::shared_ptr<ReportWriter> current_writer(const WebServices& services) {
    // Without an orchestrator there is no writer; null is returned, and range_reports turns it
    // into IoError.
    return services.agent.orchestrator ? services.agent.orchestrator->writer() : nullptr;
}

// The saved reports of a brief's range. Throws IoError without a report writer, or what reading
// the reports throws.
Json range_reports(const WebServices& services, const Date& first, const Date& last) {
    const auto writer = current_writer(services);
    if (!writer) throw IoError("no report writer");
    return reports_in_range(*writer, first.to_string(), last.to_string());
}

// The dashboard a brief is built from: a week brief reads its week, every other kind the plain range.
Json brief_dashboard(const Json& kind, const Date& first, const Date& last, const Json& reports) {
    // Any kind other than "week", so day, month and custom alike, is built as "last7" over the
    // same first and last dates.
    return build_outcomes_dashboard(kind == "week" ? "week" : "last7", first.to_string(), last.to_string(), reports);
}

// The stored range of a draft; throws ValueError when a date is missing or malformed.
std::pair<Date, Date> stored_range(const Json& draft) {
    // Both date_from and date_to must be strings that parse_date accepts; a number or a bad string
    // throws the same ValueError, which rebuild answers with 404.
    const auto date_of = [&](const char* key) {
        const Json& value = member(draft, key);
        const auto date = value.is_string() ? parse_date(value.get<std::string>()) : std::nullopt;
        if (!date) throw ValueError("汇报日期范围无效");
        return *date;
    };
    return {date_of("date_from"), date_of("date_to")};
}

void send_store_missing(httplib::Response& res) { send_error(res, 503, "brief_unavailable", "汇报草稿服务不可用"); }
void send_draft_missing(httplib::Response& res) { send_error(res, 404, "brief_not_found", "汇报草稿不存在"); }

// The exact top-level members a create body must have for each kind, e.g. a month brief is {kind,
// template, month}; any extra or missing key is rejected with 400. The map is built once, on first
// use.
const std::map<std::string, std::set<std::string>>& create_members() {
    static const std::map<std::string, std::set<std::string>> members = {
        {"day", {"kind", "template", "date"}},
        {"week", {"kind", "template", "date"}},
        {"month", {"kind", "template", "month"}},
        {"custom", {"kind", "template", "date_from", "date_to"}},
    };
    return members;
}

// A draft as the list of saved drafts shows it.
Json draft_summary(const Json& draft) {
    Json out = Json::object();
    // Only these eight members reach the list, so each draft's content stays out of the list
    // answer.
    for (const char* key : {"draft_id", "kind", "template", "date_from", "date_to", "title", "revision", "updated_at"}) {
        out[key] = member(draft, key);
    }
    return out;
}

std::string content_disposition(const std::string& filename) {
    // An ASCII stand-in for old agents, and the real UTF-8 name percent-encoded.
    std::string encoded;
    // Every byte outside [0-9A-Za-z._-] becomes %XX from its two hex digits: a space 0x20 gives
    // "%20", and a UTF-8 byte 0xE5 splits into 14 and 5, giving "%E5".
    for (const unsigned char c : filename) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            static const char* digits = "0123456789ABCDEF";
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    // The plain filename keeps only the extension: for "a b.pdf" the header is attachment;
    // filename="brief.pdf"; filename*=UTF-8''a%20b.pdf.
    const std::string extension = std::filesystem::path(filename).extension().string();
    return "attachment; filename=\"brief" + extension + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

void register_brief_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;
    // One record set for all routes registered here; each lambda that uses it holds a shared_ptr
    // copy, so it lives as long as the server keeps those handlers.
    auto exports = std::make_shared<ExportRecords>();

    server.Get("/api/briefs", [self](const httplib::Request& req, httplib::Response& res) {
        // A missing limit is read as "20"; a value that bounded_decimal_limit rejects answers 400
        // before the store is looked up.
        const auto limit = bounded_decimal_limit(req.has_param("limit") ? req.get_param_value("limit") : "20");
        if (!limit) return send_error(res, 400, "invalid_limit", "limit 必须是 1 到 100 的整数");
        const auto store = self->services()->agent.brief_store;
        if (!store) return send_store_missing(res);
        Json drafts = Json::array();
        try {
            // Any Error from listing is answered like a missing store, with 503.
            for (const Json& draft : store->list_recent(*limit)) drafts.push_back(draft_summary(draft));
        } catch (const Error&) {
            return send_store_missing(res);
        }
        send_json(res, 200, Json{{"status", "ok"}, {"drafts", drafts}});
    });

    server.Post("/api/briefs", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const Json& kind = member(*body, "kind");
        // is_brief_kind runs first, so get<std::string> is only called on a kind it accepted; an
        // unknown kind yields end() and the same 400 as a wrong member set.
        const auto members = is_brief_kind(kind) ? create_members().find(kind.get<std::string>()) : create_members().end();
        if (members == create_members().end() || !has_exactly_members(*body, members->second)) {
            return send_error(res, 400, "brief_invalid", "汇报范围字段无效");
        }
        WebServices& services = *self->services();
        // Checked before the clock is read and the reports are loaded, so a missing store costs no
        // report reading.
        if (!services.agent.brief_store) return send_store_missing(res);
        try {
            const DateTime now = self->now();
            // The range is resolved against the date from self->now(), before the template check;
            // a failure in either ends in the general 400 below.
            const auto [first, last] = resolve_brief_range(kind, *body, now.date);
            if (!is_brief_template((*body)["template"])) throw ValueError("模板无效");
            const Json reports = range_reports(services, first, last);
            // A range with no saved reports gets 409, and nothing is stored.
            if (reports.empty()) return send_error(res, 409, "brief_reports_empty", "所选范围内没有可用日报");
            const Json draft = build_brief_draft(kind, (*body)["template"], first.to_string(), last.to_string(),
                                                 brief_dashboard(kind, first, last, reports), now);
            send_json(res, 201, Json{{"status", "ok"}, {"draft", services.agent.brief_store->create(draft)}});
        } catch (const NotFoundError&) {
            send_error(res, 503, "reports_unavailable", "本地日报暂时无法读取");
        } catch (const IoError&) {
            send_error(res, 503, "reports_unavailable", "本地日报暂时无法读取");
        } catch (const Error&) {
            send_error(res, 400, "brief_invalid", "汇报范围或模板无效");
        }
    });

    server.Get(kDraftPath, [self](const httplib::Request& req, httplib::Response& res) {
        const auto store = self->services()->agent.brief_store;
        if (!store) return send_store_missing(res);
        try {
            // req.matches[1] is the id captured by the group in kDraftPath.
            send_json(res, 200, Json{{"status", "ok"}, {"draft", store->read(req.matches[1].str())}});
        } catch (const Error&) {
            // A malformed id names no draft: it is as missing as an unknown one.
            send_draft_missing(res);
        }
    });

    server.Patch(kDraftPath, [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const auto store = self->services()->agent.brief_store;
        if (!store) return send_store_missing(res);
        // A malformed id names no draft: it is as missing as an unknown one.
        if (!is_draft_id(Json(req.matches[1].str()))) return send_draft_missing(res);
        try {
            Json patch = validate_brief_patch(*body);
            // The revision is taken out of the patch and handed to update on its own; a
            // BriefConflictError from update is answered 409.
            const Json revision = patch["revision"];
            patch.erase("revision");
            send_json(res, 200, Json{{"status", "ok"}, {"draft", store->update(req.matches[1].str(), revision, patch)}});
        } catch (const BriefConflictError&) {
            send_error(res, 409, "brief_conflict", "草稿已在其他位置更新，请重新载入");
        } catch (const NotFoundError&) {
            send_draft_missing(res);
        } catch (const ValueError&) {
            send_error(res, 400, "brief_invalid", "汇报修改内容无效");
        }
    });

    server.Post(std::string(kDraftPath) + "/rebuild", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        // The body must be exactly {confirm, revision} with confirm equal to true; anything else
        // gets 400 before the store is touched.
        if (!has_exactly_members(*body, {"confirm", "revision"}) || (*body)["confirm"] != true) {
            return send_error(res, 400, "brief_confirmation_required", "重新整理前需要确认");
        }
        WebServices& services = *self->services();
        const auto store = services.agent.brief_store;
        if (!store) return send_store_missing(res);
        const std::string draft_id = req.matches[1].str();
        try {
            const Json current = store->read(draft_id);
            // The client's revision is compared before any report is read, so a stale page is
            // turned away without rebuilding.
            if (member(current, "revision") != (*body)["revision"]) {
                return send_error(res, 409, "brief_conflict", "草稿已在其他位置更新，请重新载入");
            }
            // The range, kind and template all come from the stored draft, not from the request.
            const auto [first, last] = stored_range(current);
            const Json& kind = member(current, "kind");
            const Json dashboard = brief_dashboard(kind, first, last, range_reports(services, first, last));
            const Json fresh = build_brief_draft(kind, member(current, "template"), first.to_string(), last.to_string(),
                                                 dashboard, self->now());
            Json patch = Json::object();
            // Only the members listed in kRebuiltMembers are taken from the fresh build; every
            // other member is left for update to keep as stored.
            for (const char* key : kRebuiltMembers) patch[key] = fresh[key];
            // Passing the revision read above lets update refuse a draft changed since that read;
            // its BriefConflictError is answered 409.
            send_json(res, 200, Json{{"status", "ok"}, {"draft", store->update(draft_id, current["revision"], patch)}});
        } catch (const BriefConflictError&) {
            send_error(res, 409, "brief_conflict", "草稿已在其他位置更新，请重新载入");
        } catch (const Error&) {
            send_error(res, 404, "brief_not_found", "无法重新整理该汇报");
        }
    });

    server.Get(std::string(kDraftPath) + "/preview", [self](const httplib::Request& req, httplib::Response& res) {
        const auto store = self->services()->agent.brief_store;
        try {
            // A missing store is thrown as NotFoundError, so it answers 404 like an unknown draft,
            // unlike the 503 the other routes send.
            if (!store) throw NotFoundError("no brief store");
            const Json document = build_brief_document(store->read(req.matches[1].str()));
            // The document's warnings are repeated at the top level of the answer.
            send_json(res, 200, Json{{"status", "ok"}, {"document", document}, {"warnings", document["warnings"]}});
        } catch (const Error&) {
            send_draft_missing(res);
        }
    });

    server.Post(std::string(kDraftPath) + "/export", [self, exports](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        // Where the window offers its folder dialog, the export goes only into a folder the person
        // picked there. Without a dialog (a browser) it goes into the managed exports folder and
        // is offered as a download; the page never names a folder for writing either way.
        const bool granted = services.export_folder_dialog;
        const Json& format = member(*body, "format");
        // With a dialog the body must be exactly {format, destination_id} with a string id;
        // without one it must be exactly {format}, so a browser page cannot pass a destination.
        const bool shape = granted ? has_exactly_members(*body, {"format", "destination_id"}) &&
                                         (*body)["destination_id"].is_string()
                                   : has_exactly_members(*body, {"format"});
        if (!shape || (format != "pdf" && format != "docx")) {
            return send_error(res, 400, "brief_export_invalid", "导出格式无效");
        }
        const auto store = services.agent.brief_store;
        const auto exporter = services.agent.brief_exporter;
        // The destinations service is required even when no dialog is offered.
        if (!store || !exporter || !services.brief_export_destinations) {
            return send_error(res, 503, "brief_unavailable", "汇报导出服务不可用");
        }
        const std::string draft_id = req.matches[1].str();
        Json draft;
        try {
            draft = store->read(draft_id);
        } catch (const Error&) {
            return send_draft_missing(res);
        }
        std::optional<std::filesystem::path> folder;
        if (granted) {
            try {
                // The destination id is handed to consume; an Error from it answers 409 and
                // nothing is exported.
                folder = services.brief_export_destinations->consume((*body)["destination_id"].get<std::string>());
            } catch (const Error&) {
                return send_error(res, 409, "brief_export_destination_invalid", "导出文件夹授权已失效，请重新选择");
            }
        }
        std::filesystem::path written;
        try {
            // Without a dialog, folder stays nullopt and the exporter chooses where to write.
            written = exporter->export_brief(draft, format.get<std::string>(), folder);
        } catch (const Error& e) {
            // An exporter error whose message contains that phrase gets its own user message;
            // every other exporter error gets the generic one. Both answer 409.
            const bool no_outcome = std::string(e.what()).find("关键成果") != std::string::npos;
            return send_error(res, 409, "brief_export_failed", no_outcome ? "请至少补充一项关键成果后再导出" : "汇报导出失败");
        }
        // Recorded only after a successful write, so each export id handed out names a file that
        // was written.
        const std::string export_id = exports->add(draft_id, written);
        Json answer = {{"export_id", export_id},
                       {"filename", fs::to_utf8(written.filename())},
                       {"display_path", fs::to_utf8(written)},
                       {"format", format}};
        // Only a client without the dialog gets a download link, built from the draft id and the
        // new export id.
        if (!granted) answer["download_url"] = "/api/briefs/" + draft_id + "/exports/" + export_id;
        send_json(res, 201, Json{{"status", "ok"}, {"export", answer}});
    });

    // Group 1 is the draft id from kDraftPath and group 2 the export id; find serves the file only
    // when both match one record.
    server.Get(std::string(kDraftPath) + "/exports/([0-9a-f]{32})", [exports](const httplib::Request& req, httplib::Response& res) {
        const auto path = exports->find(req.matches[1].str(), Json(req.matches[2].str()));
        std::string bytes;
        try {
            if (!path) throw NotFoundError("no such export");
            // A nullopt from find and an Error from read_file end in the same 404.
            bytes = fs::read_file(*path);
        } catch (const Error&) {
            return send_error(res, 404, "brief_export_not_found", "导出文件不存在");
        }
        // Any extension other than .pdf is served with the Word content type.
        const bool pdf = path->extension() == ".pdf";
        res.set_header("Content-Disposition", content_disposition(fs::to_utf8(path->filename())));
        // no-store keeps the exported file out of browser caches.
        res.set_header("Cache-Control", "no-store");
        res.set_content(bytes, pdf ? "application/pdf"
                                   : "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    });

    // Registers two routes from one body: /open opens the export itself, and /reveal opens the
    // folder that holds it.
    for (const bool reveal : {false, true}) {
        server.Post(std::string(kDraftPath) + (reveal ? "/reveal" : "/open"),
                    [self, exports, reveal](const httplib::Request& req, httplib::Response& res) {
                        const auto body = read_json_body(req, res);
                        if (!body) return;
                        // A body with any member besides export_id names no export and gets the
                        // same 404 as an unknown id.
                        const auto path = has_exactly_members(*body, {"export_id"})
                                              ? exports->find(req.matches[1].str(), (*body)["export_id"])
                                              : std::nullopt;
                        if (!path) return send_error(res, 404, "brief_export_not_found", "导出文件不存在");
                        try {
                            self->services()->file_opener->open(reveal ? path->parent_path() : *path);
                        } catch (const std::exception&) {
                            return send_error(res, 500, "brief_export_open_failed", "无法打开导出文件");
                        }
                        send_json(res, 200, Json{{"status", "ok"}});
                    });
    }
}

}  // namespace tallwick::web
