#pragma once

// Weekly and monthly reviews: the facts of a calendar week or month gathered from the daily
// reports of completed runs (and, for a month, the confirmed weekly reviews), a draft with three
// to five questions from the chat service or a fixed local one, the person's answers turned into
// a final text of five sections, and, once the person has read and edited it, the confirmed
// review written as a Markdown file and announced. Reviews are rows of the run store, one per kind
// and period.

#include "base/json.h"
#include "base/replaceable.h"
#include "base/time.h"
#include "notify/notifier.h"
#include "report/ai_client.h"
#include "store/run_store.h"

#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallwick {

// "weekly" → "周复盘", "monthly" → "月复盘"; throws ValueError "unsupported review kind".
std::string review_kind_label(const std::string& kind);

// The Monday on or before `target` and the Sunday after it, or the first and last day of its
// month. Throws ValueError "unsupported review kind".
std::pair<Date, Date> review_period(const std::string& kind, const Date& target);

// Whether a period holds enough to review: 3 daily reports for a week, 10 for a month, or for a
// month 2 confirmed weekly reviews. Too little only marks the review as a preview.
struct ReviewDataQuality {
    int minimum_daily_count = 0;
    bool sufficient = false;
    std::string label;  // "数据充足" or "数据不足，仅供预览"
};
ReviewDataQuality review_data_quality(const std::string& kind, std::size_t daily_count, std::size_t weekly_count);

// "等待回答", "本地草稿", "等待确认", "已完成"; "" for an unknown status.
std::string review_status_label(const std::string& status);

// The file a confirmed review is written to, relative to the reviews folder: "Weekly/2025-W03.md"
// (the ISO week of the period end) or "Monthly/2025-01.md".
std::filesystem::path review_file_name(const std::string& kind, const Date& period_end);

// The chat service's draft reply as a draft {"summary", "highlights", "patterns", "questions"}, or
// nothing when it is no JSON object (a fenced block counts) or has fewer than three questions.
std::optional<Json> review_draft_from_reply(const std::optional<std::string>& reply);

// One final-text item: its text and the evidence dates that are dates of the daily facts.
struct ReviewItem {
    std::string text;
    std::vector<std::string> dates;
};
struct ReviewFinal {
    std::string summary;
    std::map<std::string, std::vector<ReviewItem>> sections;  // project_progress, ...
};
// The chat service's final reply, or nothing when it is no non-empty JSON object.
std::optional<ReviewFinal> review_final_from_reply(const std::optional<std::string>& reply,
                                                   const std::set<std::string>& fact_dates);

class ReviewService {
public:
    // Files go below `vault_path / diary_path / "Reviews"`. `today` gives the machine's local date
    // (default: the local clock).
    ReviewService(std::shared_ptr<RunStore> store, std::shared_ptr<AIClient> ai_client, std::filesystem::path vault_path,
                  std::string diary_path, std::shared_ptr<Notifier> notifier = nullptr,
                  std::function<Date()> today = {});

    // The chat client in use; replaced when the provider settings change.
    void set_ai_client(std::shared_ptr<AIClient> client) { ai_client_.set(std::move(client)); }

    // The review of the period containing `target_date` (YYYY-MM-DD; absent: today). A review
    // awaiting confirmation or confirmed is returned unchanged; otherwise the draft is made (again).
    Json prepare(const std::string& kind, const std::optional<std::string>& target_date = std::nullopt);
    // Throws KeyError for an unknown id, ValueError "请回答全部复盘问题".
    Json finalize(const std::string& review_id, const Json& answers);
    // Throws KeyError, ValueError ("复盘尚未进入确认阶段", "复盘内容长度无效", "请保留复盘的五个主要板块"),
    // or the file system's error, after which the review keeps the submitted text and can be
    // confirmed again.
    Json confirm(const std::string& review_id, const Json& markdown);
    // After a scheduled run: the weekly review on a Sunday, the monthly one on a month's last day,
    // for periods that have no review yet. Returns the reviews it created.
    Json maybe_prepare(const std::string& report_date, bool auto_weekly = true, bool auto_monthly = true);

    std::filesystem::path reviews_root() const { return vault_path_ / diary_path_ / "Reviews"; }

private:
    struct Facts;
    Facts gather(const std::string& kind, const Date& start, const Date& end) const;
    std::optional<Json> chat_draft(const std::string& kind, const Date& start, const Date& end, const Facts& facts) const;
    std::pair<std::string, bool> final_text(const Json& review, const Json& draft, const Json& answers) const;

    std::shared_ptr<RunStore> store_;
    Replaceable<AIClient> ai_client_;
    std::filesystem::path vault_path_;
    std::string diary_path_;
    std::shared_ptr<Notifier> notifier_;
    std::function<Date()> today_;
};

}  // namespace tallwick
