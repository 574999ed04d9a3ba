#!/bin/bash
# Prints the arrows between qelvex's folders, read from the #include lines of
# the sources ("from -> to  (includes)"), and fails when an arrow runs where
# the layer table does not allow it: up a layer, sideways, or to a folder a
# program must not use. Run from anywhere inside the source tree.
#   scripts/layers.sh [DIR]    the arrows of the tree at DIR (default: this one),
#                              then "layers: ok" or the wrong ones
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Folder -> the folders it may include from.
declare -A allowed=(
  [common]=""
  [front]="common"
  [trust]="common"
  [records]="common"
  [catalog]="common trust"
  [inventory]="common front catalog trust records"
  [upgrade]="common front catalog trust records inventory"
  [report]="common front catalog trust records inventory upgrade"
  [check]="common catalog trust records"
  [status]="common catalog trust records"
  [entry]="common front catalog trust records inventory upgrade report"
)

arrows=$(
  git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c' |
    grep -Ev '^(tests|build)/' |
    while IFS= read -r file; do
      from=${file%%/*}
      [[ $file == */* ]] || from=entry
      sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
        while IFS= read -r inc; do
          [[ $inc == */* ]] || continue  # a header of the same folder, or a generated one
          to=${inc%%/*}
          [[ $to == "$from" ]] || echo "$from $to"
        done
    done | sort | uniq -c | awk '{print $2, $3, $1}'
)

status=0
while read -r from to count; do
  [[ -n $from ]] || continue
  mark=""
  if [[ -z ${allowed[$from]+set} ]]; then
    mark="  <- unknown folder $from"
    status=1
  elif [[ " ${allowed[$from]} " != *" $to "* ]]; then
    mark="  <- not allowed"
    status=1
  fi
  printf '%-10s -> %-10s (%s)%s\n' "$from" "$to" "$count" "$mark"
done <<<"$arrows"

# The files whose includes make a wrong arrow, for the one who fixes it.
if [[ $status -ne 0 ]]; then
  echo "layers: an include runs against the layer table (see scripts/layers.sh)" >&2
  exit 1
fi
echo "layers: ok"
