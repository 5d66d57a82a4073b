#!/usr/bin/env bash
# The record under load: with 365 daily reports stored, `wrk -c 8 -d 10s` on the outcomes
# dashboard of a week and on a report search (targets: median <= 100 ms, p99 <= 250 ms each).
#
#   bench/record_bench.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bin="$(cd "$build/bin" && pwd)"
work=$(mktemp -d /tmp/tallwick-record-bench-XXXXXX)
source "$(dirname "$0")/bench_lib.sh"
trap 'stop_web; rm -rf "$work"' EXIT

root="$work/root"
reports="$root/.daily-report/reports"
make_root "$root" "$work/folder"
mkdir -p "$reports"
echo "== writing 365 daily reports"
for ((day = 0; day < 365; day++)); do
  date=$(date -u -d "2025-01-01 + $day days" +%F)
  {
    printf '# %s 工作日报\n\n## 今日成果\n\n' "$date"
    for project in 方案 预算 交付; do printf '### %s\n完成%s第 %d 项工作；整理了相关资料。\n\n' "$project" "$project" "$day"; done
    printf '## 关键进展\n推进第 %d 天的计划\n\n## 明日计划\n继续\n\n## 文件变更\n新增 2 · 修改 1 · 删除 0\n\n' "$day"
    printf -- '- 新增｜方案/说明-%d.docx｜已识别内容\n- 新增｜预算/表-%d.xlsx｜已识别内容\n- 修改｜交付/清单.txt｜已识别内容\n' "$day" "$day"
  } > "$reports/$date.md"
done

start_web "$bin" "$root" "$work"

measure() {
  local name=$1 path=$2
  curl -s -H "Cookie: $cookie" "$base$path" | grep -q '"status":"ok"'
  wrk -c 8 -t 2 -d 10s --latency -H "Cookie: $cookie" "$base$path" > "$work/$name.txt"
  printf '%-9s p50 %-9s p99 %-9s %s req/s   (targets: p50 <= 100 ms, p99 <= 250 ms)\n' "$name" \
    "$(awk '$1 == "50%" {print $2}' "$work/$name.txt")" "$(awk '$1 == "99%" {print $2}' "$work/$name.txt")" \
    "$(awk '/Requests\/sec/ {print $2}' "$work/$name.txt")"
}
measure outcomes "/api/outcomes?range=week&anchor=2025-06-18"
measure search "/api/reports?limit=100&q=%E4%BA%A4%E4%BB%98"
