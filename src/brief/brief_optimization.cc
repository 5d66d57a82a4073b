/*
 * Turns a brief draft into a rewrite request for a chat service, then checks the reply and turns
 * it into a proposal the person can apply. BriefRewriteRequest redacts local paths through a
 * PathRedactor and projects the draft within a character budget, keeping aside the items it leaves
 * out. proposal_for parses the reply and passes it through a Normaliser, which ties each rewritten
 * row to cited source items and falls back to source texts wherever check_source_facts finds
 * unsupported facts; it then restores paths and appends the unsent items. BriefOptimizationService
 * keeps proposals in a bounded, expiring table under a mutex. optimize creates a proposal for one
 * draft revision, and apply writes it back only while that revision is still current.
 */
#include "brief/brief_optimization.h"

#include "base/crypto.h"
#include "base/regex.h"
#include "base/text.h"
#include "brief/brief_model.h"
#include "brief/brief_store.h"
#include "report/ai_client.h"
#include "report/ai_prompts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

namespace tallwick {
namespace {

// Only these draft members reach the request; any other member of the draft, such as its revision,
// is never sent.
constexpr std::array<const char*, 14> kInputFields = {
    "kind", "template", "date_from", "date_to", "title", "summary", "key_outcomes", "project_outcomes",
    "progress", "decisions", "risks", "next_steps", "daily_details", "coverage"};
// The sections that are flat lists of items with item_id and text; project_outcomes holds groups
// of items instead.
constexpr std::array<const char*, 5> kListSections = {"key_outcomes", "progress", "decisions", "risks", "next_steps"};
// Exactly the members the reply's optimized object must have, in the order the proposal lists them
// and apply patches them; title and daily_details are never rewritten.
constexpr std::array<const char*, 7> kOptimizedFields = {"summary", "key_outcomes", "progress", "decisions",
                                                         "risks",   "next_steps",   "project_outcomes"};
// The reply's feedback object must have exactly these members, each an array of at most
// kMaxFeedbackEntries texts.
constexpr std::array<const char*, 3> kFeedbackFields = {"focus", "completeness", "clarity"};
// A rewritten row must cite between one and this many source items.
constexpr std::size_t kMaxSourceIds = 20;
constexpr std::size_t kMaxFeedbackEntries = 3;
constexpr std::size_t kMaxFeedbackText = 400;
// Size of the proposal table; storing a proposal beyond it evicts the oldest one.
constexpr std::size_t kMaxProposals = 64;
// Character budget for the day groups sent as context, counted over each day's whole text.
constexpr std::size_t kMaxContextCharacters = 3000;

const Regex& local_path_pattern() {
    static const Regex pattern(
        R"((?<![A-Za-z0-9_])file://[^\r\n，。；;、'"<>]+|(?<![A-Za-z0-9_])(?:[A-Z]:[\\/]|\\\\)[^\r\n，。；;、'"<>]+|(?<![A-Za-z0-9_:/])/(?!/)[^\r\n，。；;、'"<>]+)",
        Regex::kIgnoreCase);
    return pattern;
}

// Matches the token shape for any hex prefix, so tokens made by another redactor are found too;
// restore_value replaces only those that carry its own prefix.
const Regex& any_token_pattern() {
    static const Regex pattern(R"(__TALLWICK_[A-Fa-f0-9]+_LOCAL_PATH_\d{4}__)");
    return pattern;
}

// ---------------------------------------------------------------------------------------------
// Facts

struct FactPattern {
    const char* label;
    Regex pattern;
};

// Checked in this order; check_source_facts reports the first family that holds a token the
// sources lack.
const std::vector<FactPattern>& fact_patterns() {
    static const std::vector<FactPattern> patterns = {
        {"日期", Regex(R"((?<!\d)(?:\d{4}(?:-\d{2}-\d{2}|[/.]\d{1,2}[/.]\d{1,2}|年\d{1,2}月\d{1,2}日)|\d{1,2}月\d{1,2}日)(?!\d))")},
        {"百分比", Regex(R"((?<!\d)\d+(?:\.\d+)?\s*[%％])")},
        {"金额", Regex(R"((?:[¥￥$]\s*\d+(?:\.\d+)?|\d+(?:\.\d+)?\s*(?:元|万元|亿元|美元)))")},
        {"数字", Regex(R"((?<![\d.])[-+]?\d+(?:\.\d+)?(?![\d.]))")},
    };
    return patterns;
}

// Presence checks only. If the candidate holds a completion or resolution verb and the sources
// hold none of that kind, the candidate is refused before any contexts are compared.
const Regex& completed_claim() {
    static const Regex pattern("(?:已|已经)?(?:完成|交付|上线|达成)");
    return pattern;
}
const Regex& resolved_claim() {
    static const Regex pattern("(?:已|已经)(?:解决|解除|消除|关闭)|(?:解决|解除|消除|关闭)了");
    return pattern;
}
// One match per status verb. The resolved alternative is tried first, and the named group that
// matched tells status_actions which family the verb belongs to.
const Regex& status_action() {
    static const Regex pattern(
        "(?P<resolved>(?:已|已经)?(?:解决|解除|消除|关闭)(?:了)?)|(?P<completed>(?:已|已经)?(?:完成|交付|上线|达成))");
    return pattern;
}
// Clauses end at line breaks and at ASCII or full-width commas, semicolons, full stops,
// exclamation marks and question marks, so an action's context never crosses one of them.
const Regex& clause_separators() {
    static const Regex pattern(R"([\r\n，,；;。！？!?]+)");
    return pattern;
}
const Regex& context_noise() {
    // Time, quantity, connective and status words that normal_context deletes, so two contexts
    // that differ only in such words compare as equal.
    static const Regex pattern("(?:本周|今日|当天|期间|持续|重点|围绕|共计|合计|共|约|达到|实现|记录|推进|完成|交付|上线|达成|已经|已|了|并|及|与|和)");
    return pattern;
}
// Three ways to name a project: an ASCII name before the word for project, a CJK run of 2 to 20
// characters before it, or a name after that word and a colon. named_projects uses whichever
// capture group matched.
const Regex& named_project_pattern() {
    static const Regex pattern(
        R"((?:\b([A-Za-z][A-Za-z0-9_.-]{1,50})\s*项目|([\x{4e00}-\x{9fff}]{2,20})项目|项目[:：]\s*([A-Za-z0-9_.\-\x{4e00}-\x{9fff}]{2,50})))");
    return pattern;
}
const Regex& project_context_prefix() {
    static const Regex pattern(
        "^(?:(?:本周|今日|当天|期间|持续|重点|已|已经)|(?:完成|更新|整理|梳理|处理|推进|交付|上线|达成|围绕|开展|支持|跟进|记录))+");
    return pattern;
}

// Drops every white-space code point, not only ASCII spaces.
std::string without_white_space(const std::string& value) {
    std::string out;
    for (const char32_t cp : text::decode(value)) {
        if (!text::is_space(cp)) text::append_utf8(out, cp);
    }
    return out;
}

// Tokens lose their white space first, so "30 %" in a candidate and "30%" in a source count as the
// same percentage.
std::set<std::string> fact_tokens(const Regex& pattern, const std::string& value) {
    std::set<std::string> tokens;
    for (const RegexMatch& match : pattern.find_all(value)) tokens.insert(without_white_space(match.str()));
    return tokens;
}

// `resolved` tells which family the verb is in; `context` is already normalised.
struct StatusAction {
    bool resolved;
    std::string context;
};

// After the noise words are removed, keeps only ASCII letters and digits and CJK ideographs of the
// basic block, then case-folds; punctuation and spaces play no part.
std::string normal_context(const std::string& value) {
    std::string out;
    for (const char32_t cp : text::decode(context_noise().replace_literal(value, ""))) {
        const bool ascii = (cp >= U'0' && cp <= U'9') || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
        if (ascii || (cp >= 0x4E00 && cp <= 0x9FFF)) text::append_utf8(out, cp);
    }
    return text::casefold(out);
}

// Each status verb's context is the rest of its clause between the previous verb and the next one.
// For a clause "A完成B上线C" the first verb gets "AB" and the second "BC", and both are then
// normalised.
std::vector<StatusAction> status_actions(const std::string& value) {
    std::vector<StatusAction> actions;
    for (const std::string& raw : clause_separators().split(value)) {
        const std::string clause = text::strip(raw);
        if (clause.empty()) continue;
        const std::vector<RegexMatch> matches = status_action().find_all(clause);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const std::size_t before_start = i == 0 ? 0 : matches[i - 1].end();
            const std::size_t after_end = i + 1 < matches.size() ? matches[i + 1].start() : clause.size();
            const std::string context = clause.substr(before_start, matches[i].start() - before_start) +
                                        clause.substr(matches[i].end(), after_end - matches[i].end());
            actions.push_back({matches[i].matched("resolved"), normal_context(context)});
        }
    }
    return actions;
}

// Counted in code points: a CJK character is one, never three.
bool compatible(const std::string& candidate, const std::string& source) {
    // Two empty texts count as compatible; exactly one empty text does not.
    if (candidate.empty() || source.empty()) return candidate.empty() && source.empty();
    if (candidate == source || candidate.find(source) != std::string::npos || source.find(candidate) != std::string::npos) {
        return true;
    }
    // Otherwise the two must share a run of two code points; for "接口联调" and "联调测试" the pair "联调"
    // is found. A one-code-point text that is not contained in the other has no pair to share and
    // fails.
    const std::u32string a = text::decode(candidate);
    const std::u32string b = text::decode(source);
    const std::u32string& shorter = a.size() <= b.size() ? a : b;
    const std::u32string& longer = a.size() <= b.size() ? b : a;
    for (std::size_t i = 0; i + 1 < shorter.size(); ++i) {
        if (longer.find(shorter.substr(i, 2)) != std::u32string::npos) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Texts and values

// The value with every string at any depth passed through `change`; keys are never altered.
Json map_strings(const Json& value, const std::function<std::string(const std::string&)>& change) {
    // Numbers, booleans and null come back unchanged.
    if (value.is_string()) return change(value.get<std::string>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& child : value) out.push_back(map_strings(child, change));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = map_strings(it.value(), change);
        return out;
    }
    return value;
}

// All strings and numbers of a value, depth first, joined by line breaks.
void collect_text(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_number()) {
        // Numbers enter as their JSON text; booleans and null are skipped.
        out.push_back(dump(value));
    } else if (value.is_structured()) {
        for (const Json& child : value) collect_text(child, out);
    }
}
// Used to check the redactor's prefix against the draft, to measure day groups against their
// budget, and as the fact source for the summary.
std::string whole_text(const Json& value) {
    std::vector<std::string> parts;
    collect_text(value, parts);
    return text::join(parts, "\n");
}

// A text of the reply as the proposal may hold it: one space for each run of white space, trimmed,
// non-empty and at most `maximum` characters.
std::string clean_text(const Json& value, const std::string& field, std::size_t maximum) {
    // A non-string, blank or over-long value refuses the whole reply, with the field's name in the
    // message.
    if (!value.is_string()) throw BriefOptimizationInvalid(field + " 内容无效");
    std::string clean = text::collapse_whitespace(value.get<std::string>());
    if (clean.empty() || text::length(clean) > maximum) throw BriefOptimizationInvalid(field + " 内容无效");
    return clean;
}

// Non-strings collapse to an empty string, so a missing text and an empty one get the same
// signature.
std::string collapsed(const Json& value) { return value.is_string() ? text::collapse_whitespace(value.get<std::string>()) : ""; }

// The signature of an optimised field: its texts with white space collapsed; ids play no part, so
// a reordering or a merge is a change and a renumbering is not.
Json signature(const Json& content, const std::string& field) {
    // A project group's signature is its project name paired with the texts of its items.
    const Json& value = member(content, field);
    if (field == "summary") return collapsed(value);
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const Json& row : value) {
        if (field != "project_outcomes") {
            out.push_back(collapsed(member(row, "text")));
            continue;
        }
        Json texts = Json::array();
        for (const Json& item : member(row, "items")) texts.push_back(collapsed(member(item, "text")));
        out.push_back(Json::array({collapsed(member(row, "project")), texts}));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The projection sent to the chat service

struct SourceItem {
    std::string section;
    std::string text;
    std::string project;  // for items of a project group
};

struct Projection {
    Json sent;                      // redacted, bounded
    Json unsent = Json::array();    // {"section", "project", "item"}: kept out of the request, unchanged
};

Json unsent_item(const std::string& section, const std::string& project, const Json& item) {
    return {{"section", section}, {"project", project}, {"item", item}};
}

// The draft as sent: the input fields it has, every string redacted. Rewritable text beyond
// kMaxSentCharacters and day groups beyond kMaxContextCharacters stay out, so that the reply,
// bounded at 4096 tokens, can hold the rewrite of everything that was sent.
Projection project_draft(const Json& draft, PathRedactor& redactor) {
    Projection projection;
    projection.sent = Json::object();
    // Only the texts of the summary, list items and project items spend the budget; the title and
    // the other members are sent without spending it.
    std::size_t budget = BriefOptimizationService::kMaxSentCharacters;
    const auto spend = [&](const std::string& value) {
        const std::size_t n = text::length(value);
        budget = n > budget ? 0 : budget - n;
    };
    // Once one item does not fit, every later rewritable item stays out as well, even a shorter
    // one, so what goes unsent is a tail of the sending order.
    bool exhausted = false;
    bool first_key_outcome = true;
    // An item is sent while it fits; the first key outcome always is, since a rewrite must keep one.
    const auto take = [&](const Json& item, const std::string& section) {
        const std::string text_value = member(item, "text").is_string() ? item["text"].get<std::string>() : "";
        // The first key outcome is taken even when it exceeds the budget, and the budget then
        // drops to zero.
        const bool must = section == "key_outcomes" && first_key_outcome;
        if (section == "key_outcomes") first_key_outcome = false;
        if (!must && (exhausted || text::length(text_value) > budget)) {
            exhausted = true;
            return false;
        }
        spend(text_value);
        return true;
    };
    // The budget is spent in kInputFields order: summary, then key_outcomes, project_outcomes,
    // progress, decisions, risks and next_steps.
    for (const char* field : kInputFields) {
        if (!draft.contains(field)) continue;
        const Json& value = draft[field];
        const std::string key = field;
        // The summary is always sent whole; its length only reduces what is left for items.
        if (key == "summary" && value.is_string()) spend(value.get<std::string>());
        const bool list = std::find(kListSections.begin(), kListSections.end(), key) != kListSections.end();
        if (list && value.is_array()) {
            Json rows = Json::array();
            for (const Json& row : value) {
                if (take(row, key)) {
                    rows.push_back(row);
                } else {
                    projection.unsent.push_back(unsent_item(key, "", row));
                }
            }
            // Redaction runs after selection, so path tokens are numbered only for text that is
            // actually sent.
            projection.sent[field] = redactor.redact_value(rows);
        } else if (key == "project_outcomes" && value.is_array()) {
            Json groups = Json::array();
            for (const Json& group : value) {
                // Groups that are not objects pass through unchanged.
                if (!group.is_object()) {
                    groups.push_back(group);
                    continue;
                }
                Json kept = group;
                kept["items"] = Json::array();
                const std::string project = member(group, "project").is_string() ? group["project"].get<std::string>() : "";
                for (const Json& item : member(group, "items").is_array() ? group["items"] : Json::array()) {
                    if (take(item, key)) {
                        kept["items"].push_back(item);
                    } else {
                        projection.unsent.push_back(unsent_item(key, project, item));
                    }
                }
                // A group whose items all stayed out is left out of the request; a group that had
                // no items to begin with is still sent.
                if (!kept["items"].empty() || member(group, "items").empty()) groups.push_back(kept);
            }
            projection.sent[field] = redactor.redact_value(groups);
        } else if (key == "daily_details" && value.is_array()) {
            // Context only, never rewritten: whole days while they fit.
            Json days = Json::array();
            // Day groups have a budget of their own and stop at the first day that does not fit.
            // Later days are neither sent nor kept as unsent, since they are never rewritten.
            std::size_t context = 0;
            for (const Json& day : value) {
                const std::size_t n = text::length(whole_text(day));
                if (context + n > kMaxContextCharacters) break;
                context += n;
                days.push_back(day);
            }
            projection.sent[field] = redactor.redact_value(days);
        } else {
            // Other input fields, such as title, kind and coverage, are sent whole after
            // redaction.
            projection.sent[field] = redactor.redact_value(value);
        }
    }
    return projection;
}

// ---------------------------------------------------------------------------------------------
// Normalising the reply

class Normaliser {
public:
    // Built from the redacted projection. Every sent item with a string item_id becomes a citable
    // source, keyed by that id and recorded with its section and, for project groups, its project.
    // Day items are recorded too, but no row can cite one, because a row's sources must come from
    // its own section.
    Normaliser(const Json& projection, const PathRedactor& redactor) : projection_(projection), redactor_(redactor) {
        for (const char* section : kListSections) record_items(member(projection, section), section, "");
        for (const char* section : {"project_outcomes", "daily_details"}) {
            const Json& groups = member(projection, section);
            if (!groups.is_array()) continue;
            for (const Json& group : groups) {
                const Json& project = member(group, "project");
                record_items(member(group, "items"), section,
                             std::string(section) == "project_outcomes" && project.is_string() ? project.get<std::string>() : "");
            }
        }
        // The known projects are the group names that were sent plus every project named anywhere
        // in the projected text.
        const Json& groups = member(projection, "project_outcomes");
        if (groups.is_array()) {
            for (const Json& group : groups) {
                if (member(group, "project").is_string()) known_projects_.insert(group["project"].get<std::string>());
            }
        }
        projection_text_ = whole_text(projection);
        for (const std::string& name : named_projects(projection_text_)) known_projects_.insert(name);
    }

    // Order matters: the summary, then the list sections in kListSections order, then
    // project_outcomes. All of them share the set of cited ids, so a source cited in one section
    // cannot be cited again in a later one.
    Json normalise(const Json& optimized) {
        const std::set<std::string> fields(kOptimizedFields.begin(), kOptimizedFields.end());
        if (!has_exactly_members(optimized, fields)) {
            throw BriefOptimizationInvalid("AI 优化稿字段无效");
        }
        Json clean = Json::object();
        clean["summary"] = summary(optimized["summary"]);
        for (const char* section : kListSections) clean[section] = rows(optimized[section], section, nullptr);
        // Even after fallback, key_outcomes must still hold at least one row.
        if (clean["key_outcomes"].empty()) throw BriefOptimizationInvalid("AI 优化稿必须保留关键成果");
        clean["project_outcomes"] = project_groups(optimized["project_outcomes"]);
        return clean;
    }

    const std::set<std::string>& fallback_fields() const { return fallback_; }
    const std::set<std::string>& cited() const { return used_; }

private:
    void record_items(const Json& items, const std::string& section, const std::string& project) {
        if (!items.is_array()) return;
        for (const Json& item : items) {
            if (!item.is_object() || !member(item, "item_id").is_string()) continue;
            const Json& value = member(item, "text");
            sources_[item["item_id"].get<std::string>()] = {section, value.is_string() ? value.get<std::string>() : "", project};
        }
    }

    // The summary cites nothing, so its facts are checked against the whole projected text.
    std::string summary(const Json& value) {
        const std::string candidate = clean_text(value, "summary", kMaxBriefSummary);
        const Json& sent = member(projection_, "summary");
        const std::string sent_summary = sent.is_string() ? sent.get<std::string>() : "";
        // Its set of path tokens must equal the sent summary's: a rewrite may neither invent a
        // redacted path nor lose one.
        if (redactor_.tokens_in(candidate) != redactor_.tokens_in(sent_summary)) {
            throw BriefOptimizationInvalid("summary 包含未经引用来源支持的本地路径标记");
        }
        if (check_source_facts("summary", candidate, projection_text_, known_projects_).empty()) return candidate;
        fallback_.insert("summary");
        // The fallback is the sent summary, still redacted; if that summary was missing or blank,
        // this refuses the reply.
        return clean_text(sent, "summary", kMaxBriefSummary);
    }

    // A non-null project limits citations to items of that project group.
    Json rows(const Json& value, const std::string& field, const std::string* project) {
        if (!value.is_array() || value.size() > kMaxItemsPerSection) throw BriefOptimizationInvalid(field + " 内容无效");
        Json items = Json::array();
        for (const Json& row : value) {
            if (!has_exactly_members(row, {"text", "source_item_ids"})) {
                throw BriefOptimizationInvalid(field + " 内容无效");
            }
            const Json& ids = row["source_item_ids"];
            if (!ids.is_array() || ids.empty() || ids.size() > kMaxSourceIds) throw BriefOptimizationInvalid(field + " 来源条目无效");
            std::vector<std::string> cited;
            for (const Json& id : ids) {
                if (!id.is_string() || !sources_.contains(id.get<std::string>())) {
                    throw BriefOptimizationInvalid(field + " 来源条目无效");
                }
                cited.push_back(id.get<std::string>());
            }
            for (const std::string& id : cited) {
                const SourceItem& source = sources_.at(id);
                if (source.section != field) throw BriefOptimizationInvalid(field + " 不能引用其他栏目的来源条目");
                if (project && source.project != *project) throw BriefOptimizationInvalid(field + " 不能引用其他项目的来源条目");
            }
            // An id repeated within a row, or already cited by an earlier row of any section,
            // refuses the reply.
            std::set<std::string> distinct(cited.begin(), cited.end());
            const bool repeated = distinct.size() != cited.size() ||
                                  std::any_of(cited.begin(), cited.end(), [&](const std::string& id) { return used_.contains(id); });
            if (repeated) throw BriefOptimizationInvalid(field + " 包含重复来源条目");
            used_.insert(distinct.begin(), distinct.end());

            // The text is checked only after the ids, so a bad citation is reported before a bad
            // text.
            const std::string candidate = clean_text(row["text"], field, kMaxBriefItem);
            std::vector<std::string> source_texts;
            for (const std::string& id : cited) source_texts.push_back(sources_.at(id).text);
            const std::string joined = text::join(source_texts, " ");
            // Tokens are compared with the joined texts of the cited sources, not with the whole
            // draft.
            if (redactor_.tokens_in(candidate) != redactor_.tokens_in(joined)) {
                throw BriefOptimizationInvalid(field + " 包含未经引用来源支持的本地路径标记");
            }
            if (check_source_facts(field, candidate, joined, known_projects_).empty()) {
                // A row that merges several sources keeps the first cited id; the other ids still
                // count as cited, so they are not listed as dropped.
                items.push_back({{"item_id", cited.front()}, {"text", candidate}});
                continue;
            }
            // The rewrite said more than its sources: the sources' own texts stand instead.
            fallback_.insert(field);
            // On fallback each cited source returns as an item of its own, with its own id and its
            // sent text, in citation order.
            for (const std::string& id : cited) {
                items.push_back({{"item_id", id}, {"text", clean_text(Json(sources_.at(id).text), field, kMaxBriefItem)}});
            }
        }
        return items;
    }

    Json project_groups(const Json& value) {
        if (!value.is_array() || value.size() > kMaxItemsPerSection) throw BriefOptimizationInvalid("project_outcomes 内容无效");
        Json groups = Json::array();
        for (const Json& group : value) {
            if (!has_exactly_members(group, {"project", "items"})) {
                throw BriefOptimizationInvalid("project_outcomes 内容无效");
            }
            // After white space is collapsed, the project name must equal a known name, so no new
            // group can appear.
            const std::string project = clean_text(group["project"], "project", kMaxBriefTitle);
            if (!known_projects_.contains(project)) throw BriefOptimizationInvalid("AI 优化稿包含未知项目");
            groups.push_back({{"project", project}, {"items", rows(group["items"], "project_outcomes", &project)}});
        }
        return groups;
    }

    const Json& projection_;
    const PathRedactor& redactor_;
    std::unordered_map<std::string, SourceItem> sources_;
    std::set<std::string> known_projects_;
    std::string projection_text_;
    std::set<std::string> used_;
    std::set<std::string> fallback_;
};

// Feedback is checked apart from the rewrite; any of the three lists may be empty.
Json clean_feedback(const Json& value) {
    const std::set<std::string> fields(kFeedbackFields.begin(), kFeedbackFields.end());
    if (!has_exactly_members(value, fields)) throw BriefOptimizationInvalid("AI 反馈字段无效");
    Json feedback = Json::object();
    for (const char* field : kFeedbackFields) {
        const Json& entries = value[field];
        if (!entries.is_array() || entries.size() > kMaxFeedbackEntries) throw BriefOptimizationInvalid("AI 反馈内容无效");
        feedback[field] = Json::array();
        for (const Json& entry : entries) {
            feedback[field].push_back(clean_text(entry, std::string("feedback.") + field, kMaxFeedbackText));
        }
    }
    return feedback;
}

// The items that were not sent go back after the rewritten ones, each in its section (a project's
// into its group, or a group of its own).
void append_unsent(Json& optimized, const Json& unsent) {
    // Runs after the paths are restored, so group names are compared in their original form with
    // the draft's project names. Unsent entries keep the order in which they were left out.
    for (const Json& entry : unsent) {
        Json& section = optimized[entry["section"].get<std::string>()];
        if (entry["section"] != "project_outcomes") {
            section.push_back(entry["item"]);
            continue;
        }
        // A project's unsent items join the first group with the same name, or a new group at the
        // end of the section.
        auto group = std::find_if(section.begin(), section.end(), [&](const Json& g) { return g["project"] == entry["project"]; });
        if (group == section.end()) {
            section.push_back({{"project", entry["project"]}, {"items", Json::array()}});
            group = section.end() - 1;
        }
        (*group)["items"].push_back(entry["item"]);
    }
}

// The rewritable items that were sent and that no row of the reply cites: applying the proposal
// would drop them, so the person sees them first.
Json dropped_items(const Json& draft_projection, const std::set<std::string>& cited, const PathRedactor& redactor) {
    // Works on the redacted projection; texts and project names are restored so the person can
    // read them.
    Json dropped = Json::array();
    const auto add = [&](const Json& item, const std::string& section, const Json& project) {
        if (!item.is_object() || !member(item, "item_id").is_string() || cited.contains(item["item_id"].get<std::string>())) return;
        Json entry = {{"item_id", item["item_id"]}, {"section", section}, {"text", redactor.restore_value(member(item, "text"))}};
        if (!project.is_null()) entry["project"] = redactor.restore_value(project);
        dropped.push_back(entry);
    };
    for (const char* section : kListSections) {
        for (const Json& item : member(draft_projection, section)) add(item, section, nullptr);
    }
    for (const Json& group : member(draft_projection, "project_outcomes")) {
        for (const Json& item : member(group, "items")) add(item, "project_outcomes", member(group, "project"));
    }
    return dropped;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PathRedactor::PathRedactor(const std::string& draft_text) {
    // The prefix is drawn again while it occurs anywhere in the draft text, so no text already in
    // the draft can look like one of this redactor's tokens.
    do {
        prefix_ = "__TALLWICK_" + crypto::hex_encode(crypto::random_bytes(16)) + "_LOCAL_PATH_";
    } while (draft_text.find(prefix_) != std::string::npos);
}

// Each match, even a repeat of an earlier path, gets the next number, zero-padded to four digits
// and starting at 0001. The kMaxPaths-th path is still accepted; the next one throws.
std::string PathRedactor::redact(const std::string& value) {
    return local_path_pattern().replace(value, [&](const RegexMatch& match) {
        if (paths_.size() >= static_cast<std::size_t>(kMaxPaths)) {
            throw BriefOptimizationTooManyPaths();
        }
        paths_.push_back(match.str());
        char number[8];
        std::snprintf(number, sizeof number, "%04zu", paths_.size());
        return prefix_ + number + "__";
    });
}

Json PathRedactor::redact_value(const Json& value) {
    return map_strings(value, [this](const std::string& text_value) { return redact(text_value); });
}

// Tokens with another prefix, or with a number outside 1 to the count of stored paths, stay as
// they are.
Json PathRedactor::restore_value(const Json& value) const {
    return map_strings(value, [this](const std::string& text_value) {
        return any_token_pattern().replace(text_value, [&](const RegexMatch& match) {
            const std::string token = match.str();
            if (!token.starts_with(prefix_)) return token;
            const std::size_t number = std::stoul(token.substr(prefix_.size(), 4));
            return number >= 1 && number <= paths_.size() ? paths_[number - 1] : token;
        });
    });
}

// Collects every token-shaped string whatever its prefix, so a foreign token in a rewrite also
// breaks the set equality the Normaliser checks.
std::set<std::string> PathRedactor::tokens_in(const std::string& value) const {
    std::set<std::string> tokens;
    for (const RegexMatch& match : any_token_pattern().find_all(value)) tokens.insert(match.str());
    return tokens;
}

// For the CJK form, the leading run of period, emphasis and action words is stripped: in
// "本周完成支付项目" the match "本周完成支付" loses "本周完成" and leaves "支付". A name left empty is skipped.
std::vector<std::string> named_projects(const std::string& value) {
    std::vector<std::string> names;
    for (const RegexMatch& match : named_project_pattern().find_all(value)) {
        std::string name;
        if (match.matched(1)) {
            name = match.str(1);
        } else if (match.matched(2)) {
            name = project_context_prefix().replace_literal(match.str(2), "", 1);
        } else {
            name = match.str(3);
        }
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Returns the first failing check's message, or an empty string when the candidate passes. The
// checks run in order: claims, then the pairing of status verbs with their contexts, then facts,
// then project names.
std::string check_source_facts(const std::string& field, const std::string& candidate, const std::string& sources,
                               const std::set<std::string>& known_projects) {
    for (const Regex* claim : {&completed_claim(), &resolved_claim()}) {
        if (claim->contains(candidate) && !claim->contains(sources)) return field + " 包含未经来源支持的事实状态";
    }
    const std::vector<StatusAction> source_actions = status_actions(sources);
    for (const StatusAction& action : status_actions(candidate)) {
        // A verb with nothing around it once noise is removed is not paired.
        if (action.context.empty()) continue;
        bool same_family = false;
        bool matched = false;
        for (const StatusAction& source : source_actions) {
            // Only sources of the same family are compared. If the sources hold no verb of that
            // family, the pairing check is skipped for this verb.
            if (source.resolved != action.resolved) continue;
            same_family = true;
            matched = matched || compatible(action.context, source.context);
        }
        if (same_family && !matched) return field + " 改变了事实状态与事项的关联";
    }
    // Every date, percentage, amount and number in the candidate must occur among the source
    // tokens of the same family.
    for (const FactPattern& fact : fact_patterns()) {
        const std::set<std::string> supported = fact_tokens(fact.pattern, sources);
        for (const std::string& token : fact_tokens(fact.pattern, candidate)) {
            if (!supported.contains(token)) return field + " 包含未经来源支持的" + fact.label;
        }
    }
    // A project name the candidate introduces refuses it.
    for (const std::string& project : named_projects(candidate)) {
        if (!known_projects.contains(project)) return field + " 包含未知项目";
    }
    return "";
}

BriefOptimizationService::BriefOptimizationService(std::shared_ptr<BriefStore> store, std::shared_ptr<AIClient> client,
                                                   Clock clock, long ttl_seconds)
    : store_(std::move(store)), client_(std::move(client)), clock_(std::move(clock)), ttl_seconds_(ttl_seconds) {
    // The lifetime must be between one second and one hour.
    if (ttl_seconds < 1 || ttl_seconds > 3600) throw ValueError("提案有效期无效");
}

// An injected clock replaces the steady clock; only differences between readings are used, for
// expiry.
double BriefOptimizationService::now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The redactor is built from the draft's whole text before the type check, so a non-object first
// gets a redactor over an empty string and is then refused.
BriefRewriteRequest::BriefRewriteRequest(const Json& draft) : redactor_(draft.is_object() ? whole_text(draft) : "") {
    if (!draft.is_object()) throw BriefOptimizationInvalid("汇报草稿无效");
    // The revision is recorded so that apply can refuse the proposal once the draft has moved on.
    base_revision_ = member(draft, "revision");
    Projection projection = project_draft(draft, redactor_);
    sent_ = std::move(projection.sent);
    unsent_ = std::move(projection.unsent);
    // The system message joins the shared role prompt and the brief prompt; the user message is
    // the redacted projection as spaced JSON.
    messages_ = Json::array(
        {{{"role", "system"}, {"content", std::string(prompts::kUniversalWorkRole) + kBriefOptimizationPrompt}},
         {{"role", "user"}, {"content", dump(sent_, JsonFormat::spaced())}}});
}

// The steps run in order: parsing and shape, feedback, normalisation, then the change test on
// redacted forms, and only after it the path restore and the unsent items. Neither restored paths
// nor unsent items can therefore make a field count as changed.
Json BriefRewriteRequest::proposal_for(const std::string& reply) const {
    const std::optional<Json> parsed = parse_answer_json(reply);
    if (!parsed) throw BriefOptimizationInvalid("AI 优化结果不是有效 JSON");
    if (!parsed->is_object()) throw BriefOptimizationInvalid("AI 优化结果必须是对象");
    if (!has_exactly_members(*parsed, {"feedback", "optimized"})) throw BriefOptimizationInvalid("AI 优化结果字段无效");
    const Json feedback = clean_feedback((*parsed)["feedback"]);
    Normaliser normaliser(sent_, redactor_);
    Json optimized = normaliser.normalise((*parsed)["optimized"]);

    Json changed = Json::array();
    for (const char* field : kOptimizedFields) {
        if (signature(sent_, field) != signature(optimized, field)) changed.push_back(field);
    }
    // A reply that changes no field is refused with an error of its own.
    if (changed.empty()) throw BriefOptimizationUnchanged("AI 本次未产生有效改写");

    optimized = redactor_.restore_value(optimized);
    append_unsent(optimized, unsent_);
    Json ordered = Json::object();
    // Rebuilds the object in kOptimizedFields order.
    for (const char* field : kOptimizedFields) ordered[field] = optimized[field];

    std::set<std::string> unsent_fields;
    for (const Json& entry : unsent_) unsent_fields.insert(entry["section"].get<std::string>());
    Json proposal = Json::object();
    proposal["base_revision"] = base_revision_;
    proposal["feedback"] = feedback;
    proposal["optimized"] = ordered;
    proposal["changed_fields"] = changed;
    proposal["fallback_fields"] = Json(std::vector<std::string>(normaliser.fallback_fields().begin(), normaliser.fallback_fields().end()));
    proposal["dropped_items"] = dropped_items(sent_, normaliser.cited(), redactor_);
    // Reports how many items stayed out of the request and in which sections.
    proposal["unsent"] = {{"item_count", unsent_.size()},
                          {"fields", Json(std::vector<std::string>(unsent_fields.begin(), unsent_fields.end()))}};
    return proposal;
}

Json BriefOptimizationService::create_proposal(const Json& draft) const {
    // Taken once, so the whole call uses the same client.
    const std::shared_ptr<AIClient> client = client_.get();
    if (!client || !client->enabled()) throw BriefOptimizationUnavailable("尚未配置 AI 服务");
    const BriefRewriteRequest request(draft);
    const std::optional<std::string> reply = client->call(request.messages(), client->model(), 0.2, 2);
    // A missing or blank reply fails before any parsing.
    if (!reply || text::strip(*reply).empty()) throw BriefOptimizationFailed("AI 服务暂时没有返回结果");
    return request.proposal_for(*reply);
}

// Only entries that expired strictly before `at` are removed; a proposal read at exactly its
// expiry time survives.
void BriefOptimizationService::drop_expired(double at) {
    std::erase_if(proposals_, [at](const auto& entry) { return entry.second.expires_at < at; });
}

// The revision is checked here before the chat call, and apply checks it again against the store.
Json BriefOptimizationService::optimize(const Json& draft_id, const Json& revision) {
    if (!store_) throw BriefOptimizationUnavailable("汇报优化服务不可用");
    const Json draft = store_->read(draft_id);
    if (member(draft, "revision") != revision) throw BriefOptimizationConflict("草稿已更新，请重新运行 AI 优化");
    Json proposal = create_proposal(draft);  // the chat call, outside the lock

    // Expiry counts from the moment the reply was checked, not from the request.
    const double at = now();
    // The id is 32 hex characters from 16 random bytes.
    const std::string id = crypto::hex_encode(crypto::random_bytes(16));
    proposal["proposal_id"] = id;
    proposal["draft_id"] = draft_id;
    std::lock_guard lock(mutex_);
    drop_expired(at);
    // The table is bounded: the oldest proposal gives way to a new one.
    while (proposals_.size() >= kMaxProposals) {
        proposals_.erase(std::min_element(proposals_.begin(), proposals_.end(), [](const auto& a, const auto& b) {
            return a.second.sequence < b.second.sequence;
        }));
    }
    // Each entry keeps the proposal, its expiry and a rising sequence number used for eviction.
    proposals_[id] = {proposal, at + static_cast<double>(ttl_seconds_), ++made_};
    Json answer = proposal;
    answer["expires_in_seconds"] = ttl_seconds_;
    return answer;
}

// The lock is held through the store read and the update, so within this service two applies of
// one proposal cannot both succeed.
Json BriefOptimizationService::apply(const Json& draft_id, const Json& proposal_id, const Json& revision) {
    std::lock_guard lock(mutex_);
    const auto found = proposal_id.is_string() ? proposals_.find(proposal_id.get<std::string>()) : proposals_.end();
    if (found == proposals_.end()) throw BriefOptimizationConflict("AI 优化提案已失效");
    const double at = now();
    // An expired proposal is removed and refused even if no sweep has removed it yet.
    if (found->second.expires_at < at) {
        proposals_.erase(found);
        drop_expired(at);
        throw BriefOptimizationConflict("AI 优化提案已过期");
    }
    drop_expired(at);
    const Json& proposal = found->second.proposal;
    // The proposal must belong to this draft and this base revision, and the stored draft must
    // still be at that revision.
    if (proposal["draft_id"] != draft_id) throw BriefOptimizationConflict("AI 优化提案不属于当前草稿");
    if (proposal["base_revision"] != revision) throw BriefOptimizationConflict("草稿已更新，请重新运行 AI 优化");
    const Json draft = store_->read(draft_id);
    if (member(draft, "revision") != revision) throw BriefOptimizationConflict("草稿已更新，请重新运行 AI 优化");

    // All seven optimised fields are replaced at once. The undo snapshot holds the draft's current
    // values for those of the fields it has.
    Json patch = Json::object();
    Json undo = Json::object();
    for (const char* field : kOptimizedFields) {
        patch[field] = proposal["optimized"][field];
        if (draft.contains(field)) undo[field] = draft[field];
    }
    Json updated;
    try {
        // The store checks the revision once more, and its conflict is reported with the same
        // message as a stale revision here.
        updated = store_->update(draft_id, revision, patch);
    } catch (const BriefConflictError&) {
        throw BriefOptimizationConflict("草稿已更新，请重新运行 AI 优化");
    }
    // The proposal is erased only after a successful update, so a failed apply leaves it usable
    // until it expires.
    proposals_.erase(proposal_id.get<std::string>());
    return Json{{"draft", updated}, {"undo_snapshot", undo}};
}

}  // namespace tallwick
