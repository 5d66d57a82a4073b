/*
 * Registers the HTTP routes for report output settings and desktop automation, and each handler
 * reads the shared services through the application on every request. Output settings are
 * validated and turned into a new writer before they are saved, and that writer is swapped in only
 * after the save succeeds. An automation save installs the daily task, then the login entry, then
 * saves the settings. If a later step fails, the earlier registrations are undone from a snapshot
 * taken beforehand. GET, PUT and DELETE all answer with the same payload, and the test route hands
 * a run to the background tasks and answers 202 at once.
 */
#include "web/automation_routes.h"

#include "base/fs.h"
#include "scan/folder_registry.h"
#include "store/run_store.h"
#include "services/web_services.h"
#include "web/http_support.h"
#include "web/validators.h"
#include "web/web_app.h"

#include <set>

namespace tallwick::web {
namespace {

// Shared 503 message for every automation route when automation_available is false.
constexpr const char* kAutomationUnavailable = "当前环境无法读取自动化设置；请在桌面版 Tallwick 中配置。";

// The public payload's keys are copied over the status object, so a payload key named status would
// replace "ok".
Json output_answer(const OutputSettings& settings) {
    Json answer = Json{{"status", "ok"}};
    answer.update(settings.public_payload());
    return answer;
}

// Automation needs the settings store, the scheduler, the login launcher and a scheduled
// executable path; if any one is missing, every automation route answers 503 before it touches a
// store.
bool automation_available(const WebServices& services) {
    return services.automation_settings_store && services.task_scheduler && services.login_launcher &&
           !services.scheduled_executable.empty();
}

// Gives a label only for the daily and login triggers; any other trigger, or a status outside
// success, partial, failed and skipped, gives an empty string. For partial, ai_report_degraded
// picks its own suffix and every other code shares one: trigger login, status partial, code
// folder_scan_failed gives the login name with the unprocessed-folders suffix.
std::string status_label(const std::string& trigger, const std::string& status, const std::string& code) {
    if (trigger != "daily" && trigger != "login") return "";
    const std::string name = trigger == "daily" ? "定时执行" : "登录补跑";
    if (status == "success") return name + "已完成";
    if (status == "partial") {
        return name + (code == "ai_report_degraded" ? "已完成（AI 日报已生成本地草稿）" : "已完成（部分目录未处理）");
    }
    if (status == "failed") return name + "失败";
    if (status == "skipped") return name + "未运行";
    return "";
}

// An unknown or empty code gives an empty reason. The map is a function-local static, built once
// on the first call.
std::string reason_of(const std::string& code) {
    static const std::map<std::string, std::string> reasons = {
        {"automation_disabled", "请重新保存自动日报设置"},
        {"no_folders_selected", "未选择参与的文件夹"},
        {"before_scheduled_time", "尚未到设定的执行时间"},
        {"report_already_exists", "今日日报已生成"},
        {"scheduled_service_unavailable", "日报服务无法启动"},
        {"scheduled_run_failed", "日报生成失败"},
        {"folder_scan_failed", "部分已选文件夹无法处理"},
        {"ai_report_degraded", "部分支持文件未能识别"},
        {"already_running", "另一个日报正在运行"},
    };
    const auto it = reasons.find(code);
    return it == reasons.end() ? "" : it->second;
}

// The summary joins label and reason with a colon only when both are non-empty; otherwise it is
// the label alone. So for an unknown trigger the summary is empty even when the code has a reason.
Json last_run_of(const AutomationResult& result) {
    const std::string label = status_label(result.trigger, result.status, result.error_code);
    const std::string reason = reason_of(result.error_code);
    return Json{{"status", result.status},
                {"error_code", ""},
                {"trigger", result.trigger},
                {"trigger_label", result.trigger == "daily"   ? "定时执行"
                                  : result.trigger == "login" ? "登录补跑"
                                                              : ""},
                {"status_label", label},
                {"reason", reason},
                {"summary", !label.empty() && !reason.empty() ? label + ": " + reason : label},
                {"report_date", result.report_date}};
}

// Any exception from the launcher counts as not registered, so the settings page still loads when
// the login entry cannot be checked.
bool login_registered(const WebServices& services) {
    try {
        return services.login_launcher->registered(kLoginEntryName, login_command(services.scheduled_executable, services.scheduled_data_root));
    } catch (const std::exception&) {
        return false;
    }
}

// A scheduler status failure falls back to a default DailyTaskStatus, while failures to load the
// settings or list the folders propagate to the caller. Folders without a string id and name are
// left out. next_run is filled only when both the daily task and the login entry are registered.
Json automation_payload(const WebServices& services) {
    const AutomationSettings settings = services.automation_settings_store->load();
    DailyTaskStatus task;
    try {
        task = services.task_scheduler->status();
    } catch (const std::exception&) {
        task = {};
    }
    const bool login = login_registered(services);
    Json folders = Json::array();
    for (const Json& folder : services.folders->list()) {
        if (is_string(member(folder, "id")) && is_string(member(folder, "name"))) {
            folders.push_back(Json{{"id", folder["id"]}, {"name", folder["name"]}});
        }
    }
    return Json{{"status", "ok"},
                {"daily_time", settings.daily_time},
                {"folder_ids", settings.folder_ids},
                {"folders", folders},
                {"daily_registered", task.daily_registered},
                {"login_registered", login},
                {"next_run", task.daily_registered && login ? task.next_run : ""},
                {"last_run", last_run_of(services.automation_settings_store->last_result())}};
}

// Ids that are not strings are skipped. The result is used to validate requested ids and to filter
// the saved ones before a test run.
std::set<std::string> registered_ids(const WebServices& services) {
    std::set<std::string> ids;
    for (const Json& folder : services.folders->list()) {
        if (is_string(member(folder, "id"))) ids.insert(folder["id"].get<std::string>());
    }
    return ids;
}

// Accepts only an object with exactly daily_time and folder_ids, where the time is a string and
// the ids are a non-empty array of strings. Any other shape, or a ValueError from validation
// against the known ids, gives nullopt, which the caller turns into a single 400.
std::optional<AutomationSettings> automation_request(const Json& body, const std::set<std::string>& known) {
    if (!has_exactly_members(body, {"daily_time", "folder_ids"}) || !is_string(body["daily_time"]) ||
        !is_array(body["folder_ids"]) || body["folder_ids"].empty()) {
        return std::nullopt;
    }
    AutomationSettings settings;
    settings.daily_time = body["daily_time"].get<std::string>();
    for (const Json& id : body["folder_ids"]) {
        if (!is_string(id)) return std::nullopt;
        settings.folder_ids.push_back(id.get<std::string>());
    }
    try {
        return validate_automation_settings(settings, &known);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// Every reason answers 503 with its own stable error code; any reason other than access denied or
// service unavailable gets the generic scheduler code.
void send_scheduler_error(httplib::Response& res, TaskSchedulerError::Reason reason) {
    switch (reason) {
        case TaskSchedulerError::Reason::kAccessDenied:
            return send_error(res, 503, "automation_scheduler_access_denied",
                              "计划任务登记失败：systemd 拒绝访问。请确认当前用户可以管理自己的 systemd 定时器。诊断日志已保存。");
        case TaskSchedulerError::Reason::kServiceUnavailable:
            return send_error(res, 503, "automation_scheduler_service_unavailable",
                              "计划任务登记失败：无法连接 systemd 用户服务。请在已登录的桌面会话中重试。诊断日志已保存。");
        default:
            return send_error(res, 503, "automation_scheduler_failed",
                              "计划任务登记失败。详细原因已保存到诊断日志，请稍后重试。");
    }
}

// What was registered before a save, so that a failed save puts back exactly that: the daily task
// at its previous time and the login entry, or nothing where nothing was.
struct Registrations {
    bool daily = false;
    bool login = false;
    std::string daily_time;

    // Taken before anything is installed. The time comes from the saved settings, not from the
    // scheduler, so a restore reinstalls the task at the last saved time.
    static Registrations of(const WebServices& services) {
        Registrations before;
        try {
            before.daily = services.task_scheduler->status().daily_registered;
        } catch (const std::exception&) {
            before.daily = false;
        }
        before.login = services.login_launcher->registered(kLoginEntryName);
        before.daily_time = services.automation_settings_store->load().daily_time;
        return before;
    }

    // When no task existed before, the one this request installed is removed.
    void restore_daily(const WebServices& services) const {
        try {
            if (daily) {
                services.task_scheduler->install(services.scheduled_executable, daily_time);
            } else {
                services.task_scheduler->remove();
            }
        } catch (const std::exception&) {
            // Undoing is best effort; the answer reports the original failure.
        }
    }

    // A login entry that existed before is left as the new install wrote it; only a newly created
    // one is removed.
    void restore_login(const WebServices& services) const {
        try {
            if (!login) services.login_launcher->remove(kLoginEntryName);
        } catch (const std::exception&) {
        }
    }
};

}  // namespace

// Handlers capture a raw pointer to the application, so the application must outlive request
// handling.
void register_automation_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    // A ValueError while loading gives 400 with its message; other exceptions are not caught here.
    server.Get("/api/output/settings", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        if (!services.output_settings_store) {
            return send_error(res, 503, "output_settings_unavailable", "日报保存位置暂不可用");
        }
        try {
            send_json(res, 200, output_answer(services.output_settings_store->load()));
        } catch (const ValueError& e) {
            send_error(res, 400, "output_settings_invalid", e.what());
        }
    });

