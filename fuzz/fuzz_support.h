#pragma once

// What the harnesses share: the input as text, and a scratch file for the parsers that read a
// path (each harness process writes one file over and over).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tallwick::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file named `name` in a private directory of this process, holding `data`.
inline std::filesystem::path scratch_file(const std::string& name, std::string_view data) {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallwick-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    const std::filesystem::path path = dir / name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    return path;
}

}  // namespace tallwick::fuzz
