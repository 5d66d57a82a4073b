// Makes and mutates the synthetic folder tree of the scan benchmark.
//
//   bench_tree make   DIR FILES TOTAL_MB   nested directories, mixed sizes, a few files of tens of
//                                          MB, and a node_modules subtree the scanner skips
//   bench_tree mutate DIR PERCENT          adds, modifies, touches and deletes PERCENT of the files
//                                          (a quarter each)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::uint64_t state = 0x9E3779B97F4A7C15ull;
std::uint64_t next_random() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void write_file(const fs::path& path, std::uint64_t size) {
    static std::vector<char> block(1 << 20);
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string());
    while (size > 0) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t r = next_random();
            std::memcpy(block.data() + i, &r, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
        size -= n;
    }
    ::close(fd);
}

fs::path nested_path(const fs::path& root, std::size_t index, const char* prefix) {
    // Four levels: 10 x 10 x 10 directories, so each leaf holds a few dozen files.
    const std::size_t a = index % 10, b = (index / 10) % 10, c = (index / 100) % 10;
    return root / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b)) / ("leaf" + std::to_string(c)) /
           (std::string(prefix) + std::to_string(index) + (index % 3 == 0 ? ".docx" : index % 3 == 1 ? ".txt" : ".bin"));
}

int make(const fs::path& root, std::size_t files, std::uint64_t total_mb) {
    const std::uint64_t total = total_mb * 1'000'000;
    const std::size_t large = 20;                 // files of 30 MB each
    const std::uint64_t large_size = 30'000'000;
    const std::size_t skipped = files / 25;       // under node_modules
    const std::size_t small = files - large - skipped;
    const std::uint64_t small_budget = total > large * large_size ? total - large * large_size : total / 2;
    const std::uint64_t average = std::max<std::uint64_t>(small_budget / std::max<std::size_t>(small, 1), 64);
    for (std::size_t i = 0; i < small; ++i) write_file(nested_path(root, i, "file"), 1 + next_random() % (2 * average));
    for (std::size_t i = 0; i < large; ++i) write_file(root / "media" / ("video" + std::to_string(i) + ".bin"), large_size);
    for (std::size_t i = 0; i < skipped; ++i) {
        write_file(root / "app" / "node_modules" / ("pkg" + std::to_string(i % 50)) / ("m" + std::to_string(i) + ".js"),
                   1 + next_random() % 4096);
    }
    std::printf("made %zu files (%zu under node_modules)\n", files, skipped);
    return 0;
}

int mutate(const fs::path& root, double percent) {
    std::vector<fs::path> all;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().string().find("node_modules") == std::string::npos) {
            all.push_back(entry.path());
        }
    }
    const std::size_t quarter = static_cast<std::size_t>(static_cast<double>(all.size()) * percent / 400.0);
    std::size_t cursor = 7;
    auto pick = [&]() -> const fs::path& {
        cursor = (cursor + 97) % all.size();
        return all[cursor];
    };
    for (std::size_t i = 0; i < quarter; ++i) write_file(root / "added" / ("new" + std::to_string(i) + ".txt"), 2048);
    for (std::size_t i = 0; i < quarter; ++i) write_file(pick(), 3000 + i);
    for (std::size_t i = 0; i < quarter; ++i) {
        const fs::path& p = pick();
        if (fs::exists(p)) ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
    }
    for (std::size_t i = 0; i < quarter; ++i) fs::remove(pick());
    std::printf("mutated %zu files in each of four ways\n", quarter);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "make") return make(argv[2], std::stoul(argv[3]), std::stoull(argv[4]));
        if (argc == 4 && std::string(argv[1]) == "mutate") return mutate(argv[2], std::stod(argv[3]));
    } catch (const std::exception& e) {
        std::cerr << "bench_tree: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: bench_tree make DIR FILES TOTAL_MB | bench_tree mutate DIR PERCENT\n";
    return 2;
}
