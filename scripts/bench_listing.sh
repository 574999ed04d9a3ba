#!/usr/bin/env bash
# Benchmark of the -c listing on a simulated host: ADAPTERS fabric adapters
# (default 64) and catalogs of each size in ENTRIES (a comma-separated list,
# default 500,50000), listed RUNS times each (default 5), the sizes
# interleaved run by run. For each run it prints the wall time, qelvex's own
# CPU time (user + system of its process, its child processes excluded) and
# its peak resident memory; then, per catalog size, the medians, and the own
# CPU one more adapter costs (the run with all adapters minus the run with
# one, per further adapter, so that reading the catalog, which costs the
# same for any number of adapters, is not counted), with its ratio to the
# first size's. Each size is also listed with one adapter, interleaved.
# That difference of two runs carries the spread of the catalog's reading
# (with 50,000 entries some 150 ms, against some 20 ms that 63 adapters
# cost), and the user/system split of getrusage is apportioned by clock
# ticks; so each run with all adapters is also measured within itself: its
# own CPU time (CLOCK_PROCESS_CPUTIME_ID, noted by scripts/bench_rusage.c at
# each child start) from the second adapter's first child start to the last
# adapter's, per adapter between them, after the catalog was read.
# Targets: own CPU below 10% of the wall time, peak memory below 16 MB, and
# the CPU per adapter with 50,000 entries within 1.2 x of the figure with
# 500 (starting a probe must not cost more as the catalog grows).
#
#   bash scripts/bench_listing.sh [ADAPTERS [ENTRIES [RUNS]]]
#   bash scripts/bench_listing.sh 64 500,50000 5
#   MATCHING=5000 bash scripts/bench_listing.sh 64 5000   # the former default
#
# MEASURE=instructions counts instead the user-space instructions of the
# qelvex process alone (its children excluded), which the machine's load
# does not change: with `perf stat -e instructions:u` where the CPU's
# counters can be read, else under valgrind's callgrind (CACHE_SIM=yes adds
# its simulated cache misses, first level and last level, data and
# instructions together). It prints the same table in instructions: per
# further adapter and the ratio between the sizes (RUNS defaults to 1 then:
# the counts hardly vary). COUNTER=perf or COUNTER=valgrind chooses. Under
# valgrind, the instructions within the run are counted too, as the CPU
# time is below: from the second adapter's first child start to the last
# adapter's, per adapter.
#
#   MEASURE=instructions bash scripts/bench_listing.sh 64 500,50000
#
# Needs root: qelvex runs in a private mount namespace in which a fake PCI
# sysfs tree covers /sys/bus/pci, a fake id database covers pci.ids and a
# private directory covers /tmp. Nothing outside a temporary directory is
# written. QELVEX=/path/to/qelvex skips the build.
set -euo pipefail

adapters=${1:-64}
entries=${2:-500,50000}
measure=${MEASURE:-time}
case $measure in
  time) runs=${3:-5} ;;
  instructions) runs=${3:-1} ;;
  *) echo "bench_listing: MEASURE is time or instructions" >&2; exit 1 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "bench_listing: needs root (private mount namespace)" >&2
  exit 1
fi
IFS=, read -r -a sizes <<<"$entries"
for e in "${sizes[@]}"; do
  if ! [[ $e =~ ^[1-9][0-9]*$ ]]; then
    echo "bench_listing: ENTRIES is a comma-separated list of catalog sizes" >&2
    exit 1
  fi
done
if [ "$adapters" -lt 1 ] || [ "$adapters" -gt 100 ]; then
  echo "bench_listing: between 1 and 100 adapters" >&2
  exit 1
fi

counter=""
if [ "$measure" = instructions ]; then
  if [ -n "${COUNTER:-}" ]; then
    counter=$COUNTER
  elif perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    counter=perf
  elif command -v valgrind >/dev/null; then
    counter=valgrind
  else
    echo "bench_listing: counting instructions needs readable CPU counters (perf) or valgrind" >&2
    exit 1
  fi
fi

if [ -z "${QELVEX:-}" ]; then
  build="$top/build-bench"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQELVEX_TESTS=OFF >/dev/null
  cmake --build "$build" --target qelvex -j2 >/dev/null
  QELVEX="$build/qelvex"
fi

host=$(mktemp -d /tmp/qelvex-bench.XXXXXX)
trap 'rm -rf "$host"' EXIT
mkdir -p "$host/sys/devices" "$host/sys1/devices" "$host/tmp" "$host/work"
chmod 1777 "$host/tmp"

