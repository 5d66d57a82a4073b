/*
 * Checks text written by the chat service against the day's evidence before it can reach a report,
 * and builds a local synthesis from the same material. normalize_batch_claims accepts a claim only
 * when it cites evidence of its own batch and adds no unsupported number or completion wording.
 * normalize_final_synthesis applies the same guards to synthesis entries, which must cite accepted
 * claims of the matching section. local_synthesis ranks claim outcomes and evidence summaries
 * without the chat service. accept_path_inference and accept_section_rewrite accept a candidate
 * only when its fact tokens are covered, by count, by the supporting text.
 */
#include "report/work_claims.h"

#include "analysis/file_analyzer.h"
#include "base/contains.h"
#include "base/crypto.h"
#include "base/regex.h"
#include "base/text.h"

#include <algorithm>
#include <set>

namespace tallwick {
namespace {

// These are the only accepted claim sections and confidences; a claim with any other value is
// dropped.
const char* const kSections[] = {"outcome", "progress", "decision", "risk", "next_step"};
const char* const kConfidences[] = {"high", "medium", "low"};

template <std::size_t N>
bool one_of(const std::string& value, const char* const (&set)[N]) {
    return std::any_of(std::begin(set), std::end(set), [&](const char* s) { return value == s; });
}


// A count is digits or Chinese numerals followed by one of the listed measure words, with an
// optional ordinal prefix. The named groups let callers spot ordinals and version units.
const Regex& count_expression() {
    static const Regex re(
        R"((?P<ordinal>第\s*)?(?:\d+|[零〇一二两三四五六七八九十百千万]+)\s*(?P<unit>(?:版本?|[个项份条张篇套件次处部台批组本页章节场种类枚幅封册款支块段列行笔宗期轮所辆])))");
    return re;
}
// Clause and sentence punctuation, ASCII and full-width; it ends the phrase that belongs to a
// count.
const Regex& end_mark() {
    static const Regex re(R"([,，;；.。!！?？])");
    return re;
}
// Conjunctions that join one counted phrase to the next; a phrase is cut at the last one before
// the following count.
const Regex& connector() {
    static const Regex re(R"((?:一并|同时|并且|以及|而且|然后|随后|随即|接着|继而|之后|以后|并|且|后|再|又))");
    return re;
}
// Version tags, dates in numeric and Chinese forms, and dotted or dashed number groups. These are
// removed from a phrase before deciding whether it names anything specific.
const Regex& version_or_date() {
    static const Regex re(
        R"((?:v(?:ersion)?[-_ ]?\d+(?:[._-]\d+)*|版本\s*(?:\d+|[零〇一二两三四五六七八九十百千万]+)|第?\s*(?:\d+|[零〇一二两三四五六七八九十百千万]+)\s*版本?|(?:19|20)\d{6}|(?:19|20)\d{2}(?:年\d{1,2}月(?:\d{1,2}日?)?|年度?|[-_/]\d{1,2}(?:[-_/]\d{1,2})?)?|[零〇一二两三四五六七八九]{4}(?:年(?:\d{1,2}|[零〇一二两三四五六七八九十]{1,3})月(?:(?:\d{1,2}|[零〇一二两三四五六七八九十]{1,3})日?)?|年度?)|\d{1,2}月\d{1,2}日|\d+(?:[._-]\d+)+))",
        Regex::kIgnoreCase);
    return re;
}
// General words about files, edits and work; a phrase made only of these names nothing specific.
const Regex& generic_terms() {
    static const Regex re(
        R"(文件|文档|图片|图像|照片|资料|材料|附件|变更|改动|修改|编辑|更新|新增|删除|处理|记录|整理|制作|生成|导出|归档|完成|版本|日期|时间|工作|任务|事项|内容|清单|相关|对应|上述|有关|相应|图)");
    return re;
}
// Whitespace, punctuation and short joining characters, removed last so that only concrete content
// remains.
const Regex& separators() {
    static const Regex re(R"([\s,，、;；:：/\\及和与或的对把将\-—_()（）\[\]【】]+)");
    return re;
}

// Occurrence counts, so a candidate may not repeat a token more often than the support does.
std::map<std::string, int> count_tokens(const std::vector<std::string>& tokens) {
    std::map<std::string, int> counts;
    for (const std::string& t : tokens) ++counts[t];
    return counts;
}

// Alternatives are tried left to right at each position, so a yyyy-mm-dd date, an amount with a
// currency sign, a comparison or a percentage becomes one token rather than bare numbers. The hard
// set leaves out ASCII words.
std::vector<std::string> fact_tokens(const std::string& text, bool with_words) {
    static const Regex all(
        R"((?:\d{4}-\d{2}-\d{2})|(?:[¥￥$]\s?\d[\d,]*(?:\.\d+)?)|(?:(?:>=|<=|>|<|≥|≤)\s?\d+(?:\.\d+)?%?)|(?:\d+(?:\.\d+)?%)|(?:[A-Za-z][A-Za-z0-9_.-]{1,})|(?:\d+(?:\.\d+)?))");
    static const Regex hard(
        R"((?:\d{4}-\d{2}-\d{2})|(?:[¥￥$]\s?\d[\d,]*(?:\.\d+)?)|(?:(?:>=|<=|>|<|≥|≤)\s?\d+(?:\.\d+)?%?)|(?:\d+(?:\.\d+)?%)|(?:\d+(?:\.\d+)?))");
    std::vector<std::string> tokens;
    for (const RegexMatch& m : (with_words ? all : hard).find_all(text)) tokens.push_back(m.str());
    return tokens;
}

bool has_external_reference(const std::string& text) {
    // Matches http, https or file URLs, a drive letter followed by a slash or backslash, and an
    // absolute slash path with at least one directory that starts the text or follows whitespace.
    static const Regex re(R"((?:https?|file)://|[A-Za-z]:[\\/]|(?:^|(?<=\s))/[^/\s]+/)", Regex::kIgnoreCase);
    return re.contains(text);
}

// Returns an action word for the status (anything other than added or deleted reads as modified)
// followed by the file name without directories or its last extension. A name whose only dot is
// its first character keeps that dot. Example: a modified docs/plan.v2.md gives the modified word
// plus "plan.v2". An empty name gives an empty phrase.
std::string path_phrase(const WorkEvidence& e) {
    const char* action = e.status == "added" ? "新增" : e.status == "deleted" ? "删除" : "修改";
    std::string name = e.path;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name = name.substr(0, dot);
    name = text::strip(name);
    return name.empty() ? "" : action + name;
}

// Builds outcomes from evidence, skipping noise. A usable summary ranks first. Otherwise, when
// with_phrases is set, a path phrase is used, ranked higher if the evidence has any raw summary or
// keywords. The three groups are merged in that order, at most eight in all.
std::vector<std::string> evidence_outcomes(const std::vector<WorkEvidence>& evidence, bool with_phrases) {
    text::DistinctTexts recognised, informed, plain;
    for (const WorkEvidence& e : evidence) {
        if (e.tier == "noise") continue;
        const Json safe = e.to_ai_dict();
        // The summary is read from to_ai_dict rather than the raw field, so the same form that is
        // sent to the chat service is used.
        const std::string summary = text::strip(safe["summary"].get<std::string>());
        if (!summary.empty() && !is_analysis_metadata_summary(summary) && !is_generic_count_outcome(summary)) {
            recognised.add(summary);
        } else if (with_phrases) {
            const std::string phrase = path_phrase(e);
            if (!e.summary.empty() || !e.keywords.empty()) {
                informed.add(phrase);
            } else {
                plain.add(phrase);
            }
        }
    }
    text::DistinctTexts all(8);
    for (const text::DistinctTexts* group : {&recognised, &informed, &plain}) {
        for (const std::string& t : group->items()) all.add(t);
    }
    return all.items();
}

}  // namespace

Json WorkClaim::to_json() const {
    Json ids = Json::array();
    for (const std::string& id : evidence_ids) ids.push_back(id);
    return Json{{"claim_id", claim_id}, {"text", text}, {"section", section}, {"evidence_ids", ids},
                {"confidence", confidence}};
}

std::string sanitize_output(const Json& value) {
    // Non-strings become empty; otherwise the trimmed text is passed through safe_prose with a
    // 600-character bound and trimmed again.
    if (!value.is_string()) return "";
    const std::string trimmed = text::strip(value.get<std::string>());
    if (trimmed.empty()) return trimmed;
    return text::strip(safe_prose(trimmed, 600));
}

bool is_clean_text(const std::string& value) {
    // Text counts as clean when sanitizing changes nothing beyond trimming and the result is at
    // most 600 characters; text that safe_prose would alter is rejected, not repaired.
    const std::string trimmed = text::strip(value);
    return sanitize_output(Json(value)) == trimmed && text::length(trimmed) <= 600;
}

// Returns true when the text uses a completion term, or any 已 followed by a Han character, that
// the support does not contain. Both sides are casefolded, so English terms match in any case.
// Example: text with 已提交 and support lacking 已提 returns true.
bool introduces_completion(const std::string& raw_text, const std::string& raw_support) {
    static const char* const kTerms[] = {"完成", "已完成", "完成了", "解决", "已解决", "交付", "已交付", "发布",
                                         "已发布", "上线", "已上线", "结案", "已结案", "验收", "已验收", "关闭",
                                         "已关闭", "completed", "resolved", "delivered", "shipped", "launched",
                                         "closed", "finished"};
    const std::string t = text::casefold(raw_text);
    const std::string support = text::casefold(raw_support);
    for (const char* term : kTerms) {
        if (t.find(term) != std::string::npos && support.find(term) == std::string::npos) return true;
    }
    static const Regex already(R"(已[\x{4e00}-\x{9fa5}])");
    for (const RegexMatch& m : already.find_all(t)) {
        if (support.find(m.str()) == std::string::npos) return true;
    }
    return false;
}

bool has_unsupported_number(const std::string& text_value, const std::string& support) {
    // Every standalone number in the text, with an optional decimal or thousands part and percent
    // sign, must occur as a substring of the support. Digits attached to letters, digits or
    // underscores, as in v2 or file_3, are not checked.
    static const Regex number(R"((?<![0-9A-Za-z_])\d+(?:[.,]\d+)?%?(?![0-9A-Za-z_]))");
    for (const RegexMatch& m : number.find_all(text_value)) {
        if (support.find(m.str()) == std::string::npos) return true;
    }
    return false;
}

// Returns true only when the text has at least one count and every counted phrase reduces to
// nothing once versions, dates, counts, generic words and separators are removed. Text before the
// first count is not examined. Example: 新增3个文件 gives the count 3个 and the phrase 文件, a generic
// term, so true; 新增3个报价单 leaves 报价单, so false.
bool is_generic_count_outcome(const std::string& raw) {
    const std::string t = text::strip(raw);
    std::vector<RegexMatch> kept;
    for (const RegexMatch& m : count_expression().find_all(t)) {
        const bool ordinal_like = m.matched("ordinal") || m.group("unit").starts_with("版");
        // An ordinal-like count that follows a kept count with no end mark between them qualifies
        // the previous phrase and is not kept as a count of its own.
        if (ordinal_like && !kept.empty()) {
            const std::string_view between = std::string_view(t).substr(kept.back().end(), m.start() - kept.back().end());
            if (!end_mark().contains(between)) continue;
        }
        kept.push_back(m);
    }
    if (kept.empty()) return false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t start = kept[k].end();
        const std::size_t stop = k + 1 < kept.size() ? kept[k + 1].start() : t.size();
        std::string phrase = t.substr(start, stop - start);
        // A phrase ends at its first end mark; when there is none and another count follows, it
        // ends before the last connector.
        const auto mark = end_mark().search(phrase);
        if (mark) {
            phrase = phrase.substr(0, mark->start());
        } else if (k + 1 < kept.size()) {
            const auto connectors = connector().find_all(phrase);
            if (!connectors.empty()) phrase = text::rstrip(phrase.substr(0, connectors.back().start()));
        }
        phrase = text::strip(phrase);
        std::string concrete = version_or_date().replace_literal(phrase, "");
        concrete = count_expression().replace_literal(concrete, "");
        concrete = generic_terms().replace_literal(concrete, "");
        concrete = separators().replace_literal(concrete, "");
        // One phrase that names something concrete is enough to make the outcome specific.
        if (!concrete.empty()) return false;
    }
    return true;
}

