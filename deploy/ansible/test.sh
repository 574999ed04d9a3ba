#!/usr/bin/env bash
# Runs the qelvex role's playbooks against four simulated hosts, all with
# ansible_connection=local, and checks what they did:
#   r3-upgrade  two adapters running 1.2.3, the bundle offers 1.4.0
#   r2-failing  one adapter running 1.2.3; its EPROM tool fails the write
#   r1-current  one adapter already running 1.4.0
#   r0-empty    no fabric adapter: discovery fails
# Each host's qelvex runs through the kit's command-line entry (simhost_cli),
# in a private mount namespace that shows it only that host's fake PCI bus.
# The package is installed for real by the role, with dpkg, but inside a
# mount namespace in which /usr, /etc and /var are overlays whose upper
# layers live in this test's temporary directory: the machine is not changed.
#
#   bash deploy/ansible/test.sh
#
# Needs root. Environment: QELVEX_DEB (a built package; default: build it
# with scripts/package.sh), QELVEX_KIT_BUILD (a build tree that holds
# tests/simhost_cli and tests/fake_zer1_azevi; default: build them in
# build-ansible), QELVEX_ANSIBLE_TRANSCRIPT (a file that receives the output
# of discover.yml and update.yml and the summary), KEEP=1 (keep the
# temporary directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

# ---- Inside the namespace (the script runs itself there) --------------------
if [ "${1:-}" = --in-namespace ]; then
  T=$2
  # Throwaway layers over what dpkg writes.
  mount -t tmpfs -o size=512m,mode=0700 qelvex-layers "$T/layers"
  for d in usr etc var; do
    mkdir -p "$T/layers/upper/$d" "$T/layers/work/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/layers/upper/$d,workdir=$T/layers/work/$d" "/$d"
  done
  shift 2
  exec bash "$here/test.sh" --checks "$T"
fi