cc -O2 -shared -fPIC -o "$host/bench_rusage.so" "$top/scripts/bench_rusage.c"
cp "$QELVEX" "$host/qelvex"


printf '# Simulated host id database\nded1  Dediv Rovi-Zuri Corporation\nC 02  Network controller\n\t08  Fabric controller\n' \
  >"$host/pci.ids"

# Little-endian 16-bit value as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 0xff)) $(($1 >> 8)); }

# Adapter i: 0000:<0x10+i>:00.0, device id 0x1000+i, subsystem ded1:abcd.
for ((i = 0; i < adapters; i++)); do
  dev=$((0x1000 + i))
  d="$host/sys/devices/$(printf '0000:%02x:00.0' $((0x10 + i)))"
  mkdir -p "$d"
  printf '0xded1\n' >"$d/vendor"
  printf '0x%04x\n' "$dev" >"$d/device"
  printf '0xded1\n' >"$d/subsystem_vendor"
  printf '0xabcd\n' >"$d/subsystem_device"
  printf '0x020800\n' >"$d/class"
  printf '0\n' >"$d/irq"
  printf '0x0000000000000000 0x0000000000000000 0x0000000000000000\n' >"$d/resource"
  : >"$d/resource0"
  {
    printf "$(le16 0xded1)$(le16 "$dev")"   # 0x00 vendor, device
    head -c 5 /dev/zero                     # 0x04 .. 0x08
    printf '\x00\x08\x02'                   # 0x09 class: fabric controller
    head -c 32 /dev/zero                    # 0x0c .. 0x2b
    printf "$(le16 0xded1)$(le16 0xabcd)"   # 0x2c subsystem
    head -c 208 /dev/zero                   # up to 256 bytes
  } >"$d/config"
done
# The host with the first adapter alone.
cp -a "$host/sys/devices/0000:10:00.0" "$host/sys1/devices/"

# One working directory per catalog size, each with the EPROM tool (it
# answers the version query) and the catalog. Its first MATCHING entries
# (default 500) are meant for device ids 0x1000 + k % 128, so about half of
# them match one of the adapters; all further entries are for models no
# adapter is. Each adapter so has the same versions to list whatever the
# catalog's size, and what a larger catalog costs each adapter shows.
for e in "${sizes[@]}"; do
  mkdir -p "$host/work/$e/nic_fw"
  printf '#!/bin/sh\necho "Loader File Version: 1.2.3"\n' >"$host/work/$e/nic_fw/zer1_azevi"
  chmod 755 "$host/work/$e/nic_fw/zer1_azevi"
  {
    echo '<?xml version="1.0"?>'
    echo '<NICFWData>'
    awk -v n="$e" -v matching="${MATCHING:-500}" 'BEGIN {
      for (k = 0; k < n; k++)
        printf "  <fw name=\"ZED %d\" venid=\"DED1\" devid=\"%04X\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" subdevid=\"ABCD\" rom=\"%d.%d.%d\" fwFile1=\"zed_%d.rom\" fwFile2=\"zed_%d.b\" fwFile3=\"zed_%d.c\"/>\n",
          k, (k < matching ? 4096 + k % 128 : 16384 + k % 12288), int(k / 1000) + 1, int(k / 10) % 100, k % 10, k, k, k
    }'
    echo '</NICFWData>'
  } >"$host/work/$e/nic_fw/NICFWData.xml"
done

echo "qelvex -c: $adapters adapters, catalogs of ${sizes[*]} entries, $runs runs each, interleaved, measuring $measure${counter:+ with $counter}; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# One namespace for all runs; each run's figures are appended to rusage.
unshare -m --propagation private bash -s "$host" "$runs" "$adapters" "$counter" "${CACHE_SIM:-no}" "${sizes[@]}" <<'EOF'
set -eu
host=$1 runs=$2 adapters=$3 counter=$4 cache_sim=$5
shift 5
sizes=("$@")
for ids in /usr/share/misc/pci.ids /usr/share/misc/pci.ids.gz; do
  [ -e "$ids" ] && mount --bind "$host/pci.ids" "$ids"
