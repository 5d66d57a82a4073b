#pragma once

// The one connection to the chat service, an OpenAI-compatible chat-completions endpoint. Every
// operation returns nothing, never throws, when the service is disabled, unreachable or answers
// with unusable content. Nothing of a request or an answer is logged.

#include "base/errors.h"
#include "base/json.h"
#include "platform/http_transport.h"
#include "report/report_markdown.h"
#include "report/work_evidence.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

class AIUnavailableError : public Error {
public:
    AIUnavailableError() : Error("AI 暂时不可用，请重新生成") {}
};

struct PreviewResult {
    std::string markdown;
    std::map<std::string, std::string> project_summaries;
};

class AIClient {
public:
    // `transport` carries the requests; `sleep` waits between attempts (one second). Tests pass a
    // sleep that does not wait.
    AIClient(std::string api_key, std::string base_url, std::string model, std::string prefill_model,
             double timeout_seconds, HttpTransport transport, std::function<void(double)> sleep);

    bool enabled() const { return !api_key_.empty(); }
    const std::string& model() const { return model_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& api_key() const { return api_key_; }

    // The plain chat call: at most `max_attempts` attempts (a connection test makes one); the
    // trimmed content or nothing.
    std::optional<std::string> call(const Json& messages, const std::string& model, double temperature = 0.2,
                                    int max_attempts = 2) const;

    std::optional<Json> generate_work_claims(const std::string& report_date, const Json& evidence,
                                             const Json& memory_context) const;
    std::optional<Json> synthesize_work_report(const std::string& report_date, const Json& claims,
                                               const EvidenceStats& stats) const;
    std::optional<PreviewResult> generate_preview(const std::string& report_date, const std::vector<ReportItem>& items,
                                                  const ReportTexts& texts) const;

private:
    std::optional<Json> structured(const std::string& prompt, const Json& input, double temperature,
                                   const std::function<bool(const Json&)>& valid) const;

    std::string api_key_;
    std::string base_url_;
    std::string model_;
    std::string prefill_model_;
    double timeout_;
    HttpTransport transport_;
    std::function<void(double)> sleep_;
};

// Parses an answer's content: a leading ``` fence (with "json") and a closing one are removed.
std::optional<Json> parse_answer_json(const std::string& content);

// The memory context as sent: at most 7 entries of exactly report_date, project and summary.
Json bound_memory_context(const Json& memory_context);

// The interactive flow's entry: the chat preview, or the local report without a client.
PreviewResult generate_report(const AIClient* client, const std::string& report_date,
                              const std::vector<ReportItem>& items, const ReportTexts& texts);

}  // namespace tallwick
