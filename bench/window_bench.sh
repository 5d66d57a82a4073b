#!/usr/bin/env bash
# The desktop window under Xvfb: the time from starting `tallwick` to the page drawn in its
# window (the page's first API answers; best of five starts on a prepared data root), and the idle
# program's resident memory, with WebKit's web processes reported separately.
#
#   bench/window_bench.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
bin="$(cd "$build/bin" && pwd)/tallwick"
work=$(mktemp -d /tmp/tallwick-window-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/local XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1  # the sandbox cannot start as root
mkdir -m 700 "$work/run"

cat > "$work/measure.sh" <<INNER
#!/usr/bin/env bash
set -euo pipefail
best=""
for round in 1 2 3 4 5; do
  start=\$(date +%s%N)
  "$bin" > "$work/log" 2>&1 &
  pid=\$!
  # The page has drawn once its script has fetched what the first screen shows.
  until [[ \$(grep -c '^GET 200' "$work/log" 2>/dev/null || true) -ge 5 ]]; do sleep 0.01; done
  elapsed=\$(( (\$(date +%s%N) - start) / 1000000 ))
  [[ -z \$best || \$elapsed -lt \$best ]] && best=\$elapsed
  if [[ \$round -eq 5 ]]; then
    sleep 3
    own=\$(awk '/VmRSS/ {print \$2}' /proc/\$pid/status)
    web=0
    for child in \$(pgrep -f WebKitWebProcess || true); do web=\$((web + \$(awk '/VmRSS/ {print \$2}' /proc/\$child/status))); done
    network=0
    for child in \$(pgrep -f WebKitNetworkProcess || true); do network=\$((network + \$(awk '/VmRSS/ {print \$2}' /proc/\$child/status))); done
    echo "idle resident memory: tallwick \$((own / 1024)) MiB; web process \$((web / 1024)) MiB; network process \$((network / 1024)) MiB"
  fi
  kill -TERM \$pid
  wait \$pid
done
echo "start to page drawn in the window (best of 5): \${best} ms"
INNER
chmod +x "$work/measure.sh"
echo "== tallwick in its window under Xvfb"
"$bin" --scheduled-run daily > /dev/null || true  # prepares the data root once
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$work/measure.sh" 2> >(grep -v -e '^dbus-daemon' >&2)
