// The chat service's reply to a brief rewrite, read against a fixed draft with local paths.
#include "base/errors.h"
#include "brief/brief_optimization.h"
#include "fuzz_support.h"

namespace {

tallwick::Json item(const char* id, const char* text) { return {{"item_id", id}, {"text", text}}; }

const tallwick::BriefRewriteRequest& request() {
    static const tallwick::BriefRewriteRequest prepared(tallwick::Json{
        {"revision", 1},
        {"title", "周报"},
        {"summary", "推进支付平台项目，见 C:\\docs\\a.docx。"},
        {"key_outcomes", tallwick::Json::array({item("k1", "完成接口评审 60%"), item("k2", "整理 /home/me/需求.md")})},
        {"project_outcomes", tallwick::Json::array({{{"project", "支付平台"}, {"items", tallwick::Json::array({item("p1", "接口评审")})}}})},
        {"progress", tallwick::Json::array({item("g1", "3月5日联调")})},
        {"decisions", tallwick::Json::array()},
        {"risks", tallwick::Json::array({item("r1", "依赖待解决")})},
        {"next_steps", tallwick::Json::array({item("n1", "预算 5万元")})},
        {"daily_details", tallwick::Json::array({{{"date", "2025-03-04"}, {"items", tallwick::Json::array({item("d1", "评审")})}}})}});
    return prepared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        request().proposal_for(std::string(tallwick::fuzz::as_text(data, size)));
    } catch (const tallwick::Error&) {
    }
    return 0;
}
