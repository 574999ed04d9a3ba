#!/usr/bin/env bash
# Memory of the EPROM tool's view of a signed bundle: one adapter flashed
# from a signed bundle with two 255 MiB images, on the simulated host.
# Samples the system's shared memory (tmpfs pages are counted there) every
# 10 ms during the run and prints its peak above the level before the run,
# and qelvex's own peak resident size. Needs root, minisign and a build in
# build/ (QELVEX_TESTS on, for the kit).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
cli="$build/tests/simhost_cli"
qelvex="$build/qelvex"
fake="$build/tests/fake_zer1_azevi"
work=$(mktemp -d /var/tmp/qelvex-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mib=255

"$cli" create "$work/host" --device 0000:81:00.0 >/dev/null
mkdir -p "$work/wd/nic_fw" "$work/state" "$work/host/config/trusted-keys.d"
cd "$work/wd"
cp "$fake" nic_fw/zer1_azevi
printf 'Loader File Version: 1.2.3\n' >"$work/state/fake_version_output"
head -c $((mib << 20)) /dev/urandom >nic_fw/a.rom
head -c $((mib << 20)) /dev/urandom >nic_fw/a.bin
cat >nic_fw/NICFWData.xml <<'XML'
<catalog>
<nic name="ZAZ" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD" rom="1.4.0" fwFile1="a.rom" fwFile2="a.bin" fwFile3="n/a"/>
</catalog>
XML
(cd nic_fw && sha256sum NICFWData.xml zer1_azevi a.rom a.bin >SHA256SUMS)
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
# The serial and expiry every trusted bundle carries in its signed comment.
minisign -S -s "$work/k.sec" -m nic_fw/SHA256SUMS \
  -t "serial=1 expires=$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)" >/dev/null
cp "$work/k.pub" "$work/host/config/trusted-keys.d/bench.pub"

shmem() { awk '/^Shmem:/ {print $2}' /proc/meminfo; }
base=$(shmem)
peak=$base
FAKE_ZER1_AZEVI_STATE="$work/state" /usr/bin/time -f '%M' -o "$work/rss" \
  "$cli" run "$work/host" -- "$qelvex" -s >"$work/out" 2>&1 &
run=$!
while kill -0 "$run" 2>/dev/null; do
  now=$(shmem)
  ((now > peak)) && peak=$now
  sleep 0.01
done
wait "$run" || { echo "qelvex failed:"; cat "$work/out"; exit 1; }
[ "$(grep -vc -- "-V.-o" "$work/state/fake_calls")" -eq 2 ] || { echo "not flashed"; exit 1; }
echo "images: 2 x $mib MiB"
echo "shared memory peak above the level before the run: $(((peak - base) / 1024)) MiB"
echo "peak resident size of the run (largest process): $(($(tail -1 "$work/rss") / 1024)) MiB"
