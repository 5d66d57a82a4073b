#!/usr/bin/env bash
# Times a whole daily run of the agent program beside a stat walk of the same folder, in one run:
# a folder of 12,000 files of which 1,500 text documents changed since the baseline. Prints the
# ratio against its target and the run's peak memory.
#
#   bench/daily_run_bench.sh [BUILD_DIR]     (FILES, CHANGED and WORK may be set in the environment)
set -euo pipefail

build=${1:-build}
agent="$(cd "$build/bin" && pwd)/tallwick-agent"
files=${FILES:-12000}
changed=${CHANGED:-1500}
work=${WORK:-$(mktemp -d /tmp/tallwick-run-bench-XXXXXX)}
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/bench_lib.sh"

root="$work/root"
folder="$work/folder"
make_root "$root" "$folder"
echo "== making $files files ($changed text documents) in $folder"
make_changed_day "$agent" "$root" "$folder" "$files" "$changed"
# The state before the second day, copied afresh for every timed run (cp -a keeps the times).
mv "$root" "$work/root-before"
find "$folder" -type f -print0 | xargs -0 cat > /dev/null

# This machine is noisy: the walk and the run are each the best of three; every run starts from
# the same state on a fresh copy, as the day does.
walk=1000
run_s=1000
for _ in 1 2 3; do
  start=$(now); find "$folder" -type f -printf '%s %T@ %p\n' > /dev/null; walk=$(min "$walk" "$(elapsed "$start")")
  rm -rf "$root"; cp -a "$work/root-before" "$root"; sync
  start=$(now)
  /usr/bin/time -f '%M' -o "$work/peak_kb" "$agent" --config "$root/config.yaml" run --date 2025-03-02 > "$work/out"
  run_s=$(min "$run_s" "$(elapsed "$start")")
  grep -q '日报任务执行成功' "$work/out"
  grep -q "修改 $changed" "$root/.daily-report/reports/2025-03-02.md"
done

printf 'find stat walk: %.3fs   tallwick-agent run (day 2): %.3fs\n' "$walk" "$run_s"
printf 'run / walk = %.1fx (target <= 8x)   peak memory of the run: %d MiB\n' \
  "$(echo "$run_s / $walk" | bc -l)" "$(( $(cat "$work/peak_kb") / 1024 ))"
