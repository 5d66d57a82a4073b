// Briefs over saved reports: a month of 31 reports built, saved and exported as PDF and as Word,
// then a custom range of 366 days the same way. Prints the time of each step and the peak memory.

#include "bench/bench_util.h"
#include "bench/sample_reports.h"
#include "brief/brief_document.h"
#include "brief/brief_exporter.h"
#include "brief/brief_model.h"
#include "brief/brief_store.h"
#include "library/outcomes_dashboard.h"

#include <cstdio>
#include <filesystem>

using namespace tallwick;

namespace {

void run(const char* name, const std::string& kind, const std::string& from, const std::string& to,
         LocalReportWriter& writer, BriefStore& store, const BriefExporter& exporter,
         const std::filesystem::path& out) {
    bench::Stopwatch clock;
    const Json reports = reports_in_range(writer, from, to);
    const Json dashboard = build_outcomes_dashboard("last7", from, to, reports);
    const Json draft = store.create(build_brief_draft(kind, "full", from, to, dashboard, utc_now()));
    const double build_s = clock.seconds();
    const Json document = build_brief_document(store.read(draft["draft_id"]));
    const double document_s = clock.seconds();
    const auto pdf = exporter.export_brief(draft, "pdf", out);
    const double pdf_s = clock.seconds();
    const auto docx = exporter.export_brief(draft, "docx", out);
    const double docx_s = clock.seconds();
    std::printf("%s: reports=%zu draft_bytes=%zu warnings=%zu pages~%lld | build+save %.3fs document %.3fs "
                "pdf %.3fs (%ju KiB) docx %.3fs (%ju KiB) | peak RSS %ld KiB\n",
                name, reports.size(), encode_draft(draft).size(), draft["build_warnings"].size(),
                static_cast<long long>(document["estimated_pages"].get<std::int64_t>()), build_s,
                document_s - build_s, pdf_s - document_s, std::filesystem::file_size(pdf) / 1024,
                docx_s - pdf_s, std::filesystem::file_size(docx) / 1024, bench::peak_rss_kib());
}

}  // namespace

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tallwick-brief-bench";
    std::filesystem::remove_all(dir);
    LocalReportWriter writer(dir / "reports");
    bench::write_sample_reports(writer, Date{2024, 1, 1}, 366);
    BriefStore store(dir / "drafts");
    BriefExporter exporter(dir);
    std::filesystem::create_directories(dir / "out");
    run("month of 31 reports", "month", "2024-03-01", "2024-03-31", writer, store, exporter, dir / "out");
    run("custom range of 366 days", "custom", "2024-01-01", "2024-12-31", writer, store, exporter, dir / "out");
    std::filesystem::remove_all(dir);
    return 0;
}
