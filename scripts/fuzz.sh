#!/usr/bin/env bash
# `make fuzz`: builds every libFuzzer harness of fuzz/ with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer, coverage) in build-fuzz/, then runs each for FUZZ_SECONDS seconds
# (default 60) over its seed corpus and dictionary. Any crash, leak, time-out (10 s for one input)
# or out-of-memory (2 GB) fails the run; the input that caused it is kept in
# build-fuzz/fuzz-findings/<harness>/. The grown corpora stay in build-fuzz/fuzz-corpus/.
#
#   FUZZ_SECONDS=600 make fuzz        FUZZ_ONLY=pdf_fuzz make fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
only=${FUZZ_ONLY:-}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTALLWICK_FUZZ=ON -DTALLWICK_BUILD_UI=OFF \
  -DTALLWICK_BUILD_TESTS=OFF -DTALLWICK_BUILD_BENCH=OFF -DTALLWICK_WINDOW=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j "$(nproc)"

# harness, dictionary, largest input
harnesses=(
  "scan_codec_fuzz json 65536"
  "report_parser_fuzz markdown 65536"
  "config_fuzz yaml 16384"
  "folder_registry_fuzz json 16384"
  "chat_reply_fuzz json 65536"
  "review_reply_fuzz json 65536"
  "brief_draft_fuzz brief 131072"
  "brief_rewrite_fuzz brief_rewrite 65536"
  "ooxml_fuzz zip 262144"
  "pdf_fuzz pdf 262144"
  "dxf_fuzz dxf 65536"
  "legacy_fuzz - 262144"
  "web_input_fuzz json 65536"
)

summary=()
failed=()
for line in "${harnesses[@]}"; do
  read -r name dict max_len <<< "$line"
  [[ -z $only || $only == "$name" ]] || continue
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  seeds="fuzz/corpus/${name%_fuzz}"
  [[ -d $seeds ]] && cp -n "$seeds"/* "$corpus"/ 2> /dev/null || true
  [[ $name == config_fuzz ]] && cp -n config.default.yaml "$corpus/config.default.yaml"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$max_len"
           -artifact_prefix="$findings/" -print_final_stats=1)
  [[ $dict != - ]] && options+=(-dict="fuzz/dict/$dict.dict")
  echo "== $name (${seconds}s)"
  log="$build/fuzz-findings/$name.log"
  if "$build/fuzz/$name" "${options[@]}" "$corpus" > "$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5 || true
  fi
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || echo "cov: ?")
  summary+=("$(printf '%-22s %-7s %12s runs   %s' "$name" "$status" "$runs" "$cov")")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "findings in: ${failed[*]} (inputs kept in $build/fuzz-findings/)"
  exit 1
fi
