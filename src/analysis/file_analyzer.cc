/*
 * Turns one changed file into a compact FileAnalysis and then into the recognition state that
 * reports show. The flow runs from the extension to a file type, which decides whether the file is
 * skipped, recorded as metadata or read. A read goes through the bounded extractors, and the text
 * is then collapsed into keywords and a Chinese summary. Every summary is cut to the normalized
 * character limit. Summaries in the older English form are rewritten into the same Chinese
 * sentence that summary_text builds, and the two regexes recognize either form.
 */
#include "analysis/file_analyzer.h"

#include "analysis/extractors.h"
#include "base/regex.h"
#include "base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tallwick {

const std::array<const char*, 11> kAnalyzableExtensions = {".txt", ".md",   ".markdown", ".doc", ".docx", ".xls",
                                                           ".xlsx", ".ppt", ".pptx",     ".pdf", ".dxf"};
// The archivable list differs from the analyzable one only by ".dwg", which is recorded but never
// read.
const std::array<const char*, 12> kArchivableExtensions = {".txt",  ".md",  ".markdown", ".doc", ".docx", ".xls",
                                                           ".xlsx", ".ppt", ".pptx",     ".pdf", ".dxf",  ".dwg"};
const std::array<const char*, 26> kCodeExtensions = {
    ".c",   ".cc",  ".cs",  ".go",  ".js",   ".py",   ".rb",   ".rs",   ".sh",   ".ts",   ".cpp",  ".css",  ".jsx",
    ".php", ".ps1", ".pyw", ".sql", ".tsx",  ".yml",  ".html", ".java", ".json", ".scss", ".toml", ".yaml", ".xml"};

namespace {

constexpr const char* kFailureSummary = "未能分析此文件。";
constexpr const char* kDwgSummary = "仅记录 DWG 文件元数据。";
constexpr const char* kNoKeywords = "未提取到关键词";

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view value) {
    return std::any_of(set.begin(), set.end(), [&](const char* v) { return value == v; });
}

// Failure results carry no keywords, and their fixed summary is still cut to the limit, so a limit
// of 1 leaves one character.
FileAnalysis failure(const std::string& type, const char* status, const char* code, std::size_t limit) {
    return FileAnalysis{type, text::cut(kFailureSummary, limit), {}, status, code};
}

// Only analyze_file calls this, after code, dwg and unknown types are filtered out, so the final
// fallback is reached only for "dxf".
std::string extract_text(const std::string& type, const std::filesystem::path& path, std::size_t limit) {
    if (type == "text" || type == "markdown") return extract::plain_text(path, limit);
    if (type == "docx") return extract::office_open_xml(path, {"word/"}, limit);
    if (type == "xlsx") return extract::office_open_xml(path, {"xl/sharedStrings", "xl/worksheets/"}, limit);
    if (type == "pptx") return extract::office_open_xml(path, {"ppt/slides/"}, limit);
    if (type == "doc" || type == "xls" || type == "ppt") return extract::legacy_office(path, limit);
    if (type == "pdf") return extract::pdf(path, limit);
    return extract::dxf(path, limit);
}

// The sentence built here is the shape that current_summary_pattern recognizes.
std::string summary_text(const std::string& label, const std::string& count, const std::string& topics) {
    return "已分析 " + label + " 文件，读取 " + count + " 个字符，主要内容涉及：" + topics + "。";
}

// Matches the English summaries of earlier versions, for example "PDF analysis: 120 characters
// reviewed; topics: alpha, beta.", capturing the count and the topics text.
const Regex& legacy_summary_pattern() {
    static const Regex re(R"([A-Z0-9]+ analysis: (?P<count>\d+) characters reviewed; topics: (?P<topics>.*)\.)",
                          Regex::kIgnoreCase);
    return re;
}

const Regex& current_summary_pattern() {
    static const Regex re(R"(已分析\s+\S+\s+文件，读取\s+\d+\s+个字符，主要内容涉及：.*。)");
    return re;
}

}  // namespace

bool is_analyzable_extension(std::string_view extension) { return contains(kAnalyzableExtensions, extension); }
bool is_archivable_extension(std::string_view extension) { return contains(kArchivableExtensions, extension); }

// "Report.DOCX" gives ".docx". "Makefile" has no dot, ".bashrc" has its dot at position 0 and "a."
// has nothing after its dot, so all three give "".
std::string file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return text::to_lower(name.substr(dot));
}

