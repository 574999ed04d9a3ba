#!/usr/bin/env bash
# Benchmark of qelvex-status on 4 MiB histories of hostile content: empty
# lines, short lines that look like JSON objects but are not, objects
# without a record kind, the smallest valid adapter records (one distinct
# address each), random bytes, and lines cut and padded with NUL bytes.
# Prints wall-clock seconds and the peak resident memory of each, and whether
# it is within the bound kept, under 2 s and 50 MiB each (exit status 1 when
# one is not). Run it with nothing else running.
#
#   bash scripts/bench_history.sh [BUILD_DIR]    (default: a build-bench tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ -n "${1:-}" ]; then
  status_bin="$1/status/qelvex-status"
else
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVEX_TESTS=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target qelvex-status >/dev/null
  status_bin="$top/build-bench/status/qelvex-status"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"
size=$((4 << 20))
python3 - "$work" "$size" <<'PY'
import os, sys
work, size = sys.argv[1], int(sys.argv[2])
def fill(name, unit):
    with open(os.path.join(work, name), "wb") as f:
        f.write((unit * (size // len(unit) + 1))[:size])
fill("empty-lines", b"\n")
fill("not-json", b"{x}\n")
fill("no-kind", b"{}\n")
fill("nul-padded", b'{"record":"run","v":1,' + b"\0" * 200 + b"\n")
with open(os.path.join(work, "random-bytes"), "wb") as f:
    f.write(os.urandom(size))
with open(os.path.join(work, "small-records"), "wb") as f:
    n, out = 0, bytearray()
    while len(out) < size - 200:
        out += b'{"record":"adapter","run_id":"r","time":"","boot_id":"","address":"%d","result":"flashed"}\n' % n
        n += 1
    f.write(out)
PY
max_seconds=2
max_mib=50
over=0
for name in empty-lines not-json no-kind nul-padded random-bytes small-records; do
  mkdir -p "$work/$name.d"
  mv "$work/$name" "$work/$name.d/history.jsonl"
  status=0
  /usr/bin/time -f '%e %M' -o "$work/time" "$status_bin" --json --history "$work/$name.d/history.jsonl" \
    >/dev/null 2>"$work/err" || status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")  # after a "Command exited" line
  mib=$(echo "$kib / 1024" | bc -l)
  verdict=within
  if [ "$(echo "$seconds >= $max_seconds || $mib >= $max_mib" | bc -l)" -eq 1 ]; then verdict=OVER; over=1; fi
  printf '%-14s %5.2f s %6.1f MiB  exit status %d, %d warning lines  %s\n' "$name" "$seconds" "$mib" \
    "$status" "$(grep -c warning "$work/err" || true)" "$verdict"
done
if [ "$over" -eq 0 ]; then
  echo "every history within the bound ($max_seconds s, $max_mib MiB)"
else
  echo "OVER the bound ($max_seconds s, $max_mib MiB)"
  exit 1
fi
