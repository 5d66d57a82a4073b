/*
 * Maps each run status and stage to its stored value and its user-facing label through two
 * constant tables, searched linearly in both directions. Lookups by enum member throw KeyError for
 * a member missing from its table. Lookups by stored value either return nullopt (the parse
 * functions) or throw KeyError (the label functions), so callers choose between tolerant parsing
 * and strict labelling.
 */
#include "model/run_vocabulary.h"

#include "base/errors.h"

#include <array>

namespace tallwick {
namespace {

// One table row; the string_view members view string literals, so the views handed out stay valid
// for the whole program.
template <typename Enum>
struct Entry {
    Enum member;
    std::string_view value;
    std::string_view label;
};

constexpr std::array<Entry<RunStatus>, 6> kStatuses{{
    {RunStatus::kPending, "pending", "等待执行"},
    {RunStatus::kRunning, "running", "执行中"},
    {RunStatus::kSuccess, "success", "成功"},
    {RunStatus::kDegraded, "degraded", "已降级完成"},
    {RunStatus::kFailed, "failed", "执行失败"},
    {RunStatus::kRecoveryRequired, "recovery_required", "需要恢复"},
}};

constexpr std::array<Entry<RunStage>, 7> kStages{{
    {RunStage::kCreated, "created", "已创建"},
    {RunStage::kScan, "scan", "扫描"},
    {RunStage::kGenerate, "generate", "生成"},
    {RunStage::kWrite, "write", "写入"},
    {RunStage::kCommit, "commit", "提交"},
    {RunStage::kNotify, "notify", "通知"},
    {RunStage::kComplete, "complete", "已完成"},
}};

template <typename Enum, std::size_t N>
const Entry<Enum>& by_member(const std::array<Entry<Enum>, N>& table, Enum member) {
    for (const auto& e : table) {
        if (e.member == member) return e;
    }
    // Every enumerator of both enums has a row, so this is reached only by a value cast outside
    // the enum's members.
    throw KeyError("unknown member");
}

// Returns a pointer into the static table, or null, so the parse and label functions can each
// choose how to fail.
template <typename Enum, std::size_t N>
const Entry<Enum>* by_value(const std::array<Entry<Enum>, N>& table, std::string_view value) {
    for (const auto& e : table) {
        if (e.value == value) return &e;
    }
    return nullptr;
}

}  // namespace

std::string_view to_string(RunStatus status) { return by_member(kStatuses, status).value; }
std::string_view to_string(RunStage stage) { return by_member(kStages, stage).value; }

std::optional<RunStatus> parse_run_status(std::string_view value) {
    if (const auto* e = by_value(kStatuses, value)) return e->member;
    return std::nullopt;
}

std::optional<RunStage> parse_run_stage(std::string_view value) {
    if (const auto* e = by_value(kStages, value)) return e->member;
    return std::nullopt;
}

std::string_view status_label(RunStatus status) { return by_member(kStatuses, status).label; }
std::string_view stage_label(RunStage stage) { return by_member(kStages, stage).label; }

std::string_view status_label(std::string_view stored_value) {
    if (const auto* e = by_value(kStatuses, stored_value)) return e->label;
    throw KeyError("unknown run status");
}

std::string_view stage_label(std::string_view stored_value) {
    if (const auto* e = by_value(kStages, stored_value)) return e->label;
    throw KeyError("unknown run stage");
}

}  // namespace tallwick
