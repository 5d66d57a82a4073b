/*
 * Creates a unique directory under the system temporary directory on construction and deletes its
 * whole tree on destruction; write fills files inside it.
 */
#pragma once

// A fresh directory for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tallwick::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallwick-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be writable; afterwards it holds
        // the real path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes `contents` to `rel`, creating parent directories.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view contents) const {
        const auto full = path_ / rel;
        std::filesystem::create_directories(full.parent_path());
        // Binary mode writes the bytes unchanged and replaces any existing file.
        std::ofstream out(full, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return full;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tallwick::testing
