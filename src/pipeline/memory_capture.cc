// Memory capture: a completed run becomes one redacted memory per project, through a durable
// queue written in the same transaction that completes the run.

#include "base/errors.h"
#include "base/text.h"
#include "pipeline/orchestrator.h"
#include "store/memory_rules.h"

#include <iostream>

namespace tallwick {
namespace {

// Cap on a memory's whole content, head included; memory_content subtracts the head's length from
// it to get the room left for the narrative.
constexpr std::size_t kMaxMemoryContent = 20000;

// Counts leading whitespace as the difference between the line's length and its left-stripped
// length, in the units text::length counts; "    x:" gives 4 if lstrip removes those four spaces.
std::size_t indentation_of(std::string_view line) {
    const std::string stripped = text::lstrip(line);
    return text::length(line) - text::length(stripped);
}

// Net count of opening minus closing braces, including braces inside strings or comments: "if (x)
// {" gives 1, "} else {" gives 0, "}" gives -1.
std::int64_t brace_balance(std::string_view line) {
    std::int64_t balance = 0;
    for (char c : line) {
        if (c == '{') ++balance;
        if (c == '}') --balance;
    }
    return balance;
}

}  // namespace

// Fenced blocks are dropped whole. An unsafe line is dropped, and if it also matches the
// source-code pattern the lines after it are dropped too: while its unclosed brace depth stays
// positive, or, for a header ending in ':', while they are blank or indented deeper than it. Blank
// lines outside skipped blocks are kept so paragraphs survive.
std::string safe_report_narrative(const std::string& markdown) {
    bool fenced = false;
    bool in_block = false;  // inside the indented body of a skipped source header
    std::size_t block_indent = 0;
    std::int64_t depth = 0;
    std::vector<std::string> kept;
    for (const std::string& line : text::split_lines(markdown)) {
        // A fence line flips the state and is dropped itself; an unclosed fence drops everything
        // after it.
        if (text::lstrip(line).starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        // Each skipped line adjusts depth, and the line that brings it to zero or below is dropped
        // as well: "void f() {" sets 1, "  x();" keeps 1, "}" gives 0 and is skipped, and the line
        // after it is checked normally.
        if (depth > 0) {
            depth += brace_balance(line);
            continue;
        }
        const bool blank = text::strip(line).empty();
        // The block ends at the first non-blank line indented no deeper than its header; that line
        // is then checked like any other.
        if (in_block) {
            if (blank || indentation_of(line) > block_indent) continue;
            in_block = false;
        }
        if (blank) {
            kept.emplace_back();
            continue;
        }
        if (!is_safe_memory_value("content", line)) {
            // Only unsafe lines that look like source code can open a skipped block; other unsafe
            // lines are dropped alone.
            if (source_code_pattern().contains(line)) {
                depth = brace_balance(line);
                // A header such as "def run(self):" at indent 0, with no unclosed brace, skips the
                // following lines indented past 0.
                if (depth <= 0 && !text::rstrip(line).empty() && text::rstrip(line).back() == ':') {
                    in_block = true;
                    block_indent = indentation_of(line);
                }
            }
            continue;
        }
        kept.push_back(line);
    }
    // Stripping removes blank lines kept at either end; if nothing is left, a fixed sentence
    // stands in so the report section is never empty.
    const std::string joined = text::strip(text::join(kept, "\n"));
    return joined.empty() ? "No safe report narrative was available." : joined;
}

// The head lists the three counts, and the narrative is cut to the room the head leaves, so the
// whole stays within kMaxMemoryContent.
std::string memory_content(std::int64_t added, std::int64_t modified, std::int64_t deleted,
                           const std::string& report_markdown) {
    const std::string head = "## Change summary\n\n- Added: " + std::to_string(added) + "\n- Modified: " +
                             std::to_string(modified) + "\n- Deleted: " + std::to_string(deleted) +
                             "\n\n## Stored daily report\n\n";
    const std::size_t room = kMaxMemoryContent - text::length(head);
    return head + text::cut(safe_report_narrative(report_markdown), room);
}

// Saves one memory per pending capture, either of one run or, with no run id, of every run, and
// then records each outcome with finish_memory_capture. A save failure is recorded as not
// completed instead of ending the loop, so one bad capture does not hold back the others.
void TallwickOrchestrator::write_pending_captures(const std::optional<std::string>& run_id) {
    for (const Json& capture : store_->list_pending_memory_captures(run_id)) {
        // These two fields are read outside the try, so a failure here leaves the loop instead of
        // being recorded as a failed capture.
        const std::string capture_run = capture["run_id"].get<std::string>();
        const std::string project_id = capture["project_id"].get<std::string>();
        bool completed = false;
        try {
            // The project is ensured before the memory that names it is saved.
            store_->ensure_project(project_id, capture["project_name"].get<std::string>(), "", "active");
            const std::string report_date = capture["report_date"].get<std::string>();
            // The id is fixed by run and project, so writing a capture again overwrites its memory.
            store_->save_memory(MemoryRecord{capture_run + ":" + project_id, project_id, "Daily report " + report_date,
                                             memory_content(capture["added"].get<std::int64_t>(),
                                                            capture["modified"].get<std::int64_t>(),
                                                            capture["deleted"].get<std::int64_t>(),
                                                            capture["markdown"].get<std::string>()),
                                             report_date, ""});
            completed = true;
        } catch (...) {
            completed = false;
        }
        try {
            store_->finish_memory_capture(capture_run, project_id, completed);
        } catch (...) {
            // The capture stays pending and is tried again at the next reconciliation.
        }
    }
}

// Runs only while holding the execution lock. It re-finalizes each run the store lists for
// rebuilding, with a status taken from its degraded flag and fresh summaries. It then recovers
// queued capture runs and writes the pending captures of all runs. run, run_selected and resume
// call it before doing their own work.
void TallwickOrchestrator::reconcile_queued_captures() {
    lock_->with_lock([&](bool acquired) {
        // The lock holder, or a later call, deals with the queue instead.
        if (!acquired) return;
        try {
            for (const RunRecord& run : store_->list_capture_rebuild_runs()) {
                store_->finalize_run_with_memory_captures(
                    run.run_id, run.degraded ? RunStatus::kDegraded : RunStatus::kSuccess, memory_summaries_(run.run_id));
            }
            store_->recover_queued_memory_capture_runs();
            write_pending_captures(std::nullopt);
        } catch (const std::exception&) {
            // Memories never stand in the way of a run; the queue is tried again next time.
            std::cerr << "[orchestrator] queued memory reconciliation failed (non-fatal)\n";
        }
    });
}

// Re-reads the run under the lock so the completion check sees the current status; without the
// lock it returns the stored run and captures nothing.
RunRecord TallwickOrchestrator::reconcile_completed_run(const RunRecord& run) {
    return lock_->with_lock([&](bool acquired) {
        if (!acquired) return store_->get(run.run_id);
        const RunRecord current = store_->get(run.run_id);
        if (is_completed(current.status)) capture_completed_memories(current);
        return current;
    });
}

// Queues captures only for a run that is completed or at COMPLETE. It then writes this run's
// pending captures in either case, which also picks up captures left pending earlier. Failures are
// logged and swallowed, so the finished run is returned unaffected.
void TallwickOrchestrator::capture_completed_memories(const RunRecord& run) {
    try {
        if (is_completed(run.status) || run.stage == RunStage::kComplete) {
            store_->queue_memory_captures(run.run_id, memory_summaries_(run.run_id));
        }
        write_pending_captures(run.run_id);
    } catch (const std::exception&) {
        std::cerr << "[orchestrator] completed memory capture failed (non-fatal)\n";
    }
}

}  // namespace tallwick