if [ "${1:-}" != --checks ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ansible test: needs root (mount namespaces)" >&2
    exit 1
  fi
  bash "$top/scripts/setup.sh"

  kit=${QELVEX_KIT_BUILD:-}
  if [ -z "$kit" ]; then
    kit="$top/build-ansible"
    cmake -S "$top" -B "$kit" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$kit" -j"$(nproc)" --target simhost_cli fake_zer1_azevi >/dev/null
  fi
  deb=${QELVEX_DEB:-}
  if [ -z "$deb" ]; then deb=$(bash "$top/scripts/package.sh" | tail -n 1); fi

  T=$(mktemp -d /tmp/qelvex-ansible.XXXXXX)
  if [ "${KEEP:-}" != 1 ]; then trap 'rm -rf "$T"' EXIT; else echo "ansible test: keeping $T"; fi
  mkdir -p "$T/layers" "$T/ansible"
  cp "$deb" "$T/"
  cp "$kit/tests/simhost_cli" "$T/simhost_cli"

  # The firmware bundle: the fake EPROM tool, a catalog (newest entry first)
  # and its images.
  b="$T/bundle/nic_fw"
  mkdir -p "$b"
  cp "$kit/tests/fake_zer1_azevi" "$b/zer1_azevi"
  for f in zaz_1_4_0.rom zaz_1_4_0.bin zaz_1_2_3.rom zaz_1_2_3.bin; do echo "image $f" >"$b/$f"; done
  cat >"$b/NICFWData.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<catalog>
  <nic name="ZAZ azevodu" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.4.0" fwFile1="zaz_1_4_0.rom" fwFile2="zaz_1_4_0.bin" fwFile3="n/a"/>
  <nic name="ZAZ azevodu" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.2.3" fwFile1="zaz_1_2_3.rom" fwFile2="zaz_1_2_3.bin" fwFile3="n/a"/>
</catalog>
EOF

  # host NAME RUNNING_VERSION [ADDRESS...]: a simulated host and its working
  # directory, whose nic_fw/ holds the fake tool's state (the bundle copy
  # leaves those files alone).
  host() {
    local name=$1 version=$2; shift 2
    local args=()
    for a in "$@"; do args+=(--device "$a=ded1:1234:ded1:abcd"); done
    "$T/simhost_cli" create "$T/$name/host" "${args[@]}"
    mkdir -p "$T/$name/work/nic_fw"
    printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: %s\n' "$version" >"$T/$name/work/nic_fw/fake_version_output"
  }
  host r3-upgrade 1.2.3 0000:af:00.0 0000:05:00.0
  host r2-failing 1.2.3 0000:81:00.0
  echo 3 >"$T/r2-failing/work/nic_fw/fake_flash_statuses"
  host r1-current 1.4.0 0000:81:00.0
  host r0-empty 1.2.3

  # Inventory order is the rollout order: the failing host comes before the
  # current one. The summary sorts by host name instead.
  {
    echo "all:"
    echo "  vars:"
    echo "    ansible_connection: local"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "  hosts:"
    # The simulated hosts share one dpkg database, which parallel installs
    # would lock against each other: the first host installs the package for
    # all (the others run qelvex after it, as the play goes task by task).
    deb_var="qelvex_deb: $T/$(basename "$deb")"
    for h in r3-upgrade r2-failing r1-current r0-empty; do
      echo "    $h:"
      echo "      $deb_var"
      deb_var='qelvex_deb: ""'
      echo "      qelvex_workdir: $T/$h/work"
      echo "      qelvex_command: $T/simhost_cli run $T/$h/host -- qelvex"
    done
  } >"$T/inventory.yml"

  unshare -m --propagation private bash "$here/test.sh" --in-namespace "$T"
  exit $?
fi

# ---- The checks (inside the namespace) --------------------------------------
T=$2
cd "$T"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Ansible and ansible-lint keep their caches and temporary files below HOME.
export HOME="$T/home" XDG_CACHE_HOME="$T/home/.cache"
mkdir -p "$HOME"
export ANSIBLE_HOME="$T/ansible/home" ANSIBLE_LOCAL_TEMP="$T/ansible/local" ANSIBLE_REMOTE_TEMP="$T/ansible/remote"
export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0
transcript=${QELVEX_ANSIBLE_TRANSCRIPT:-/dev/null}
: >"$transcript"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_status() {  # expect_status WANT GOT WHAT
  [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1"
}
# calls HOST [flash]: the fake tool's recorded calls, words separated by
# blanks; with "flash", the version queries left out.
calls() {
  local f="$T/$1/work/nic_fw/fake_calls"
  [ -f "$f" ] || return 0
  if [ "${2:-}" = flash ]; then tr '\037' ' ' <"$f" | grep -v -- ' -V -o$' || true; else tr '\037' ' ' <"$f"; fi
}
hosts_all="r3-upgrade r2-failing r1-current r0-empty"
vars=(-e "qelvex_bundle=$T/bundle/nic_fw"
      -e "qelvex_reports_dir=$T/reports" -e "qelvex_logs_dir=$T/logs")
# play NAME PLAYBOOK ARGS...: runs ansible-playbook, output in NAME.out.
play() {
  local name=$1 book=$2; shift 2
  local rc=0
  ansible-playbook -i "$T/inventory.yml" "${vars[@]}" "$here/$book" "$@" >"$T/$name.out" 2>&1 || rc=$?
  {
    echo "\$ ansible-playbook -i inventory.yml $book $*"
    sed "s|$T|\$TMP|g" "$T/$name.out"
    echo "[exit status $rc]"
    echo
  } >>"$transcript"
  return $rc
}
recap() { grep -E "^$1 +:" "$T/$2.out" | tr -s ' ' || true; }

echo "--- syntax check"
for book in discover.yml update.yml; do
  ansible-playbook -i "$T/inventory.yml" --syntax-check "$here/$book" >"$T/syntax.out" 2>&1 || { cat "$T/syntax.out"; fail "syntax check of $book"; }
done
if command -v ansible-lint >/dev/null; then
  echo "--- ansible-lint"
  (cd "$here" && ansible-lint --offline -q --nocolor discover.yml update.yml roles/qelvex) >"$T/lint.out" 2>&1 || { cat "$T/lint.out"; fail "ansible-lint"; }
fi

# ---- The summary filters on their own: order, quoting, hosts not discovered --
echo "--- summary filters"
python3 - "$here/roles/qelvex/filter_plugins" "$T" <<'EOF' || fail "summary filters"
import sys
sys.path.insert(0, sys.argv[1])
import qelvex_summary as q
device = """<device><device_id value="%s"/><product_id value='A, "B" | C'/><fw_item>
<version value="1.4.0"/><active_version value="1.2.3"/><action value="upgrade"/></fw_item></device>"""
report = sys.argv[2] + "/filter-report.xml"
with open(report, "w") as f:
    f.write("<zq_rom_discovery><devices>%s%s</devices></zq_rom_discovery>"
            % (device % "0000:af:00.0", device % "0000:05:00.0"))
rows = q.qelvex_fleet_rows([
    {"host": "b", "discovery": {"rc": "0", "report": report}},
    {"host": "a", "discovery": {}, "failure": "Copy the firmware bundle to the host"},
    {"host": "c", "discovery": {"rc": "0", "report": sys.argv[2] + "/missing.xml"}},
])
assert [(r["host"], r["address"]) for r in rows] == [
    ("a", ""), ("b", "0000:05:00.0"), ("b", "0000:af:00.0"), ("c", "")], rows
assert rows[0]["status"] == "not discovered: Copy the firmware bundle to the host", rows[0]
assert rows[3]["status"].startswith("report unreadable: "), rows[3]
csv = q.qelvex_summary(rows, "csv").splitlines()
assert csv[2] == 'b,0000:05:00.0,"A, ""B"" | C",1.2.3,1.4.0,upgrade,ok', csv
md = q.qelvex_summary(rows, "md").splitlines()
assert '| b | 0000:05:00.0 | A, "B" \\| C | 1.2.3 | 1.4.0 | upgrade | ok |' in md, md
EOF

# ---- discover.yml: every host, the reports and the summary -------------------
echo "--- discover.yml"
mkdir -p reports && echo '<stale/>' >reports/r0-empty.xml  # from an earlier run: must go
rc=0; play discover discover.yml || rc=$?
expect_status 2 "$rc" "discover.yml (r0-empty has no adapter)"
command -v qelvex >/dev/null || fail "the package did not install qelvex"
[ "$(dpkg-query -W -f='${Status}' qelvex 2>/dev/null)" = "install ok installed" ] || fail "dpkg does not list qelvex as installed"
for h in r3-upgrade r2-failing r1-current; do
  [ -s "reports/$h.xml" ] || fail "no report fetched for $h"
done
[ ! -e reports/r0-empty.xml ] || fail "a report of r0-empty is left in reports/"
grep -c '<device_id value="0000:af:00.0"/>\|<device_id value="0000:05:00.0"/>' reports/r3-upgrade.xml | grep -qx 2 \
  || fail "r3-upgrade's report does not hold both adapters"
grep -q '<action value="rewrite"/>' reports/r1-current.xml || fail "r1-current's report does not say rewrite"
cat >expected.csv <<'EOF'
host,address,product,running,offered,action,status
r0-empty,,,,,,discovery failed: exit status 2
r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.4.0,rewrite,ok
r2-failing,0000:81:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,ok
r3-upgrade,0000:05:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,ok
r3-upgrade,0000:af:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,ok
EOF
diff -u expected.csv reports/fleet-summary.csv || fail "fleet-summary.csv differs"
grep -qx '| r3-upgrade | 0000:05:00.0 | ZAZ azevodu | 1.2.3 | 1.4.0 | upgrade | ok |' reports/fleet-summary.md \
  && grep -qx '4 hosts, 4 adapters (rewrite 1, upgrade 3). Discovery failed on 1 of 4 hosts: r0-empty.' reports/fleet-summary.md \
  && [ "$(grep -c '^| r' reports/fleet-summary.md)" = 5 ] || { cat reports/fleet-summary.md; fail "fleet-summary.md rows"; }
grep -q 'Discovery failed at: Stop when discovery failed' discover.out \
  && grep -q '"qelvex -d exited with status 2", "FWUPG_ERROR: ' discover.out || fail "discover.yml does not say why r0-empty failed"
for h in $hosts_all; do
  [ -z "$(calls "$h" flash)" ] || fail "discovery asked $h's tool to write: $(calls "$h" flash)"
done
[ -n "$(calls r3-upgrade)" ] || fail "discovery did not query r3-upgrade's tool"
[ -f r3-upgrade/work/nic_fw.sha256 ] && [ -f r3-upgrade/work/nic_fw/NICFWData.xml ] || fail "the bundle was not copied with its checksums"

# ---- update.yml in check mode: discovery only --------------------------------
echo "--- update.yml --check"
for h in $hosts_all; do calls "$h" >"$h.calls-before-check"; done
rc=0; play update-check update.yml --check -l 'all:!r0-empty' || rc=$?
expect_status 0 "$rc" "update.yml --check"
for h in r3-upgrade r2-failing r1-current; do
  [ -z "$(calls "$h" flash)" ] || fail "check mode wrote on $h"
  [ "$(recap "$h" update-check | grep -o 'changed=[0-9]*')" = changed=0 ] || fail "check mode reports changes on $h: $(recap "$h" update-check)"
done
[ ! -e logs ] || fail "check mode fetched event logs"
grep -q '"0000:af:00.0"' update-check.out || fail "check mode does not show what would be written"

# ---- update.yml: serial 1, the failing host stops the rollout ----------------
echo "--- update.yml"
for h in $hosts_all; do cp "$h/work/dediv_ZED.log" "$h.log-before" 2>/dev/null || :; calls "$h" >"$h.calls-before"; done
rc=0; play update update.yml -l 'all:!r0-empty' || rc=$?
expect_status 2 "$rc" "update.yml (r2-failing fails)"
cat >expected-r3.calls <<'EOF'
zer1_azevi -y -S -d /sys/bus/pci/devices/0000:05:00.0/resource0 -w -o ./nic_fw/zaz_1_4_0.rom
zer1_azevi -y -S -d /sys/bus/pci/devices/0000:05:00.0/resource0 -w -b ./nic_fw/zaz_1_4_0.bin
zer1_azevi -y -S -d /sys/bus/pci/devices/0000:af:00.0/resource0 -w -o ./nic_fw/zaz_1_4_0.rom
zer1_azevi -y -S -d /sys/bus/pci/devices/0000:af:00.0/resource0 -w -b ./nic_fw/zaz_1_4_0.bin
EOF
calls r3-upgrade flash | diff -u expected-r3.calls - || fail "r3-upgrade's writes"
[ "$(calls r2-failing flash)" = "zer1_azevi -y -S -d /sys/bus/pci/devices/0000:81:00.0/resource0 -w -o ./nic_fw/zaz_1_4_0.rom" ] \
  || fail "r2-failing: expected one failed write, got: $(calls r2-failing flash)"
calls r1-current | cmp -s - r1-current.calls-before || fail "the rollout went on to r1-current after r2-failing failed"
cmp -s r1-current/work/dediv_ZED.log r1-current.log-before || fail "r1-current's event log changed"
[[ "$(recap r3-upgrade update)" == *" changed=1 "*" failed=0 "* ]] || fail "r3-upgrade not changed: $(recap r3-upgrade update)"
[[ "$(recap r2-failing update)" == *" failed=1 "* ]] || fail "r2-failing not failed: $(recap r2-failing update)"
[ -z "$(recap r1-current update)" ] || fail "r1-current ran: $(recap r1-current update)"
grep -q 'qelvex -su nicdiscovery.xml exited with status 2' update.out \
  && grep -q 'Firmware Upgrade failed' update.out || fail "r2-failing's failure message lacks the status or the event log"
grep -q 'takes effect at the next reboot of r3-upgrade' update.out || fail "no reboot note for r3-upgrade"
for h in r3-upgrade r2-failing; do
  cmp -s "logs/$h-dediv_ZED.log" "$h/work/dediv_ZED.log" || fail "event log of $h not fetched"
done
[ ! -e logs/r1-current-dediv_ZED.log ] || fail "an event log was fetched from r1-current"

# ---- update.yml on the current host: nothing to write, ok -------------------
echo "--- update.yml -l r1-current"
rc=0; play update-current update.yml -l r1-current || rc=$?
expect_status 0 "$rc" "update.yml on r1-current"
[ -z "$(calls r1-current flash)" ] || fail "r1-current's current firmware was rewritten"
[[ "$(recap r1-current update-current)" == *" changed=0 "*" failed=0 "* ]] || fail "r1-current: $(recap r1-current update-current)"
grep -q '"msg": "nothing to write"' update-current.out || fail "r1-current's result does not say nothing to write"

# ---- A write that fails while qelvex still exits 0 ----------------------------
# qelvex -su exits 0 when fewer devices failed than the report holds: here
# the second adapter's first write fails after the first adapter was written.
# The host must still fail, from the event log.
echo "--- update.yml -l r3-upgrade, second adapter's write fails"
printf '0\n0\n0\n0\n0\n0\n5\n' >r3-upgrade/work/nic_fw/fake_flash_statuses  # runs 4, 5: first adapter; 6 fails
rc=0; play update-partial update.yml -l r3-upgrade || rc=$?
expect_status 2 "$rc" "update.yml with a failed write on r3-upgrade"
[ "$(calls r3-upgrade flash | wc -l)" = 7 ] || fail "r3-upgrade: expected 7 writes in all, got: $(calls r3-upgrade flash)"
grep -q 'exited with status 0, but a firmware write failed' update-partial.out || fail "a failed write under status 0 was not reported"
[[ "$(recap r3-upgrade update-partial)" == *" failed=1 "* ]] || fail "r3-upgrade: $(recap r3-upgrade update-partial)"

# ---- A bundle checker that finds errors stops the host -------------------------
# A stand-in qelvex-check, found before any packaged one, for this run only.
echo "--- discover.yml --check -l r1-current; then the bundle checker finds errors"
cp reports/fleet-summary.csv reports/fleet-summary.md "$T/"
calls r1-current >r1-current.calls-before
rc=0; play discover-check discover.yml --check -l r1-current || rc=$?
expect_status 0 "$rc" "discover.yml --check"
[[ "$(recap r1-current discover-check)" == *" changed=0 "*" failed=0 "* ]] || fail "discover.yml --check: $(recap r1-current discover-check)"
grep -qx 'r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.4.0,rewrite,ok' reports/fleet-summary.csv || fail "discover.yml --check gave no summary"
[ "$(calls r1-current flash)" = "" ] && [ "$(calls r1-current | wc -l)" -gt "$(wc -l <r1-current.calls-before)" ] \
  || fail "discover.yml --check did not query r1-current's tool, or wrote"
printf '#!/bin/sh\necho "catalog: entry 1: fwFile2 names a missing image"\nexit 2\n' >/usr/local/bin/qelvex-check
chmod 755 /usr/local/bin/qelvex-check
rc=0; play check-errors discover.yml -l r1-current || rc=$?
rm -f /usr/local/bin/qelvex-check
expect_status 2 "$rc" "discover.yml with bundle errors"
grep -qx 'r1-current,,,,,,not discovered: Check the bundle (qelvex-check)' reports/fleet-summary.csv \
  || fail "the summary does not name the failed bundle check: $(cat reports/fleet-summary.csv)"
grep -q 'fwFile2 names a missing image' check-errors.out || fail "the checker's findings are not shown"
mv "$T/fleet-summary.csv" "$T/fleet-summary.md" reports/

{
  echo "===== reports/fleet-summary.csv (discover.yml on all hosts)"; cat reports/fleet-summary.csv; echo
  echo "===== reports/fleet-summary.md"; cat reports/fleet-summary.md; echo
  for h in $hosts_all; do echo "===== writes asked of $h's zer1_azevi, in order"; calls "$h" flash; done
  echo; echo "===== inventory.yml"; sed "s|$T|\$TMP|g" inventory.yml
} >>"$transcript"

if [ "$failures" -ne 0 ]; then
  echo "ansible test: $failures check(s) failed; the playbook output follows (KEEP=1 keeps it)" >&2
  for f in discover update-check update update-current update-partial discover-check check-errors; do [ -f "$T/$f.out" ] && { echo "=== $f.out"; cat "$T/$f.out"; }; done >&2
  exit 1
fi
echo "ansible test: all checks passed"