std::vector<WorkClaim> normalize_batch_claims(const Json& payload,
                                              const std::map<std::string, WorkEvidence>& evidence_by_id) {
    std::vector<WorkClaim> accepted;
    // A malformed payload gives no claims rather than an error; after that, each candidate is
    // dropped on its own when any rule fails.
    if (!payload.is_object() || !member(payload, "claims").is_array()) return accepted;
    const Json& context_value = member(payload, "context");
    const std::string context = context_value.is_string() ? text::strip(context_value.get<std::string>()) : "";
    const Json& candidates = payload["claims"];
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const Json& c = candidates[index];
        if (!c.is_object() || !member(c, "text").is_string()) continue;
        const std::string claim_text = text::strip(c["text"].get<std::string>());
        if (claim_text.empty() || !is_clean_text(claim_text) || text::length(claim_text) > 600) continue;
        const Json& section = member(c, "section");
        const Json& confidence = member(c, "confidence");
        if (!section.is_string() || !one_of(section.get<std::string>(), kSections)) continue;
        if (!confidence.is_string() || !one_of(confidence.get<std::string>(), kConfidences)) continue;
        const Json& ids = member(c, "evidence_ids");
        // Between one and eight evidence ids are required. Repeated ids are kept once, in
        // first-seen order, but any non-string or empty id drops the claim.
        if (!ids.is_array() || ids.empty() || ids.size() > 8) continue;
        if (section == "outcome" && is_generic_count_outcome(claim_text)) continue;
        std::vector<std::string> cited;
        bool ok = true;
        for (const Json& id : ids) {
            if (!id.is_string() || id.get<std::string>().empty()) {
                ok = false;
                break;
            }
            const std::string value = id.get<std::string>();
            if (!contains(cited, value)) cited.push_back(value);
        }
        if (!ok) continue;
        std::vector<std::string> summaries, facts;
        // Every cited id must belong to this batch. Completion wording is checked against the
        // cited summaries only, while numbers are checked against summaries and paths together, so
        // a number taken from a file name counts as supported.
        for (const std::string& id : cited) {
            const auto e = evidence_by_id.find(id);
            if (e == evidence_by_id.end()) {
                ok = false;
                break;
            }
            summaries.push_back(text::strip(e->second.summary));
            facts.push_back(e->second.summary);
            facts.push_back(e->second.path);
        }
        if (!ok) continue;
        if (introduces_completion(claim_text, text::casefold(text::join(summaries, " ")))) continue;
        if (has_unsupported_number(claim_text, text::casefold(text::join(facts, " ")))) continue;
        // The id hashes the batch context, the candidate's position and all its fields, joined
        // with 0x1f separators. The same answer therefore always yields the same ids, and equal
        // texts at different positions hash different inputs.
        std::string digest_input = context + '\x1f' + std::to_string(index) + '\x1f' + claim_text + '\x1f' +
                                   section.get<std::string>();
        for (const std::string& id : cited) digest_input += '\x1f' + id;
        digest_input += '\x1f' + confidence.get<std::string>();
        accepted.push_back(WorkClaim{"claim-" + crypto::sha256_hex(digest_input).substr(0, 16), claim_text,
                                     section.get<std::string>(), cited, confidence.get<std::string>()});
    }
    return accepted;
}

