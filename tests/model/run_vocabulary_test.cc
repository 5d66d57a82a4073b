/*
 * Tests that RunStatus and RunStage convert to and from their stored strings, map to display
 * labels, and fall into the completed, stopped and active groups. Label lookups by string throw
 * KeyError for unknown or wrongly cased values, while parse_run_status returns an empty result
 * instead. Also checks the defaults of a RunRecord.
 */
#include "model/run_vocabulary.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

TEST(RunVocabulary, StoredValuesRoundTripAndCarryTheirLabels) {
    for (RunStatus s : {RunStatus::kPending, RunStatus::kRunning, RunStatus::kSuccess, RunStatus::kDegraded,
                        RunStatus::kFailed, RunStatus::kRecoveryRequired}) {
        // Every status and stage must parse back from its own stored string, and a label looked up
        // by string must match the label looked up by enum.
        EXPECT_EQ(parse_run_status(to_string(s)), s);
        EXPECT_EQ(status_label(to_string(s)), status_label(s));
    }
    for (RunStage s : {RunStage::kCreated, RunStage::kScan, RunStage::kGenerate, RunStage::kWrite, RunStage::kCommit,
                       RunStage::kNotify, RunStage::kComplete}) {
        EXPECT_EQ(parse_run_stage(to_string(s)), s);
    }
    EXPECT_EQ(status_label("recovery_required"), "需要恢复");
    EXPECT_EQ(status_label(RunStatus::kDegraded), "已降级完成");
    EXPECT_EQ(stage_label("commit"), "提交");
    EXPECT_EQ(to_string(RunStage::kGenerate), "generate");
}

TEST(RunVocabulary, ValuesOutsideTheTablesAreErrorsNotFallbacks) {
    // An unknown value and a wrong-case stage both throw instead of falling back to a default
    // label.
    EXPECT_THROW(status_label("done"), KeyError);
    EXPECT_THROW(stage_label("Scan"), KeyError);
    // Parsing is case-sensitive and reports failure through an empty optional, not an exception.
    EXPECT_FALSE(parse_run_status("SUCCESS"));
}

TEST(RunVocabulary, StatusGroups) {
    EXPECT_TRUE(is_completed(RunStatus::kDegraded));
    EXPECT_TRUE(is_stopped(RunStatus::kRecoveryRequired));
    EXPECT_TRUE(is_active(RunStatus::kPending));
    EXPECT_FALSE(is_stopped(RunStatus::kRunning));
    // A value-initialized record starts with the disabled sync state and without the degraded
    // flag.
    const RunRecord record{};
    EXPECT_EQ(record.obsidian_sync_state, "disabled");
    EXPECT_FALSE(record.degraded);
}

}  // namespace
}  // namespace tallwick
