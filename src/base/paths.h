#pragma once

// Predicates over paths: the rules that decide which relative paths the program stores, which
// configured paths stay inside their base, and which files it reads.

#include <filesystem>
#include <string_view>

namespace tallwick::paths {

// A relative path whose segments are separated by "/": not empty, not starting with "/", no NUL,
// and no empty, "." or ".." segment. Colons and backslashes are ordinary characters of a segment.
bool is_plain_relative_path(std::string_view path);

// The relative-path rule of the configuration: false when the value, read with POSIX or with
// Windows path syntax, is absolute, has a drive or a root, or has a ".." component.
bool is_contained_relative_path(std::string_view value);

// True for a path text that is absolute in POSIX or Windows syntax ("/x", "\\x", "C:x").
bool is_absolute_path_text(std::string_view path);

// True when `path` itself is a regular file; a link, even to a regular file, is not.
bool is_regular_non_link(const std::filesystem::path& path);

}  // namespace tallwick::paths
