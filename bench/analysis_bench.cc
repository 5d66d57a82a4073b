// Measures document analysis on large inputs with the limit 2000: a 50 MB .xlsx-like archive, a
// 50 MB text file and a 200-page PDF, each in its own child process so that peak memory is its
// own. Reading is bounded by the limit, so time and memory should stay flat as files grow.

#include "analysis/file_analyzer.h"
#include "bench/bench_util.h"
#include "support/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace tallwick;

namespace {

void make_text(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string line = "季度预算 budget review 项目进度 milestone planning notes\n";
    for (std::size_t written = 0; written < bytes; written += line.size()) out << line;
}

void make_xlsx(const std::filesystem::path& path, std::size_t bytes) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::string strings = "<sst>";
    for (int i = 0; i < 1000; ++i) strings += "<si><t>Revenue forecast " + std::to_string(i) + "</t></si>";
    strings += "</sst>";
    std::string sheet = "<worksheet><sheetData>";
    while (sheet.size() < bytes) sheet += "<row><c><v>12345</v></c><c t=\"s\"><v>17</v></c></row>";
    sheet += "</sheetData></worksheet>";
    static std::vector<std::string> keep;
    keep = {strings, sheet};
    // The large worksheet comes first, so the reader has to stream into it; it is stored, not
    // deflated, so that the archive is as large as its content.
    const zip_int64_t index =
        zip_file_add(archive, "xl/worksheets/sheet1.xml", zip_source_buffer(archive, keep[1].data(), keep[1].size(), 0), 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_add(archive, "xl/sharedStrings.xml", zip_source_buffer(archive, keep[0].data(), keep[0].size(), 0), 0);
    zip_close(archive);
}

void make_pdf(const std::filesystem::path& path, int pages) {
    std::vector<std::string> texts;
    for (int i = 0; i < pages; ++i) {
        std::string page;
        for (int l = 0; l < 40; ++l) page += "Page " + std::to_string(i) + " line " + std::to_string(l) + " budget milestone ";
        texts.push_back(page);
    }
    std::ofstream(path, std::ios::binary) << tallwick::testing::make_pdf(texts);
}

// Runs the analysis in a child and prints its time and peak memory.
void measure(const char* label, const std::filesystem::path& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const long before = bench::peak_rss_kib();
        bench::Stopwatch clock;
        const FileAnalysis a = analyze_file(path, path.filename().string(), std::string(64, '0'), 2000);
        const double seconds = clock.seconds();
        std::printf("%-28s size=%8.1f MB  status=%-9s time=%7.4f s  peak_rss=%6ld KiB (%+ld KiB)\n", label,
                    static_cast<double>(std::filesystem::file_size(path)) / 1e6, a.status.c_str(), seconds,
                    bench::peak_rss_kib(), bench::peak_rss_kib() - before);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tallwick-analysis-bench";
    std::filesystem::create_directories(dir);
    for (std::size_t mb : {5, 50}) {
        make_text(dir / ("text" + std::to_string(mb) + ".txt"), mb * 1'000'000);
        make_xlsx(dir / ("sheet" + std::to_string(mb) + ".xlsx"), mb * 1'000'000);
    }
    make_pdf(dir / "pages20.pdf", 20);
    make_pdf(dir / "pages200.pdf", 200);
    measure("text, 5 MB", dir / "text5.txt");
    measure("text, 50 MB", dir / "text50.txt");
    measure("xlsx-like archive, 5 MB", dir / "sheet5.xlsx");
    measure("xlsx-like archive, 50 MB", dir / "sheet50.xlsx");
    measure("PDF, 20 pages", dir / "pages20.pdf");
    measure("PDF, 200 pages", dir / "pages200.pdf");
    std::filesystem::remove_all(dir);
    return 0;
}
