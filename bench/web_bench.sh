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
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
mkdir -p "$root/.daily-report" "$work/folder"
printf 'web:\n  auto_open: false\n' > "$root/config.yaml"
printf '[{"id": "0a1b2c3d", "name": "bench", "path": "%s"}]\n' "$work/folder" > "$root/.daily-report/folders.json"
for ((i = 0; i < 20; i++)); do printf 'doc %d\n' "$i" > "$work/folder/doc-$i.txt"; done

echo "== storing 100 runs"
for ((day = 0; day < 100; day++)); do
  date=$(date -u -d "2025-01-01 + $day days" +%F)
  printf 'edit %d\n' "$day" >> "$work/folder/doc-$((day % 20)).txt"
  "$bin/tallwick-agent" --config "$root/config.yaml" run --date "$date" > /dev/null
done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2> /dev/null || echo 18765)
"$bin/tallwick-web" --root "$root" --port "$port" --no-browser > "$work/out" 2> /dev/null &
server_pid=$!
for _ in $(seq 50); do grep -q bootstrap "$work/out" 2> /dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/_desktop/bootstrap/[A-Za-z0-9_-]*' "$work/out")
cookie=$(curl -s -o /dev/null -D - "$url" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p' | tr -d '\r')
base="http://127.0.0.1:$port"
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