std::string file_type_for_extension(std::string_view ext) {
    // Code extensions are tested first, so ".xml" becomes "code" rather than a document type.
    if (contains(kCodeExtensions, ext)) return "code";
    if (ext == ".txt") return "text";
    if (ext == ".md" || ext == ".markdown") return "markdown";
    for (const char* t : {"docx", "xlsx", "pptx", "doc", "xls", "ppt", "pdf", "dxf", "dwg"}) {
        if (ext == std::string(".") + t) return t;
    }
    return "unknown";
}

std::string file_type_label(std::string_view type) {
    if (type == "text") return "文本";
    if (type == "markdown") return "Markdown";
    if (type == "doc" || type == "docx") return "Word";
    if (type == "xls" || type == "xlsx") return "Excel";
    if (type == "ppt" || type == "pptx") return "PowerPoint";
    if (type == "pdf") return "PDF";
    if (type == "dxf") return "DXF";
    // Types without a fixed label are upper-cased in ASCII only, so "dwg" becomes "DWG" and
    // "unknown" becomes "UNKNOWN".
    std::string upper(type);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return upper;
}

// Starts at 1, so null, arrays, objects and unparsable strings all yield 1. true gives 1 and false
// gives 0, which is then raised to 1.
std::size_t normalize_char_limit(const Json& max_chars) {
    std::int64_t n = 1;
    if (max_chars.is_boolean()) {
        n = max_chars.get<bool>() ? 1 : 0;
    } else if (max_chars.is_number_integer()) {
        // Unsigned values above one billion are capped there before the signed read.
        n = max_chars.is_number_unsigned() && max_chars.get<std::uint64_t>() > 1'000'000'000
                ? 1'000'000'000
                : max_chars.get<std::int64_t>();
    } else if (max_chars.is_number_float()) {
        const double d = max_chars.get<double>();
        // Floats are clamped to plus or minus one billion and truncated, so 2.9 gives 2 and -0.5
        // gives 0, which becomes 1. NaN and infinities give 1.
        n = std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(d, -1e9, 1e9)) : 1;
    } else if (max_chars.is_string()) {
        const std::string s = text::strip(max_chars.get<std::string>());
        static const Regex whole(R"([+-]?[0-9](?:_?[0-9])*)");
        // " 1_000 " is stripped to "1_000", matches the pattern, and drops its underscore to give
        // 1000. Fewer than 12 characters keeps std::stoll within range.
        if (whole.matches(s) && s.size() < 12) {
            std::string digits;
            for (char c : s) {
                if (c != '_') digits.push_back(c);
            }
            n = std::stoll(digits);
        }
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
}

std::vector<std::string> extract_keywords(std::string_view content) {
    // A token is an ASCII word of three or more characters starting with a letter, or a run of two
    // or more CJK ideographs.
    static const Regex token(R"([A-Za-z][A-Za-z0-9_-]{2,}|[\x{4e00}-\x{9fff}]{2,})");
    static const Regex sensitive(R"((?:api[_-]?key|secret|token|password|credential|authorization|private|source|raw))",
                                 Regex::kIgnoreCase);
    static const std::array<const char*, 18> kStopWords = {"or",   "and",  "are",  "for",  "its",   "not",
                                                           "the",  "was",  "also", "from", "into",  "that",
                                                           "this", "with", "about", "after", "their", "those"};
    std::vector<std::string> order;
    std::unordered_map<std::string, std::size_t> counts;
    for (const RegexMatch& m : token.find_all(content)) {
        std::string word = m.str();
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        // The sensitive check matches substrings, so a word such as "resource" is also dropped
        // because it contains "source".
        if (contains(kStopWords, word) || sensitive.contains(word)) continue;
        // The order vector records each word once, at its first appearance, while counts keeps its
        // tally.
        if (counts[word]++ == 0) order.push_back(word);
    }
    // Stable sorting by count keeps first-appearance order among ties. "beta alpha beta gamma"
    // gives beta, alpha, gamma.
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
    if (order.size() > 8) order.resize(8);
    return order;
}

