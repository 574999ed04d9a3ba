#!/usr/bin/env bash
# Benchmark of qelvex-check on large bundles: 5,000 catalog entries spread
# over 100 adapters (50 versions each) and over 5,000 adapters (one each),
# and the same 5,000 adapters with one attribute out of order, which makes
# the checker read the catalog once more for that one adapter. Prints
# wall-clock seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVEX_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target qelvex-check >/dev/null
check="$top/build-bench/check/qelvex-check"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# bundle DIR ENTRIES ADAPTERS [EXTRA-ATTRIBUTES-AFTER-SUBDEVID-OF-ENTRY-0]
bundle() {
  mkdir -p "$1"
  echo image >"$1/a.rom"
  echo image >"$1/a.bin"
  awk -v n="$2" -v k="$3" -v late="${4:-}" 'BEGIN {
    print "<catalog>"
    for (i = 0; i < n; i++) {
      extra = (i == 0 && late != "") ? " " late : ""
      first = (i == 0 && late != "") ? "" : " name=\"N\""
      printf "<nic%s venid=\"DED1\" devid=\"%04X\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" subdevid=\"ABCD\"%s rom=\"1.%d.0\" fwFile1=\"a.rom\" fwFile2=\"a.bin\" fwFile3=\"n/a\"/>\n", first, i % k, extra, int(i / k)
    }
    print "</catalog>"
  }' >"$1/NICFWData.xml"
}
bundle "$work/a" 5000 100
bundle "$work/b" 5000 5000
bundle "$work/c" 5000 5000 'name="N"'
for b in a b c; do
  start=$(date +%s.%N)
  status=0
  "$check" "$work/$b" >/dev/null || status=$?
  end=$(date +%s.%N)
  printf '%s: %.2f s (exit status %d)\n' "$(case $b in a) echo '5,000 entries, 100 adapters';; b) echo '5,000 entries, 5,000 adapters';; c) echo '5,000 adapters, one late attribute';; esac)" \
    "$(echo "$end - $start" | bc)" "$status"
done
