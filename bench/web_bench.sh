#!/usr/bin/env bash
# The runs API under load: with 100 runs stored and the server warm, `wrk -c 8 -d 10s` on
# GET /api/automation/runs?limit=100 beside GET /health in the same run (target: p99 <= 50 ms), and
# the front end's initial load gzipped (target: <= 300 KB).
#
#   bench/web_bench.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bin="$(cd "$build/bin" && pwd)"
share="$(cd "$build/share/tallwick" && pwd)"
work=$(mktemp -d /tmp/tallwick-web-bench-XXXXXX)
source "$(dirname "$0")/bench_lib.sh"
trap 'stop_web; rm -rf "$work"' EXIT

root="$work/root"
make_root "$root" "$work/folder"
for ((i = 0; i < 20; i++)); do printf 'doc %d\n' "$i" > "$work/folder/doc-$i.txt"; done

echo "== storing 100 runs"
for ((day = 0; day < 100; day++)); do
  date=$(date -u -d "2025-01-01 + $day days" +%F)
  printf 'edit %d\n' "$day" >> "$work/folder/doc-$((day % 20)).txt"
  "$bin/tallwick-agent" --config "$root/config.yaml" run --date "$date" > /dev/null
done

start_web "$bin" "$root" "$work"
curl -s -H "Cookie: $cookie" "$base/api/automation/runs?limit=100" | grep -q '"runs"'

echo "== wrk -c 8 -d 10s on the run list; /health probed 20 times a second beside it"
wrk -c 8 -t 2 -d 10s --latency -H "Cookie: $cookie" "$base/api/automation/runs?limit=100" > "$work/runs.txt" &
runs_pid=$!
# A person's page asking /health while the list is under load: its latency, not its throughput.
for _ in $(seq 180); do
  curl -s -o /dev/null -w '%{time_total}\n' "$base/health" >> "$work/health.txt"
  sleep 0.05
done
wait "$runs_pid"
p50=$(awk '$1 == "50%" {print $2}' "$work/runs.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/runs.txt")
rps=$(awk '/Requests\/sec/ {print $2}' "$work/runs.txt")
printf 'runs    p50 %-9s p99 %-9s %s req/s   (target: p99 <= 50 ms)\n' "$p50" "$p99" "$rps"
sort -n "$work/health.txt" | awk '{v[NR] = $1} END {printf "health  p50 %.2fms  p99 %.2fms  (%d probes beside the load)\n", v[int(NR * 0.5)] * 1000, v[int(NR * 0.99)] * 1000, NR}'

initial=0
for asset in $(grep -o '/static/assets/[^"]*' "$share/templates/index.html"); do
  size=$(gzip -9 -c "$share/static/${asset#/static/}" | wc -c)
  initial=$((initial + size))
done
printf 'front end initial load: %d KB gzipped (target <= 300 KB)\n' "$((initial / 1024))"
