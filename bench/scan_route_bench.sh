#!/usr/bin/env bash
# The interactive scan beside the daily run's own scan, in one run: a registered folder of 12,000
# files of which 1,500 text documents changed since its baseline. The agent's scan stage is timed
# by stopping the agent where generation would begin (its crash seam `stage.generate`); the route
# by POST /api/scan/<id> on a warm server. Target: the route at most 1.5 times the agent's scan.
#
#   bench/scan_route_bench.sh [BUILD_DIR]      (FILES, CHANGED and WORK may be set in the environment)
set -euo pipefail

build=${1:-build}
bin="$(cd "$build/bin" && pwd)"
files=${FILES:-12000}
changed=${CHANGED:-1500}
work=${WORK:-$(mktemp -d /tmp/tallwick-scan-route-XXXXXX)}
source "$(dirname "$0")/bench_lib.sh"
trap 'stop_web; rm -rf "$work"' EXIT

root="$work/root"
folder="$work/folder"
make_root "$root" "$folder"
make_changed_day "$bin/tallwick-agent" "$root" "$folder" "$files" "$changed"
mv "$root" "$work/root-before"
find "$folder" -type f -print0 | xargs -0 cat > /dev/null

agent=1000
route=1000
for _ in 1 2 3; do
  rm -rf "$root"; cp -a "$work/root-before" "$root"; sync
  start=$(now)
  # The agent kills itself where generation would begin; the shell's notice of that is dropped.
  { TALLWICK_FAILPOINT=stage.generate "$bin/tallwick-agent" --config "$root/config.yaml" run --date 2025-03-02 \
    > /dev/null 2>&1 || true; } 2> /dev/null
  agent=$(min "$agent" "$(elapsed "$start")")
done

rm -rf "$root"; cp -a "$work/root-before" "$root"
start_web "$bin" "$root" "$work"
for _ in 1 2 3; do
  # The route does not commit its scan (the confirm does), so each call scans the same changes.
  start=$(now)
  curl -s -X POST -H "Cookie: $cookie" -H 'Content-Type: application/json' -d '{}' \
    "$base/api/scan/0a1b2c3d" > "$work/answer"
  route=$(min "$route" "$(elapsed "$start")")
  grep -q "\"modified\":$changed" "$work/answer"
done

printf "agent's scan stage: %.3fs   POST /api/scan: %.3fs   ratio %.2fx (target <= 1.5x)\n" \
  "$agent" "$route" "$(echo "$route / $agent" | bc -l)"
