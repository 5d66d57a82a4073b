#!/usr/bin/env bash
# Installs every Debian package Tallwick builds, tests or runs with. Idempotent: when all packages
# are present it does nothing and touches no package list.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make
  libsqlite3-dev sqlite3 bc
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libyaml-cpp-dev
  libpcre2-dev
  libutf8proc-dev
  libssl-dev
  libfmt-dev
  libzip-dev
  libexpat1-dev
  libpoppler-cpp-dev
  # brief exports: PDF layout (cairo + Pango over fontconfig) and the tools that check the files
  libcairo2-dev libpango1.0-dev poppler-utils libxml2-utils unzip fonts-dejavu-core
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the front end is built with Node.js; the browser tests drive Debian's Chromium
  nodejs chromium fonts-noto-cjk
  # the window (GTK 3 + WebKitGTK), and what its tests run it under
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus-x11 imagemagick
  # desktop notifications of silent runs (gdbus); the autostart entry's check in the tests
  libglib2.0-bin desktop-file-utils
  # the fuzz harnesses (make fuzz): clang with libFuzzer and the sanitizers
  clang
  # benchmarks
  time wrk
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Some Node.js builds bring npm with them; Debian's own nodejs needs its npm package.
command -v npm > /dev/null || missing+=(npm)

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
