// The chat service's replies for the daily report: work claims and the final synthesis, read and
// held to their fact guards.
#include "base/errors.h"
#include "fuzz_support.h"
#include "report/ai_client.h"
#include "report/work_claims.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallwick;
    const std::string text(fuzz::as_text(data, size));
    try {
        const auto payload = parse_answer_json(text);
        if (!payload) return 0;
        static const std::map<std::string, WorkEvidence> evidence = [] {
            std::map<std::string, WorkEvidence> map;
            WorkEvidence e;
            e.evidence_id = "E1";
            e.folder = "方案";
            e.status = "modified";
            e.path = "预算/预算说明.docx";
            e.file_type = "docx";
            e.summary = "预算 第二版 120 万";
            e.tier = "high";
            map[e.evidence_id] = e;
            return map;
        }();
        const auto claims = normalize_batch_claims(*payload, evidence);
        normalize_final_synthesis(*payload, claims);
    } catch (const Error&) {
    }
    return 0;
}
