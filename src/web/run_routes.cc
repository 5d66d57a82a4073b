/*
 * Builds the public JSON view of stored runs and registers the HTTP routes that read, start,
 * resume, notify about and open them. Handlers fetch services through the application on every
 * call. The two GET routes first try to settle interrupted runs. serialize_run gathers a run's
 * overview, verified report name and cached scan counts, then maps raw fields to labels, keeping
 * error and degraded texts only when a public message exists for them. POST routes that start work
 * hand the services to a background task and answer 202 at once, so the outcome shows up later in
 * the run list.
 */
#include "web/run_routes.h"

#include "base/errors.h"
#include "base/text.h"
#include "notify/notifiers.h"
#include "report/local_report_writer.h"
#include "scan/scan_coordinator.h"
#include "store/run_store.h"
#include "web/http_support.h"
#include "web/public_messages.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <cstdio>
#include <typeinfo>

namespace tallwick::web {
namespace {

// Upper bound used by duration_seconds, so a bad or very old timestamp never yields a larger
// figure.
constexpr std::int64_t kMaxDurationSeconds = 2'678'400;  // 31 days

// Any trigger other than the two known values gets the generic label, so the client never sees an
// empty label.
std::string trigger_label(const std::string& trigger) {
    if (trigger == "manual") return "手动";
    if (trigger == "scheduled") return "计划任务";
    return "未知触发方式";
}

// Every unknown state, including "absent", falls to the not-created label; serialize_run relies on
// that label to spot states it does not know.
std::string notification_label(const std::string& state) {
    if (state == "pending") return "等待发送";
    if (state == "sending") return "发送结果待确认";
    if (state == "sent") return "已发送";
    if (state == "failed") return "发送失败";
    return "未创建";
}

// The last component of a stored diary file value, when it is a plain file name.
std::string diary_name(const std::string& diary_file) {
    // Only forward slashes split the value. A name that holds a backslash, or is "." or "..",
    // gives "", so no path-like text reaches the client. Example: "a/b.md" gives "b.md", and
    // "a\b.md" gives "".
    const std::size_t slash = diary_file.find_last_of('/');
    const std::string name = slash == std::string::npos ? diary_file : diary_file.substr(slash + 1);
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) return "";
    return name;
}

// For each run, "YYYY-MM-DD.md" when its report is readable now through the current writer and
// not blank, else "".
std::vector<std::string> verified_report_names(const std::vector<RunRecord>& runs, const AgentServices& agent) {
    // Starts with one empty entry per run, so a missing writer or an unverified run leaves "" at
    // that position.
    std::vector<std::string> names(runs.size());
    const std::shared_ptr<ReportWriter> writer = agent.orchestrator ? agent.orchestrator->writer() : nullptr;
    if (!writer) return names;
    std::vector<std::string> dates;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Only runs whose stored path is exactly the date plus ".md" are read. Any other stored
        // value, such as one with a directory part, stays "" without touching the disk.
        if (runs[i].local_report_path != runs[i].report_date + ".md") continue;
        dates.push_back(runs[i].report_date);
        owners.push_back(i);
    }
    // One batched read for all candidate dates. Results are taken by position, so reports[k]
    // belongs to runs[owners[k]].
    const auto reports = writer->read_reports(dates);
    for (std::size_t k = 0; k < owners.size(); ++k) {
        // A report that is missing or holds only whitespace counts as not saved.
        if (reports[k] && !text::strip(*reports[k]).empty()) names[owners[k]] = dates[k] + ".md";
    }
    return names;
}

std::string verified_report_name(const RunRecord& run, const AgentServices& agent) {
    // A one-run list always yields exactly one name, so front() is valid.
    return verified_report_names({run}, agent).front();
}

std::int64_t duration_seconds(const RunRecord& run, const DateTime& now) {
    const auto created = aware_iso_datetime(run.created_at);
    if (!created) return 0;
    // An active run is measured up to now, and a finished one up to its last update. A timestamp
    // that fails to parse gives 0.
    std::optional<DateTime> end = is_active(run.status) ? std::optional<DateTime>(now) : aware_iso_datetime(run.updated_at);
    if (!end) return 0;
    // Integer division drops partial seconds, and a negative span is clamped to 0 on the next
    // line. Example: 90.5 seconds' worth of microseconds gives 90.
    const std::int64_t seconds = (end->epoch_microseconds() - created->epoch_microseconds()) / 1'000'000;
    return std::clamp<std::int64_t>(seconds, 0, kMaxDurationSeconds);
}

