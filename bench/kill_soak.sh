#!/usr/bin/env bash
# Kills a real daily run at random moments, many times, and checks after each that running it
# again ends exactly as the uninterrupted run: the same report, and baselines committed (the next
# day without edits reports no change). Exits 1 at the first difference.
#
#   bench/kill_soak.sh [BUILD_DIR]      (ROUNDS, FILES, CHANGED and WORK may be set in the environment)
set -euo pipefail

build=${1:-build}
agent="$(cd "$build/bin" && pwd)/tallwick-agent"
rounds=${ROUNDS:-40}
files=${FILES:-3000}
changed=${CHANGED:-400}
work=${WORK:-$(mktemp -d /tmp/tallwick-soak-XXXXXX)}
trap 'rm -rf "$work"' EXIT

template="$work/template"
mkdir -p "$template/.daily-report" "$template/folder"
printf 'automation:\n  enabled: false\n' > "$template/config.yaml"
for ((d = 0; d < 30; d++)); do mkdir -p "$template/folder/d$d"; done
for ((i = 0; i < changed; i++)); do printf '方案 %d\n' "$i" > "$template/folder/d$((i % 30))/doc-$i.txt"; done
for ((i = changed; i < files; i++)); do printf 'data %d\n' "$i" > "$template/folder/d$((i % 30))/blob-$i.dat"; done

register() { printf '[{"id": "0a1b2c3d", "name": "soak", "path": "%s/folder"}]\n' "$1" > "$1/.daily-report/folders.json"; }
agent_run() { "$agent" --config "$1/config.yaml" run --date "$2" > /dev/null; }

register "$template"
agent_run "$template" 2025-03-01
for ((i = 0; i < changed; i++)); do printf '方案 %d 修订\n' "$i" > "$template/folder/d$((i % 30))/doc-$i.txt"; done
for ((i = changed; i < changed + 50; i++)); do rm "$template/folder/d$((i % 30))/blob-$i.dat"; done

cp -a "$template" "$work/reference"
register "$work/reference"
start=$(date +%s%N)
agent_run "$work/reference" 2025-03-02
full_ms=$(( ($(date +%s%N) - start) / 1000000 ))
expected="$work/reference/.daily-report/reports/2025-03-02.md"
echo "== uninterrupted run: ${full_ms} ms; $rounds rounds killed at random moments within it"

killed=0
for ((round = 1; round <= rounds; round++)); do
  copy="$work/round"
  rm -rf "$copy"
  cp -a "$template" "$copy"
  register "$copy"
  delay_ms=$(( RANDOM % (full_ms + 20) ))
  "$agent" --config "$copy/config.yaml" run --date 2025-03-02 > /dev/null &
  pid=$!
  sleep "$(printf '0.%03d' "$delay_ms")"
  if kill -9 "$pid" 2> /dev/null; then killed=$((killed + 1)); fi
  wait "$pid" 2> /dev/null || true
  agent_run "$copy" 2025-03-02
  if ! cmp -s "$expected" "$copy/.daily-report/reports/2025-03-02.md"; then
    echo "round $round (killed after ${delay_ms} ms): the report differs from the uninterrupted run"
    diff "$expected" "$copy/.daily-report/reports/2025-03-02.md" | head -20
    exit 1
  fi
  agent_run "$copy" 2025-03-03
  if ! grep -q '没有文件变更。' "$copy/.daily-report/reports/2025-03-03.md"; then
    echo "round $round (killed after ${delay_ms} ms): the baselines were not committed"
    exit 1
  fi
done
echo "soak: $rounds rounds, $killed killed mid-run, every one ended as the uninterrupted run"
