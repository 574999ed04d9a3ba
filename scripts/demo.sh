#!/usr/bin/env bash
# Builds qelvex and shows it working on a simulated host: a fake PCI sysfs
# tree with three fabric adapters (two of Dediv, one of another maker), a
# sample firmware catalog and a fake EPROM tool, all in a temporary directory.
# qelvex runs in the simulated host's private mount namespace (the test kit's
# simhost_cli): the fake tree is bound over /sys/bus/pci, and the demo's own
# directories over /tmp, /run, /var/lib/qelvex and /etc/qelvex, so that the
# run lock, the reboot-required marker and the run history stay in the demo
# directory; nothing on the real machine is changed. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-demo -j"$(nproc)" --target qelvex qelvex-check qelvex-status fake_zer1_azevi simhost_cli >/dev/null

demo=$(mktemp -d /var/tmp/qelvex-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
# The simulated host's directories (simhost_cli run binds each over its
# system path) and the working directory.
host="$demo/host"
mkdir -p "$demo/bin" "$host/sys/devices" "$host/tmp" "$host/run/lock" "$host/lock" "$host/state" "$host/config" \
  "$demo/work/nic_fw"
chmod 1777 "$host/tmp"
chmod 0700 "$host/state"
# The programs run from the demo directory: the simulated host's private /tmp
# hides a checkout below /tmp.
install -m 0755 build-demo/qelvex build-demo/check/qelvex-check build-demo/status/qelvex-status \
  build-demo/tests/simhost_cli "$demo/bin/"

le16() { printf '\\x%02x\\x%02x' $(($1 & 0xff)) $(($1 >> 8)); }

# mkdev ADDRESS VENDOR DEVICE SUBVENDOR SUBDEVICE CLASS
mkdev() {
  local d="$host/sys/devices/$1"
  mkdir -p "$d"
  printf '0x%04x\n' "$2" >"$d/vendor"
  printf '0x%04x\n' "$3" >"$d/device"
  printf '0x%04x\n' "$4" >"$d/subsystem_vendor"
  printf '0x%04x\n' "$5" >"$d/subsystem_device"
  printf '0x%06x\n' "$6" >"$d/class"
  echo 0 >"$d/irq"
  printf '0x00000000f0000000 0x00000000f0ffffff 0x0000000000140204\n' >"$d/resource"
  : >"$d/resource0"
  {
    printf "$(le16 "$2")$(le16 "$3")"
    head -c 6 /dev/zero
    printf "\\x$(printf %02x $((($6 >> 8) & 0xff)))\\x$(printf %02x $((($6 >> 16) & 0xff)))"
    head -c 32 /dev/zero
    printf "$(le16 "$4")$(le16 "$5")"
    head -c 208 /dev/zero
  } >"$d/config"
}

mkdev 0000:05:00.0 0x1bad 0x0001 0x1bad 0x0001 0x020800
mkdev 0000:81:00.0 0xded1 0x1234 0xded1 0xabcd 0x020800
mkdev 0000:81:00.1 0xded1 0x1234 0xded1 0xabcd 0x020800
mkdev 0000:af:00.0 0xded1 0x1a2b 0xded1 0xabcd 0x020800
mkdev 0000:b0:00.0 0xded1 0x0100 0xded1 0x0001 0x020000

cat >"$host/pci.ids" <<'EOF'
1bad  Other Fabric Co
ded1  Dediv Rovi-Zuri Corporation
EOF

cp build-demo/tests/fake_zer1_azevi "$demo/work/nic_fw/zer1_azevi"
printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: 1.2.3\n' >"$demo/work/nic_fw/fake_version_output"
for f in zaz_1_2_3.rom zaz_1_2_3.bin zaz_1_4_0.rom zaz_1_4_0.bin zbz_1_3_0.rom zbz_1_3_0.bin; do
  echo "image $f" >"$demo/work/nic_fw/$f"
done
cat >"$demo/work/nic_fw/NICFWData.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!-- The deferred update flashes the first entry that matches an adapter: newest first. -->
<catalog>
  <nic name="ZAZ azevodu" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.4.0" fwFile1="zaz_1_4_0.rom" fwFile2="zaz_1_4_0.bin" fwFile3="n/a"/>
  <nic name="ZAZ azevodu" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.2.3" fwFile1="zaz_1_2_3.rom" fwFile2="zaz_1_2_3.bin" fwFile3="n/a"/>
  <nic name="ZBZ kovaru" venid="DED1" devid="1A2B" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.3.0" fwFile1="zbz_1_3_0.rom" fwFile2="zbz_1_3_0.bin" fwFile3="n/a"/>
</catalog>
EOF

answers="$demo/answers"
if [ -t 0 ]; then answers=/dev/stdin; else printf 'y\nn\n' >"$answers"; fi

export QELVEX="$demo/bin/qelvex" QELVEX_CHECK="$demo/bin/qelvex-check" QELVEX_STATUS="$demo/bin/qelvex-status"
export ANSWERS="$answers"
cd "$demo/work"
"$demo/bin/simhost_cli" run "$host" -- bash -c '
  set -u
  step() { printf "\n\033[1m===== %s =====\033[0m\n" "$1"; }
  # expect "STATUS..." COMMAND...: runs the command; the demo stops at the
  # first one that ends with a status not in the list.
  expect() {
    local want=$1 status=0
    shift
    "$@" || status=$?
    echo "[exit status $status]"
    case " $want " in
      *" $status "*) ;;
      *) echo "demo: expected exit status $want; stopping here" >&2; exit 1 ;;
    esac
  }

  step "qelvex-check   (what qelvex will make of this bundle)"
  expect 0 "$QELVEX_CHECK" nic_fw

  step "qelvex -c   (installed and available firmware)"
  expect 0 "$QELVEX" -c

  step "qelvex -d   (discovery report)"
  expect 0 "$QELVEX" -d
  cat nicdiscovery.xml

  step "qelvex      (interactive upgrade; answer y, n, q or c)"
  expect "0 3" "$QELVEX" <"$ANSWERS"  # 3: the operator quit

  step "qelvex-check --report nicdiscovery.xml   (what the deferred update will do)"
  expect 0 "$QELVEX_CHECK" --report nicdiscovery.xml nic_fw

  step "qelvex -su nicdiscovery.xml   (deferred update from the report)"
  expect 0 "$QELVEX" -su nicdiscovery.xml

  step "what the EPROM tool was asked"
  cat nic_fw/fake_calls 2>/dev/null | tr "\037" " " || true

  step "dediv_ZED.log"
  cat dediv_ZED.log

  step "qelvex-status   (the run history, in the demo'"'"'s own /var/lib/qelvex)"
  expect 1 "$QELVEX_STATUS"  # 1: a reboot is pending
'