done
# The host directory lies below /tmp: enter it first, and reach it through
# relative paths once the private /tmp covers it.
cd "$host/work"
mount --bind "$host/tmp" /tmp
# Counting: qelvex -c with N adapters under the counter, in the working
# directory; its figures "instructions first_level_misses last_level_misses
# within_run_per_adapter" on standard output (misses 0 unless simulated,
# within the run 0 unless counted).
count_run() {
  local n=$1
  rm -rf ../../count ../../cg
  case $counter in
    perf)
      perf stat --no-inherit -x, -o ../../count -e instructions:u ../../qelvex -c >../../out 2>../../err || return 1
      awk -F, '$3 ~ /^instructions/ { print $1, 0, 0, 0 }' ../../count ;;
    valgrind)
      # A profile part is written before each child start: part j holds the
      # instructions from start j-1 to start j. The output goes through
      # /proc/self/cwd, as valgrind makes the name absolute and the private
      # /tmp covers the host directory's own path.
      mkdir ../../cg
      valgrind --tool=callgrind --cache-sim="$cache_sim" --dump-before=clone \
        --callgrind-out-file=/proc/self/cwd/../../cg/out --log-fd=9 \
        ../../qelvex -c >../../out 2>../../err 9>../../count || return 1
      local inrun
      inrun=$(awk -v n="$n" '/^totals:/ { k = FILENAME; sub(/.*\./, "", k); t[k] = $2; parts++ }
        END {
          per = parts / n
          if (n < 3 || per != int(per)) { print 0; exit }
          for (j = per + 2; j <= (n - 1) * per + 1; j++) sum += t[j]
          printf "%.0f\n", sum / (n - 2) }' ../../cg/out.*)
      tr -d , <../../count | awk -v inrun="$inrun" '
        / I +refs:/ { i = $NF }
        / (I1|D1) +misses:/ { l1 += $4 }
        / LL misses:/ { ll = $4 }
        END { print i, l1 + 0, ll + 0, inrun }' ;;
  esac
}
if [ -n "$counter" ]; then
  printf '%-5s %8s %8s %16s %14s %14s %26s\n' run entries adapters instructions L1_misses LL_misses within_run/adapter
else
  printf '%-5s %8s %8s %10s %12s %10s %14s\n' run entries adapters wall_s own_cpu_s cpu/wall peak_rss_MB
fi
: >../results
for ((r = 1; r <= runs; r++)); do
  for e in "${sizes[@]}"; do
    for n in "$adapters" 1; do
      [ "$n" = "$adapters" ] && sys=sys || sys=sys1
      [ "$n" = 1 ] && [ "$adapters" = 1 ] && continue
      mount --bind "../$sys" /sys/bus/pci
      cd "$e"
      if [ -n "$counter" ]; then
        read -r instr l1 ll inrun < <(count_run "$n" || echo fail) || true
        cd ..
        umount /sys/bus/pci
        if ! [[ ${instr:-} =~ ^[0-9]+$ ]]; then
          echo "qelvex -c failed or was not counted:" >&2; cat ../err ../count* >&2; exit 1
        fi
        [ "$n" = "$adapters" ] && cp ../out ../out-all
        printf '%-5d %8d %8d %16d %14d %14d %26d\n' "$r" "$e" "$n" "$instr" "$l1" "$ll" "$inrun"
        # The fields of a timed run, instructions in place of the CPU time.
        echo "$e $n 0 $instr 0 0 $inrun $l1 $ll" >>../results
        continue
      fi
      start=$(date +%s%N)
      BENCH_RUSAGE_FILE=../../rusage BENCH_STARTS_FILE=../../starts LD_PRELOAD=../../bench_rusage.so \
        ../../qelvex -c >../../out 2>../../err ||
        { echo "qelvex -c failed:" >&2; cat ../../err >&2; exit 1; }
      end=$(date +%s%N)
      cd ..
      umount /sys/bus/pci
      [ "$n" = "$adapters" ] && cp ../out ../out-all
      read -r user sys rss < <(tail -n 1 ../rusage)
      # Within the run: own CPU from the first child start of the second
      # adapter to the first of the last, per adapter between them (the
      # catalog is read at the first adapter's lookup, before that span).
      inrun=$(tail -n 1 ../starts | awk -v n="$n" '{
        per = $1 / n
        if (n < 3 || per != int(per)) print 0; else print ($(2 + (n - 1) * per) - $(2 + per)) / (n - 2) }')
      awk -v r="$r" -v e="$e" -v n="$n" -v w="$(( end - start ))" -v u="$user" -v s="$sys" -v m="$rss" -v i="$inrun" 'BEGIN {
        wall = w / 1e9; cpu = u + s
        printf "%-5d %8d %8d %10.3f %12.3f %9.1f%% %14.1f   (user %.3f, system %.3f", r, e, n, wall, cpu, 100 * cpu / wall, m / 1024, u, s
        if (i > 0) printf "; within the run %.3f ms per adapter", 1000 * i
        printf ")\n"
        printf "%d %d %.6f %.6f %d %.6f %.9f\n", e, n, wall, cpu, m, s, i >> "../results"
      }'
    done
  done