std::optional<WorkSynthesis> normalize_final_synthesis(const Json& payload, const std::vector<WorkClaim>& claims) {
    // A wrong payload type, a wrongly typed list or summary, or a summary that fails its checks
    // returns nullopt, and the caller then keeps the local synthesis; a single bad entry only
    // drops that entry.
    if (!payload.is_object()) return std::nullopt;
    std::map<std::string, const WorkClaim*> by_id;
    for (const WorkClaim& c : claims) by_id[c.claim_id] = &c;
    WorkSynthesis out;
    // Each output list is paired with the claim section its entries may cite, so an outcomes entry
    // that cites a progress claim is dropped.
    const std::pair<const char*, std::pair<const char*, std::vector<std::string>*>> fields[] = {
        {"outcomes", {"outcome", &out.outcomes}},     {"key_progress", {"progress", &out.key_progress}},
        {"decisions", {"decision", &out.decisions}}, {"risks", {"risk", &out.risks}},
        {"next_steps", {"next_step", &out.next_steps}}};
    std::vector<std::string> selected_all;
    for (const auto& [field, target] : fields) {
        const auto it = payload.find(field);
        // A missing list counts as empty, but a present non-array rejects the whole synthesis.
        const Json value = it == payload.end() ? Json::array() : *it;
        if (!value.is_array()) return std::nullopt;
        text::DistinctTexts selected;
        for (const Json& entry : value) {
            if (!entry.is_object() || !member(entry, "text").is_string()) continue;
            const std::string entry_text = text::strip(entry["text"].get<std::string>());
            if (entry_text.empty() || !is_clean_text(entry_text)) continue;
            if (std::string(field) == "outcomes" && is_generic_count_outcome(entry_text)) continue;
            const Json& ids = member(entry, "claim_ids");
            if (!ids.is_array() || ids.empty()) continue;
            std::vector<std::string> support;
            bool ok = true;
            for (const Json& id : ids) {
                const auto c = id.is_string() ? by_id.find(id.get<std::string>()) : by_id.end();
                if (c == by_id.end() || c->second->section != target.first) {
                    ok = false;
                    break;
                }
                support.push_back(c->second->text);
            }
            if (!ok) continue;
            // Numbers and completion wording are checked against the texts of the cited claims.
            const std::string folded = text::casefold(text::join(support, " "));
            if (has_unsupported_number(entry_text, folded) || introduces_completion(entry_text, folded)) continue;
            selected.add(entry_text);
        }
        *target.second = selected.items();
        for (const std::string& t : selected.items()) selected_all.push_back(t);
    }
    const auto summary_it = payload.find("summary");
    const Json summary = summary_it == payload.end() ? Json("") : *summary_it;
    if (!summary.is_string()) return std::nullopt;
    const std::string bounded = text::strip(summary.get<std::string>());
    if (!is_clean_text(bounded)) return std::nullopt;
    // An empty summary is accepted. A non-empty one needs at least one selected entry and is
    // checked against all selected entry texts.
    if (!bounded.empty()) {
        if (selected_all.empty()) return std::nullopt;
        const std::string support = text::casefold(text::join(selected_all, " "));
        if (has_unsupported_number(bounded, support) || introduces_completion(bounded, support)) return std::nullopt;
    }
    out.summary = bounded;
    return out;
}

