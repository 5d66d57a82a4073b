#pragma once

// The ignore file `.dailyreportignore`: one pattern per line, matched case-insensitively against
// paths relative to a scanned folder. "#" lines are comments; "!" lines are skipped (there is no
// negation).
//
//   /x    anchored at the start          x/   a directory: something must follow
//   **    any run, slashes included      *    any run without a slash     ?   one non-slash

#include "base/regex.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

class IgnoreMatcher {
public:
    IgnoreMatcher() = default;

    // A missing file gives a matcher without rules.
    static IgnoreMatcher from_file(const std::filesystem::path& path);
    static IgnoreMatcher from_lines(const std::vector<std::string>& lines);

    // Backslashes become slashes and one leading "./" is dropped before matching. Directories are
    // passed with a trailing slash.
    bool matches(std::string_view path) const;

    bool empty() const { return !combined_; }

    // The regular expression one pattern line translates to.
    static std::string translate(std::string_view pattern);

private:
    // All rules as one alternation, so a path costs one search whatever the number of rules.
    std::shared_ptr<const Regex> combined_;
};

}  // namespace tallwick
