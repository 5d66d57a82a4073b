/*
 * Serves the manual report flow as three calls that share a server-side session reached by a
 * token. A scan reads a registered folder and compares it with its stored snapshot. On a first run
 * it saves the baseline and stops; otherwise it recognizes each changed file in parallel, stores
 * items, entries and the snapshot store in a session, and returns the token. Generate checks the
 * client's item choices against that session, records counts of kept items and stores a preview.
 * Confirm writes the preview, commits the snapshot and indexes the report, marking each step in
 * the session so a later confirm resumes after the step that failed.
 */
#include "web/scan_routes.h"

#include "analysis/file_analyzer.h"
#include "base/text.h"
#include "library/report_index.h"
#include "report/ai_client.h"
#include "report/local_report_writer.h"
#include "scan/folder_registry.h"
#include "scan/scan_coordinator.h"
#include "store/run_store.h"
#include "web/http_support.h"
#include "web/web_app.h"

#include <atomic>
#include <set>
#include <thread>

namespace tallwick::web {
namespace {

// Passed to every recognition call as a JSON number; the same value applies to all changed files.
constexpr std::size_t kRecognitionChars = 2000;

// The change items of a comparison: added, then modified, then deleted, each in its order.
std::vector<ChangeItem> change_items(const ChangeSet& changes, const std::filesystem::path& folder,
                                     const std::string& label) {
    // Item ids are positions in this combined list, so generate can index session items by id
    // directly. Example: 2 added files and 1 modified file give ids 0 and 1 to the added ones and
    // 2 to the modified one.
    std::vector<ChangeItem> items;
    // Parallel to items: sources[i] points into the caller's change lists, which stay valid
    // because all threads join before return.
    std::vector<const FileEntry*> sources;
    for (const auto& [status, list] : {std::pair{"added", &changes.added}, std::pair{"modified", &changes.modified},
                                       std::pair{"deleted", &changes.deleted}}) {
        for (const FileEntry& entry : *list) {
            ChangeItem item;
            item.id = static_cast<std::int64_t>(items.size());
            item.status = status;
            item.path = entry.path;
            item.project = change_project(entry.path);
            item.label = label;
            item.category = change_category(entry.path);
            item.size = change_size(entry.size);
            item.modified = change_time(entry.modified);
            item.absolute_path = folder / entry.path;
            items.push_back(std::move(item));
            sources.push_back(&entry);
        }
    }
    // Recognition reads every changed document: on every core, as the daily run's archive does.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Each fetch_add hands out a distinct index, so every item is written by exactly one
        // thread and needs no lock.
        for (std::size_t i = next.fetch_add(1); i < items.size(); i = next.fetch_add(1)) {
            ChangeItem& item = items[i];
            const RecognitionResult recognition = recognize_changed_file(
                item.absolute_path, item.path, sources[i]->sha256, item.status, Json(kRecognitionChars));
            item.recognition_state = recognition.state;
            item.recognition_label = recognition.label;
            item.analysis_summary = recognition.summary;
            item.analysis_keywords = recognition.keywords;
        }
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may report 0, so at least 1 is used, then capped by the item count.
    // Example: 8 cores and 3 items give 3 workers, the calling thread plus 2 spawned. With no
    // items the count is 0 and work() returns at once.
    const std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), items.size());
    // Starts at 1 because the calling thread runs work() itself.
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    // Joining before return keeps the captured references to items, sources and next valid for
    // every thread.
    for (std::thread& thread : threads) thread.join();
    return items;
}

// Gives a pointer into body when the member is a string, else null.
const Json* text_member(const Json& body, const char* name) {
    const Json& value = member(body, name);
    return value.is_string() ? &value : nullptr;
}

// The session's token from a body, or the error answer already set.
std::optional<std::string> token_of(const Json& body, httplib::Response& res, const char* missing_message) {
    const Json* token = text_member(body, "scan_token");
    // An empty token string is refused the same way as a missing one, with 409 and the caller's
    // message.
    if (token == nullptr || token->get_ref<const std::string&>().empty()) {
        send_error(res, 409, "scan_token_required", missing_message);
        return std::nullopt;
    }
    return token->get<std::string>();
}

// Answers 207 when the diary was written but a later step failed. report_indexed appears, set to
// false, only for an index failure.
void send_partial(httplib::Response& res, const char* code, const char* message, const ScanSession& session,
                  bool index_failed) {
    Json body{{"status", "partial"},
              {"code", code},
              {"message", message},
              {"diary_written", true},
              {"diary_file", session.diary_file},
              {"local_report_path", session.diary_file},
              {"obsidian_sync_state", session.obsidian_sync_state}};
    if (index_failed) body["report_indexed"] = false;
    send_json(res, 207, body);
}

}  // namespace

