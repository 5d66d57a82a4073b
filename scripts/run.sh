#!/usr/bin/env bash
# `make run`: starts Tallwick's web application on the user's data root and opens it in the
# browser (or prints the address to open where there is no display).
#
#   data root: $LOCALAPPDATA/Tallwick when set, else ${XDG_DATA_HOME:-~/.local/share}/Tallwick
#   DATA/config/config.yaml    the configuration, created from the defaults on first use
#   DATA/.daily-report/        folders, runs, reports
set -euo pipefail

build_dir=${1:-build}
bin="$build_dir/bin"

data_root=${LOCALAPPDATA:+$LOCALAPPDATA/Tallwick}
data_root=${data_root:-${XDG_DATA_HOME:-$HOME/.local/share}/Tallwick}
config="$data_root/config/config.yaml"

mkdir -p "$data_root"
chmod 700 "$data_root"
if [[ ! -f "$config" ]]; then
  mkdir -p "$(dirname "$config")"
  cp "$bin/config.default.yaml" "$config"
  echo "已创建默认配置 / created the default configuration: $config"
fi

args=(--root "$data_root" --config "$config")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # No desktop to open a browser on: the address is printed instead.
  args+=(--no-browser)
fi
exec "$bin/tallwick-web" "${args[@]}"
