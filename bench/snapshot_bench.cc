// Measures one scan, compare and commit of a folder through the real SnapshotStore.
//
//   snapshot_bench run    FOLDER DB DATE   scan + compare + commit, each phase timed
//   snapshot_bench rescan FOLDER DB        scan + compare only (nothing is written)
//   snapshot_bench seed   FOLDER DB N      commits the folder's scan under N consecutive dates
//   snapshot_bench commit FOLDER DB DATE   commit only (the untimed scan comes first)
//   snapshot_bench sql    FOLDER DATE      prints the same commit as SQL for the sqlite3 shell

#include "bench/bench_util.h"
#include "base/time.h"
#include "config/config.h"
#include "scan/snapshot_store.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace tallwick;

namespace {

ScanRules default_rules() {
    const Config defaults = default_config();
    return ScanRules{IgnoreMatcher(), config_string_list(defaults, "exclude_dirs"),
                     config_string_list(defaults, "exclude_extensions"), max_file_size_bytes(defaults)};
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

int usage() {
    std::cerr << "usage: snapshot_bench run|rescan|seed|commit|sql FOLDER ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    try {
        if (mode == "sql") {
            SnapshotStore scratch("/tmp/tallwick-bench-scratch.db", default_rules());
            const auto entries = scratch.scan(folder, "bench");
            std::remove("/tmp/tallwick-bench-scratch.db");
            std::printf("PRAGMA foreign_keys = ON;\nBEGIN;\nDELETE FROM snapshots WHERE date = %s;\n",
                        sql_text(argv[3]).c_str());
            // A fixed id above every seeded snapshot stands in for the id the program takes.
            std::printf("INSERT INTO snapshots (id, date, scanned_at, total_files) VALUES (100000, %s, "
                        "'2025-01-01T18:00:00', %zu);\n",
                        sql_text(argv[3]).c_str(), entries.size());
            for (const FileEntry& e : entries) {
                std::printf(
                    "INSERT INTO files (snapshot_id, path, size, modified, label, sha256) VALUES "
                    "(100000, %s, %lld, %s, %s, %s);\n",
                    sql_text(e.path).c_str(), static_cast<long long>(e.size), sql_text(e.modified).c_str(),
                    sql_text(e.label).c_str(), sql_text(e.sha256).c_str());
            }
            std::printf("COMMIT;\n");
            return 0;
        }
        const SnapshotStore store(argv[3], default_rules());
        if (mode == "run" && argc == 5) {
            bench::Stopwatch scan_clock;
            const auto entries = store.scan(folder, "bench");
            const double scan_s = scan_clock.seconds();
            bench::Stopwatch compare_clock;
            const ChangeSet changes = store.compare(entries);
            const double compare_s = compare_clock.seconds();
            bench::Stopwatch commit_clock;
            store.commit(argv[4], entries);
            const double commit_s = commit_clock.seconds();
            std::printf("entries=%zu added=%zu modified=%zu deleted=%zu scan_s=%.3f compare_s=%.3f commit_s=%.3f "
                        "total_s=%.3f peak_rss_kib=%ld\n",
                        entries.size(), changes.added.size(), changes.modified.size(), changes.deleted.size(), scan_s,
                        compare_s, commit_s, scan_s + compare_s + commit_s, bench::peak_rss_kib());
        } else if (mode == "rescan") {
            bench::Stopwatch clock;
            const auto entries = store.scan(folder, "bench");
            const double scan_s = clock.seconds();
            const ChangeSet changes = store.compare(entries);
            const double total_s = clock.seconds();
            std::printf("entries=%zu added=%zu modified=%zu deleted=%zu scan_s=%.3f compare_s=%.3f total_s=%.3f "
                        "peak_rss_kib=%ld\n",
                        entries.size(), changes.added.size(), changes.modified.size(), changes.deleted.size(), scan_s,
                        total_s - scan_s, total_s, bench::peak_rss_kib());
        } else if (mode == "seed" && argc == 5) {
            const auto entries = store.scan(folder, "bench");
            const int count = std::stoi(argv[4]);
            for (int i = 0; i < count; ++i) store.commit(Date{2024, 1, 1}.add_days(i).to_string(), entries);
            std::printf("seeded=%d entries=%zu\n", count, entries.size());
        } else if (mode == "commit" && argc == 5) {
            const auto entries = store.scan(folder, "bench");
            bench::Stopwatch clock;
            store.commit(argv[4], entries);
            std::printf("entries=%zu commit_s=%.3f\n", entries.size(), clock.seconds());
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "snapshot_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
