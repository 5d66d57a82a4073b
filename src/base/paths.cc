#include "base/paths.h"

#include "base/text.h"

#include <sys/stat.h>

namespace tallwick::paths {

bool is_plain_relative_path(std::string_view path) {
    // ":" and "\\" are ordinary characters of a Linux file name ("会议 10:30.txt"); only "/"
    // separates, and NUL can never be part of a name.
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_contained_relative_path(std::string_view value) {
    // POSIX reading: "/" separates, a leading "/" is a root.
    if (!value.empty() && value[0] == '/') return false;
    // Windows reading: both slashes separate; a leading separator is a root (or the start of a
    // UNC prefix); a character followed by a colon is a drive.
    if (!value.empty() && value[0] == '\\') return false;
    const std::u32string cps = text::decode(value);
    if (cps.size() >= 2 && cps[1] == U':') return false;
    std::string component;
    auto dotdot = [&]() { return component == ".."; };
    for (char c : value) {
        if (c == '/' || c == '\\') {
            if (dotdot()) return false;
            component.clear();
        } else {
            component.push_back(c);
        }
    }
    return !dotdot();
}

bool is_absolute_path_text(std::string_view p) {
    if (p.empty()) return false;
    if (p[0] == '/' || p[0] == '\\') return true;
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool is_regular_non_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tallwick::paths
