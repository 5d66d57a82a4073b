/*
 * Talks to a chat-completions endpoint through an injected transport and sleep, and turns the
 * model's answers into report text. call posts one request and retries on any failure. structured
 * wraps call: it parses the answer as JSON, tolerating a code fence, and retries until a
 * caller-supplied shape check passes. generate_work_claims, synthesize_work_report and
 * generate_preview each bound and reshape their input, build a prompt from the prompt fragments
 * and pass it to structured. generate_preview then keeps each rewritten piece only if the
 * acceptance checks approve it against the text that was sent.
 */
#include "report/ai_client.h"

#include "base/regex.h"
#include "base/text.h"
#include "report/ai_prompts.h"
#include "report/work_claims.h"

#include <chrono>
#include <thread>

namespace tallwick {
namespace {

// The reply size limit handed to the transport; a reply reported as truncated counts as a failed
// attempt.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// Non-strings become empty. Strings have their whitespace collapsed, pass through safe_prose with
// 600, and are then stripped and cut to limit.
std::string bounded_text(const Json& value, std::size_t limit) {
    if (!value.is_string()) return "";
    return text::cut(text::strip(safe_prose(text::collapse_whitespace(value.get<std::string>()), 600)), limit);
}

bool is_string_list(const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
        if (!item.is_string()) return false;
    }
    return true;
}

}  // namespace

AIClient::AIClient(std::string api_key, std::string base_url, std::string model, std::string prefill_model,
                   double timeout_seconds, HttpTransport transport, std::function<void(double)> sleep)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      prefill_model_(std::move(prefill_model)),
      timeout_(timeout_seconds),
      transport_(std::move(transport)),
      sleep_(std::move(sleep)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    // Both callbacks are required up front because call and structured invoke them without
    // checking. The trailing-slash trim above keeps base_url + "/chat/completions" from doubling
    // the slash.
    if (!transport_ || !sleep_) throw ValueError("chat client needs a transport and a sleep");
}

std::optional<std::string> AIClient::call(const Json& messages, const std::string& model, double temperature,
                                          int max_attempts) const {
    // When enabled() is false, no request is sent and there is no answer.
    if (!enabled()) return std::nullopt;
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["temperature"] = temperature;
    // The completion limit is fixed at 4096 tokens for every caller.
    body["max_tokens"] = 4096;
    const HttpRequest request{base_url_ + "/chat/completions", dump(body, JsonFormat::compact()),
                              {"Authorization: Bearer " + api_key_, "Content-Type: application/json"}, timeout_};
    // Sleeps one second before each retry but not before the first attempt; a max_attempts below 1
    // sends nothing.
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        if (attempt > 1) sleep_(1.0);
        try {
            const HttpReply reply = transport_(request, kMaxAnswerBytes);
            // A non-2xx status, a truncated reply, missing choices and empty content all move on
            // to the next attempt instead of returning.
            if (reply.status < 200 || reply.status > 299 || reply.truncated) continue;
            const Json answer = parse_json(reply.body);
            const Json& choices = member(answer, "choices");
            if (!choices.is_array() || choices.empty()) continue;
            const Json& content = member(member(choices[0], "message"), "content");
            if (!content.is_string() || text::strip(content.get<std::string>()).empty()) continue;
            return text::strip(content.get<std::string>());
        } catch (...) {
            // A failed attempt: connection, time-out, HTTP error or an answer that is not JSON.
        }
    }
    return std::nullopt;
}

