// Builds the outcomes dashboard over a year of daily reports (365 files of realistic size, read
// from disk through the report center and normalised for view, as the web page does).

#include "bench/bench_util.h"
#include "bench/sample_reports.h"
#include "library/outcomes_dashboard.h"
#include "library/report_parser.h"
#include "report/local_report_writer.h"

#include <cstdio>
#include <filesystem>

using namespace tallwick;

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tallwick-dashboard-bench";
    std::filesystem::remove_all(dir);
    LocalReportWriter writer(dir);
    const std::size_t bytes = bench::write_sample_reports(writer, Date{2024, 1, 1}, 365);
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
