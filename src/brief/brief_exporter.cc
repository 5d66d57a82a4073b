/*
 * Exports a draft as a new docx or pdf file. export_brief checks the format and that a key outcome
 * has text, resolves the target folder, builds the document, claims a fresh name by exclusive
 * create, renders, and writes the bytes atomically over the empty claim. A failure after the claim
 * removes the claimed file, so only complete exports remain. export_file_stem cleans and cuts the
 * title into the name's stem.
 */
#include "brief/brief_exporter.h"

#include "base/fs.h"
#include "base/regex.h"
#include "base/text.h"
#include "brief/docx_renderer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tallwick {
namespace {

constexpr std::size_t kMaxStemCharacters = 80;
// Matches the "(9999)" that the byte limit below leaves room for.
constexpr int kMaxCandidates = 9999;
// A file name holds at most 255 bytes; the longest suffix a stem receives is "(9999).docx".
constexpr std::size_t kMaxStemBytes = 255 - std::char_traits<char>::length("(9999).docx");

// Strips leading and trailing blanks, dots and underscores; a stem made only of these becomes "".
std::string trim_stem(std::string stem) {
    const auto first = stem.find_first_not_of(" ._");
    if (first == std::string::npos) return "";
    return stem.substr(first, stem.find_last_not_of(" ._") - first + 1);
}

// True as soon as any key_outcomes row has a non-blank string "text"; rows of other shapes just do
// not count.
bool has_key_outcome(const Json& draft) {
    if (!member(draft, "key_outcomes").is_array()) return false;
    for (const Json& row : member(draft, "key_outcomes")) {
        const Json& value = member(row, "text");
        if (value.is_string() && !text::strip(value.get<std::string>()).empty()) return true;
    }
    return false;
}

// The given folder (after fs::expand_user) or the managed directory must resolve to an existing
// directory; either failure gives the same message.
std::filesystem::path target_folder(const std::optional<std::filesystem::path>& folder,
                                    const std::filesystem::path& managed) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(folder ? fs::expand_user(*folder) : managed, error);
    if (error || !std::filesystem::is_directory(resolved, error)) throw BriefExportError("导出目录不可用");
    return resolved;
}

// Claims the first free name with an exclusive create that never follows a link.
std::filesystem::path reserve(const std::filesystem::path& folder, const std::string& stem, const std::string& format) {
    // Tries "stem.fmt", then "stem(2).fmt" up to "stem(9999).fmt". Only EEXIST moves on to the
    // next name; any other error stops at once. The descriptor is closed straight away, and the
    // empty file is the claim.
    for (int n = 1; n <= kMaxCandidates; ++n) {
        const std::string name = stem + (n == 1 ? "" : "(" + std::to_string(n) + ")") + "." + format;
        const std::filesystem::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) throw BriefExportError("导出文件创建失败");
    }
    throw BriefExportError("export_name_exhausted");
}

}  // namespace

// Runs of unsafe characters become one "_", so "a/b c" gives "a_b_c". The stem is cut to 80
// characters first, then trimmed one character at a time while its UTF-8 bytes exceed the limit,
// and trimmed again because a cut can expose a trailing "_" or ".".
std::string export_file_stem(const std::string& title) {
    static const Regex unsafe("[^\\w\\x{4e00}-\\x{9fff}.-]+");
    std::string stem = text::cut(trim_stem(unsafe.replace_literal(text::to_valid_utf8(title), "_")), kMaxStemCharacters);
    while (stem.size() > kMaxStemBytes) stem = text::cut(stem, text::length(stem) - 1);
    stem = trim_stem(stem);
    return stem.empty() ? "Tallwick工作汇报" : stem;
}

BriefExporter::BriefExporter(const std::filesystem::path& base_directory, FontResolver font_resolver)
    : exports_directory_(base_directory / "briefs" / "exports"), font_resolver_(std::move(font_resolver)) {
    // Refused before the directory is created, so the exports never land through a link.
    if (fs::is_symbolic_link(exports_directory_)) throw BriefExportError("导出目录不能是符号链接");
    fs::ensure_directory(exports_directory_);
}

std::filesystem::path BriefExporter::export_brief(const Json& draft, const std::string& format,
                                                  const std::optional<std::filesystem::path>& folder) const {
    // Every check and the document build come before the name is claimed, so invalid input creates
    // no file.
    if (format != "docx" && format != "pdf") throw BriefExportError("不支持的导出格式");
    if (!draft.is_object() || !has_key_outcome(draft)) throw BriefExportError("至少补充一项关键成果");
    const std::filesystem::path directory = target_folder(folder, exports_directory_);
    const Json document = build_brief_document(draft);
    const Json& title = member(draft, "title");
    const std::filesystem::path target =
        reserve(directory, export_file_stem(title.is_string() ? title.get<std::string>() : ""), format);
    // A failed render leaves nothing behind: the claimed name is given up again.
    const auto give_up = [&target] {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
    };
    try {
        // IoError becomes one fixed message; any other exception is rethrown unchanged after the
        // claim is removed.
        const std::string bytes = format == "docx" ? docx_bytes(document) : pdf_bytes(document, font_resolver_);
        // The whole file replaces the empty claim at once: a reader never sees half of it.
        fs::atomic_write(target, bytes, fs::Sync::kYes);
        return target;
    } catch (const IoError&) {
        give_up();
        throw BriefExportError("导出文件写入失败");
    } catch (...) {
        give_up();
        throw;
    }
}

}  // namespace tallwick
