/*
 * Stores and reads daily reports as date-named Markdown files directly inside one directory,
 * guarding every access against symbolic links and files that resolve elsewhere. Each public
 * operation first calls secure_root, which refuses a link anywhere on the directory's path,
 * creates the directory if needed and returns its canonical form; only after that is the date
 * checked and a target name built from it. Writes go through an atomic replace, batch reads open
 * files relative to a directory descriptor, and listing keeps only names that parse as dates. It
 * also condenses a report into a one-line excerpt and reports per-destination write outcomes.
 */
#include "report/local_report_writer.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

namespace tallwick {
namespace {

namespace stdfs = std::filesystem;

// A saved report is safe when it is a regular file, not a link, resolving directly inside the
// root with the ".md" extension.
bool is_safe_report(const stdfs::path& root, const stdfs::path& target) {
    // A link or non-regular target is rejected before canonical resolves it, so a link cannot
    // steer the location check; canonical also fails for a missing file.
    if (!paths::is_regular_non_link(target)) return false;
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(target, ec);
    if (ec) return false;
    // Comparing the parent with the canonical root rejects anything in a subdirectory or resolved
    // elsewhere; root/D.md passes, root/x/D.md does not.
    return resolved.parent_path() == root && resolved.extension() == ".md";
}

}  // namespace

void check_report_date(const std::string& report_date) {
    require_valid_date(check_date_text(report_date), "report_date must be an ISO date in YYYY-MM-DD format",
                       "report_date must be a valid ISO date");
}

LocalReportWriter::LocalReportWriter(const stdfs::path& directory) : directory_(fs::expand_user(directory)) {}

stdfs::path LocalReportWriter::secure_root() {
    std::error_code ec;
    // The error from absolute is ignored; lexically_normal removes . and .. so the component walk
    // below checks the same path that is created and returned.
    const stdfs::path absolute = stdfs::absolute(directory_, ec).lexically_normal();
    stdfs::path current;
    // Checking each growing prefix catches a link at any level of the path, not only the last
    // component, and runs on every call before anything is created.
    for (const auto& part : absolute) {
        current /= part;
        if (fs::is_symbolic_link(current)) throw ValueError("report root must not contain a symbolic link");
    }
    // A failure of create_directories is not read from ec; the is_directory check below is what
    // turns it into an IoError.
    stdfs::create_directories(absolute, ec);
    if (!stdfs::is_directory(absolute)) throw IoError("report root is not a directory");
    return stdfs::canonical(absolute);
}

stdfs::path LocalReportWriter::write(const std::string& report_date, const std::string& markdown) {
    const stdfs::path root = secure_root();
    // The date is validated before it becomes part of a file name, so only the YYYY-MM-DD form is
    // ever joined to the root.
    check_report_date(report_date);
    const stdfs::path target = root / (report_date + ".md");
    // Refusing a link target keeps the replace from acting through a link placed at the report's
    // name.
    if (fs::is_symbolic_link(target)) throw ValueError("report target must not be a symbolic link");
    // The temporary file ".{date}.md.{random}.tmp" sits beside the target and never survives.
    fs::atomic_write(target, markdown, fs::Sync::kYes);
    return target;
}

stdfs::path LocalReportWriter::path_for_open(const std::string& report_date) {
    const stdfs::path root = secure_root();
    check_report_date(report_date);
    const stdfs::path target = root / (report_date + ".md");
    if (fs::is_symbolic_link(target)) throw ValueError("report target must not be a symbolic link");
    // A missing file fails is_safe_report too, so absence surfaces as NotFoundError rather than a
    // filesystem error.
    if (!is_safe_report(root, target)) throw NotFoundError("report not found");
    return stdfs::canonical(target);
}

std::string LocalReportWriter::read(const std::string& report_date) {
    std::string markdown = fs::read_file(path_for_open(report_date));
    // Here invalid UTF-8 is an error, while the batch read below just leaves that date empty.
    if (!text::is_valid_utf8(markdown)) throw ValueError("report is not valid UTF-8");
    return markdown;
}

// Default batch read: each date goes through the virtual read, and any Error becomes an empty
// slot, so the result has one entry per date in input order.
std::vector<std::optional<std::string>> ReportWriter::read_reports(const std::vector<std::string>& report_dates) {
    std::vector<std::optional<std::string>> reports;
    for (const std::string& date : report_dates) {
        try {
            reports.emplace_back(read(date));
        } catch (const Error&) {
            reports.emplace_back();
        }
    }
    return reports;
}

// Every slot starts empty; a failed root check or directory open returns them all empty instead of
// throwing.
std::vector<std::optional<std::string>> LocalReportWriter::read_reports(const std::vector<std::string>& report_dates) {
    std::vector<std::optional<std::string>> reports(report_dates.size());
    stdfs::path root;
    try {
        root = secure_root();
    } catch (const Error&) {
        return reports;
    }
    // Opening the checked root once with O_NOFOLLOW and then using openat relative to its
    // descriptor ties every file open to that directory, so replacing the path later cannot
    // redirect the reads.
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return reports;
    for (std::size_t i = 0; i < report_dates.size(); ++i) {
        try {
            check_report_date(report_dates[i]);
        } catch (const ValueError&) {
            continue;
        }
        const std::string name = report_dates[i] + ".md";
        // O_NONBLOCK keeps the open from blocking on a FIFO with the report's name; fstat then
        // rejects anything that is not a regular file.
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        std::string text;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        char buffer[16384];
        while (ok) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried; any other error discards the file, and
            // zero bytes marks its end.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // A file that fails to read or is not UTF-8 leaves its slot empty.
        if (ok && text::is_valid_utf8(text)) reports[i] = std::move(text);
    }
    ::close(dir);
    return reports;
}

Json LocalReportWriter::list_reports(const Json& limit) {
    // Only JSON integers pass; an unsigned one is accepted directly, a signed one must not be
    // below zero. A limit of zero yields an empty array.
    if (!is_integer(limit) || (!limit.is_number_unsigned() && limit.get<std::int64_t>() < 0)) {
        throw ValueError("limit must be a non-negative integer");
    }
    const std::vector<std::string> dates = list_report_dates();
    // The dates are already newest first, so the first count entries are the most recent; a limit
    // of 3 over 10 reports gives 3 entries, over 2 reports gives 2.
    const auto count = std::min<std::uint64_t>(limit.get<std::uint64_t>(), dates.size());
    Json entries = Json::array();
    for (std::size_t i = 0; i < count; ++i) entries.push_back({{"date", dates[i]}, {"path", dates[i] + ".md"}});
    return entries;
}

std::vector<std::string> LocalReportWriter::list_report_dates() {
    const stdfs::path root = secure_root();
    std::vector<std::string> dates;
    std::error_code ec;
    // Iteration stops at the first error, which is then thrown below instead of returning a
    // partial list.
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const stdfs::path& path = it->path();
        // The cheap extension and file-type checks run first; date parsing and the
        // resolved-location check run only for candidates.
        if (path.extension() != ".md" || !paths::is_regular_non_link(path)) continue;
        const std::string stem = path.stem().string();
        try {
            check_report_date(stem);
        } catch (const ValueError&) {
            continue;
        }
        if (is_safe_report(root, path)) dates.push_back(stem);
    }
    if (ec) throw IoError("cannot list the report directory");
    // Sorting the YYYY-MM-DD texts in descending order puts the newest date first, because that
    // form sorts like the dates themselves.
    std::sort(dates.rbegin(), dates.rend());
    return dates;
}

