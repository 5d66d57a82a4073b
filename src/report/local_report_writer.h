#pragma once

// The report center: one UTF-8 Markdown file per report date, "YYYY-MM-DD.md", directly inside
// one report directory. It never follows a symbolic link, never reads or lists a file outside its
// directory, and replaces a report atomically so a reader never sees half of one.

#include "base/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// Where the daily run's WRITE stage saves a report.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    // Saves the report and returns the written file's path.
    virtual std::filesystem::path write(const std::string& report_date, const std::string& markdown) = 0;
    // The existing report of the date; throws NotFoundError when there is none.
    virtual std::filesystem::path path_for_open(const std::string& report_date) = 0;
    // The saved report's text; throws NotFoundError when there is none, ValueError for text that is
    // not UTF-8 or a file that is not safe to read, IoError when it cannot be read.
    virtual std::string read(const std::string& report_date) = 0;
    // The saved reports of many dates, in order; nothing for a date whose report cannot be read.
    virtual std::vector<std::optional<std::string>> read_reports(const std::vector<std::string>& report_dates);
    // The dates of every saved report, newest first. Throws IoError or ValueError when the report
    // directory cannot be listed.
    virtual std::vector<std::string> list_report_dates() = 0;
};

class LocalReportWriter : public ReportWriter {
public:
    // A leading "~" in `directory` is the user's home.
    explicit LocalReportWriter(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }

    std::filesystem::path write(const std::string& report_date, const std::string& markdown) override;
    std::string read(const std::string& report_date) override;
    // One check of the report directory for all dates, then each file opened inside it without
    // following links.
    std::vector<std::optional<std::string>> read_reports(const std::vector<std::string>& report_dates) override;
    std::filesystem::path path_for_open(const std::string& report_date) override;
    // Entries {"date", "path" (file name only)}, newest first.
    Json list_reports(const Json& limit);
    std::vector<std::string> list_report_dates() override;

private:
    std::filesystem::path secure_root();

    std::filesystem::path directory_;
};

// Throws ValueError for a date not of the form or not canonical, and for one that is no
// calendar date.
void check_report_date(const std::string& report_date);

// A short path-free line of a report's outcomes, for lists and memories.
std::string clean_report_excerpt(const std::string& markdown, std::int64_t limit = 220);

struct OutputWriteResult {
    std::optional<std::filesystem::path> local_path;
    std::optional<std::filesystem::path> obsidian_path;
    std::string local_state;
    std::string obsidian_state;
    bool succeeded() const { return local_path.has_value() || obsidian_path.has_value(); }
};

// Writes one report to every enabled destination; each destination is independent. The vault
// writer is never constructed in this build, so only the local one is taken.
OutputWriteResult write_report_outputs(ReportWriter* local_writer, const std::string& report_date,
                                       const std::string& markdown);

}  // namespace tallwick
