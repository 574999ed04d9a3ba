#!/usr/bin/env bash
# Benchmark of a signed flashing run beside the programs that do the same
# work with nothing around it, on the simulated host.
#
# For each image size in SIZES (MiB) and each adapter count in ADAPTERS, a
# signed bundle with one catalog entry per adapter model and two images of
# that size per entry (every adapter is its own model, so no image is shared
# and a run writes ADAPTERS x 2 x SIZE MiB), and a host whose adapters all
# run an older version. Each round runs, interleaved:
#   qelvex -y                        the signed run (the fake EPROM tool reads
#                                    each image whole, as the real one does)
#   sha256sum + cp                   of each byte the run writes, once
#   openssl dgst -sha256 + cp        the same with libcrypto's SHA-256
#   qelvex-check --require-signature the bundle
#   sha256sum -c SHA256SUMS          the same bundle
# and prints the medians over ROUNDS rounds (after one round that warms the
# page cache and is not counted), with the ratios.
#
#   own CPU   qelvex's (or qelvex-check's) process alone, user + system,
#             measured at its exit with getrusage(RUSAGE_SELF)
#             (scripts/bench_rusage.c): the EPROM tool and every other child
#             are not counted. For the peers, all their processes.
#   wall      from the start to the end of the run; for qelvex the columns
#             also show the fake tool's own read of the images
#             ("tool_read_s", summed over its runs) and the wall time without
#             it, which is what compares with the peers ("wall-read").
#   peak_MB   qelvex's peak resident size.
#
# Goals: for 4 adapters x 2 x 255 MiB, qelvex's own CPU at most 0.8 x
# sha256sum+cp and its wall-read at most 1.2 x; qelvex-check at most 0.5 x
# sha256sum -c. The machine's load average is printed at start and end:
# figures taken with other work running are not figures.
#
#   SIZES="4 64 255" ADAPTERS="1 4" ROUNDS=5 bash scripts/bench_signed_run.sh
#   SIZES=1 ADAPTERS=1 ROUNDS=1 bash scripts/bench_signed_run.sh     # smoke run
#
# Needs root (private mount namespaces), minisign, openssl and a build with
# the tests (the simulated-host kit) in BUILD (default build/); QELVEX= and
# QELVEX_CHECK= name other binaries (e.g. of an older commit) to measure.
# Writes only in its own temporary directories (below /var/tmp, and below
# /dev/shm for the peers' copies, as qelvex copies into a tmpfs).
set -euo pipefail

