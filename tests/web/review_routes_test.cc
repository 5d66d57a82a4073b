// The review routes over the real server: the lifecycle, the error answers, and a review file
// that is opened only from inside the reviews folder.

#include "review/review_service.h"
#include "web/web_fixture.h"

#include <gtest/gtest.h>

namespace tallwick::web {
namespace {

// Takes one weekly review through prepare, finalize, confirm and open over the fixture's server,
// checking the error answer at each step. A manual run for today gives the review its single
// source. Finalizing needs all three answers and leaves the review awaiting confirmation of its
// previewed Markdown. Only a confirmed review can be opened, and only while its stored file lies
// inside the reviews folder.
TEST_F(WebAppTest, ReviewsMoveThroughTheirLifeAndShowNothingPrivate) {
    EXPECT_EQ(json(get("/api/reviews?limit=0"))["code"], "invalid_limit");
    EXPECT_EQ(json(post("/api/reviews/prepare", R"({"kind": "yearly"})"))["code"], "invalid_review_kind");
    const Json status = json(get("/api/reviews/status"));
    EXPECT_TRUE(status["enabled"].get<bool>());
    EXPECT_EQ(status["periods"]["weekly"]["minimum_source_count"], 3);
    EXPECT_EQ(status["periods"]["monthly"]["quality_label"], "数据不足，仅供预览");

    // This manual run is the one source the weekly review counts.
    services->agent.orchestrator->run(app->now().date.to_string(), "manual");
    const auto prepared = post("/api/reviews/prepare", R"({"kind": "weekly"})");
    ASSERT_EQ(prepared->status, 200) << prepared->body;
    // Internal fact fields never reach the prepare answer.
    EXPECT_EQ(prepared->body.find("_daily_facts"), std::string::npos);
    const Json review = json(prepared)["review"];
    EXPECT_EQ(review["status_label"], "本地草稿");
    EXPECT_EQ(review["source_count"], 1);
    const std::string id = review["review_id"];

    EXPECT_EQ(post("/api/reviews/nope/finalize", R"({"answers": {}})")->status, 404);
    // Answers must be an object, and one answer out of three is refused.
    EXPECT_EQ(json(post("/api/reviews/" + id + "/finalize", R"({"answers": []})"))["message"], "answers 必须是对象");
    EXPECT_EQ(json(post("/api/reviews/" + id + "/finalize", R"({"answers": {"q1": "a"}})"))["message"],
              "复盘回答无效，请完整填写后重试");
    const Json final = json(post("/api/reviews/" + id + "/finalize", R"({"answers": {"q1": "a", "q2": "b", "q3": "c"}})"))["review"];
    EXPECT_TRUE(final["needs_confirmation"].get<bool>());
    // Confirm needs the previewed Markdown, and an unconfirmed review cannot be opened.
    EXPECT_EQ(json(post("/api/reviews/" + id + "/confirm", R"({})"))["code"], "invalid_review_content");
    EXPECT_EQ(json(post("/api/reviews/" + id + "/open"))["code"], "review_unavailable");

    const auto confirmed = post("/api/reviews/" + id + "/confirm", dump(Json{{"markdown", final["preview_markdown"]}}));
    ASSERT_EQ(confirmed->status, 200);
    EXPECT_TRUE(json(confirmed)["review"]["obsidian_name"].get<std::string>().ends_with(".md"));
    EXPECT_EQ(post("/api/reviews/" + id + "/open")->status, 200);
    ASSERT_EQ(opener->opened.size(), 1u);
    // The confirmed file lies under the root's reviews folder.
    EXPECT_TRUE(opener->opened[0].string().starts_with((dir / "root" / "reviews" / "Reviews").string()));

    // A stored path that leads out of the reviews folder is never opened.
    dir.write("elsewhere.md", "x");
    // The stored row is pointed outside that folder; open answers 409, the opener is not called,
    // and the list still shows the review as completed.
    Json row = services->agent.store->get_review(id);
    row["obsidian_file"] = (dir / "elsewhere.md").string();
    services->agent.store->save_review(row);
    EXPECT_EQ(post("/api/reviews/" + id + "/open")->status, 409);
    EXPECT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(json(get("/api/reviews"))["reviews"][0]["status_label"], "已完成");
}

}  // namespace
}  // namespace tallwick::web