void register_scan_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    server.Post(R"(/api/scan/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        const WebServices& services = *self->services();
        const std::string folder_id = req.matches[1].str();
        // Unknown folder ids answer 404.
        const std::optional<Json> folder = services.folders->get(folder_id);
        if (!folder) return send_error(res, 404, "folder_not_found", "文件夹不存在");
        const Json& path_value = member(*folder, "path");
        const Json& name_value = member(*folder, "name");
        std::error_code ec;
        // The error_code overload keeps is_directory from throwing, so a missing or unreadable
        // path answers 400.
        if (!path_value.is_string() || !std::filesystem::is_directory(path_value.get<std::string>(), ec)) {
            return send_error(res, 400, "invalid_path", "文件夹路径不存在");
        }
        const std::filesystem::path folder_path = path_value.get<std::string>();
        // The label falls back to the folder id when the folder has no string name.
        const std::string label = name_value.is_string() ? name_value.get<std::string>() : folder_id;
        // The session keeps this snapshot store for the confirm step, which commits to it.
        const std::shared_ptr<const SnapshotStore> snapshots = services.agent.scanner->shared_snapshot_store(folder_id);
        std::vector<FileEntry> entries;
        ChangeSet changes;
        try {
            entries = snapshots->scan(folder_path, label);
            changes = snapshots->compare(entries);
        } catch (const Error&) {
            return send_error(res, 500, "scan_failed", "扫描失败，请检查目录访问权限");
        }
        // The report date is fixed at scan time and carried in the session, so generate and
        // confirm use the scan's date.
        const std::string report_date = local_now().date.to_string();
        // A first run has nothing to compare against. The scan is committed as the baseline, no
        // session or token is made, and the summary is all zeros.
        if (changes.is_first_run) {
            try {
                snapshots->commit(report_date, entries);
            } catch (const Error&) {
                return send_error(res, 500, "snapshot_commit_failed", "基线保存失败，请检查磁盘和目录权限");
            }
            return send_json(res, 200,
                             Json{{"status", "first_run"},
                                  {"message", "基线已建立（" + std::to_string(entries.size()) + " 个文件）"},
                                  {"summary", {{"added", 0}, {"modified", 0}, {"deleted", 0}}}});
        }
        ScanSession session;
        session.folder_id = folder_id;
        session.folder_path = folder_path.string();
        session.items = change_items(changes, folder_path, label);
        session.entries = std::move(entries);
        session.snapshot_store = snapshots;
        session.report_date = report_date;
        Json items = Json::array();
        for (const ChangeItem& item : session.items) items.push_back(item.to_public_json());
        // The session is moved into the store; the token is the client's only handle to it.
        const std::string token = self->sessions().create(std::move(session));
        send_json(res, 200,
                  Json{{"status", "ok"},
                       {"scan_token", token},
                       {"baseline_date", changes.baseline_date ? Json(*changes.baseline_date) : Json(nullptr)},
                       {"summary",
                        {{"added", changes.added.size()}, {"modified", changes.modified.size()}, {"deleted", changes.deleted.size()}}},
                       {"items", items},
                       {"ai_status", services.ai_client.get() ? "ready" : "fallback"}});
    });

    server.Post("/api/generate", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const auto token = token_of(*body, res, "请重新扫描后再生成日报");
        if (!token) return;
        ScanSession session;
        try {
            // Works on a copy of the session; SessionConflict answers 409 with its own text.
            session = self->sessions().get(*token);
        } catch (const SessionConflict& e) {
            return send_error(res, 409, "scan_conflict", e.what());
        }
        const Json& submitted = member(*body, "items");
        if (!submitted.is_array()) return send_error(res, 400, "invalid_items", "items 必须是数组");
        std::vector<ReportItem> items;
        std::set<std::int64_t> seen;
        std::array<std::int64_t, 3> counts{0, 0, 0};
        for (const Json& element : submitted) {
            if (!element.is_object()) return send_error(res, 400, "invalid_items", "每个项目必须是对象");
            const Json& id = member(element, "id");
            if (!id.is_number_integer()) return send_error(res, 400, "invalid_item_id", "项目编号必须是整数");
            // Unsigned values above INT64_MAX become -1, so they fail the range check instead of
            // wrapping.
            const std::int64_t index = id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX ? -1 : id.get<std::int64_t>();
            // Ids must be in range and unique, and items the client leaves out are not reported.
            // Example: with 3 items, the ids 0, 2, 2 fail on the second 2, and id 3 fails the
            // range check.
            if (index < 0 || index >= static_cast<std::int64_t>(session.items.size()) || !seen.insert(index).second) {
                return send_error(res, 400, "invalid_item_id", "项目编号超出范围或重复");
            }
            const Json& note = member(element, "user_note");
            // Notes are capped at 4000 by text::length. A missing or null note means none, and a
            // kept note is stripped.
            if (!note.is_null() && (!note.is_string() || text::length(note.get<std::string>()) > 4000)) {
                return send_error(res, 400, "invalid_note", "项目说明必须是 4000 字以内文本");
            }
            const Json& ignored = member(element, "ignored");
            if (!ignored.is_null() && !ignored.is_boolean()) {
                return send_error(res, 400, "invalid_ignored", "ignored 必须是布尔值");
            }
            const ChangeItem& source = session.items[static_cast<std::size_t>(index)];
            ReportItem item{source.status,
                            source.path,
                            source.project,
                            note.is_string() ? text::strip(note.get<std::string>()) : "",
                            ignored.is_boolean() && ignored.get<bool>(),
                            source.absolute_path,
                            "",
                            source.recognition_state,
                            source.recognition_label,
                            source.analysis_summary,
                            source.analysis_keywords};
            // Ignored items stay in the report list but are not counted. Slot 0 counts added, slot
            // 1 modified, and any other status goes to slot 2.
            if (!item.ignored) ++counts[source.status == "added" ? 0 : source.status == "modified" ? 1 : 2];
            items.push_back(std::move(item));
        }
        const Json& notes = member(*body, "extra_notes");
        if (!notes.is_null() && !notes.is_object()) {
            return send_error(res, 400, "invalid_extra_notes", "extra_notes 必须是对象");
        }
        ReportTexts texts;
        const std::pair<const char*, std::string*> fields[] = {{"problems", &texts.problems},
                                                               {"tomorrow_plan", &texts.tomorrow_plan},
                                                               {"work_summary", &texts.work_summary},
                                                               {"key_progress", &texts.key_progress},
                                                               {"decisions", &texts.decisions}};
        // Each of the five texts is optional. work_summary allows 2000 by text::length and the
        // others 4000, and the first bad field ends the request.
        for (const auto& [name, target] : fields) {
            const Json& value = member(notes, name);
            if (value.is_null()) continue;
            if (!value.is_string()) return send_error(res, 400, "invalid_extra_notes", "问题和计划必须是文本");
            const std::size_t limit = std::string(name) == "work_summary" ? 2000 : 4000;
            if (text::length(value.get<std::string>()) > limit) {
                return send_error(res, 400, "invalid_extra_notes", "文本长度超出限制");
            }
            *target = value.get<std::string>();
        }
        try {
            // Counts are recorded before generation; confirm later passes them to the index.
            self->sessions().set_report_selection(*token, counts);
            const std::shared_ptr<AIClient> client = self->services()->ai_client.get();
            // The shared_ptr held here keeps the client alive during generation. With no client
            // configured, the raw pointer passed is null.
            const PreviewResult preview = generate_report(client.get(), session.report_date, items, texts);
            self->sessions().set_preview(*token, preview.markdown);
            send_json(res, 200, Json{{"status", "ok"}, {"preview", preview.markdown}});
        } catch (const SessionConflict& e) {
            send_error(res, 409, "scan_conflict", e.what());
        } catch (const AIUnavailableError&) {
            send_error(res, 503, "ai_temporarily_unavailable", "AI 暂时不可用，请重新生成");
        }
    });

    server.Post("/api/confirm_write", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const auto token = token_of(*body, res, "请重新扫描后再写入");
        if (!token) return;
        const Json& replace = member(*body, "replace");
        if (!replace.is_null() && !replace.is_boolean()) {
            return send_error(res, 400, "invalid_replace", "replace 必须是布尔值");
        }
        SessionStore& sessions = self->sessions();
        // One confirm of a token at a time: two at once would both write, commit and index.
        const std::shared_ptr<std::mutex> confirm_lock = sessions.confirm_lock(*token);
        std::lock_guard confirm_guard(*confirm_lock);
        ScanSession session;
        try {
            session = sessions.get(*token);
        } catch (const SessionConflict& e) {
            return send_error(res, 409, "scan_conflict", e.what());
        }
        // Confirm needs a stored preview, which only a successful generate sets.
        if (session.preview.empty()) return send_error(res, 409, "preview_required", "请先生成日报预览");
        const WebServices& services = *self->services();
        // The day's report and the folder's baseline are the daily run's too: never beside it.
        services.agent.execution_lock->with_lock([&](bool acquired) {
            // When the lock was not acquired the request answers 409 without writing anything.
            if (!acquired) return send_error(res, 409, "daily_run_in_progress", "日报任务正在运行，请稍后再确认");
            // A daily-run record for the same date that is active or stopped blocks the confirm;
            // no record, or a finished one, lets it proceed.
            if (const auto run = services.agent.store->get_by_date(session.report_date);
                run && (is_active(run->status) || is_stopped(run->status))) {
                return send_error(res, 409, "daily_run_unfinished",
                                  "今天的日报任务尚未完成，请先在运行记录中完成或重试后再确认");
            }
            const std::shared_ptr<ReportWriter> writer = services.agent.orchestrator->writer();
            Json output_status{{"local", ""}, {"obsidian", ""}};
            // Skipped once an earlier confirm wrote the diary, so a retry after a partial answer
            // does not write it again.
            if (!session.diary_written) {
                bool exists = false;
                try {
                    // A successful path_for_open means the report already exists; any Error means
                    // it does not.
                    writer->path_for_open(session.report_date);
                    exists = true;
                } catch (const Error&) {
                }
                // An existing report is overwritten only when replace is true.
                if (exists && !(replace.is_boolean() && replace.get<bool>())) {
                    return send_error(res, 409, "report_exists", "今天的日报已存在，确认覆盖后再写入");
                }
                const OutputWriteResult written = write_report_outputs(writer.get(), session.report_date, session.preview);
                if (!written.succeeded()) {
                    return send_error(res, 500, "report_output_write_failed",
                                      written.local_state + "；" + written.obsidian_state);
                }
                const std::string name = written.local_path->filename().string();
                // The written name must be the date plus ".md", the same form the run list
                // verifies.
                if (name != session.report_date + ".md") {
                    return send_error(res, 500, "report_output_write_failed", "日报保存目标返回了无效文件名");
                }
                // The store's returned session replaces the local copy, so later steps and answers
                // see the marked state.
                session = sessions.mark_diary_written(*token, name);
                output_status = {{"local", written.local_state}, {"obsidian", written.obsidian_state}};
            }
            // The baseline is committed once per session. On failure the answer is partial, and a
            // later confirm retries only from this step.
            if (!session.snapshot_committed) {
                try {
                    session.snapshot_store->commit(session.report_date, session.entries);
                    session = sessions.mark_snapshot_committed(*token);
                } catch (const Error&) {
                    return send_partial(res, "snapshot_commit_failed", "日报已写入，但基线更新失败；可再次确认重试",
                                        session, false);
                }
            }
            // Falls back to the unclassified project when the folder is gone after the scan.
            std::string project_id = kUnclassifiedProjectId;
            std::string project_name = kUnclassifiedProjectName;
            if (const auto folder = services.folders->get(session.folder_id)) {
                project_id = session.folder_id;
                const Json& name = member(*folder, "name");
                if (name.is_string()) project_name = name.get<std::string>();
            }
            try {
                // A missing index service is handled as an index failure.
                if (!services.agent.report_index_service) throw Error("no report index");
                services.agent.report_index_service->index(ReportIndexRequest{
                    session.report_date, project_id, project_name, session.preview, session.selected_counts[0],
                    session.selected_counts[1], session.selected_counts[2], true, "manual"});
            } catch (const Error&) {
                return send_partial(res, "report_index_failed", "日报已保存，但项目与复盘索引更新失败；可重试确认", session,
                                    true);
            }
            // The token is consumed only after writing, commit and indexing have all succeeded.
            sessions.consume(*token);
            // obsidian_sync_state is always "disabled" here, while output_status carries the
            // writer's states. Both of those are blank when an earlier confirm wrote the diary.
            send_json(res, 200,
                      Json{{"status", "ok"},
                           {"diary_file", session.diary_file},
                           {"local_report_path", session.diary_file},
                           {"obsidian_sync_state", "disabled"},
                           {"output_status", output_status},
                           {"report_indexed", true}});
        });
    });
}

}  // namespace tallwick::web
