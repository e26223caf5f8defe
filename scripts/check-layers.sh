#!/usr/bin/env bash
# Guards the layout of src/: a folder includes only itself and the folders of lower tiers.
# Tiers from the bottom; folders on one line stand side by side and do not include each other.
set -euo pipefail
cd "$(dirname "$0")/../src"

TIERS=(
  "core"
  "crypto"
  "platform"
  "net xlsx"
  "store"
  "analysis"
  "import map update"
  "relay"
  "logger network ai cloud share extensions"
  "shell"
  "app"
)

declare -A tier_of
for i in "${!TIERS[@]}"; do
  for folder in ${TIERS[$i]}; do tier_of[$folder]=$i; done
done

status=0
for dir in */; do
  folder=${dir%/}
  if [[ -z "${tier_of[$folder]+x}" ]]; then
    echo "check-layers: src/$folder has no tier in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    [[ "$target" == "$folder" ]] && continue
    if [[ -z "${tier_of[$target]+x}" ]] || ((tier_of[$target] >= tier_of[$folder])); then
      echo "check-layers: src/$file:$line includes $target/, which is not below $folder/" >&2
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z_0-9]+/' "$folder" | sed -E 's/#include "([a-z_0-9]+)\//\1/')
done
((status == 0)) && echo "check-layers: every include points down"
exit $status