    server.Put("/api/output/settings", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        if (!services.output_settings_store) {
            return send_error(res, 503, "output_settings_unavailable", "日报保存位置暂不可用");
        }
        // The body must have exactly these five members with these types; anything else is refused
        // before validation runs.
        const Json& b = *body;
        if (!has_exactly_members(b, {"local_enabled", "local_directory", "obsidian_enabled", "obsidian_vault",
                             "obsidian_diary_path"}) ||
            !is_bool(b["local_enabled"]) || !is_bool(b["obsidian_enabled"]) || !is_string(b["local_directory"]) ||
            !is_string(b["obsidian_vault"]) || !is_string(b["obsidian_diary_path"])) {
            return send_error(res, 400, "invalid_output_settings", "日报保存位置设置无效");
        }
        OutputSettings requested;
        requested.local_enabled = b["local_enabled"].get<bool>();
        requested.local_directory = b["local_directory"].get<std::string>();
        requested.obsidian_enabled = b["obsidian_enabled"].get<bool>();
        requested.obsidian_vault = b["obsidian_vault"].get<std::string>();
        requested.obsidian_diary_path = b["obsidian_diary_path"].get<std::string>();
        // Validate and build the new writer before anything is written: a refusal leaves the saved
        // settings and the writer in use as they were.
        OutputSettings saved;
        std::shared_ptr<LocalReportWriter> writer;
        try {
            // Building the writer can fail for a directory that validates, and such a failure
            // gives 500 rather than 400.
            saved = validate_output_settings(requested);
            writer = services.output_writer_for(saved);
        } catch (const ValueError& e) {
            return send_error(res, 400, "invalid_output_settings", e.what());
        } catch (const Error&) {
            return send_error(res, 500, "output_settings_save_failed", "日报保存位置保存失败，请稍后重试");
        }
        try {
            // The answer reports what the store returned, not the validated request.
            saved = services.output_settings_store->save(saved);
        } catch (const ValueError& e) {
            return send_error(res, 400, "invalid_output_settings", e.what());
        } catch (const Error&) {
            return send_error(res, 500, "output_settings_save_failed", "日报保存位置保存失败，请稍后重试");
        }
        // Installed only after the save succeeds, so any earlier refusal keeps the previous writer
        // in use.
        services.install_output_writer(writer);
        send_json(res, 200, output_answer(saved));
    });

