#!/usr/bin/env bash
# `make run`: starts Tallwick, the desktop program, on the user's data root. It prepares the data
# (first start: the default configuration; later: the verified upgrade), serves the application
# on a loopback port and opens it in the browser, or prints the address to open where there is no
# display. A second `make run` while one is running shows the running one again.
#
#   data root: $LOCALAPPDATA/Tallwick when set, else ${XDG_DATA_HOME:-~/.local/share}/Tallwick
set -euo pipefail

build_dir=${1:-build}
exec "$build_dir/bin/tallwick"