struct Diagnosis {
    const char* kind;
    std::string title;
    std::string message;
};

// The order of checks decides the outcome. An active run is always "working", and every saved
// outcome needs a verified report name. Example: a successful run whose report file is now gone
// falls through to "failed" with the public or generic error text.
Diagnosis diagnose(const RunRecord& run, bool saved, const std::string& error_message, const std::string& degraded) {
    if (is_active(run.status)) {
        return {"working", "任务正在执行", "当前正在进行：" + std::string(stage_label(run.stage)) + "。"};
    }
    if (run.status == RunStatus::kSuccess && saved) return {"success", "日报已完成", "扫描、生成和本地保存步骤均已完成。"};
    if (run.status == RunStatus::kDegraded && saved) {
        return {"degraded", "日报已保存，部分能力受限",
                degraded.empty() ? "部分步骤未完整完成，请查看识别失败数量和输出状态。" : degraded};
    }
    if (is_stopped(run.status) && saved) {
        return {"degraded", "日报已保存，后续步骤未完成",
                error_message.empty() ? "日报已保存，后续步骤可以重试。" : error_message};
    }
    return {"failed", "最近一次运行失败", error_message.empty() ? "任务执行失败，请检查设置后重试。" : error_message};
}

// The local output text. A run that has not finished its WRITE stage yet says so, rather than
// claiming that writing failed.
std::string local_output_text(const RunRecord& run, bool saved, bool has_writer) {
    if (saved) return "已写入本地目录";
    if (!has_writer) return "未启用本地目录";
    // The WRITE stage itself counts as not yet written. A run there reads as pending unless it
    // already recorded a path or the write-failure code.
    const bool before_write = run.stage == RunStage::kCreated || run.stage == RunStage::kScan ||
                              run.stage == RunStage::kGenerate || run.stage == RunStage::kWrite;
    if (before_write && run.local_report_path.empty() && run.error_code != "local_report_write_failed") {
        return "尚未写入本地目录";
    }
    return "本地目录写入失败";
}

std::string obsidian_text(const std::string& state) {
    if (state == "synced") return "已同步到 Obsidian";
    if (state == "failed") return "Obsidian 同步失败";
    return "未启用 Obsidian";
}

// Date part of the application's clock. It is used as the report date for manual runs and for test
// notifications.
std::string today_of(WebApplication& app) { return app.now().date.to_string(); }

// Turns the store's KeyError for an unknown id into nullopt so routes can answer 404; other store
// errors propagate.
std::optional<RunRecord> find_run(RunStore& store, const std::string& run_id) {
    try {
        return store.get(run_id);
    } catch (const KeyError&) {
        return std::nullopt;
    }
}

// The change counts of a run's stored scan. Decoding every folder's change list is the costly part
// of a run list, and a run's scan never changes once its record stops changing, so the counts are
// kept per run and update time.
ScanSummary scan_summary_of(const RunRecord& run, const RunScanner& scanner) {
    // Shared by every request thread. The lock guards only the map, not the scan read.
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::string, ScanSummary>> cache;
    {
        std::lock_guard lock(mutex);
        // A hit counts only while the cached update time equals the run's current one, so any
        // update forces a fresh read.
        if (const auto hit = cache.find(run.run_id); hit != cache.end() && hit->second.first == run.updated_at) {
            return hit->second.second;
        }
    }
    // Read outside the lock, so two requests for the same run may both read; the later insert
    // replaces the entry with equal data.
    const ScanSummary summary = scanner.summary_from_store(run.run_id);
    std::lock_guard lock(mutex);
    // The whole cache is reset rather than evicted. An insert that finds 1000 entries clears them
    // first, so the map never holds more than 1000.
    if (cache.size() >= 1000) cache.clear();  // bounded: a year of runs and some
    cache[run.run_id] = {run.updated_at, summary};
    return summary;
}

}  // namespace

// Single-run form that reads the overview and report name itself. A store error leaves a default
// overview, so the view still renders with zero counts and absent deliveries.
Json serialize_run(const RunRecord& run, const AgentServices& agent, const DateTime& now) {
    RunOverview overview;
    try {
        overview = agent.store->run_overview(run.run_id);
    } catch (const Error&) {
    }
    return serialize_run(run, agent, now, overview, verified_report_name(run, agent));
}