SIZES=${SIZES:-"4 64 255"}
ADAPTERS=${ADAPTERS:-"1 4"}
ROUNDS=${ROUNDS:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
cli="$build/tests/simhost_cli"
fake="$build/tests/fake_zer1_azevi"
qelvex=${QELVEX:-$build/qelvex}
check=${QELVEX_CHECK:-$build/check/qelvex-check}

die() { echo "bench_signed_run: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (private mount namespaces)"
for p in "$cli" "$fake" "$qelvex" "$check"; do [ -x "$p" ] || die "$p is missing (build with the tests, or set BUILD=)"; done
for p in minisign openssl sha256sum; do command -v "$p" >/dev/null || die "$p is not installed"; done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "ROUNDS is a positive number"
max_adapters=0
for a in $ADAPTERS; do
  [[ $a =~ ^[1-9][0-9]?$ ]] || die "ADAPTERS are numbers from 1 to 99"
  ((a > max_adapters)) && max_adapters=$a
done
for s in $SIZES; do
  [[ $s =~ ^[1-9][0-9]*$ ]] && ((s <= 255)) || die "SIZES are MiB from 1 to 255 (the largest file a bundle may list)"
done

work=$(mktemp -d /var/tmp/qelvex-bench.XXXXXX)
shm=$(mktemp -d /dev/shm/qelvex-bench.XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
results="$work/results"
: >"$results"

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# The programs run where the hosts' private /tmp cannot hide them.
mkdir -p "$work/bin"
cp "$qelvex" "$work/bin/qelvex"
cp "$check" "$work/bin/qelvex-check"
echo "qelvex: $qelvex"
qelvex="$work/bin/qelvex"
check="$work/bin/qelvex-check"
cc -O2 -shared -fPIC -o "$work/bench_rusage.so" "$top/scripts/bench_rusage.c"
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
expires=$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)

# The images of each size, one pair per adapter model, shared by the cases
# through hard links (and so in the page cache once).
for s in $SIZES; do
  mkdir -p "$work/img/$s"
  for ((i = 0; i < max_adapters; i++)); do
    head -c $((s << 20)) /dev/urandom >"$work/img/$s/m$i.rom"
    head -c $((s << 20)) /dev/urandom >"$work/img/$s/m$i.bin"
  done
done

# case_dir ADAPTERS SIZE
case_dir() { echo "$work/case-$1-$2"; }

make_case() {
  local a=$1 s=$2 i c devices=()
  c=$(case_dir "$a" "$s")
  for ((i = 0; i < a; i++)); do
    devices+=(--device "$(printf '0000:%02x:00.0=ded1:%04x:ded1:abcd' $((0x81 + i)) $((0x1234 + i)))")
  done
  "$cli" create "$c/host" "${devices[@]}" >/dev/null
  mkdir -p "$c/wd/nic_fw" "$c/state" "$c/host/config/trusted-keys.d"
  cp "$fake" "$c/wd/nic_fw/zer1_azevi"
  printf 'Loader File Version: 1.2.3\n' >"$c/state/fake_version_output"
  : >"$c/state/fake_read_whole"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<catalog>'
    for ((i = 0; i < a; i++)); do
      ln "$work/img/$s/m$i.rom" "$work/img/$s/m$i.bin" "$c/wd/nic_fw/"
      printf '  <nic name="ZAZ %d" venid="DED1" devid="%04X" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD" rom="1.4.0" fwFile1="m%d.rom" fwFile2="m%d.bin" fwFile3="n/a"/>\n' \
        "$i" $((0x1234 + i)) "$i" "$i"
    done
    echo '</catalog>'
  } >"$c/wd/nic_fw/NICFWData.xml"
  (cd "$c/wd/nic_fw" && sha256sum NICFWData.xml zer1_azevi m*.rom m*.bin >SHA256SUMS)
  minisign -S -s "$work/k.sec" -m "$c/wd/nic_fw/SHA256SUMS" -t "serial=1 expires=$expires" >/dev/null
  cp "$work/k.pub" "$c/host/config/trusted-keys.d/bench.pub"
}

now_ns() { date +%s%N; }

# run_qelvex ADAPTERS SIZE ROUND: one signed run; appends
# "qelvex A S wall cpu tool_read peak_kib".
run_qelvex() {
  local a=$1 s=$2 round=$3 c start end status=0 user sys rss reads read_s
  c=$(case_dir "$a" "$s")
  rm -f "$c/state/fake_read_times" "$c/rusage"
  start=$(now_ns)
  (cd "$c/wd" && FAKE_ZER1_AZEVI_STATE="$c/state" "$cli" run "$c/host" -- \
    env LD_PRELOAD="$work/bench_rusage.so" BENCH_RUSAGE_FILE="$c/rusage" "$qelvex" -y) >"$c/out" 2>&1 || status=$?
  end=$(now_ns)
  reads=0
  [ -f "$c/state/fake_read_times" ] && reads=$(wc -l <"$c/state/fake_read_times")
  if [ "$status" -ne 0 ] || [ "$reads" -ne $((2 * a)) ] || [ ! -s "$c/rusage" ]; then
    cat "$c/out" >&2
    die "qelvex -y, $a adapters x 2 x $s MiB: status $status, $reads images written (expected $((2 * a)))"
  fi
  read -r user sys rss <"$c/rusage"
  read_s=$(awk '{ t += $3 } END { printf "%.6f", t }' "$c/state/fake_read_times")
  [ "$round" -eq 0 ] || echo "qelvex $a $s $(((end - start) / 1000))e-6 $(awk -v u="$user" -v y="$sys" 'BEGIN { printf "%.6f", u + y }') $read_s $rss" >>"$results"
}

# run_peer KIND ADAPTERS SIZE ROUND: hashes and copies each byte the run
# writes; KIND sha256sum or openssl. Appends "KIND A S wall cpu 0 0".
run_peer() {
  local kind=$1 a=$2 s=$3 round=$4 hash
  case $kind in
    sha256sum) hash="sha256sum" ;;
    openssl) hash="openssl dgst -sha256" ;;
  esac
  /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c '
    hash=$1 dir=$2 shm=$3 a=$4
    for ((i = 0; i < a; i++)); do
      for f in "$dir/m$i.rom" "$dir/m$i.bin"; do
        $hash "$f" >/dev/null
        cp "$f" "$shm/copy"
        rm -f "$shm/copy"
      done
    done' peer "$hash" "$work/img/$s" "$shm" "$a"
  [ "$round" -eq 0 ] || awk -v k="$kind" -v a="$a" -v s="$s" '{ printf "%s+cp %d %d %s %.6f 0 0\n", k, a, s, $1, $2 + $3 }' "$work/time" >>"$results"
}

# run_check ADAPTERS SIZE ROUND: qelvex-check on the bundle, then
# sha256sum -c on it.
run_check() {
  local a=$1 s=$2 round=$3 c start end status=0 user sys rss
  c=$(case_dir "$a" "$s")
  rm -f "$c/crusage"
  start=$(now_ns)
  (cd "$c/wd" && "$cli" run "$c/host" -- \
    env LD_PRELOAD="$work/bench_rusage.so" BENCH_RUSAGE_FILE="$c/crusage" "$check" --require-signature nic_fw) \
    >"$c/cout" 2>&1 || status=$?
  end=$(now_ns)
  if [ "$status" -ne 0 ] || [ ! -s "$c/crusage" ]; then
    cat "$c/cout" >&2
    die "qelvex-check, $a adapters x 2 x $s MiB: status $status"
  fi
  read -r user sys rss <"$c/crusage"
  [ "$round" -eq 0 ] || echo "qelvex-check $a $s $(((end - start) / 1000))e-6 $(awk -v u="$user" -v y="$sys" 'BEGIN { printf "%.6f", u + y }') 0 $rss" >>"$results"
  /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' check "$c/wd/nic_fw" >/dev/null
  [ "$round" -eq 0 ] || awk -v a="$a" -v s="$s" '{ printf "sha256sum-c %d %d %s %.6f 0 0\n", a, s, $1, $2 + $3 }' "$work/time" >>"$results"
}

