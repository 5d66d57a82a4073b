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
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

root="$work/root"
folder="$work/folder"
mkdir -p "$root/.daily-report" "$folder"
printf 'web:\n  auto_open: false\n' > "$root/config.yaml"
printf '[{"id": "0a1b2c3d", "name": "bench", "path": "%s"}]\n' "$folder" > "$root/.daily-report/folders.json"
for ((d = 0; d < 100; d++)); do mkdir -p "$folder/d$d"; done
for ((i = 0; i < changed; i++)); do printf '项目方案 第 %d 版\n' "$i" > "$folder/d$((i % 100))/doc-$i.txt"; done
for ((i = changed; i < files; i++)); do printf 'data %d\n' "$i" > "$folder/d$((i % 100))/blob-$i.dat"; done
"$bin/tallwick-agent" --config "$root/config.yaml" run --date 2025-03-01 > /dev/null
for ((i = 0; i < changed; i++)); do printf '项目方案 第 %d 版（修订）\n' "$i" > "$folder/d$((i % 100))/doc-$i.txt"; done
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
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2> /dev/null || echo 18766)
"$bin/tallwick-web" --root "$root" --port "$port" --no-browser > "$work/out" 2> /dev/null &
server_pid=$!
for _ in $(seq 50); do grep -q bootstrap "$work/out" 2> /dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/_desktop/bootstrap/[A-Za-z0-9_-]*' "$work/out")
cookie=$(curl -s -o /dev/null -D - "$url" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p' | tr -d '\r')
for _ in 1 2 3; do
  # The route does not commit its scan (the confirm does), so each call scans the same changes.
  start=$(now)
  curl -s -X POST -H "Cookie: $cookie" -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:$port/api/scan/0a1b2c3d" > "$work/answer"
  route=$(min "$route" "$(elapsed "$start")")
  grep -q "\"modified\":$changed" "$work/answer"
done

printf "agent's scan stage: %.3fs   POST /api/scan: %.3fs   ratio %.2fx (target <= 1.5x)\n" \
  "$agent" "$route" "$(echo "$route / $agent" | bc -l)"