Json serialize_run(const RunRecord& run, const AgentServices& agent, const DateTime& now, const RunOverview& overview,
                   const std::string& report_name) {
    // Saved means the report was verified readable and non-blank, not merely that a path was
    // recorded.
    const bool saved = !report_name.empty();
    // An error code is exposed only when it has a public message. Otherwise both code and message
    // are blank, so internal codes never leave.
    const auto public_error = public_error_message(run.error_code);
    const std::string error_code = public_error ? run.error_code : "";
    const std::string error_message = public_error.value_or("");
    const auto degraded = degraded_message(run.degraded_reason);
    const std::string degraded_reason = degraded ? run.degraded_reason : "";
    // Any sync state other than the two known ones, including an empty one, is shown as disabled.
    const std::string sync_state =
        run.obsidian_sync_state == "failed" || run.obsidian_sync_state == "synced" ? run.obsidian_sync_state : "disabled";
    const bool has_writer = agent.orchestrator && agent.orchestrator->writer();
    const Diagnosis diagnosis = diagnose(run, saved, error_message, degraded.value_or(""));

    ScanSummary scan;
    // Change counts are read only once the overview marks the scan complete. A decode error leaves
    // them at zero instead of failing the whole view.
    if (overview.scan_complete && agent.scanner) {
        try {
            scan = scan_summary_of(run, *agent.scanner);
        } catch (const Error&) {
        }
    }
    const std::int64_t pending = safe_count(overview.pending_count.value_or(0));
    const std::int64_t progress_files = overview.progress ? safe_count(overview.progress->first) : 0;
    const std::int64_t progress_bytes =
        overview.progress ? safe_count(overview.progress->second, std::numeric_limits<std::int64_t>::max()) : 0;

    Json out = {
        {"run_id", run.run_id},
        {"report_date", run.report_date},
        {"trigger", run.trigger},
        {"status", std::string(to_string(run.status))},
        {"status_label", std::string(status_label(run.status))},
        {"stage", std::string(to_string(run.stage))},
        {"stage_label", std::string(stage_label(run.stage))},
        {"trigger_label", trigger_label(run.trigger)},
        {"degraded", run.degraded},
        {"degraded_reason", degraded_reason},
        {"diary_written", !run.diary_file.empty()},
        {"diary_name", diary_name(run.diary_file)},
        {"local_report_path", report_name},
        {"report_saved", saved},
        {"obsidian_sync_state", sync_state},
        {"output_status", {{"local", local_output_text(run, saved, has_writer)}, {"obsidian", obsidian_text(sync_state)}}},
        {"error_code", error_code},
        {"error_message", error_message},
        {"duration_seconds", duration_seconds(run, now)},
        {"stalled", run.status == RunStatus::kRecoveryRequired && error_code == kStalledRunErrorCode},
        {"diagnostic_kind", diagnosis.kind},
        {"diagnostic_title", diagnosis.title},
        {"diagnostic_message", diagnosis.message},
        {"created_at", safe_iso(run.created_at)},
        {"updated_at", safe_iso(run.updated_at)},
        {"pending_count", pending},
        // Beyond the documented members: how far the scan has come (files walked, bytes hashed).
        {"progress_files", progress_files},
        {"progress_bytes", progress_bytes},
    };
    out["folder_count"] = safe_count(scan.folder_count);
    out["added"] = safe_count(scan.added);
    out["modified"] = safe_count(scan.modified);
    out["deleted"] = safe_count(scan.deleted);
    // Both notification kinds always appear in the output, with "absent" and zero attempts when
    // the overview has no delivery for that kind.
    for (const char* kind : {"final", "failure"}) {
        std::string state = "absent";
        std::int64_t attempts = 0;
        if (const auto delivery = overview.deliveries.find(kind); delivery != overview.deliveries.end()) {
            state = delivery->second.first;
            attempts = safe_count(delivery->second.second);
        }
        // Any state that notification_label does not know becomes "absent", so the state and its
        // label agree. Example: a stored "queued" becomes "absent" with the not-created label.
        if (notification_label(state) == "未创建") state = "absent";
        const std::string prefix = std::string(kind) + "_notification_";
        out[prefix + "state"] = state;
        out[prefix + "state_label"] = notification_label(state);
        out[prefix + "label"] = notification_label(state);
        out[prefix + "attempts"] = attempts;
    }
    return out;
}

