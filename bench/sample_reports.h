#pragma once

// Daily reports of realistic size for the benchmarks: 25 changed files in six projects, six
// outcomes and every text section, one report per day.

#include "base/time.h"
#include "report/local_report_writer.h"
#include "report/report_markdown.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tallwick::bench {

// Writes `days` reports from `first` on; returns their total size in bytes.
inline std::size_t write_sample_reports(LocalReportWriter& writer, const Date& first, int days) {
    std::size_t bytes = 0;
    for (int day = 0; day < days; ++day) {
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
    return bytes;
}

}  // namespace tallwick::bench
