#pragma once

// Asks the chat service to polish a brief and holds what comes back as a proposal that changes
// nothing until it is applied. Local paths are replaced by opaque tokens before anything is sent
// and put back afterwards; every rewritten row must cite the items it came from and may not add a
// date, number, amount, percentage, completion or resolution status, or project that its sources
// do not hold, or the sources' own texts are used instead. Applying is one revision-checked write
// that returns what it replaced, for undo.

#include "base/errors.h"
#include "base/json.h"
#include "base/replaceable.h"
#include "base/time.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tallwick {

class AIClient;
class BriefStore;

// No chat service is configured, or no store.
class BriefOptimizationUnavailable : public Error {
public:
    using Error::Error;
};
// The chat service gave nothing usable.
class BriefOptimizationFailed : public Error {
public:
    using Error::Error;
};
// The reply cannot safely be offered. A validation error, as the routes see it.
class BriefOptimizationInvalid : public ValueError {
public:
    using ValueError::ValueError;
};
// The draft holds more local paths than its tokens can number: it is never sent.
class BriefOptimizationTooManyPaths : public BriefOptimizationInvalid {
public:
    BriefOptimizationTooManyPaths() : BriefOptimizationInvalid("汇报中的本地路径过多，无法安全发送") {}
};
// The draft changed, or the proposal is unknown, expired, used or another draft's.
class BriefOptimizationConflict : public Error {
public:
    using Error::Error;
};
// The reply was valid but changed nothing.
class BriefOptimizationUnchanged : public Error {
public:
    using Error::Error;
};

inline constexpr const char* kBriefOptimizationPrompt =
    "你正在优化一份对外工作汇报。只输出合法 JSON，不要代码围栏。可以在不改变事实的前提下重新措辞。把流水账改写为行动、对象以及输入中已有的结果或影响；合并同栏目、同项目的重复事项并列出全部 source_item_ids；优先突出量化结果、里程碑、关键决策、风险和下一步。输入证据不足时保留原文，不得补写推断性价值。输出必须包含 feedback 和 optimized。feedback 包含 focus、completeness、clarity 三个数组；feedback 必须给出具体可执行建议，但不能代替用户补写事实。optimized 包含 summary、key_outcomes、project_outcomes、progress、decisions、risks、next_steps。每个列表项只包含 text 和 source_item_ids，且必须引用输入中同栏目、同项目的真实 item_id；合并事项时必须列出全部来源，不能遗漏改写中使用的来源。";

// Replaces local paths (file URLs, drive paths, UNC and absolute POSIX paths) in texts by tokens
// "__TALLWICK_<32 hex>_LOCAL_PATH_<nnnn>__" of one prefix, unique to one draft, and puts them back.
class PathRedactor {
public:
    static constexpr int kMaxPaths = 9999;

    // A prefix that occurs nowhere in `draft_text`.
    explicit PathRedactor(const std::string& draft_text);

    // Throws BriefOptimizationInvalid when a draft holds more paths than tokens can number.
    std::string redact(const std::string& text);
    Json redact_value(const Json& value);
    Json restore_value(const Json& value) const;
    // The tokens of this redactor's prefix that `text` holds.
    std::set<std::string> tokens_in(const std::string& text) const;
    std::size_t path_count() const { return paths_.size(); }

private:
    std::string prefix_;
    std::vector<std::string> paths_;
};

// What was checked of a candidate text against its sources; `failure` is empty when it passed.
std::string check_source_facts(const std::string& field, const std::string& candidate, const std::string& sources,
                               const std::set<std::string>& known_projects);

// The named projects of a text ("Alpha 项目", "支付平台项目", "项目：Beta").
std::vector<std::string> named_projects(const std::string& text);

// The two halves of one rewrite around the chat call: the messages a draft makes (its paths as
// tokens, what is sent bounded) and the proposal a reply to them gives.
class BriefRewriteRequest {
public:
    // Throws BriefOptimizationInvalid for a draft that is not an object, BriefOptimizationTooManyPaths.
    explicit BriefRewriteRequest(const Json& draft);
    const Json& messages() const { return messages_; }
    // Throws BriefOptimizationInvalid for a reply that cannot be offered, BriefOptimizationUnchanged.
    Json proposal_for(const std::string& reply) const;

private:
    PathRedactor redactor_;
    Json base_revision_;
    Json sent_;
    Json unsent_;
    Json messages_;
};

class BriefOptimizationService {
public:
    using Clock = std::function<double()>;  // monotonic seconds

    // Throws ValueError "提案有效期无效" for a time-to-live outside 1 to 3600 seconds.
    BriefOptimizationService(std::shared_ptr<BriefStore> store, std::shared_ptr<AIClient> client, Clock clock = {},
                             long ttl_seconds = 900);

    // The settings hand in a new client when the provider changes; each optimisation keeps the one
    // it started with.
    void set_ai_client(std::shared_ptr<AIClient> client) { client_.set(std::move(client)); }
    std::shared_ptr<AIClient> ai_client() const { return client_.get(); }

    // A proposal for the draft at `revision` (the draft is not changed).
    Json optimize(const Json& draft_id, const Json& revision);
    // Writes the proposal into the draft; {"draft", "undo_snapshot"}.
    Json apply(const Json& draft_id, const Json& proposal_id, const Json& revision);
    // A proposal from a draft record, not stored.
    Json create_proposal(const Json& draft) const;

    // How much rewritable text (the summary and the items, in draft order) one request carries, so
    // that the reply, bounded at 4096 tokens, can hold the rewrite of all of it. Items beyond it
    // are not sent and come back unchanged; the proposal says how many.
    static constexpr std::size_t kMaxSentCharacters = 3000;

private:
    struct Stored {
        Json proposal;
        double expires_at;
        std::uint64_t sequence;  // the order of making
    };
    void drop_expired(double now);
    double now() const;

    std::shared_ptr<BriefStore> store_;
    Replaceable<AIClient> client_;
    Clock clock_;
    long ttl_seconds_;
    std::recursive_mutex mutex_;
    std::map<std::string, Stored> proposals_;
    std::uint64_t made_ = 0;
};

}  // namespace tallwick
