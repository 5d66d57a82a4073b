#!/usr/bin/env bash
# Checks the direction of every dependency in src/: a module includes only its own headers and
# those of the modules below it, and only the wiring and the programs name the real
# implementations of the platform layer (everything else receives them from the wiring).
# Exits 1 with one line per violation.
set -euo pipefail
cd "$(dirname "$0")/../src"

# Each module and the modules it may use directly; what they may use follows.
declare -A uses=(
  [base]=""
  [platform]="base"
  [model]="base"
  [config]="base"
  [analysis]="model"
  [store]="model"
  [scan]="store analysis"
  [report]="scan platform"
  [library]="report"
  [notify]="model platform"
  [review]="library notify"
  [brief]="library"
  [pipeline]="report notify"
  [preferences]="base"
  [services]="pipeline library config review brief preferences"
  [cli]="services"
  [web]="services"
  [desktop]="web"
)

# Modules whose code may choose real outside implementations.
wiring_layers=" services cli web desktop platform "
real_implementations='\b(gtk_web_view_facility|posix_process_runner|systemd_daily_task|windows_daily_task|posix_launcher|curl_http_transport|curl_smtp_sender|systemd_task_scheduler|windows_task_scheduler|xdg_login_launcher|xdg_file_opener|UserKeyProtector|process_environment)\b'

closure() {
  local module=$1 seen=" $1 " queue=($1) next dep
  while ((${#queue[@]})); do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    for dep in ${uses[$next]-}; do
      if [[ $seen != *" $dep "* ]]; then
        seen+="$dep "
        queue+=("$dep")
      fi
    done
  done
  echo "$seen"
}

status=0
for dir in */; do
  module=${dir%/}
  if [[ -z ${uses[$module]+set} ]]; then
    echo "check-includes: src/$module is not in the table of layers"
    status=1
    continue
  fi
  allowed=$(closure "$module")
  while IFS=: read -r file line target; do
    [[ -n $file ]] || continue
    if [[ $allowed != *" $target "* ]]; then
      echo "check-includes: src/$file:$line: $module may not include $target/"
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z_]+/' "$module" | sed -E 's/#include "([a-z_]+)\//\1/')
  if [[ $wiring_layers != *" $module "* ]]; then
    while IFS= read -r hit; do
      echo "check-includes: src/$hit: only the wiring chooses real implementations"
      status=1
    done < <(grep -rnE "$real_implementations" "$module" | grep -vE '^[^:]+:[0-9]+:\s*//' || true)
  fi
done
if ((status == 0)); then
  echo "check-includes: every include points down the layers"
fi
exit "$status"
