#!/usr/bin/env bash
# Runs the qelvex role's playbooks against five simulated hosts of the
# inventory group qelvex, all with ansible_connection=local, in rollout
# order, and checks what they did:
#   r0-empty    no fabric adapter: skipped
#   r4-unknown  one adapter of a model the bundle has no entry for: skipped
#   r3-upgrade  two adapters running 1.2.3, the bundle offers 1.4.0
#   r2-failing  one adapter running 1.2.3; its EPROM tool fails the write
#   r1-current  one adapter already running 1.4.0
# and a host outside the group, which no playbook may touch.
# Each host's qelvex runs through the kit's command-line entry (simhost_cli),
# in a private mount namespace that shows it only that host's fake PCI bus;
# its fake EPROM tool keeps its state in <host>/tool, outside nic_fw/.
# The package is installed for real by the role, with dpkg, but inside a
# mount namespace in which /usr, /etc and /var are overlays whose upper
# layers live in this test's temporary directory, and /run/systemd is empty:
# the machine is not changed, and a qelvex it has installed is purged there.
# Reboots of simulated hosts go through the connection testkit/qelvex_simhost.
#
#   bash deploy/ansible/test.sh
#
# Needs root. Environment: QELVEX_DEB (a built package; default: build it
# with scripts/package.sh), QELVEX_KIT_BUILD (a build tree that holds
# tests/simhost_cli and tests/fake_zer1_azevi; default: build them in
# build-ansible), QELVEX_ANSIBLE_TRANSCRIPT (a file, anywhere, that receives
# the output of discover.yml and update.yml and the summary), KEEP=1 (keep
# the temporary directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

# ---- Inside the namespace (the script runs itself there) --------------------
if [ "${1:-}" = --in-namespace ]; then
  T=$2
  # Throwaway layers over what dpkg writes, no running systemd, no qelvex
  # of the machine's own.
  . "$top/scripts/lib/simhosts.sh"
  sim_overlay_system "$T/layers"
  shift 2
  exec bash "$here/test.sh" --checks "$T"
fi

