/*
 * Maps run error codes and degraded reasons to the Chinese texts the page may show, returning
 * nothing for an unknown code. The error table is built on first use, from the orchestrator's
 * stage errors for the four run stages plus three codes the web layer records. Degraded reasons
 * have their own fixed table.
 */
#include "web/public_messages.h"

#include "pipeline/orchestrator.h"

#include <map>

namespace tallwick::web {
namespace {

const std::map<std::string, std::string>& public_errors() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        // Built from the orchestrator's own table, so that the two never differ.
        for (RunStage stage : {RunStage::kScan, RunStage::kGenerate, RunStage::kWrite, RunStage::kCommit}) {
            // A stage that has no error adds nothing. Because emplace keeps the first entry for a
            // code, a stage code repeated below keeps the stage's message.
            if (const auto error = stage_error(stage)) t.emplace(error->code, error->message);
        }
        t.emplace(kBackgroundTaskFailed, kBackgroundTaskFailedMessage);
        t.emplace("run_interrupted", "任务意外中断，请重试。");
        t.emplace(kStalledRunErrorCode, kStalledRunErrorMessage);
        return t;
    }();
    return table;
}

}  // namespace

std::optional<std::string> public_error_message(const std::string& code) {
    const auto found = public_errors().find(code);
    if (found == public_errors().end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> degraded_message(const std::string& reason) {
    static const std::map<std::string, std::string> table = {
        {"folder_scan_failed", "部分目录无法读取，日报仅包含成功扫描的目录。"},
        {"ai_report_degraded", "部分支持文件未能识别，日报已使用其余信息生成。"},
        {"local_report_write_failed", "日报内容已生成，但未能保存到本地日报中心。"},
    };
    const auto found = table.find(reason);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace tallwick::web
