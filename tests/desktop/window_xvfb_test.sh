#!/usr/bin/env bash
# The built `tallwick` in a real window under Xvfb, on a temporary data root: it listens on
# 127.0.0.1 only, /health answers and the API refuses a request without the session cookie, the
# window shows the page (a screenshot is kept for a person to look at), a second start exits 0
# leaving one listener, closing the window frees the port and the lock. Without a display, an
# upgrade failure's text reaches standard error.
#
#   window_xvfb_test.sh TALLWICK_BIN SCREENSHOT_PATH
set -euo pipefail

bin=$1
screenshot=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LOCALAPPDATA=$tmp/local XDG_CONFIG_HOME=$tmp/xdg XDG_RUNTIME_DIR=$tmp/run
# WebKit's sandbox cannot start as root, which is how CI runs; only the tests turn it off.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
mkdir -m 700 "$tmp/run"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Without a display: a data root made by a newer version is refused in words, on standard error.
mkdir -p "$LOCALAPPDATA/Tallwick"
printf '%s' '{"app_version":"9.0","backup_name":"","completed_at":"","error_code":"","schema_version":2,"source_kind":"current","started_at":"","status":"ready"}' \
  > "$LOCALAPPDATA/Tallwick/upgrade-state.json"
set +e
stderr=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&1 >/dev/null)
status=$?
set -e
[[ $status -eq 1 ]] || fail "a blocked upgrade exits $status"
[[ $stderr == *"当前数据由更新版本创建，请安装最新版 Tallwick。"* ]] || fail "no upgrade message on standard error: $stderr"
rm "$LOCALAPPDATA/Tallwick/upgrade-state.json"

cat > "$tmp/in-display.sh" <<INNER
#!/usr/bin/env bash
set -euo pipefail
fail() { echo "FAIL: \$*" >&2; exit 1; }
"$bin" > "$tmp/first.log" 2>&1 &
first=\$!
address=""
for _ in \$(seq 1 300); do
  address=\$(ss -ltnpH 2>/dev/null | grep "pid=\$first," | awk '{print \$4}' | head -1 || true)
  [[ -n \$address ]] && break
  sleep 0.1
done
[[ -n \$address ]] || fail "no listener: \$(cat "$tmp/first.log")"
[[ \$address == 127.0.0.1:* ]] || fail "listens on \$address"
[[ \$(curl -s -o /dev/null -w '%{http_code}' "http://\$address/health") == 200 ]] || fail "/health"
[[ \$(curl -s -o /dev/null -w '%{http_code}' "http://\$address/api/status") == 403 ]] || fail "API without the cookie"

timeout 30 "$bin" > "$tmp/second.log" 2>&1 || fail "the second start exited \$?"
[[ \$(ss -ltnpH 2>/dev/null | grep -c "pid=\$first," || true) -eq 1 ]] || fail "the first one stopped serving"

# The page is drawn once its script has asked for the runs.
for _ in \$(seq 1 300); do
  [[ \$(grep -c '^GET 200' "$tmp/first.log" || true) -ge 5 ]] && break
  sleep 0.1
done
sleep 1
import -window root "$screenshot"
colors=\$(identify -format '%k' "$screenshot")
[[ \$colors -gt 50 ]] || fail "the window shows \$colors colours: nothing drawn"

kill -TERM \$first
wait \$first || fail "closing the window exited \$?"
curl -s -o /dev/null "http://\$address/health" && fail "the port is still served"
# The lock is free again: a new start serves.
"$bin" > "$tmp/third.log" 2>&1 &
third=\$!
for _ in \$(seq 1 300); do
  [[ -n \$(ss -ltnpH 2>/dev/null | grep "pid=\$third," || true) ]] && break
  sleep 0.1
done
[[ -n \$(ss -ltnpH 2>/dev/null | grep "pid=\$third," || true) ]] || fail "a start after closing does not serve"
kill -TERM \$third
wait \$third
echo "window test passed"
INNER
chmod +x "$tmp/in-display.sh"
mkdir -p "$(dirname "$screenshot")"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$tmp/in-display.sh" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