FileAnalysis analyze_file(const std::filesystem::path& path, const std::string&, const std::string&,
                          const Json& max_chars) {
    const std::size_t limit = normalize_char_limit(max_chars);
    const std::string type = file_type_for_extension(file_extension(path));
    // Code, dwg and unknown types return before any filesystem access, so a missing file of those
    // types is never reported as not found.
    if (type == "code") return failure(type, "skipped", "code_file", limit);
    if (type == "dwg") return FileAnalysis{type, text::cut(kDwgSummary, limit), {}, "metadata_only", ""};
    if (type == "unknown") return failure(type, "skipped", "unsupported_format", limit);

    struct stat st {};
    // A directory or other non-regular path is reported the same way as an absent one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failure(type, "unavailable", "file_not_found", limit);
    }
    std::string raw;
    try {
        raw = extract_text(type, path, limit);
    } catch (const extract::ExtractionError& e) {
        switch (e.kind()) {
            case extract::ExtractionError::Kind::kPermissionDenied:
                return failure(type, "unavailable", "permission_denied", limit);
            case extract::ExtractionError::Kind::kProtected:
                return failure(type, "unavailable", "protected_pdf", limit);
            case extract::ExtractionError::Kind::kFailed:
                return failure(type, "unavailable", "extraction_failed", limit);
        }
    }
    // Whitespace runs are collapsed to single spaces before the cut, so the limit counts the
    // compacted text rather than the raw file.
    const std::string compact = text::cut(text::join(text::split_whitespace(raw), " ", SIZE_MAX), limit);
    if (compact.empty()) return failure(type, "unavailable", "no_content", limit);
    std::vector<std::string> keywords = extract_keywords(compact);
    // Only the first three keywords appear in the summary topics, while the full list of up to
    // eight is stored in the result.
    const std::string topics = keywords.empty() ? kNoKeywords : text::join(keywords, "、", 3);
    // The reported count is the length of the compacted text, and the whole sentence is cut again
    // to the limit.
    const std::string summary =
        text::cut(summary_text(file_type_label(type), std::to_string(text::length(compact)), topics), limit);
    return FileAnalysis{type, summary, std::move(keywords), "analyzed", ""};
}

RecognitionResult record_only_recognition(const std::string& file_type) {
    return RecognitionResult{"record_only", "仅记录变更", file_type, "", {}};
}

RecognitionResult failed_recognition(const std::string& file_type) {
    return RecognitionResult{"failed", "识别失败", file_type, "", {}};
}

// Skipped and unavailable statuses both become "failed"; only "metadata_only" becomes record-only.
RecognitionResult recognition_from_analysis(const FileAnalysis& analysis) {
    if (analysis.status == "analyzed") {
        return RecognitionResult{"recognized", "已识别内容", analysis.file_type,
                                 user_facing_summary(analysis.file_type, analysis.summary), analysis.keywords};
    }
    if (analysis.status == "metadata_only") return record_only_recognition(analysis.file_type);
    return failed_recognition(analysis.file_type);
}

RecognitionResult recognize_changed_file(const std::filesystem::path& path, const std::string& relative_path,
                                         const std::string& sha256, const std::string& status,
                                         const Json& max_chars) {
    // The extension comes from relative_path, not path. Deleted files and ".dwg" files therefore
    // never reach analyze_file; a ".dwg" file is recorded with type "dwg", and a file with no
    // extension with "unknown".
    const std::string ext = file_extension(relative_path);
    if (status == "deleted" || !is_analyzable_extension(ext)) {
        return record_only_recognition(ext.empty() ? "unknown" : ext.substr(1));
    }
    return recognition_from_analysis(analyze_file(path, relative_path, sha256, max_chars));
}

// "PDF analysis: 120 characters reviewed; topics: alpha, beta." becomes the Chinese sentence with
// count 120 and topics alpha、beta. The label comes from file_type, not from the prefix in the
// text. A topics text of "none", in any case, becomes kNoKeywords. Summaries that do not match are
// returned untrimmed.
std::string user_facing_summary(const std::string& file_type, const std::string& summary) {
    const std::string trimmed = text::strip(summary);
    const auto m = legacy_summary_pattern().full_match(trimmed);
    if (!m) return summary;
    const std::string english = text::strip(m->group("topics"));
    std::string topics;
    if (text::casefold(english) == "none") {
        topics = kNoKeywords;
    } else {
        std::vector<std::string> parts;
        for (const std::string& part : Regex(",").split(m->group("topics"))) {
            std::string t = text::strip(part);
            if (!t.empty()) parts.push_back(std::move(t));
        }
        topics = text::join(parts, "、", SIZE_MAX);
    }
    return summary_text(file_type_label(file_type), m->str("count"), topics);
}

// Trimmed text in either the legacy or the current generated form counts as metadata.
bool is_analysis_metadata_summary(std::string_view summary) {
    const std::string trimmed = text::strip(summary);
    return legacy_summary_pattern().matches(trimmed) || current_summary_pattern().matches(trimmed);
}

}  // namespace tallwick