// Handlers capture the application pointer and look up services on each call, so each request sees
// the services current at that time.
void register_run_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;
    auto agent = [self]() -> const AgentServices& { return self->services()->agent; };
    // Called at the start of the status and list routes so runs left active by an interrupted
    // process are settled before they are shown. The POST routes do not call it.
    auto recover = [self, agent] {
        try {
            agent().orchestrator->recover_interrupted_runs(self->services()->now_provider);
        } catch (const Error&) {
            // A store that is busy now recovers on the next request.
        }
    };

    server.Get("/api/automation/status", [self, agent, recover](const httplib::Request&, httplib::Response& res) {
        recover();
        const Config& config = self->services()->config;
        const bool enabled = config_flag(config, "automation", "enabled");
        const std::string daily_time = config_text(config, "automation", "daily_time", "");
        const std::string timezone = config_text(config, "automation", "timezone", "");
        // Only the newest run is serialized; latest_run is null when the store holds none.
        const auto runs = agent().store->list_runs(1);
        const Json latest = runs.empty() ? Json(nullptr) : serialize_run(runs.front(), agent(), self->now());
        // The QQ mail flag wins when both channel flags are set; next_run is always an empty
        // string.
        send_json(res, 200,
                  Json{{"status", "ok"},
                       {"automation", {{"enabled", enabled}, {"daily_time", daily_time}, {"timezone", timezone}}},
                       {"automation_enabled", enabled},
                       {"daily_time", daily_time},
                       {"timezone", timezone},
                       {"latest_run", latest},
                       {"next_run", ""},
                       {"notification_enabled", agent().notifier && !agent().notifier->is_null()},
                       // Which channel the configuration chose, for the settings screen.
                       {"notification_channel", config_flag(config, "notification", "qq_email_enabled") ? "qq_email"
                                                : config_flag(config, "notification", "wecom_enabled") ? "wecom"
                                                                                                       : "none"}});
    });

    server.Get("/api/automation/runs", [self, agent, recover](const httplib::Request& req, httplib::Response& res) {
        recover();
        // Without a limit parameter the list holds 30 runs. A value that is not an integer from 1
        // to 100 is rejected with 400.
        const std::string raw = req.has_param("limit") ? req.get_param_value("limit") : "30";
        const auto limit = bounded_decimal_limit(raw);
        if (!limit) return send_error(res, 400, "invalid_limit", "limit 必须是 1 到 100 的整数");
        const DateTime now = self->now();
        const std::vector<RunRecord> records = agent().store->list_runs(*limit);
        std::vector<std::string> ids;
        for (const RunRecord& run : records) ids.push_back(run.run_id);
        // Overviews and report names are each fetched in one batch for all runs and matched by
        // index. A missing overview becomes a default one.
        const auto overviews = agent().store->run_overviews(ids);
        const auto report_names = verified_report_names(records, agent());
        Json runs = Json::array();
        for (std::size_t i = 0; i < records.size(); ++i) {
            runs.push_back(serialize_run(records[i], agent(), now, overviews[i].value_or(RunOverview{}), report_names[i]));
        }
        send_json(res, 200, Json{{"status", "ok"}, {"runs", runs}});
    });

    server.Post("/api/automation/run", [self, agent](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        const std::string today = today_of(*self);
        // Returns today's run when one already exists, with created set to false, so a repeated
        // click makes no second record; the background task still starts.
        const auto [run, created] = agent().store->get_or_create(today, "manual");
        // The task holds what it uses: the services outlive it only through this reference.
        std::shared_ptr<WebServices> services = self->services();
        // The task is keyed by the run id and runs after the response is sent; its result is
        // visible only through the run list.
        self->background().start(
            "manual_run", [services, today] { services->agent.orchestrator->run(today, "manual"); }, run.run_id);
        send_json(res, 202,
                  Json{{"status", "accepted"},
                       {"status_label", "已接受"},
                       {"report_date", today},
                       {"run_id", run.run_id},
                       {"initial_status", std::string(to_string(run.status))},
                       {"created", created}});
    });

    server.Post(R"(/api/automation/runs/([^/]+)/retry)", [self, agent](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        const std::string run_id = req.matches[1].str();
        const auto run = find_run(*agent().store, run_id);
        if (!run) return send_error(res, 404, "run_not_found", "运行记录不存在");
        // Only stopped runs can be resumed; active or completed runs get 409.
        if (!is_stopped(run->status)) return send_error(res, 409, "run_not_retryable", "该运行记录当前不可重试");
        std::shared_ptr<WebServices> services = self->services();
        self->background().start(
            "resume_run", [services, run_id] { services->agent.orchestrator->resume(run_id); }, run_id);
        send_json(res, 202, Json{{"status", "accepted"}, {"status_label", "已接受"}, {"run_id", run_id}});
    });

    server.Post(R"(/api/automation/runs/([^/]+)/notification/retry)",
                [self, agent](const httplib::Request& req, httplib::Response& res) {
                    const auto body = read_json_body(req, res);
                    if (!body) return;
                    const Json& kind_value = member(*body, "kind");
                    const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
                    if (kind != "final" && kind != "failure") {
                        return send_error(res, 400, "invalid_notification_kind", "kind 必须是 final 或 failure");
                    }
                    const std::string run_id = req.matches[1].str();
                    const auto run = find_run(*agent().store, run_id);
                    if (!run) return send_error(res, 404, "run_not_found", "运行记录不存在");
                    // A failure notice is eligible only for a stopped run. A final notice needs
                    // the COMPLETE stage and a completed status.
                    const bool eligible = kind == "failure" ? is_stopped(run->status)
                                                            : run->stage == RunStage::kComplete && is_completed(run->status);
                    std::string state;
                    // A store error leaves state empty, which the checks below treat as not
                    // retryable.
                    try {
                        if (const auto delivery = agent().store->get_notification(run_id, kind)) {
                            const Json& s = member(*delivery, "state");
                            if (s.is_string()) state = s.get<std::string>();
                        }
                    } catch (const Error&) {
                    }
                    // Checked before the general rule, so a send whose outcome is unknown gets its
                    // own answer rather than a generic refusal.
                    if (eligible && state == "sending") {
                        return send_error(res, 409, "notification_delivery_uncertain",
                                          "通知发送结果不确定，为避免重复发送，请先在企业微信中确认。");
                    }
                    // A retry needs both eligibility and a state of pending or failed. Example: a
                    // final notice on a completed run in state "failed" is accepted, but in state
                    // "sent" it is refused.
                    if (!eligible || (state != "pending" && state != "failed")) {
                        return send_error(res, 409, "notification_not_retryable", "该通知当前不可重试");
                    }
                    std::shared_ptr<WebServices> services = self->services();
                    self->background().start("retry_notification", [services, run_id, kind] {
                        services->agent.orchestrator->retry_notification(run_id, kind);
                    });
                    send_json(res, 202,
                              Json{{"status", "accepted"}, {"status_label", "已接受"}, {"run_id", run_id}, {"kind", kind}});
                });

    server.Post("/api/automation/notification/test", [self, agent](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        if (!agent().notifier || agent().notifier->is_null()) {
            return send_error(res, 409, "notification_not_configured", "通知尚未配置");
        }
        try {
            // Sends a summary for today with zero counts. Only NotificationError maps to 502; any
            // other exception propagates.
            agent().notifier->send_summary(RunSummary{today_of(*self), "success", 0, 0, 0, 0, 0, ""});
        } catch (const NotificationError&) {
            return send_error(res, 502, "notification_test_failed", "测试通知发送失败");
        }
        send_json(res, 200, Json{{"status", "ok"}, {"status_label", "发送成功"}});
    });

    server.Post(R"(/api/automation/runs/([^/]+)/open)", [self, agent](const httplib::Request& req, httplib::Response& res) {
        if (!read_json_body(req, res)) return;
        const auto run = find_run(*agent().store, req.matches[1].str());
        if (!run) return send_error(res, 404, "run_not_found", "运行记录不存在");
        std::optional<std::filesystem::path> target;
        // The file is opened only when the report name verifies, and path_for_open may still
        // refuse it; either failure answers 409.
        if (!verified_report_name(*run, agent()).empty()) {
            try {
                target = agent().orchestrator->writer()->path_for_open(run->report_date);
            } catch (const Error&) {
            }
        }
        if (!target) return send_error(res, 409, "report_unavailable", "日报文件不存在或不安全，无法打开。");
        try {
            self->services()->file_opener->open(*target);
        } catch (const std::exception& e) {
            // Logs only the exception's type name to stderr, not its message.
            std::fprintf(stderr, "open report failed type=%s\n", typeid(e).name());
            return send_error(res, 500, "report_open_failed", "打开日报失败，请稍后重试。");
        }
        send_json(res, 200, Json{{"status", "ok"}, {"message", "已打开日报。"}});
    });
}

}  // namespace tallwick::web
