#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own: each
# folder of src/ may use only the folders listed for it here.
set -euo pipefail
src="$1"
declare -A allowed=(
  [core]="core"
  [state]="core state"
  [engine]="core engine"
  [package]="core package"
  [quarantine]="core engine quarantine"
  [realtime]="core engine realtime"
  [cloud]="core state engine package cloud"
  [app]="core state engine package quarantine realtime cloud app"
  [server]="core state engine package cloud server"
)
status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  ok=${allowed[$folder]:-}
  if [ -z "$ok" ]; then
    echo "layering: src/$folder has no entry in tests/layering.sh" >&2
    status=1
    continue
  fi
  # Tests may use anything; the libraries may not.
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    case " $ok " in
      *" $inc "*) ;;
      *) echo "layering: ${file#"$src"/} includes $inc/, above src/$folder" >&2; status=1 ;;
    esac
  done < <(grep -H '^#include "[^/"]*/' "$dir"*.h "$dir"*.cc 2>/dev/null | grep -v '_test\.cc:' || true)
done
exit $status
