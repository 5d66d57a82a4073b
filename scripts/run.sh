#!/usr/bin/env bash
# `make run`: starts what this build of Tallwick has. The window program and the web application
# are not part of it yet, so this runs today's daily report with the agent command line on the
# user's data root.
set -euo pipefail

build_dir=${1:-build}
bin="$build_dir/bin"

data_root=${LOCALAPPDATA:+$LOCALAPPDATA/Tallwick}
data_root=${data_root:-${XDG_DATA_HOME:-$HOME/.local/share}/Tallwick}
config="$data_root/config/config.yaml"
folders="$data_root/config/.daily-report/folders.json"

if [[ ! -f "$config" ]]; then
  mkdir -p "$(dirname "$config")"
  cp "$bin/config.default.yaml" "$config"
  echo "已创建默认配置 / created the default configuration: $config"
fi

echo "Tallwick: 桌面窗口与网页服务尚未包含在此版本中；下面用命令行代理生成今天的日报。"
echo "Tallwick: the window and the web application are not in this build yet; running today's report with the agent command line."
if [[ ! -s "$folders" ]]; then
  echo
  echo "还没有登记任何目录 / no folder is registered yet. Register one by writing $folders, e.g.:"
  echo '  [{"id": "0a1b2c3d", "name": "我的项目", "path": "/home/me/projects/plan"}]'
fi
echo
echo "\$ tallwick-agent --config $config run"
status=0
"$bin/tallwick-agent" --config "$config" run || status=$?
reports="$(dirname "$config")/.daily-report/reports"
if [[ -d "$reports" ]]; then
  echo
  echo "日报目录 / reports: $reports"
  ls -1 "$reports" | tail -n 5
fi
exit "$status"
