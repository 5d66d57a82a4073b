// Builds the outcomes dashboard over a year of daily reports (365 files of realistic size, read
// from disk through the report center and normalised for view, as the web page does).

#include "bench/bench_util.h"
#include "library/outcomes_dashboard.h"
#include "library/report_parser.h"
#include "report/local_report_writer.h"
#include "report/report_markdown.h"

#include <cstdio>
#include <filesystem>

using namespace tallwick;

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tallwick-dashboard-bench";
    std::filesystem::remove_all(dir);
    LocalReportWriter writer(dir);
    const Date first{2024, 1, 1};
    std::size_t bytes = 0;
    for (int day = 0; day < 365; ++day) {
        std::vector<ReportItem> items;
        for (int i = 0; i < 25; ++i) {
            ReportItem item;
            item.status = i % 3 == 0 ? "added" : i % 3 == 1 ? "modified" : "deleted";
            item.path = "项目" + std::to_string(i % 6) + "/资料/文档" + std::to_string(day * 31 + i) + ".docx";
            item.project = "项目" + std::to_string(i % 6);
            item.absolute_path = "/data/" + item.path;
            items.push_back(item);
        }
        std::vector<std::string> outcomes;
        for (int i = 0; i < 6; ++i) outcomes.push_back("完成第 " + std::to_string(day) + " 天的成果 " + std::to_string(i) + "，与客户确认方案细节");
        const ReportTexts texts{"今天推进了六个项目。", "- 进展一\n- 进展二", "- 决定采用方案乙", "- 排期偏紧", "- 继续跟进"};
        const std::string markdown = render_report(first.add_days(day).to_string(), items, texts, {}, {}, outcomes);
        bytes += markdown.size();
        writer.write(first.add_days(day).to_string(), markdown);
    }
    bench::Stopwatch clock;
    Json reports = Json::object();
    for (const Json& entry : writer.list_reports(10000)) {
        const std::string date = entry["date"].get<std::string>();
        reports[date] = normalize_report_for_view(writer.read(date), date);
    }
    const double read_s = clock.seconds();
    const Json dashboard = build_outcomes_dashboard("last7", "2024-01-01", "2024-12-31", reports);
    const double total_s = clock.seconds();
    std::printf("reports=%zu bytes=%zu outcomes=%lld read_and_normalise_s=%.3f dashboard_s=%.3f total_s=%.3f\n",
                reports.size(), bytes, static_cast<long long>(dashboard["metrics"]["outcome_count"].get<std::int64_t>()),
                read_s, total_s - read_s, total_s);
    std::filesystem::remove_all(dir);
    return 0;
}
