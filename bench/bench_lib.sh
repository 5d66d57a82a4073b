# Shared by the benchmark scripts (sourced): timing, a runtime root with one registered folder,
# the folder of a day's changes, and a tallwick-web on a free loopback port with its cookie.

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

# make_root ROOT FOLDER: config.yaml (no automation, no browser) and FOLDER registered as "bench".
make_root() {
  mkdir -p "$1/.daily-report" "$2"
  printf 'automation:\n  enabled: false\nweb:\n  auto_open: false\n' > "$1/config.yaml"
  printf '[{"id": "0a1b2c3d", "name": "bench", "path": "%s"}]\n' "$2" > "$1/.daily-report/folders.json"
}

# make_changed_day AGENT ROOT FOLDER FILES CHANGED: FILES files of which the first CHANGED are
# text documents, committed as the baseline of 2025-03-01, then the documents edited.
make_changed_day() {
  local agent=$1 root=$2 folder=$3 files=$4 changed=$5 i d
  for ((d = 0; d < 100; d++)); do mkdir -p "$folder/d$d"; done
  for ((i = 0; i < changed; i++)); do printf '项目方案 第 %d 版\n预算与进度说明\n' "$i" > "$folder/d$((i % 100))/doc-$i.txt"; done
  for ((i = changed; i < files; i++)); do printf 'data %d\n' "$i" > "$folder/d$((i % 100))/blob-$i.dat"; done
  "$agent" --config "$root/config.yaml" run --date 2025-03-01 > /dev/null
  for ((i = 0; i < changed; i++)); do
    printf '项目方案 第 %d 版（修订）\n预算与进度说明\n' "$i" > "$folder/d$((i % 100))/doc-$i.txt"
  done
}

# start_web BIN ROOT WORK: starts tallwick-web on ROOT; sets web_pid, base and cookie.
start_web() {
  local bin=$1 root=$2 work=$3 port url
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' \
    2> /dev/null || echo $((20000 + RANDOM % 20000)))
  "$bin/tallwick-web" --root "$root" --port "$port" --no-browser > "$work/web.out" 2> /dev/null &
  web_pid=$!
  for _ in $(seq 200); do grep -q bootstrap "$work/web.out" 2> /dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://127.0.0.1:[0-9]*/_desktop/bootstrap/[A-Za-z0-9_-]*' "$work/web.out")
  cookie=$(curl -s -o /dev/null -D - "$url" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p' | tr -d '\r')
  base="http://127.0.0.1:$port"
}

stop_web() {
  if [[ -n "${web_pid:-}" ]]; then
    kill "$web_pid" 2> /dev/null || true
    wait "$web_pid" 2> /dev/null || true
  fi
}