done
listed=$(grep -c 'PCI-ID' ../out-all || true)
rows=$(grep -c "	  0000:" ../out-all || true)
echo "last run with $adapters adapters: $listed adapters listed, $rows version rows"
median() {
  awk -v e="$1" -v n="$2" -v f="$3" '$1 == e && $2 == n { print $f }' ../results | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
if [ -n "$counter" ]; then
  # Per further adapter: (count with all adapters - count with one) / (adapters - 1).
  further() {
    awk -v c="$(median "$1" "$adapters" "$2")" -v c1="$(median "$1" 1 "$2")" -v a="$adapters" 'BEGIN {
      printf "%.0f", (a > 1 ? (c - c1) / (a - 1) : c) }'
  }
  printf '%8s %16s %28s %10s %20s %20s %26s %10s\n' entries instructions instructions/further_adapter ratio L1_misses/adapter LL_misses/adapter within_run/adapter ratio
  base=""
  inbase=""
  for e in "${sizes[@]}"; do
    per=$(further "$e" 4)
    [ -n "$base" ] || base=$per
    inrun=$(median "$e" "$adapters" 7)
    [ -n "$inbase" ] || inbase=$inrun
    awk -v e="$e" -v c="$(median "$e" "$adapters" 4)" -v p="$per" -v b="$base" -v l1="$(further "$e" 8)" -v ll="$(further "$e" 9)" -v i="$inrun" -v ib="$inbase" 'BEGIN {
      printf "%8d %16d %28d %9.2fx %20d %20d %26d %9.2fx\n", e, c, p, (b > 0 ? p / b : 0), l1, ll, i, (ib > 0 ? i / ib : 0) }'
  done
  echo "(user-space instructions of the qelvex process alone, counted with $counter; medians of the runs;"
  echo " per further adapter: (count with $adapters - with 1) / $((adapters - 1)); within the run: from the second"
  echo " adapter's first child start to the last adapter's, per adapter (valgrind only); ratios: against ${sizes[0]} entries)"
  exit 0
fi
printf '%8s %10s %12s %14s %20s %10s %20s %20s %10s\n' entries wall_s own_cpu_s peak_rss_MB cpu/further_adapter_ms ratio sys/further_adapter_ms within_run/adapter_ms ratio
base=""
inbase=""
for e in "${sizes[@]}"; do
  cpu=$(median "$e" "$adapters" 4)
  if [ "$adapters" -gt 1 ]; then
    per=$(awk -v c="$cpu" -v c1="$(median "$e" 1 4)" -v a="$adapters" 'BEGIN { printf "%.4f", 1000 * (c - c1) / (a - 1) }')
    sysper=$(awk -v c="$(median "$e" "$adapters" 6)" -v c1="$(median "$e" 1 6)" -v a="$adapters" 'BEGIN { printf "%.4f", 1000 * (c - c1) / (a - 1) }')
  else
    per=$(awk -v c="$cpu" 'BEGIN { printf "%.4f", 1000 * c }')
    sysper=$(awk -v c="$(median "$e" "$adapters" 6)" 'BEGIN { printf "%.4f", 1000 * c }')
  fi
  [ -n "$base" ] || base=$per
  inrun=$(median "$e" "$adapters" 7)
  [ -n "$inbase" ] || inbase=$inrun
  awk -v e="$e" -v w="$(median "$e" "$adapters" 3)" -v c="$cpu" -v p="$per" -v m="$(median "$e" "$adapters" 5)" -v b="$base" -v y="$sysper" -v i="$inrun" -v ib="$inbase" 'BEGIN {
    printf "%8d %10.3f %12.3f %14.1f %20.3f %9.2fx %20.3f %20.3f %9.2fx\n", e, w, c, m / 1024, p, (b > 0 ? p / b : 0), y, 1000 * i, (ib > 0 ? i / ib : 0)
  }'
done
echo "(medians of the runs with $adapters adapters; CPU per further adapter: (own CPU with $adapters - with 1) / $((adapters - 1)),"
echo " its system part alone in the next column, where the cost of starting the probes shows; within the run: own CPU"
echo " from the second adapter's first child start to the last adapter's, per adapter, one run's figure without the"
echo " catalog's reading and its spread; ratios: against ${sizes[0]} entries)"
EOF
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