std::optional<Json> parse_answer_json(const std::string& content) {
    std::string body = text::strip(content);
    // Cleanup runs only when the body starts with a fence: "```json", a newline, "{...}", a
    // newline and "```" becomes "{...}". The closing pattern needs whitespace before the final
    // fence.
    if (body.starts_with("```")) {
        static const Regex opening(R"(^```(?:json)?\s*)", Regex::kIgnoreCase);
        static const Regex closing(R"(\s+```$)");
        body = opening.replace_literal(body, "", 1);
        body = closing.replace_literal(body, "", 1);
    }
    // A body that is not JSON gives nullopt, which lets structured retry.
    try {
        return parse_json(body);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

std::optional<Json> AIClient::structured(const std::string& prompt, const Json& input, double temperature,
                                         const std::function<bool(const Json&)>& valid) const {
    const Json messages = Json::array({{{"role", "system"}, {"content", prompt}},
                                       {{"role", "user"}, {"content", dump(input, JsonFormat::compact())}}});
    // Runs up to three rounds of call, each with its own attempts. An answer that parses but fails
    // `valid` also starts another round.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::optional<std::string> content = call(messages, model_, temperature);
        if (content) {
            if (const auto parsed = parse_answer_json(*content); parsed && valid(*parsed)) return parsed;
        }
        // No sleep follows the last round.
        if (attempt < 3) sleep_(1.0);
    }
    return std::nullopt;
}

Json bound_memory_context(const Json& memory_context) {
    Json out = Json::array();
    if (!memory_context.is_array()) return out;
    std::size_t total = 0;
    // Only the first seven entries are considered, even when some of them are skipped as
    // malformed.
    for (std::size_t i = 0; i < memory_context.size() && i < 7; ++i) {
        const Json& entry = memory_context[i];
        if (!entry.is_object()) continue;
        const std::string date = bounded_text(member(entry, "report_date"), 10);
        const std::string project = bounded_text(member(entry, "project"), 120);
        const std::string summary = bounded_text(member(entry, "summary"), 500);
        // An entry that is empty in any of the three fields after bounding is skipped and does not
        // count toward the total.
        if (date.empty() || project.empty() || summary.empty()) continue;
        // Stops at the first summary that would push the total past 2400. With summary lengths of
        // 500, 500, 500, 500 and 450, the fifth would reach 2450, so only four are kept and later
        // entries are never tried.
        if (total + text::length(summary) > 2400) break;
        total += text::length(summary);
        out.push_back({{"report_date", date}, {"project", project}, {"summary", summary}});
    }
    return out;
}

std::optional<Json> AIClient::generate_work_claims(const std::string& report_date, const Json& evidence,
                                                   const Json& memory_context) const {
    Json bounded = Json::array();
    // One malformed evidence item empties the whole list, which then makes the method return
    // nullopt without a request.
    bool ok = evidence.is_array();
    if (ok) {
        for (const Json& item : evidence) {
            const bool shaped = item.is_object() && member(item, "evidence_id").is_string() &&
                                member(item, "folder").is_string() && member(item, "status").is_string() &&
                                member(item, "path").is_string() && member(item, "file_type").is_string() &&
                                member(item, "summary").is_string() && is_string_list(member(item, "keywords"));
            if (!shaped) {
                ok = false;
                break;
            }
            // Copies each item into WorkEvidence, so to_ai_dict decides which fields the model
            // sees; the trailing empty string fills its last member.
            WorkEvidence e{item["evidence_id"], item["folder"], item["status"], item["path"], item["file_type"],
                           item["summary"], item["keywords"].get<std::vector<std::string>>(), ""};
            bounded.push_back(e.to_ai_dict());
        }
    }
    if (!ok) bounded = Json::array();
    if (!enabled() || bounded.empty()) return std::nullopt;
    Json input = Json::object();
    input["report_date"] = report_date;
    input["evidence"] = bounded;
    const Json context = bound_memory_context(memory_context);
    // memory_context is added only when some entry survived bounding.
    if (!context.empty()) input["memory_context"] = context;
    const std::string prompt = std::string(prompts::kUniversalWorkRole) + prompts::kClaimsA + prompts::kPathInference +
                               prompts::kClaimsB;
    // The answer must be an object with a string "context" and an array "claims"; the claims
    // themselves are not checked here.
    return structured(prompt, input, 0.5, [](const Json& answer) {
        return answer.is_object() && member(answer, "context").is_string() && member(answer, "claims").is_array();
    });
}

std::optional<Json> AIClient::synthesize_work_report(const std::string& report_date, const Json& claims,
                                                     const EvidenceStats& stats) const {
    Json bounded = Json::array();
    // Each claim needs all five keys present, but their types are not checked, and only these five
    // keys are forwarded.
    bool ok = claims.is_array();
    if (ok) {
        for (const Json& c : claims) {
            if (!c.is_object() || !c.contains("claim_id") || !c.contains("text") || !c.contains("section") ||
                !c.contains("evidence_ids") || !c.contains("confidence")) {
                ok = false;
                break;
            }
            bounded.push_back({{"claim_id", c["claim_id"]}, {"text", c["text"]}, {"section", c["section"]},
                               {"evidence_ids", c["evidence_ids"]}, {"confidence", c["confidence"]}});
        }
    }
    // The request is still sent when the claims list is empty or was rejected, carrying the stats.
    if (!ok) bounded = Json::array();
    if (!enabled()) return std::nullopt;
    Json input = Json::object();
    input["report_date"] = report_date;
    input["claims"] = bounded;
    input["stats"] = {{"total", stats.total}, {"high", stats.high}, {"supporting", stats.supporting}, {"noise", stats.noise}};
    return structured(std::string(prompts::kUniversalWorkRole) + prompts::kSynthesis, input, 0.3, [](const Json& a) {
        if (!a.is_object() || !member(a, "summary").is_string()) return false;
        for (const char* key : {"outcomes", "key_progress", "decisions", "risks", "next_steps"}) {
            if (!member(a, key).is_array()) return false;
        }
        return true;
    });
}

std::optional<PreviewResult> AIClient::generate_preview(const std::string& report_date,
                                                        const std::vector<ReportItem>& items,
                                                        const ReportTexts& texts) const {
    if (!enabled()) return std::nullopt;
    // For each non-ignored item, Sent keeps its index in items, the description that was sent, and
    // a support text that the acceptance checks compare answers against. The support text holds
    // the status, the visible path, the description and the keywords, one per line.
    struct Sent {
        std::size_t number;
        std::string description;
        std::string support;
    };
    std::vector<Sent> sent;
    Json entries = Json::array();
    std::vector<std::string> project_order;
    std::map<std::string, std::vector<std::size_t>> project_items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ReportItem& item = items[i];
        if (item.ignored) continue;
        std::string description = text::strip(item.user_note);
        std::string source = "user";
        // The user's note wins; otherwise the local analysis summary is used. source records which
        // one was used, or "none" when both are empty.
        if (description.empty()) {
            description = text::strip(item.analysis_summary);
            source = description.empty() ? "none" : "local";
        }
        std::string keywords;
        for (const std::string& k : item.analysis_keywords) keywords += (keywords.empty() ? "" : "\n") + k;
        const std::string shown_path = text::visible_form(item.path);
        sent.push_back({i, description, item.status + "\n" + shown_path + "\n" + description + "\n" + keywords});
        Json kw = Json::array();
        for (const std::string& k : item.analysis_keywords) kw.push_back(k);
        entries.push_back({{"id", static_cast<std::int64_t>(i)}, {"status", item.status}, {"project", item.project},
                           {"path", shown_path}, {"description", description}, {"source", source},
                           {"recognition_state", item.recognition_state}, {"recognition_label", item.recognition_label},
                           {"analysis_keywords", kw}});
        // project_order keeps the order of first appearance; project_items holds positions in
        // sent, not in items.
        if (project_items.find(item.project) == project_items.end()) project_order.push_back(item.project);
        project_items[item.project].push_back(sent.size() - 1);
    }
    // When every item is ignored, the report is rendered locally without calling the model.
    if (sent.empty()) return PreviewResult{render_report(report_date, items, texts), {}};

    const Json context = {{"work_summary", texts.work_summary}, {"key_progress", texts.key_progress},
                          {"decisions", texts.decisions}, {"problems", texts.problems},
                          {"tomorrow_plan", texts.tomorrow_plan}};
    // More than 80 entries switch the input to a per-project list of status and path only, without
    // descriptions or keywords, and the prompt gains kPreviewBig.
    const bool large = entries.size() > 80;
    Json input = Json::object();
    input["report_date"] = report_date;
    if (large) {
        Json evidence = Json::array();
        for (const std::string& project : project_order) {
            Json changes = Json::array();
            for (std::size_t k : project_items[project]) {
                changes.push_back({{"status", items[sent[k].number].status}, {"path", text::visible_form(items[sent[k].number].path)}});
            }
            evidence.push_back({{"project", project}, {"changes", changes}});
        }
        input["project_evidence"] = evidence;
    } else {
        input["items"] = entries;
    }
    input["context"] = context;
    std::string prompt = std::string(prompts::kUniversalWorkRole) + prompts::kPreviewA + prompts::kPathInference;
    if (large) prompt += prompts::kPreviewBig;
    prompt += prompts::kPreviewEnd;
    const std::optional<Json> answer = structured(prompt, input, 0.2, [](const Json& a) {
        return a.is_object() && member(a, "items").is_array();
    });
    if (!answer) return std::nullopt;

    std::map<std::size_t, std::string> descriptions;
    std::map<std::size_t, std::size_t> by_number;
    // The answer's ids are item indexes, as sent in "id"; this map leads back to each item's
    // position in sent.
    for (std::size_t k = 0; k < sent.size(); ++k) by_number[sent[k].number] = k;
    for (const Json& entry : (*answer)["items"]) {
        const Json& id = member(entry, "id");
        const Json& description = member(entry, "description");
        // Non-integer and negative ids are skipped. The first answer for an id wins, and later
        // duplicates are ignored.
        if (!is_integer(id) || !description.is_string() || id.get<std::int64_t>() < 0) continue;
        const auto k = by_number.find(static_cast<std::size_t>(id.get<std::int64_t>()));
        if (k == by_number.end() || descriptions.count(k->first) != 0) continue;
        const Sent& s = sent[k->second];
        // An item sent without a description may only gain a path inference supported by its
        // support text; an item with one may only have it rewritten. An empty result from either
        // check rejects the answer.
        const std::string accepted = s.description.empty()
                                         ? accept_path_inference(description, s.support, 200)
                                         : accept_section_rewrite(s.description, description, 200, "item", s.support, false);
        if (!accepted.empty()) descriptions[k->first] = accepted;
    }
    std::map<std::string, std::string> summaries;
    // project_summaries is optional. Each project's summary must be supported by the joined
    // support texts of that project's items.
    const Json& project_summaries = member(*answer, "project_summaries");
    if (project_summaries.is_object()) {
        for (const std::string& project : project_order) {
            const Json& value = member(project_summaries, project);
            if (!value.is_string() || text::strip(value.get<std::string>()).empty()) continue;
            std::string support;
            for (std::size_t k : project_items[project]) support += (support.empty() ? "" : "\n") + sent[k].support;
            const std::string accepted = accept_path_inference(value, support, 200);
            if (!accepted.empty()) summaries[project] = accepted;
        }
    }
    std::vector<std::string> overall_parts;
    for (const std::string* t : {&texts.work_summary, &texts.key_progress, &texts.decisions, &texts.problems,
                                 &texts.tomorrow_plan}) {
        if (!t->empty()) overall_parts.push_back(*t);
    }
    // overall joins the non-empty user section texts and every item's support text; the section
    // answers are checked against it.
    for (const Sent& s : sent) overall_parts.push_back(s.support);
    std::string overall;
    for (const std::string& p : overall_parts) overall += (overall.empty() ? "" : "\n") + p;

    ReportTexts accepted;
    // An empty work summary may be newly inferred, while a given one may only be rewritten. The
    // other four sections always go through the rewrite check.
    accepted.work_summary =
        text::strip(texts.work_summary).empty()
            ? accept_path_inference(member(*answer, "work_summary"), overall, 2000)
            : accept_section_rewrite(texts.work_summary, member(*answer, "work_summary"), 2000, "work_summary", overall);
    accepted.key_progress = accept_section_rewrite(texts.key_progress, member(*answer, "key_progress"), 4000,
                                                   "key_progress", overall);
    accepted.decisions = accept_section_rewrite(texts.decisions, member(*answer, "decisions"), 4000, "decisions", overall);
    accepted.problems = accept_section_rewrite(texts.problems, member(*answer, "problems"), 4000, "problems", overall);
    accepted.tomorrow_plan = accept_section_rewrite(texts.tomorrow_plan, member(*answer, "tomorrow_plan"), 4000,
                                                    "tomorrow_plan", overall);
    // Only accepted descriptions, keyed by item index, and accepted project summaries reach
    // render_report; the summaries are also returned to the caller.
    return PreviewResult{render_report(report_date, items, accepted, descriptions, summaries), summaries};
}

PreviewResult generate_report(const AIClient* client, const std::string& report_date,
                              const std::vector<ReportItem>& items, const ReportTexts& texts) {
    // No client means the local fallback report. A client that yields no preview throws
    // AIUnavailableError instead of falling back.
    if (client == nullptr) return PreviewResult{build_fallback_report(report_date, items, texts), {}};
    if (auto preview = client->generate_preview(report_date, items, texts)) return *preview;
    throw AIUnavailableError();
}

}  // namespace tallwick
