#!/bin/bash
# Prints the arrows between qelvex's folders, read from the #include lines of
# the sources ("from -> to  (includes)"), and checks them against the layer
# table cmake/layers.txt, from which CMake sets each library's links:
#   - a folder includes from exactly the folders its line uses: an arrow the
#     line does not name is "not in the table", a use no include needs is
#     "used but not included" (the library would link what it does not call);
#   - a line uses only libraries on lines above it (no arrow runs up or
#     sideways), and no folder uses one its "never" line forbids.
#   scripts/layers.sh [DIR]    the tree at DIR (default: this one), then
#                              "layers: ok" or what is wrong
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
table=cmake/layers.txt

status=0
fail() { echo "$table: $*" >&2; status=1; }

declare -A uses=() kind=() never=()
libraries=" "
while read -r folder rest; do
  [[ -n $folder && $folder != \#* ]] || continue
  if [[ $folder == never ]]; then
    read -r who what <<<"$rest"
    never[$who]+=" $what"
    continue
  fi
  read -r k list <<<"$rest"
  [[ $k == lib || $k == tool ]] || fail "$folder: the kind is lib or tool, not \"$k\""
  [[ -z ${kind[$folder]+set} ]] || fail "$folder has two lines"
  for used in $list; do
    [[ $libraries == *" $used "* ]] || fail "$folder uses $used, which is not a library on a line above"
  done
  kind[$folder]=$k
  uses[$folder]=" $list "
  [[ $k != lib ]] || libraries+="$folder "
done <"$table"
for who in "${!never[@]}"; do
  for what in ${never[$who]}; do
    [[ ${uses[$who]-} != *" $what "* ]] || fail "$who uses $what, which its never line forbids"
  done
done

arrows=$(
  git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c' |
    grep -Ev '^(tests|build[^/]*|cmake)/' |
    while IFS= read -r file; do
      [[ -f $file ]] || continue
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

declare -A included=()
while read -r from to count; do
  [[ -n $from ]] || continue
  included[$from]+=" $to "
  mark=""
  if [[ -z ${kind[$from]+set} ]]; then
    mark="  <- no line for $from in the table"
    status=1
  elif [[ ${uses[$from]} != *" $to "* ]]; then
    mark="  <- not in the table"
    status=1
  fi
  printf '%-10s -> %-10s (%s)%s\n' "$from" "$to" "$count" "$mark"
done <<<"$arrows"

for folder in "${!uses[@]}"; do
  for used in ${uses[$folder]}; do
    [[ ${included[$folder]-} == *" $used "* ]] || fail "$folder uses $used but includes nothing of it"
  done
done

if [[ $status -ne 0 ]]; then
  echo "layers: the includes and the layer table $table disagree" >&2
  exit 1
fi
echo "layers: ok"