// Starts after the first heading containing 今日工作, or at the top when there is none, stops at a
// heading mentioning 问题与风险 or 明日计划, and strips markup, paths and filler from each line in between.
std::string clean_report_excerpt(const std::string& markdown, std::int64_t limit) {
    // The limit must leave room for at least one character plus the ellipsis added when cutting.
    if (limit < 2) throw ValueError("limit must be an integer of at least 2");
    static const Regex heading(R"(^\s*#{1,6}\s*(.*?)\s*$)");
    static const Regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
    static const Regex list_prefix(R"(^\s*(?:[-*+]\s+|\d+[.)]\s+))");
    static const Regex checkbox(R"(^\s*\[[ xX]\]\s*)");
    static const Regex external(R"((?:[A-Za-z][A-Za-z0-9+.-]*:///|https?://|[A-Za-z]:[\\/]|\\\\)[^\s)\]]*)");
    static const Regex tag(R"((?<!\S)#[^\s#]+)");
    static const Regex date(R"((?:📅\s*)?\d{4}-\d{2}-\d{2})");
    static const Regex marks(R"([*_~`]+)");
    static const Regex edge(R"(^[ \t\-—·|]+|[ \t\-—·|]+$)");

    const std::vector<std::string> lines = text::split_lines(markdown);
    std::size_t first = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto m = heading.full_match(lines[i]);
        // Only the first matching heading counts; without one, the scan begins at the first line.
        if (m && m->group(1).find("今日工作") != std::string_view::npos) {
            first = i + 1;
            break;
        }
    }
    std::vector<std::string> kept;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (const auto m = heading.full_match(lines[i])) {
            const std::string_view title = m->group(1);
            if (title.find("问题与风险") != std::string_view::npos || title.find("明日计划") != std::string_view::npos) break;
            // Other headings, such as project names, are dropped but do not end the scan.
            continue;
        }
        // Links and images keep only their visible text; one list marker and one checkbox are
        // removed from the line start.
        std::string line = link.replace(lines[i], [](const RegexMatch& m) { return m.str(1); });
        line = list_prefix.replace_literal(line, "", 1);
        line = checkbox.replace_literal(line, "", 1);
        const std::string lead = text::lstrip(line);
        // Lines listing files are dropped so the excerpt stays free of paths.
        if (lead.starts_with("文件：") || lead.starts_with("文件:")) continue;
        // Then URLs, drive or network paths, hashtags, ISO dates with an optional calendar mark,
        // emphasis characters and leading or trailing separators are removed.
        line = external.replace_literal(line, "");
        line = tag.replace_literal(line, "");
        line = date.replace_literal(line, "");
        line = marks.replace_literal(line, "");
        line = edge.replace_literal(text::collapse_whitespace(line), "");
        // Lines left empty or holding only a placeholder word are skipped.
        if (line.empty() || line == "无" || line == "暂无" || line == "待补充" || line == "未填写") continue;
        kept.push_back(std::move(line));
    }
    std::string joined = text::join(kept, " · ");
    if (joined.empty()) return "这份日报暂无可展示的成果摘要。";
    // Length is measured with text::length; with limit 220, a 300-long excerpt is cut to 219,
    // trailing separators trimmed, and an ellipsis appended.
    if (text::length(joined) > static_cast<std::size_t>(limit)) {
        joined = edge.replace_literal(text::cut(joined, static_cast<std::size_t>(limit - 1)), "") + "…";
    }
    return joined;
}

OutputWriteResult write_report_outputs(ReportWriter* local_writer, const std::string& report_date,
                                       const std::string& markdown) {
    // A null writer is an error; a failure of the write itself only sets the state text, so
    // callers must check succeeded().
    if (local_writer == nullptr) throw ValueError("至少启用一个日报保存位置");
    // Both states start as not enabled; the second destination's path and state stay as set here.
    OutputWriteResult result{std::nullopt, std::nullopt, "未启用本地目录", "未启用 Obsidian"};
    try {
        result.local_path = local_writer->write(report_date, markdown);
        result.local_state = "已写入本地目录";
    } catch (const Error&) {
        result.local_state = "本地目录写入失败";
    }
    return result;
}

}  // namespace tallwick