    server.Get("/api/automation/settings", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        if (!automation_available(services)) {
            return send_error(res, 503, "automation_settings_unavailable", kAutomationUnavailable);
        }
        send_json(res, 200, automation_payload(services));
    });

    server.Put("/api/automation/settings", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        WebServices& services = *self->services();
        if (!automation_available(services)) {
            return send_error(res, 503, "automation_settings_unavailable", kAutomationUnavailable);
        }
        // The folder list is read once, so validation and the save check against the same ids.
        const std::set<std::string> known = registered_ids(services);
        const auto settings = automation_request(*body, known);
        if (!settings) return send_error(res, 400, "invalid_automation_settings", "自动化设置无效");

        // Snapshot taken first so that each later failure can undo what this request changed.
        const Registrations before = Registrations::of(services);
        try {
            // A scheduler failure returns at once, since nothing else has changed yet.
            services.task_scheduler->install(services.scheduled_executable, settings->daily_time);
        } catch (const TaskSchedulerError& e) {
            return send_scheduler_error(res, e.reason());
        } catch (const std::exception&) {
            return send_scheduler_error(res, TaskSchedulerError::Reason::kUnknown);
        }
        try {
            services.login_launcher->install(kLoginEntryName, login_command(services.scheduled_executable, services.scheduled_data_root));
        } catch (const std::exception&) {
            // Only the daily task has changed so far, so only it is put back.
            before.restore_daily(services);
            return send_error(res, 503, "automation_login_launcher_failed",
                              "登录补跑登记失败，请检查 ~/.config/autostart 目录的权限后重试。");
        }
        try {
            services.automation_settings_store->save(*settings, known);
        } catch (const std::exception&) {
            // Undone in reverse order of installation; both restores are best effort, and the
            // answer reports the save failure.
            before.restore_login(services);
            before.restore_daily(services);
            return send_error(res, 500, "automation_save_failed", "自动化设置保存失败，请稍后重试");
        }
        // The payload is read again, so it shows the scheduler and launcher as they are now.
        send_json(res, 200, automation_payload(services));
    });

    // Beyond saving: turning the schedule off removes the daily task and the login entry and
    // keeps the chosen time and folders for the next time it is turned on.
    server.Delete("/api/automation/settings", [self](const httplib::Request&, httplib::Response& res) {
        WebServices& services = *self->services();
        if (!automation_available(services)) {
            return send_error(res, 503, "automation_settings_unavailable", kAutomationUnavailable);
        }
        try {
            // The login entry goes first; if removing it fails, the daily task stays registered.
            // The saved time and folders are not touched.
            services.login_launcher->remove(kLoginEntryName);
        } catch (const std::exception&) {
            return send_error(res, 503, "automation_login_launcher_failed",
                              "登录补跑移除失败，请检查 ~/.config/autostart 目录的权限后重试。");
        }
        try {
            // Reached only after the login entry is gone; a scheduler error here answers with its
            // mapped 503.
            services.task_scheduler->remove();
        } catch (const TaskSchedulerError& e) {
            return send_scheduler_error(res, e.reason());
        }
        send_json(res, 200, automation_payload(services));
    });

    server.Post("/api/automation/test", [self](const httplib::Request& req, httplib::Response& res) {
        // The body must parse as JSON, but its contents are not used.
        if (!read_json_body(req, res)) return;
        // Held by shared_ptr and captured by value, so the background thread keeps the services
        // alive after the request returns.
        std::shared_ptr<WebServices> services = self->services();
        if (!automation_available(*services)) {
            return send_error(res, 503, "automation_settings_unavailable", kAutomationUnavailable);
        }
        const std::set<std::string> known = registered_ids(*services);
        std::vector<std::string> ids;
        // Saved ids whose folder is no longer registered are dropped; if none remain, the test is
        // refused with 409.
        for (const std::string& id : services->automation_settings_store->load().folder_ids) {
            if (known.contains(id)) ids.push_back(id);
        }
        if (ids.empty()) {
            return send_error(res, 409, "automation_folders_required", "select one or more registered folders");
        }
        if (!services->agent.orchestrator || !services->agent.store) {
            return send_error(res, 503, "automation_test_unavailable", "automation test is unavailable");
        }
        const std::string today = self->now().date.to_string();
        // Today's scheduled run is started whether or not it was just created. Its id marks the
        // task as a pipeline task, so a throw records the failure against that run.
        const auto [run, created] = services->agent.store->get_or_create(today, "scheduled");
        self->background().start(
            "automation_test", [services, today, ids] { services->agent.orchestrator->run_selected(today, ids); },
            run.run_id);
        // 202 means accepted, not finished; the caller follows progress by the run id.
        send_json(res, 202, Json{{"status", "accepted"}, {"run_id", run.run_id}});
    });
}

}  // namespace tallwick::web
