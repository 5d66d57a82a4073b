#!/usr/bin/env bash
# `make run`: starts what this build of Tallwick has. The window program and the web application
# are not part of it yet, so this runs the agent command line on the user's data root.
set -euo pipefail

build_dir=${1:-build}
bin="$build_dir/bin"

data_root=${LOCALAPPDATA:+$LOCALAPPDATA/Tallwick}
data_root=${data_root:-${XDG_DATA_HOME:-$HOME/.local/share}/Tallwick}
config="$data_root/config/config.yaml"

if [[ ! -f "$config" ]]; then
  mkdir -p "$(dirname "$config")"
  cp "$bin/config.default.yaml" "$config"
  echo "已创建默认配置 / created the default configuration: $config"
fi

echo "Tallwick: 桌面窗口与网页服务尚未包含在此版本中；下面运行命令行代理。"
echo "Tallwick: the window and the web application are not in this build yet; running the agent command line."
echo
"$bin/tallwick-agent" --help
echo
echo "\$ tallwick-agent --config $config run"
status=0
"$bin/tallwick-agent" --config "$config" run || status=$?
echo "(exit $status)"
