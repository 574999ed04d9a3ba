#!/usr/bin/env bash
# Benchmark of the -c listing on a simulated host: ADAPTERS fabric adapters
# (default 64) and a catalog of ENTRIES entries (default 5000), listed RUNS
# times (default 5). For each run it prints the wall time, qelvex's own CPU
# time (user + system, its child processes excluded) and its peak resident
# memory. Targets: own CPU below 10% of the wall time, peak memory below
# 16 MB.
#
#   bash scripts/bench_listing.sh [ADAPTERS [ENTRIES [RUNS]]]
#
# Needs root: qelvex runs in a private mount namespace in which a fake PCI
# sysfs tree covers /sys/bus/pci, a fake id database covers pci.ids and a
# private directory covers /tmp. Nothing outside a temporary directory is
# written. QELVEX=/path/to/qelvex skips the build.
set -euo pipefail

adapters=${1:-64}
entries=${2:-5000}
runs=${3:-5}
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "bench_listing: needs root (private mount namespace)" >&2
  exit 1
fi
if [ "$adapters" -lt 1 ] || [ "$adapters" -gt 100 ]; then
  echo "bench_listing: between 1 and 100 adapters" >&2
  exit 1
fi

if [ -z "${QELVEX:-}" ]; then
  build="$top/build-bench"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQELVEX_TESTS=OFF >/dev/null
  cmake --build "$build" --target qelvex -j2 >/dev/null
  QELVEX="$build/qelvex"
fi

host=$(mktemp -d /tmp/qelvex-bench.XXXXXX)
trap 'rm -rf "$host"' EXIT
mkdir -p "$host/sys/devices" "$host/tmp" "$host/work/nic_fw"
chmod 1777 "$host/tmp"

cc -O2 -shared -fPIC -o "$host/bench_rusage.so" "$top/scripts/bench_rusage.c"
cp "$QELVEX" "$host/qelvex"

# The EPROM tool: answers the version query.
cat >"$host/work/nic_fw/zer1_azevi" <<'EOF'
#!/bin/sh
echo "Loader File Version: 1.2.3"
EOF
chmod 755 "$host/work/nic_fw/zer1_azevi"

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

# The catalog: entry k is meant for device id 0x1000 + k % 128, so about
# half of the entries match one of the adapters and half match none.
{
  echo '<?xml version="1.0"?>'
  echo '<NICFWData>'
  for ((k = 0; k < entries; k++)); do
    printf '  <fw name="ZED %d" venid="DED1" devid="%04X" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD" rom="%d.%d.%d" fwFile1="zed_%d.rom" fwFile2="zed_%d.b" fwFile3="zed_%d.c"/>\n' \
      "$k" $((0x1000 + k % 128)) $((k / 1000 + 1)) $((k / 10 % 100)) $((k % 10)) "$k" "$k" "$k"
  done
  echo '</NICFWData>'
} >"$host/work/nic_fw/NICFWData.xml"

echo "qelvex -c: $adapters adapters, catalog of $entries entries ($(stat -c %s "$host/work/nic_fw/NICFWData.xml") bytes), $runs runs"

# One namespace for all runs; each run's figures are appended to rusage.
unshare -m --propagation private bash -s "$host" "$runs" <<'EOF'
set -eu
host=$1 runs=$2
mount --bind "$host/sys" /sys/bus/pci
for ids in /usr/share/misc/pci.ids /usr/share/misc/pci.ids.gz; do
  [ -e "$ids" ] && mount --bind "$host/pci.ids" "$ids"
done
# The host directory lies below /tmp: enter it first, and reach it through
# relative paths once the private /tmp covers it.
cd "$host/work"
mount --bind "$host/tmp" /tmp
printf '%-5s %10s %12s %10s %14s\n' run wall_s own_cpu_s cpu/wall peak_rss_MB
for ((r = 1; r <= runs; r++)); do
  start=$(date +%s%N)
  BENCH_RUSAGE_FILE=../rusage LD_PRELOAD=../bench_rusage.so ../qelvex -c >../out 2>../err || { echo "qelvex -c failed:" >&2; cat ../err >&2; exit 1; }
  end=$(date +%s%N)
  read -r user sys rss < <(tail -n 1 ../rusage)
  awk -v r="$r" -v w="$(( end - start ))" -v u="$user" -v s="$sys" -v m="$rss" 'BEGIN {
    wall = w / 1e9; cpu = u + s
    printf "%-5d %10.3f %12.3f %9.1f%% %14.1f   (user %.3f, system %.3f)\n", r, wall, cpu, 100 * cpu / wall, m / 1024, u, s
  }'
done
listed=$(grep -c 'PCI-ID' ../out || true)
rows=$(grep -c "	  0000:" ../out || true)
echo "last run: $listed adapters listed, $rows version rows"
EOF
