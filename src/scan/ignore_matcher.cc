/*
 * Turns ignore-file lines into one case-insensitive regular expression and searches normalized
 * relative paths with it. from_file reads the file, repairs it to valid UTF-8 and passes its lines
 * to from_lines. from_lines skips blank, "#" and "!" lines and joins each translated pattern as a
 * group in one alternation. With no pattern left, the matcher holds no expression and matches
 * nothing.
 */
#include "scan/ignore_matcher.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"

#include <cctype>

namespace tallwick {

std::string IgnoreMatcher::translate(std::string_view pattern) {
    std::string out;
    const bool anchored = !pattern.empty() && pattern.front() == '/';
    if (anchored) pattern.remove_prefix(1);
    const bool directory = !pattern.empty() && pattern.back() == '/';
    if (directory) pattern.remove_suffix(1);
    // An unanchored pattern may begin at the path start or after any slash, so "build" matches
    // both "build" and "src/build".
    out += anchored ? "^" : "(?:^|/)";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            out += ".*";
            ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
        } else if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    // A directory pattern requires a slash after the name, so "/tmp/" becomes "^tmp/". Other
    // patterns end at the path end or at a slash, so "logs" also covers "logs/a.txt".
    out += directory ? "/" : "(?:$|/)";
    return out;
}

IgnoreMatcher IgnoreMatcher::from_lines(const std::vector<std::string>& lines) {
    std::string combined;
    for (const std::string& line : lines) {
        const std::string pattern = text::strip(line);
        if (pattern.empty() || pattern[0] == '#' || pattern[0] == '!') continue;
        if (!combined.empty()) combined += '|';
        combined += "(?:" + translate(pattern) + ")";
    }
    IgnoreMatcher matcher;
    if (!combined.empty()) matcher.combined_ = std::make_shared<Regex>(combined, Regex::kIgnoreCase);
    return matcher;
}

IgnoreMatcher IgnoreMatcher::from_file(const std::filesystem::path& path) {
    std::string content;
    try {
        content = text::to_valid_utf8(fs::read_file(path));
    } catch (const NotFoundError&) {
        return IgnoreMatcher();
    }
    return from_lines(text::split_lines(content));
}

bool IgnoreMatcher::matches(std::string_view path) const {
    if (!combined_) return false;
    std::string normalized(path);
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    if (normalized.starts_with("./")) normalized.erase(0, 2);
    return combined_->contains(normalized);
}

}  // namespace tallwick