if [ "${1:-}" != --checks ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ansible test: needs root (mount namespaces)" >&2
    exit 1
  fi
  bash "$top/scripts/setup.sh"

  . "$top/deploy/ansible/kit_and_package.sh"

  T=$(mktemp -d /tmp/qelvex-ansible.XXXXXX)
  if [ "${KEEP:-}" != 1 ]; then trap 'rm -rf "$T"' EXIT; else echo "ansible test: keeping $T"; fi
  mkdir -p "$T/layers" "$T/ansible"
  cp "$deb" "$T/"
  cp "$kit/tests/simhost_cli" "$T/simhost_cli"

  . "$top/scripts/lib/simhosts.sh"
  bundle() { sim_bundle "$1" "$kit" "${@:2}"; }
  bundle "$T/bundle/nic_fw" 1.4.0 1.2.3
  bundle "$T/bundle-1.5/nic_fw" 1.5.0 1.4.0 1.2.3
  # The same, but every entry names DEVICE_TYPE after subdevid: qelvex reads
  # no entry for the model, and qelvex-check only warns of the order.
  bundle "$T/bundle-order/nic_fw" 1.5.0 1.4.0 1.2.3
  sed -i 's/DEVICE_TYPE="abcd" subdevid="ABCD"/subdevid="ABCD" DEVICE_TYPE="abcd"/' "$T/bundle-order/nic_fw/NICFWData.xml"

  host() { sim_host "$T/$1" "$T/simhost_cli" "${@:2}"; }
  host r0-empty 1.2.3
  host r4-unknown 1.2.3 0000:81:00.0=ded1:9999:ded1:0001
  host r3-upgrade 1.2.3 0000:af:00.0 0000:05:00.0
  host r2-failing 1.2.3 0000:81:00.0
  echo 3 >"$T/r2-failing/tool/fake_flash_statuses"
  host r1-current 1.4.0 0000:81:00.0

  # The group qelvex, in rollout order (the summary sorts by host name), and
  # a host outside it that the playbooks must leave alone.
  {
    echo "all:"
    echo "  vars:"
    echo "    ansible_connection: local"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "  hosts:"
    echo "    bystander:"
    echo "      qelvex_workdir: $T/bystander"
    echo "  children:"
    echo "    qelvex:"
    echo "      hosts:"
    # The simulated hosts share one dpkg database, which parallel installs
    # would lock against each other: the first host installs the package for
    # all (the others run qelvex after it, as the play goes task by task).
    deb_var="qelvex_deb: $T/$(basename "$deb")"
    for h in r0-empty r4-unknown r3-upgrade r2-failing r1-current; do
      echo "        $h:"
      echo "          $deb_var"
      deb_var='qelvex_deb: ""'
      echo "          qelvex_workdir: $T/$h/work"
      # Inside the simulated host /tmp is the host's own, so the tool's state
      # is named from the working directory: <host>/work or the preview
      # directory <host>/qelvex-preview.*.
      # host-view: simhost_cli run, with the keys that check mode binds in.
      echo "          qelvex_command: env FAKE_ZER1_AZEVI_STATE=../tool $here/testkit/host-view $T/simhost_cli $T/$h/host -- qelvex"
      echo "          qelvex_preview_parent: $T/$h"
      # What the simulated host binds over /var/lib/qelvex and /tmp, which a
      # preview covers.
      echo "          qelvex_state_dir: $T/$h/host/state"
      echo "          qelvex_tmp_dir: $T/$h/host/tmp"
      echo "          qelvex_status_command: $T/simhost_cli run $T/$h/host -- qelvex-status"
      # The checker reads the host's own record of accepted bundles.
      echo "          qelvex_check_command: $T/simhost_cli run $T/$h/host -- qelvex-check"
      # A reboot of the simulated host (used with qelvex_reboot and the
      # connection qelvex_simhost only): a new boot id for its runs.
      echo "          qelvex_reboot_command: $T/sim-reboot $T/$h"
      echo "          qelvex_boot_time_command: $T/simhost_cli run $T/$h/host -- cat /proc/sys/kernel/random/boot_id"
      echo "          qelvex_lock_file: $T/$h/host/run/qelvex.lock"
      echo "          qelvex_keys_dir: $T/$h/host/config/trusted-keys.d"
    done
  } >"$T/inventory.yml"

  # A transcript is opened here, outside the overlays, so that it survives
  # them wherever it is (/var included); the checks append to descriptor 3.
  if [ -n "${QELVEX_ANSIBLE_TRANSCRIPT:-}" ]; then
    exec 3>"$QELVEX_ANSIBLE_TRANSCRIPT"
    export QELVEX_ANSIBLE_TRANSCRIPT_FD=3
  fi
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
# The simulated hosts' connection for the reboot (testkit/qelvex_simhost.py).
export ANSIBLE_CONNECTION_PLUGINS="$here/testkit"
export ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0
transcript=/dev/null
if [ -n "${QELVEX_ANSIBLE_TRANSCRIPT_FD:-}" ]; then transcript=/dev/fd/$QELVEX_ANSIBLE_TRANSCRIPT_FD; fi


failures=0
failed_checks=()
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); failed_checks+=("${*%%:*}"); }
expect_status() {  # expect_status WANT GOT WHAT
  [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1"
}
# calls HOST [flash]: the fake tool's recorded calls, words separated by
# blanks; with "flash", the version queries left out.
calls() {
  local f="$T/$1/tool/fake_calls"
  [ -f "$f" ] || return 0
  if [ "${2:-}" = flash ]; then tr '\037' ' ' <"$f" | grep -v -- ' -V -o$' || true; else tr '\037' ' ' <"$f"; fi
}
# tree HOST: what the role may write on a host (its working directory, its
# /etc/qelvex, /var/lib/qelvex and /run), with sizes, times and contents.
# untouched HOST: a host's files but its run history, for a real run that
# only records its discovery there. A check-mode preview changes nothing,
# its history included (its discovery's record stays in the preview's
# overlay of the state directory): checked with tree.
untouched() { tree "$1" | grep -v '/host/state/history\.jsonl$\|/host/state/history\.jsonl '; }
tree() {
  local d
  for d in "$T/$1/work" "$T/$1/host/config" "$T/$1/host/state" "$T/$1/host/run"; do
    [ -e "$d" ] || continue
    find "$d" -printf '%p %y %m %s %T@\n' | sort
    find "$d" -type f -print0 | sort -z | xargs -0r sha256sum
  done
  dpkg-query -W -f='${Status} ${Version}\n' qelvex 2>/dev/null || echo "qelvex not installed"
}
hosts_all="r0-empty r4-unknown r3-upgrade r2-failing r1-current"
# discover.yml prepares the hosts in these checks unless one says otherwise
# (-e qelvex_prepare=false, given later, wins).
vars=(-e "qelvex_bundle=$T/bundle/nic_fw" -e qelvex_prepare=true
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
  # summary.csv: the summary without its last two columns (when and by
  # which playbook each host was read), which the checks compare whole.
  python3 -c 'import csv, sys
w = csv.writer(sys.stdout, lineterminator="\n")
for r in csv.reader(open(sys.argv[1])): w.writerow(r[:9])' "$T/reports/fleet-summary.csv" >"$T/summary.csv" 2>/dev/null || :
  return $rc
}
# last_line NAME: the closing line of a play's output.
closing() { grep -o '\(stopped\|finished\) after batch [0-9]* of [0-9]*: [0-9]* failed[^"]*, [0-9]* not reached' "$T/$1.out" | tail -n 1; }
recap() { grep -E "^$1 +:" "$T/$2.out" | tr -s ' ' || true; }
# records: true when the installed package has qelvex-status, the reader of
# the run records that the role judges updates by; without it the role
# judges by the exit status alone, and the checks that need the records say
# that they are skipped.
records() {
  command -v qelvex-status >/dev/null && return 0
  echo "SKIP (the package has no qelvex-status): $*"
  return 1
}
outs=()
played() { outs+=("$1"); }

echo "--- syntax check"
for book in discover.yml update.yml; do
  ansible-playbook -i "$T/inventory.yml" --syntax-check "$here/$book" >"$T/syntax.out" 2>&1 || { cat "$T/syntax.out"; fail "syntax check of $book"; }
done
echo "--- ansible-lint --profile production"
(cd "$here" && NO_COLOR=1 ansible-lint --offline --profile production) >"$T/lint.out" 2>&1 || { cat "$T/lint.out"; fail "ansible-lint"; }
tail -n 1 "$T/lint.out" | grep -q ': 0 failure(s), 0 warning(s) on ' || { cat "$T/lint.out"; fail "ansible-lint warns"; }

# The filters, the host module and the helper files on their own:
# python3 -m pytest deploy/ansible/tests (scripts/test.sh runs them).

# ---- Check mode before anything is installed: it would install, nothing more --
echo "--- update.yml --check on hosts without qelvex"
for h in $hosts_all; do tree "$h" >"$h.tree-before"; done
rc=0; play check-bare update.yml --check || rc=$?; played check-bare
expect_status 0 "$rc" "update.yml --check without qelvex"
for h in $hosts_all; do
  tree "$h" | cmp -s - "$h.tree-before" || fail "check mode changed $h: $(tree "$h" | diff "$h.tree-before" - | head -5)"
done
grep -q '"qelvex is not installed: it would be installed from qelvex_' check-bare.out \
  && [ "$(grep -c '"qelvex is not installed' check-bare.out)" = 5 ] \
  || fail "check mode does not say that qelvex would be installed"
[ -z "$(recap bystander check-bare)" ] || fail "the playbook ran on a host outside the group qelvex"
[ -z "$(ls -d ./*/qelvex-preview.* 2>/dev/null)" ] || fail "a preview directory is left: $(ls -d ./*/qelvex-preview.*)"

# ---- discover.yml: every host, the reports and the summary -------------------
echo "--- discover.yml"
mkdir -p reports && echo '<stale/>' >reports/r0-empty.xml  # from an earlier run: must go
echo old >r0-empty/work/qelvex_0.1.0_amd64.deb             # an older package copied before
rc=0; play discover discover.yml || rc=$?; played discover
expect_status 0 "$rc" "discover.yml (skipped hosts do not fail)"
[ "$(dpkg-query -W -f='${Status}' qelvex 2>/dev/null)" = "install ok installed" ] || fail "dpkg does not list qelvex as installed"
for t in qelvex-discover.timer qelvex-discover-boot.timer; do
  [ -L "/etc/systemd/system/timers.target.wants/$t" ] || fail "the role did not enable $t by default"
done
[ "$(closing discover)" = "finished after batch 1 of 1: 0 failed, 0 not reached" ] || fail "discover.yml's closing line: $(closing discover)"
[ "$(cd r0-empty/work && ls ./*.deb)" = "./$(basename "$(ls "$T"/*.deb)")" ] || fail "older packages left: $(ls r0-empty/work)"
for h in r3-upgrade r2-failing r1-current r4-unknown; do [ -s "reports/$h.xml" ] || fail "no report fetched for $h"; done
[ ! -e reports/r0-empty.xml ] || fail "a report of r0-empty is left in reports/"
cat >expected.csv <<'EOF'
host,address,product,running,offered,action,reboot_pending,activation,status
r0-empty,,,,,,,,skipped: no fabric adapter
r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.4.0,rewrite,no,,ok
r2-failing,0000:81:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,no,,ok
r3-upgrade,0000:05:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,no,,ok
r3-upgrade,0000:af:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,no,,ok
EOF
grep -v '^r4-unknown,' summary.csv | diff -u expected.csv - || fail "fleet-summary.csv differs"
grep -qx 'r4-unknown,0000:81:00.0,,1.2.3,[^,]*,Nothing,no,,no entry in the bundle for DED1-9999-DED1-0001-.*' summary.csv \
  || fail "r4-unknown's row: $(grep r4-unknown summary.csv)"
sed -n 3,6p reports/fleet-summary.md | diff -u <(printf '%s\n' '| Running version | Adapters |' '|---|---|' '| 1.2.3 | 4 |' '| 1.4.0 | 1 |') - \
  || fail "the summary does not open with the counts per running version"
for h in r0-empty r4-unknown; do
  [[ "$(recap "$h" discover)" == *" failed=0 "* ]] || fail "$h failed: $(recap "$h" discover)"
done
for h in $hosts_all; do [ -z "$(calls "$h" flash)" ] || fail "discovery asked $h's tool to write"; done
[ -f r3-upgrade/work/nic_fw.sha256 ] && [ -f r3-upgrade/work/nic_fw/NICFWData.xml ] && [ ! -e r3-upgrade/work/nic_fw.staged ] \
  || fail "the bundle was not put in place with its checksums"

# ---- Check mode reports a change only where something would be written ------
echo "--- update.yml --check: changed only where a write would be"
for h in r1-current r3-upgrade; do tree "$h" >"$h.tree-before"; done
rc=0; play check-current update.yml --check -l r1-current,r3-upgrade || rc=$?; played check-current
expect_status 0 "$rc" "update.yml --check on r1-current and r3-upgrade"
[[ "$(recap r1-current check-current)" == *" changed=0 "*" failed=0 "* ]] \
  || fail "check mode reports a change on r1-current (package, bundle and firmware current): $(recap r1-current check-current)"
[[ "$(recap r3-upgrade check-current)" == *" changed=1 "*" failed=0 "* ]] \
  || fail "check mode does not report r3-upgrade's writes: $(recap r3-upgrade check-current)"
for h in r1-current r3-upgrade; do
  tree "$h" | cmp -s - "$h.tree-before" || fail "check mode changed $h: $(tree "$h" | diff "$h.tree-before" - | head -5)"
done

# ---- update.yml: skipped hosts pass, the failing host stops the rollout -------
echo "--- update.yml -e qelvex_update_actions=upgrade"
for h in $hosts_all; do calls "$h" >"$h.calls-before"; done
rc=0; play update update.yml -e qelvex_update_actions=upgrade || rc=$?; played update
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
[[ "$(recap r3-upgrade update)" == *" changed=1 "*" failed=0 "* ]] || fail "r3-upgrade not changed: $(recap r3-upgrade update)"
[[ "$(recap r2-failing update)" == *" failed=1 "* ]] || fail "r2-failing not failed: $(recap r2-failing update)"
for h in r0-empty r4-unknown; do [[ "$(recap "$h" update)" == *" failed=0 "* ]] || fail "$h: $(recap "$h" update)"; done
[ -z "$(recap r1-current update)" ] || fail "r1-current ran: $(recap r1-current update)"
grep -q 'qelvex -su nicdiscovery.xml exited with status 2' update.out \
  && grep -q '"Failed adapters:"' update.out && grep -q '"qelvex output:"' update.out \
  || fail "r2-failing's failure message lacks the status or qelvex's output"
if records "the failed adapter in the failure message"; then
  grep -q '"failed adapters: 0000:81:00.0 (zaz_1_4_0.rom, zaz_1_4_0.bin): write of .*; qelvex -su nicdiscovery.xml exited with status 2"' update.out \
    || fail "r2-failing's failure message does not name the failed adapter, its images and the reason"
fi
grep -q 'takes effect at the next reboot of r3-upgrade' update.out || fail "no reboot note for r3-upgrade"
grep -qx 'r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.4.0,rewrite,no,,not reached; before: ok' summary.csv \
  || fail "the summary does not show r1-current not reached, with its last read: $(grep r1-current summary.csv)"
[ "$(closing update)" = "stopped after batch 4 of 5: 1 failed (r2-failing), 1 not reached" ] \
  || fail "update.yml's closing line: $(closing update)"
grep -qx 'r3-upgrade,0000:05:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,yes,pending reboot,written 1.4.0' summary.csv \
  || fail "the summary does not show r3-upgrade written, reboot pending: $(grep r3 summary.csv)"
for h in r3-upgrade r2-failing; do cmp -s "logs/$h-dediv_ZED.log" "$h/work/dediv_ZED.log" || fail "event log of $h not fetched"; done

# ---- Resumed: what waits for a reboot is not written again ----------------------
echo "--- update.yml resumed, twice"
rm r2-failing/tool/fake_flash_statuses   # the cause of the failure is mended
for h in $hosts_all; do calls "$h" flash >"$h.flash-before"; done
rc=0; play resume update.yml || rc=$?; played resume
expect_status 0 "$rc" "the resumed update.yml"
[ "$(calls r2-failing flash | wc -l)" = 3 ] || fail "the resumed rollout did not write r2-failing: $(calls r2-failing flash)"
calls r1-current flash | cmp -s - r1-current.flash-before || fail "the resumed rollout wrote r1-current"
if records "no second write of what waits for a reboot"; then
  calls r3-upgrade flash | cmp -s - r3-upgrade.flash-before || fail "the resumed rollout wrote r3-upgrade again"
  [[ "$(recap r3-upgrade resume)" == *" changed=0 "*" failed=0 "* ]] || fail "r3-upgrade: $(recap r3-upgrade resume)"
  grep -q 'ok, reboot pending' resume.out || fail "the resumed rollout does not say ok, reboot pending"
  for h in $hosts_all; do calls "$h" flash >"$h.flash-before"; done
  rc=0; play resume-again update.yml || rc=$?; played resume-again
  expect_status 0 "$rc" "update.yml run a third time"
  for h in $hosts_all; do
    calls "$h" flash | cmp -s - "$h.flash-before" || fail "the third run wrote $h"
    [ -z "$(recap "$h" resume-again)" ] || [[ "$(recap "$h" resume-again)" == *" changed=0 "*" failed=0 "* ]] || fail "$h: $(recap "$h" resume-again)"
  done
  grep -q 'Reboot pending on 2 hosts: r2-failing, r3-upgrade.' reports/fleet-summary.md || fail "the summary does not count the hosts that wait for a reboot"
fi

# ---- List variables given as comma-separated strings --------------------------
echo "--- qelvex_update_actions as a comma string"
rc=0; play comma update.yml --check -l r1-current -e qelvex_update_actions=upgrade,rewrite || rc=$?; played comma
expect_status 0 "$rc" "update.yml --check with upgrade,rewrite"
grep -q '0000:81:00.0 ZAZ azevodu: 1.4.0 -> 1.4.0 (rewrite): write 1.4.0 (zaz_1_4_0.rom, zaz_1_4_0.bin)' comma.out \
  || fail "upgrade,rewrite does not plan the rewrite of r1-current"
rc=0; play comma-bad update.yml -l r1-current -e qelvex_update_actions=upgrade,rewrit || rc=$?; played comma-bad
[ "$rc" -ne 0 ] && grep -q 'rewrit' comma-bad.out || fail "a wrong action was accepted (exit status $rc)"
calls r1-current flash | cmp -s - r1-current.flash-before || fail "a wrong action wrote r1-current"

# ---- Check mode previews the controller's newer bundle, writes nothing --------
echo "--- update.yml --check --diff with a newer bundle"
for h in $hosts_all; do tree "$h" >"$h.tree-before"; calls "$h" flash >"$h.flash-before"; done
rc=0; play preview update.yml --check --diff -e "qelvex_bundle=$T/bundle-1.5/nic_fw" || rc=$?; played preview
expect_status 0 "$rc" "update.yml --check with a newer bundle"
for h in $hosts_all; do
  tree "$h" | cmp -s - "$h.tree-before" || fail "check mode changed $h: $(tree "$h" | diff "$h.tree-before" - | head -5)"
  calls "$h" flash | cmp -s - "$h.flash-before" || fail "check mode wrote $h"
done
grep -q '0000:81:00.0 ZAZ azevodu: 1.4.0 -> 1.5.0 (upgrade): write 1.5.0 (zaz_1_5_0.rom, zaz_1_5_0.bin)' preview.out \
  || fail "the preview does not plan 1.5.0 for r1-current"
if records "the preview skips what waits for a reboot"; then
  grep -q '0000:af:00.0 ZAZ azevodu: 1.2.3 -> 1.5.0 (upgrade): skip: the firmware written before waits for a reboot' preview.out \
    || fail "the preview does not skip r3-upgrade's adapters that wait for a reboot"
fi
grep -qx -- '-0000:81:00.0 1.4.0' preview.out && grep -qx -- '+0000:81:00.0 1.5.0' preview.out || fail "--diff does not show running -> offered"
grep -q '1.4.0' r1-current/work/nic_fw/NICFWData.xml && ! grep -q '1.5.0' r1-current/work/nic_fw/NICFWData.xml || fail "check mode replaced the live bundle"
[ -z "$(ls -d ./*/qelvex-preview.* 2>/dev/null)" ] || fail "a preview directory is left: $(ls -d ./*/qelvex-preview.*)"

# ---- A warning that leaves an adapter model without entries stops the host ----
echo "--- update.yml --check with a catalog whose attribute order hides the entries"
rc=0; play order update.yml --check -l r1-current -e "qelvex_bundle=$T/bundle-order/nic_fw" || rc=$?; played order
expect_status 2 "$rc" "a bundle that leaves r1-current's model without entries"
grep -q 'the catalog names adapter model DED1-1234-DED1-ABCD-abcd (adapter 0000:81:00.0), but qelvex reads no entry for it' order.out \
  && grep -q 'attr-order' order.out || fail "the stop does not name the model and the finding"

# ---- Trusted keys are installed before the bundle check, which requires a signature
echo "--- discover.yml with qelvex_trusted_keys, an unsigned bundle"
printf 'untrusted comment: key one\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n' >k1.pub
printf 'untrusted comment: key two\nRWQBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n' >k2.pub
rc=0; play keys discover.yml -l r1-current -e "qelvex_bundle=$T/bundle-1.5/nic_fw" -e "qelvex_trusted_keys=$T/k1.pub,$T/k2.pub" || rc=$?; played keys
expect_status 2 "$rc" "discover.yml with keys and an unsigned bundle"
cmp -s k1.pub r1-current/host/config/trusted-keys.d/k1.pub && cmp -s k2.pub r1-current/host/config/trusted-keys.d/k2.pub \
  || fail "the trusted keys were not installed: $(ls r1-current/host/config/trusted-keys.d 2>&1)"
grep -q -- 'qelvex-check --json --keys [^ ]*/trusted-keys.d --require-signature [^ ]*/nic_fw.staged/nic_fw exited with status 2' keys.out \
  || fail "the bundle check did not require a signature"
! grep -q '1.5.0' r1-current/work/nic_fw/NICFWData.xml || fail "a bundle that failed its check became the live one"
rm -r r1-current/host/config/trusted-keys.d  # the made-up keys would refuse every later bundle

# ---- The bundle is swapped in under the run lock ---------------------------------
echo "--- discover.yml with a new bundle while another process holds the lock"
lock=r1-current/host/run/qelvex.lock
( flock "$lock" sh -c '
    touch held
    i=0; while [ ! -d r1-current/work/nic_fw.staged ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    sleep 2
    if grep -q 1.5.0 r1-current/work/nic_fw/NICFWData.xml; then echo swapped; else echo waited; fi >lockcheck' ) &
holder=$!
while [ ! -e held ]; do sleep 0.1; done
rc=0; play lock discover.yml -l r1-current -e "qelvex_bundle=$T/bundle-1.5/nic_fw" || rc=$?; played lock
wait "$holder"
expect_status 0 "$rc" "discover.yml with the lock held a while"
[ "$(cat lockcheck)" = waited ] || fail "the bundle was swapped in while the lock was held"
grep -q '1.5.0' r1-current/work/nic_fw/NICFWData.xml && [ ! -e r1-current/work/nic_fw.staged ] || fail "the new bundle was not swapped in"
grep -q 'r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.5.0,upgrade,' summary.csv || fail "the discovery did not use the new bundle"
# The run was limited to r1-current: the other hosts keep the rows of their
# last read, with its time and playbook.
grep -q '^r3-upgrade,0000:05:00.0,.*,update\.yml$' reports/fleet-summary.csv \
  && grep -q '^r1-current,0000:81:00.0,.*,discover\.yml$' reports/fleet-summary.csv \
  && [ "$(cut -d, -f1 summary.csv | sort -u | tr '\n' ' ')" = "host r0-empty r1-current r2-failing r3-upgrade r4-unknown " ] \
  || fail "a run limited to r1-current lost the other hosts' rows: $(cat reports/fleet-summary.csv)"
rm -f held
# The holder keeps the lock until the test releases it, however long the
# play takes on a loaded machine (at most 10 minutes).
rm -f release
( flock "$lock" sh -c 'touch held; i=0; while [ ! -e release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done' ) &
holder=$!
while [ ! -e held ]; do sleep 0.1; done
rc=0; play lock-timeout discover.yml -l r1-current -e qelvex_lock_timeout=1 || rc=$?; played lock-timeout
touch release; wait "$holder" 2>/dev/null || :
expect_status 2 "$rc" "discover.yml when the lock stays held"
grep -q '1.5.0' r1-current/work/nic_fw/NICFWData.xml || fail "the live bundle changed although the lock was held"
grep -q '^r1-current,0000:81:00.0,.*,"failed at bundle: the run lock .* stayed held for 1 s' summary.csv \
  || fail "the summary does not say why r1-current failed: $(cat summary.csv)"

# ---- The reboot: drained before, the activation verified after ---------------
# r3-upgrade and r2-failing wait for a reboot since the update above. Their
# reboot is simulated (sim-reboot): a new boot id for the host's runs and,
# where the test says so, the version its tool reports from then on. The
# connection qelvex_simhost is the local one under another name, since the
# reboot module refuses the local connection.
echo "--- update.yml with qelvex_reboot: r3-upgrade activates, r2-failing does not"
cat >sim-reboot <<'EOF'
#!/bin/sh
# sim-reboot HOSTDIR: the simulated host boots again.
set -e
cat /proc/sys/kernel/random/uuid >"$1/host/boot_id"
if [ -f "$1/tool/version_after_reboot" ]; then mv "$1/tool/version_after_reboot" "$1/tool/fake_version_output"; fi
EOF
chmod 755 sim-reboot
printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: 1.4.0\n' >r3-upgrade/tool/version_after_reboot
for when in pre post; do
  cat >"$when-reboot.yml" <<EOF
- name: Note the $when-reboot hook
  ansible.builtin.shell: echo "$when {{ inventory_hostname }} \$(cat $T/{{ inventory_hostname }}/host/boot_id 2>/dev/null || echo first)" >>$T/hooks.log
  changed_when: true
EOF
done
# A canary (r0-empty alone, given as the comma string), a pause after it,
# then a drain hook that fails on r3-upgrade, after its write, in a batch
# with r1-current, which passes: the rollout stops there, and exits 2.
cat >drain-fail.yml <<'EOF2'
- name: Drain the host
  ansible.builtin.fail:
    msg: "the load balancer refused to drain {{ inventory_hostname }}"
EOF2
rc=0; play drain update.yml -l r0-empty,r3-upgrade,r1-current -e ansible_connection=qelvex_simhost -e qelvex_reboot=true \
  -e qelvex_serial=1,100% -e qelvex_canary_pause=1 -e "qelvex_pre_reboot_tasks=$T/drain-fail.yml" || rc=$?; played drain
expect_status 2 "$rc" "update.yml with a drain hook that fails on r3-upgrade"
[ "$(closing drain)" = "stopped after batch 2 of 2: 1 failed (r3-upgrade), 0 not reached" ] || fail "the drain play's closing line: $(closing drain)"
grep '"msg"' drain.out | tail -n 1 | grep -q '"failed at reboot: qelvex_pre_reboot_tasks.*stopped after batch 2 of 2' \
  || fail "the drain play's last message is not r3-upgrade's failure with its step and the closing line"
grep -q 'Wait after the first batch' drain.out && [[ "$(recap r1-current drain)" == *" failed=0 "* ]] \
  || fail "no pause after the canary, or r1-current failed: $(recap r1-current drain)"
rc=0; play serial-bad update.yml --check -l r1-current -e 'qelvex_serial=1;100%' || rc=$?; played serial-bad
[ "$rc" -ne 0 ] && grep -q "qelvex_serial must be a number of hosts, a percentage or a list of them" serial-bad.out \
  || fail "a malformed qelvex_serial was not refused with the accepted forms (exit status $rc)"
[ ! -e r3-upgrade/host/boot_id ] || fail "r3-upgrade was rebooted although its drain failed"
grep -q '^r3-upgrade,0000:05:00.0,.*,yes,pending reboot,"failed at reboot: qelvex_pre_reboot_tasks (after the write, before the reboot): Drain the host: the load balancer refused to drain r3-upgrade' summary.csv \
  || fail "the summary does not say that r3-upgrade's drain failed: $(grep r3-upgrade summary.csv)"

for h in r3-upgrade r2-failing; do calls "$h" flash >"$h.flash-before"; done
# Both in one batch: r2-failing's failure beside r3-upgrade's success.
rc=0; play reboot update.yml -l r3-upgrade,r2-failing -e ansible_connection=qelvex_simhost -e qelvex_reboot=true -e qelvex_serial=2 \
  -e "qelvex_pre_reboot_tasks=$T/pre-reboot.yml" -e "qelvex_post_reboot_tasks=$T/post-reboot.yml" || rc=$?
played reboot
expect_status 2 "$rc" "update.yml with qelvex_reboot (r2-failing's firmware does not activate)"
for h in r3-upgrade r2-failing; do
  calls "$h" flash | cmp -s - "$h.flash-before" || fail "the reboot play wrote $h again"
  [ -s "$h/host/boot_id" ] || fail "$h was not rebooted"
done
printf '%s\n' "pre r3-upgrade first" "post r3-upgrade $(cat r3-upgrade/host/boot_id)" "pre r2-failing first" | sort | diff -u - <(sort hooks.log) \
  || fail "the hooks did not run around the reboots (r2-failing, not activated, must stay drained)"
[ "$(closing reboot)" = "stopped after batch 1 of 1: 1 failed (r2-failing), 0 not reached" ] || fail "the reboot play's closing line: $(closing reboot)"
grep -q '"0000:81:00.0: 1.4.0 was written, but 1.2.3 runs after the reboot: the firmware did not activate"' reboot.out \
  || fail "r2-failing's failure does not name the expected and the running version"
[[ "$(recap r3-upgrade reboot)" == *" failed=0 "* ]] && [[ "$(recap r2-failing reboot)" == *" failed=1 "* ]] \
  || fail "reboot: $(recap r3-upgrade reboot) / $(recap r2-failing reboot)"
grep -qx 'r3-upgrade,0000:05:00.0,ZAZ azevodu,1.4.0,1.4.0,upgrade,no,activated,ok' summary.csv \
  && grep -qx 'r2-failing,0000:81:00.0,ZAZ azevodu,1.2.3,1.4.0,upgrade,no,"failed: expected 1.4.0, running 1.2.3","failed at reboot: the activation check (after the reboot): 0000:81:00.0: 1.4.0 was written.*' summary.csv \
  || fail "the summary's Activation column: $(grep 'r[23]-' summary.csv)"
grep -q '| Activation |' reports/fleet-summary.md || fail "the Markdown summary has no Activation column"
grep -q 'Firmware did not activate' logs/r2-failing-dediv_ZED.log \
  || fail "the event log was fetched before the activation check: $(tail -n 3 logs/r2-failing-dediv_ZED.log)"
rc=0; "$T/simhost_cli" run "$T/r2-failing/host" -- qelvex-status >r2-status.out 2>&1 || rc=$?
expect_status 2 "$rc" "qelvex-status of r2-failing after the failed activation"
cat r2-status.out >>"$transcript"

# ---- Signed bundles: a rollout of an older serial, then a key rotation ------------
# A host's files but its staging area (the bundle is staged before its check).
unstaged() { untouched "$1" | grep -v -e '/work/nic_fw\.staged' -e "^$T/$1/work d "; }
# Bundles listed and signed with the package's qelvex-publish; the hosts keep
# the serials they accepted in their own /var/lib/qelvex, which their
# qelvex-check reads.
echo "--- signed bundles: serials and a key rotation"
minisign -G -f -W -p ka.pub -s ka.sec >/dev/null && minisign -G -f -W -p kb.pub -s kb.sec >/dev/null
signed() {  # signed NAME SOURCE KEY SERIAL: a signed copy of a bundle
  rm -rf "$T/$1" && mkdir -p "$T/$1" && cp -r "$2" "$T/$1/nic_fw"
  qelvex-publish "$T/$1/nic_fw" --key "$3" --serial "$4" --expires 30d >/dev/null
}
signed a5 "$T/bundle-1.5/nic_fw" ka.sec 5
signed a4 "$T/bundle/nic_fw" ka.sec 4
# A new key continues the serials of the old one.
signed b1 "$T/bundle-1.5/nic_fw" kb.sec 7
signed a6 "$T/bundle-1.5/nic_fw" ka.sec 6
serial_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["keys"].get(sys.argv[2], {}).get("serial", "-"))' "$1/host/state/accepted-bundles.json" "$2" 2>/dev/null || echo none; }
key_id() { sed -n '1s/.* //p' "$1" | awk '{printf "%016s\n", $0}' | tr ' ' 0; }
ka=$(key_id ka.pub) kb=$(key_id kb.pub)
# The record of a host that accepted serial 5 of key A: a flashing run
# writes it right before its first write (a discovery records nothing).
accepted() {  # accepted HOST KEY-ID SERIAL BUNDLE
  python3 - "$1/host/state/accepted-bundles.json" "$2" "$3" "$4" <<'PY'
import hashlib, json, os, re, sys
path, key, serial, bundle = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sums = hashlib.sha256(open(bundle + "/SHA256SUMS", "rb").read()).hexdigest()
comment = open(bundle + "/SHA256SUMS.minisig").read().splitlines()[2]
expires = re.search(r"expires=(\S+)", comment).group(1)
os.makedirs(os.path.dirname(path), exist_ok=True)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump({"v": 1, "keys": {key: {"serial": serial, "sha256sums": sums, "expires": expires}},
               "last": {"key": key, "serial": serial, "expires": expires, "accepted": "2026-12-01T00:00:00Z"}}, f)
PY
}
for h in $hosts_all; do accepted "$h" "$ka" 5 "$T/a5/nic_fw"; done
rc=0; play signed-a5 discover.yml -e "qelvex_bundle=$T/a5/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub" || rc=$?; played signed-a5
expect_status 0 "$rc" "discover.yml with a bundle signed by key A, serial 5"
# The update of an older serial: every host is tried in one batch (a batch
# in which every host failed ends the play, so one host per batch would stop
# at the first), and each refuses it before anything of it is used.
for h in $hosts_all; do
  [ "$(ls "$h/host/config/trusted-keys.d")" = ka.pub ] || fail "$h trusts: $(ls "$h/host/config/trusted-keys.d" 2>&1)"
  [ "$(serial_of "$h" "$ka")" = 5 ] || fail "$h's record of serial 5 changed: $(serial_of "$h" "$ka")"
  unstaged "$h" >"$h.tree-before"
  calls "$h" >"$h.calls-before"
done
echo "--- update.yml with an older serial of the same key"
rc=0; play signed-a4 update.yml -e "qelvex_bundle=$T/a4/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub" -e qelvex_serial=100% -e qelvex_max_fail_percent=100 || rc=$?
played signed-a4
expect_status 2 "$rc" "update.yml with serial 4 after serial 5"
for h in $hosts_all; do
  calls "$h" | cmp -s - "$h.calls-before" || fail "$h ran its tool for the older bundle"
  unstaged "$h" | cmp -s - "$h.tree-before" \
    || fail "$h changed for the older bundle: $(unstaged "$h" | diff "$h.tree-before" - | head -5)"
  grep -q "^$h,.*bundle-rollback: serial 4 is older than serial 5" summary.csv \
    || fail "$h did not refuse the rollback: $(grep "^$h," summary.csv)"
done
echo "--- discover.yml --check --diff: the rotation previewed"
for h in $hosts_all; do tree "$h" >"$h.tree-before"; done
rc=0; play rotate-preview discover.yml --check --diff -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub,$T/kb.pub" || rc=$?
played rotate-preview
expect_status 0 "$rc" "discover.yml --check with key B added and a bundle of key B"
! grep -q 'signature-unknown-key' rotate-preview.out || fail "the preview judged the bundle of key B with the host's keys"
grep -q 'r1-current,0000:81:00.0,ZAZ azevodu,1.4.0,1.5.0,upgrade,' summary.csv || fail "the preview did not discover with key B's bundle"
for h in $hosts_all; do
  tree "$h" | cmp -s - "$h.tree-before" || fail "the preview changed $h: $(tree "$h" | diff "$h.tree-before" - | head -5)"
done
[ -z "$(ls -d ./*/qelvex-preview.* ./*/config-view.* 2>/dev/null)" ] || fail "the preview left: $(ls -d ./*/qelvex-preview.* ./*/config-view.*)"

echo "--- key rotation: both keys, then key B alone"
rc=0; play rotate-ab discover.yml -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub,$T/kb.pub" || rc=$?; played rotate-ab
expect_status 0 "$rc" "discover.yml with keys A and B, a bundle of key B"
# Check mode names the key a run would remove and counts it as a change,
# and leaves the host's keys as they are.
rc=0; play rotate-check discover.yml --check -l r1-current -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?
played rotate-check
expect_status 0 "$rc" "discover.yml --check with key B alone"
grep -q '"trusted keys that would be removed: ka.pub"' rotate-check.out && [[ "$(recap r1-current rotate-check)" == *" changed=1 "* ]] \
  || fail "check mode does not show the removal of key A as a change: $(recap r1-current rotate-check)"
[ "$(ls r1-current/host/config/trusted-keys.d | tr '\n' ' ')" = "ka.pub kb.pub " ] || fail "check mode changed the trusted keys"
rc=0; play rotate-b discover.yml -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?; played rotate-b
expect_status 0 "$rc" "discover.yml with key B alone"
for h in $hosts_all; do
  [ "$(ls "$h/host/config/trusted-keys.d")" = kb.pub ] || fail "$h trusts after the rotation: $(ls "$h/host/config/trusted-keys.d" 2>&1)"
  # A discovery judges the bundle and records nothing.
  [ "$(serial_of "$h" "$kb")/$(serial_of "$h" "$ka")" = -/5 ] || fail "$h's record changed without a write: B $(serial_of "$h" "$kb"), A $(serial_of "$h" "$ka")"
done
grep -q 'changed: \[r1-current\]' <(sed -n '/Read the host and put the trusted keys in place/,/^$/p' rotate-b.out) \
  || fail "the removal of key A is not reported as a change"
# discover.yml reads: a stale key list changes nothing.
echo "--- discover.yml with a stale key list"
rc=0; play stale discover.yml -e qelvex_prepare=false -e "qelvex_bundle=$T/a6/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub" || rc=$?; played stale
expect_status 0 "$rc" "discover.yml with a stale key list"
for h in $hosts_all; do
  [ "$(ls "$h/host/config/trusted-keys.d")" = kb.pub ] || fail "discover.yml changed $h's keys: $(ls "$h/host/config/trusted-keys.d")"
  cmp -s "$h/work/nic_fw/SHA256SUMS.minisig" b1/nic_fw/SHA256SUMS.minisig || fail "discover.yml changed $h's bundle"
done
# Asked to prepare, the role keeps the key that signed the live bundle.
rc=0; play stale-prepare discover.yml -l r1-current -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/ka.pub" || rc=$?; played stale-prepare
expect_status 0 "$rc" "discover.yml with qelvex_prepare and a key list without the live bundle's key"
[ "$(ls r1-current/host/config/trusted-keys.d | tr '\n' ' ')" = "ka.pub kb.pub " ] && grep -q 'kept the trusted key kb.pub' stale-prepare.out \
  || fail "the key of the live bundle was removed, or silently kept: $(ls r1-current/host/config/trusted-keys.d)"
rc=0; play rotate-old discover.yml -e "qelvex_bundle=$T/a6/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?; played rotate-old
expect_status 2 "$rc" "a bundle of the removed key A"
grep -q 'signature-unknown-key' rotate-old.out || fail "the bundle of the removed key was not refused as signed by an unknown key"
for h in $hosts_all; do
  cmp -s "$h/work/nic_fw/SHA256SUMS.minisig" b1/nic_fw/SHA256SUMS.minisig || fail "$h's live bundle is not key B's any more"
done

# A preview of a newer bundle judges it and records nothing: the live bundle
# stays flashable. (Needs the qelvex whose -c and -d never write the record.)
echo "--- update.yml --check with a newer bundle, then a real run"
signed b2 "$T/bundle-1.5/nic_fw" kb.sec 8
for h in $hosts_all; do tree "$h" >"$h.tree-before"; done
rc=0; play record-preview update.yml --check -e "qelvex_bundle=$T/b2/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?; played record-preview
expect_status 0 "$rc" "update.yml --check with a newer bundle"
for h in $hosts_all; do
  tree "$h" | cmp -s - "$h.tree-before" \
    || fail "the preview of a newer signed bundle changed $h: $(tree "$h" | diff "$h.tree-before" - | head -5)"
done
calls r1-current flash >r1-current.flash-before
rc=0; play record-run update.yml -l r1-current -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?; played record-run
expect_status 0 "$rc" "update.yml with the live bundle after the preview of a newer one"
[ "$(calls r1-current flash | wc -l)" -gt "$(wc -l <r1-current.flash-before)" ] || fail "the live bundle was not flashed after the preview"
[ "$(serial_of r1-current "$kb")" = 7 ] || fail "the flashing run did not record key B's serial 7: $(serial_of r1-current "$kb")"

# The variables of each host are checked by its own read: a host given a
# value of the wrong type fails there with the check's message, and the
# other hosts are read all the same.
echo "--- discover.yml with a host variable of the wrong type"
printf 'all:\n  hosts:\n    r1-current:\n      qelvex_lock_timeout: soon\n' >badvar.yml
rc=0; play badvar discover.yml -i "$T/badvar.yml" -l r1-current,r3-upgrade -e qelvex_prepare=false \
  -e "qelvex_bundle=$T/b1/nic_fw" -e "qelvex_trusted_keys=$T/kb.pub" || rc=$?; played badvar
expect_status 2 "$rc" "discover.yml with qelvex_lock_timeout=soon on r1-current"
grep -q 'failed at reach: Read the host and put the trusted keys in place: Validation of arguments failed' badvar.out \
  && grep -q "qelvex_lock_timeout" badvar.out || fail "r1-current's variable of the wrong type was not named at its read"
[ "$(closing badvar)" = "stopped after batch 1 of 1: 1 failed (r1-current), 0 not reached" ] || fail "the closing line: $(closing badvar)"
grep -q '^r3-upgrade,0000:05:00.0,.*,ok$' summary.csv || fail "r3-upgrade was not read beside r1-current: $(grep r3-upgrade summary.csv)"

{
  echo "===== reports/fleet-summary.csv"; cat reports/fleet-summary.csv; echo
  echo "===== reports/fleet-summary.md"; cat reports/fleet-summary.md; echo
  for h in $hosts_all; do echo "===== writes asked of $h's zer1_azevi, in order"; calls "$h" flash; done
  echo; echo "===== inventory.yml"; sed "s|$T|\$TMP|g" inventory.yml
} >>"$transcript"

if [ "$failures" -ne 0 ]; then
  echo "ansible test: $failures check(s) failed; the playbook output follows (KEEP=1 keeps it)" >&2
  for f in "${outs[@]}"; do echo "=== $f.out"; cat "$T/$f.out"; done >&2
  (IFS=';'; echo "ansible test: $failures check(s) failed:${failed_checks[*]/#/ }")
  exit 1
fi
echo "ansible test: all checks passed"
