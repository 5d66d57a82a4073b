#!/usr/bin/env bash
# Times Tallwick's scan beside find and sha256sum over the same synthetic tree, in one run, and
# prints the ratios against their targets.
#
#   bench/scan_bench.sh [BUILD_DIR]      (FILES, TOTAL_MB and WORK may be set in the environment)
set -euo pipefail

build=${1:-build}
bin="$build/bench"
files=${FILES:-50000}
total_mb=${TOTAL_MB:-1500}
work=${WORK:-$(mktemp -d /tmp/tallwick-bench-XXXXXX)}
tree="$work/tree"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# The same files the scanner looks at: everything but node_modules.
list_files() { find "$tree" -path '*/node_modules' -prune -o -type f -print0; }

echo "== making $files files, about $total_mb MB, in $tree"
"$bin/bench_tree" make "$tree" "$files" "$total_mb"
# Warm the page cache so that every contender reads from memory.
list_files | xargs -0 cat > /dev/null

echo "== first scan"
start=$(now); find "$tree" -path '*/node_modules' -prune -o -type f -printf '%s %T@ %p\n' > /dev/null; find_s=$(elapsed "$start")
start=$(now); list_files | xargs -0 sha256sum > /dev/null; sha_s=$(elapsed "$start")
first=$("$bin/snapshot_bench" run "$tree" "$work/f.db" 2025-01-01)
echo "find: ${find_s}s  sha256sum: ${sha_s}s"
echo "tallwick: $first"

echo "== rescan after 1% churn"
"$bin/bench_tree" mutate "$tree" 1
list_files | xargs -0 cat > /dev/null
# This machine is noisy: the best of three runs of each side (the rescan writes nothing).
find2_s=99; rescan_best=99
for _ in 1 2 3; do
  start=$(now); find "$tree" -path '*/node_modules' -prune -o -type f -printf '%s %T@ %p\n' > /dev/null
  find2_s=$(min "$find2_s" "$(elapsed "$start")")
  rescan=$("$bin/snapshot_bench" rescan "$tree" "$work/f.db")
  echo "tallwick: $rescan"
  rescan_best=$(min "$rescan_best" "$(field total_s "$rescan")")
done
echo "find (best of 3): ${find2_s}s  tallwick rescan (best of 3): ${rescan_best}s"

echo "== commit into a database holding 30 snapshots"
"$bin/snapshot_bench" seed "$tree" "$work/seeded.db" 30
"$bin/snapshot_bench" sql "$tree" 2025-06-01 > "$work/commit.sql"
# Best of three on each side, every run on fresh copies of the seeded database.
shell_s=99; commit_s=99
for _ in 1 2 3; do
  cp "$work/seeded.db" "$work/shell.db"
  cp "$work/seeded.db" "$work/ours.db"
  # Flush the copies now, or whichever side syncs first also pays for writing them out.
  sync
  start=$(now); sqlite3 "$work/shell.db" < "$work/commit.sql"; shell_run=$(elapsed "$start")
  shell_s=$(min "$shell_s" "$shell_run")
  ours=$("$bin/snapshot_bench" commit "$tree" "$work/ours.db" 2025-06-01)
  echo "sqlite3 shell: ${shell_run}s  tallwick: $ours"
  commit_s=$(min "$commit_s" "$(field commit_s "$ours")")
done
echo "sqlite3 shell (best of 3): ${shell_s}s  tallwick commit (best of 3): ${commit_s}s"

first_total=$(field total_s "$first")
rescan_total=$rescan_best
echo
echo "== ratios (target)"
echo "first scan / sha256sum:        $(ratio "$first_total" "$sha_s")  (<= 0.40)"
echo "rescan / find stat walk:       $(ratio "$rescan_total" "$find2_s")  (<= 1.50)"
echo "commit / sqlite3 shell:        $(ratio "$commit_s" "$shell_s")  (<= 0.50)"
echo "peak memory, first scan:       $(field peak_rss_kib "$first") KiB for $(field entries "$first") entries"