WorkSynthesis local_synthesis(const std::vector<WorkEvidence>& evidence, const std::vector<WorkClaim>& claims) {
    // Claim texts are sanitized and sorted by section, leaving out generic count outcomes.
    // Evidence outcomes follow the claim outcomes within the cap of eight, and path phrases are
    // used only when no claim gave an outcome. The summary joins the first three distinct items of
    // outcomes, then progress, with "；"; with two outcomes and one progress item it holds all
    // three.
    text::DistinctTexts claim_outcomes(8), progress, decisions, risks, next_steps;
    for (const WorkClaim& c : claims) {
        const std::string t = sanitize_output(Json(c.text));
        if (c.section == "outcome" && !is_generic_count_outcome(t)) claim_outcomes.add(t);
        if (c.section == "progress") progress.add(t);
        if (c.section == "decision") decisions.add(t);
        if (c.section == "risk") risks.add(t);
        if (c.section == "next_step") next_steps.add(t);
    }
    text::DistinctTexts outcomes(8);
    for (const std::string& t : claim_outcomes.items()) outcomes.add(t);
    for (const std::string& t : evidence_outcomes(evidence, claim_outcomes.items().empty())) outcomes.add(t);
    WorkSynthesis s;
    s.outcomes = outcomes.items();
    s.key_progress = progress.items();
    s.decisions = decisions.items();
    s.risks = risks.items();
    s.next_steps = next_steps.items();
    text::DistinctTexts head(3);
    for (const std::string& t : s.outcomes) head.add(t);
    for (const std::string& t : s.key_progress) head.add(t);
    s.summary = text::join(head.items(), "；");
    return s;
}