for s in $SIZES; do
  for a in $ADAPTERS; do make_case "$a" "$s"; done
done

echo "signed qelvex -y beside sha256sum+cp and openssl dgst+cp of the bytes written; qelvex-check beside sha256sum -c"
echo "sizes (MiB): $SIZES; adapters: $ADAPTERS; rounds: $ROUNDS (after one warm-up round); $(nproc) CPUs"
echo "load average at start: $load_start"
for ((round = 0; round <= ROUNDS; round++)); do
  for s in $SIZES; do
    for a in $ADAPTERS; do
      run_qelvex "$a" "$s" "$round"
      run_peer sha256sum "$a" "$s" "$round"
      run_peer openssl "$a" "$s" "$round"
      run_check "$a" "$s" "$round"
    done
  done
done

# median KIND A S WHAT (wall, cpu, read: the tool's read, peak: KiB,
# wall-read) over the counted rounds. A result line is
# "KIND A S wall cpu tool_read peak_kib".
median() {
  awk -v k="$1" -v a="$2" -v s="$3" -v w="$4" '$1 == k && $2 == a && $3 == s {
      if (w == "wall") print $4; else if (w == "cpu") print $5; else if (w == "read") print $6
      else if (w == "peak") print $7; else print $4 - $6
    }' "$results" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else printf "-" }'; }

echo
echo "medians (seconds; peak in MB)"
printf '%-22s %8s %8s %8s %8s %8s\n' "run" own_cpu wall tool_rd wall-rd peak_MB
for s in $SIZES; do
  for a in $ADAPTERS; do
    label="$a x 2 x $s MiB"
    printf '%-22s %8.3f %8.3f %8.3f %8.3f %8.1f\n' "qelvex -y, $label" "$(median qelvex "$a" "$s" cpu)" \
      "$(median qelvex "$a" "$s" wall)" "$(median qelvex "$a" "$s" read)" "$(median qelvex "$a" "$s" wall-read)" \
      "$(awk -v k="$(median qelvex "$a" "$s" peak)" 'BEGIN { print k / 1024 }')"
    for k in sha256sum+cp openssl+cp; do
      printf '%-22s %8.3f %8.3f\n' "  $k" "$(median "$k" "$a" "$s" cpu)" "$(median "$k" "$a" "$s" wall)"
    done
    printf '%-22s %8.3f %8.3f %8s %8s %8.1f\n' "  qelvex-check" "$(median qelvex-check "$a" "$s" cpu)" \
      "$(median qelvex-check "$a" "$s" wall)" "" "" "$(awk -v k="$(median qelvex-check "$a" "$s" peak)" 'BEGIN { print k / 1024 }')"
    printf '%-22s %8.3f %8.3f\n' "  sha256sum -c" "$(median sha256sum-c "$a" "$s" cpu)" "$(median sha256sum-c "$a" "$s" wall)"
  done
done

echo
echo "ratios (qelvex / peer; goals for 4 x 2 x 255 MiB: own CPU <= 0.8 x sha256sum+cp, wall-read <= 1.2 x, check <= 0.5 x)"
printf '%-22s %12s %12s %12s %12s %12s %12s\n' "run" cpu/sha256 wall-rd/sha cpu/openssl wall-rd/ossl chk_cpu/-c chk_wall/-c
for s in $SIZES; do
  for a in $ADAPTERS; do
    printf '%-22s %12s %12s %12s %12s %12s %12s\n' "$a x 2 x $s MiB" \
      "$(ratio "$(median qelvex "$a" "$s" cpu)" "$(median sha256sum+cp "$a" "$s" cpu)")" \
      "$(ratio "$(median qelvex "$a" "$s" wall-read)" "$(median sha256sum+cp "$a" "$s" wall)")" \
      "$(ratio "$(median qelvex "$a" "$s" cpu)" "$(median openssl+cp "$a" "$s" cpu)")" \
      "$(ratio "$(median qelvex "$a" "$s" wall-read)" "$(median openssl+cp "$a" "$s" wall)")" \
      "$(ratio "$(median qelvex-check "$a" "$s" cpu)" "$(median sha256sum-c "$a" "$s" cpu)")" \
      "$(ratio "$(median qelvex-check "$a" "$s" wall)" "$(median sha256sum-c "$a" "$s" wall)")"
  done
done
echo
echo "load average at start: $load_start; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