// Fact tokens including ASCII words, the same kind that accept_section_rewrite checks.
std::vector<std::string> protected_fact_tokens(const std::string& value) { return fact_tokens(value, true); }

// An empty result means the candidate was rejected: it was not a string, was empty after
// collapsing whitespace, was longer than maximum, or held a URL or absolute path. Hard fact tokens
// must each appear in the supporting text at least as often; words are not checked. Example: a
// candidate that uses 2 twice is rejected when the support contains 2 once.
std::string accept_path_inference(const Json& candidate, const std::string& supporting_text, std::size_t maximum) {
    if (!candidate.is_string()) return "";
    const std::string collapsed = text::collapse_whitespace(candidate.get<std::string>());
    if (collapsed.empty() || text::length(collapsed) > maximum || has_external_reference(collapsed)) return "";
    const auto support = count_tokens(fact_tokens(supporting_text, false));
    for (const auto& [token, n] : count_tokens(fact_tokens(collapsed, false))) {
        const auto s = support.find(token);
        if (s == support.end() || n > s->second) return "";
    }
    return collapsed;
}

// Every rejection returns the trimmed source, so the section keeps its original text. For the four
// listed sections, an empty source stays empty whatever the candidate says.
std::string accept_section_rewrite(const std::string& source, const Json& candidate, std::size_t maximum,
                                   const std::string& section, const std::string& supporting_text,
                                   bool require_source_facts) {
    const std::string trimmed_source = text::strip(source);
    if (!candidate.is_string()) return trimmed_source;
    const std::string collapsed = text::collapse_whitespace(candidate.get<std::string>());
    if (collapsed.empty() || text::length(collapsed) > maximum) return trimmed_source;
    if (trimmed_source.empty() &&
        (section == "problems" || section == "decisions" || section == "key_progress" || section == "tomorrow_plan")) {
        return "";
    }
    // Tokens here include ASCII words, and each must appear in the source or the supporting text
    // at least as often as the candidate uses it.
    const auto allowed = count_tokens(fact_tokens(trimmed_source + "\n" + supporting_text, true));
    const auto used = count_tokens(fact_tokens(collapsed, true));
    for (const auto& [token, n] : used) {
        const auto a = allowed.find(token);
        if (a == allowed.end() || n > a->second) return trimmed_source;
    }
    // With require_source_facts, every token of the source must also appear in the rewrite at
    // least as often.
    if (require_source_facts) {
        for (const auto& [token, n] : count_tokens(fact_tokens(trimmed_source, true))) {
            const auto u = used.find(token);
            if (u == used.end() || u->second < n) return trimmed_source;
        }
    }
    // A problems or plan rewrite may not gain completion wording its source lacks. A decisions or
    // progress rewrite may not use completion wording when the source speaks of plans, pending
    // work or problems.
    static const Regex completion("已完成|已解决|已交付|已上线|完成");
    static const Regex pending("计划|待处理|待完成|风险|问题|未解决");
    if ((section == "problems" || section == "tomorrow_plan") && completion.contains(collapsed) &&
        !completion.contains(trimmed_source)) {
        return trimmed_source;
    }
    if ((section == "decisions" || section == "key_progress") && completion.contains(collapsed) &&
        pending.contains(trimmed_source)) {
        return trimmed_source;
    }
    return collapsed;
}

}  // namespace tallwick
