#!/usr/bin/env bash
# The shipped systemd units under a real systemd: systemd-nspawn boots the
# machine's own systemd on a throwaway root (a tmpfs, with /usr the
# machine's under an overlay whose upper layer holds the package's files),
# twice, as one simulated host with a signed bundle would live through a
# firmware update:
#
#  boot 1  both timers enabled as the package says; qelvex-discover.timer
#          starts qelvex-discover.service, which writes the discovery report
#          and the metrics (an update available); qelvex -s flashes the
#          adapter; the service, started again, reports the reboot pending.
#  (the container reboots; the simulated host gets a new boot id and its
#  adapter runs the firmware written)
#  boot 2  qelvex-discover-boot.timer starts the service after the boot,
#          which records the activation and writes metrics that say it;
#          then, with the publisher key no longer trusted, the service's
#          discovery fails, and the metrics and qelvex-status say so;
#          qelvex-status, in a unit whose RestrictSUIDSGID= refuses openat2,
#          still writes its metrics without following a link.
#
# The adapters are the simulated host's (tests/kit): its PCI tree and id
# database (and, for the whole unit, its boot id) are bound inside the unit's own sandbox by
# simhost_cli, which a drop-in puts in front of the unit's ExecStart (that
# line alone; every other directive of the unit stays in force, the sandbox
# included). The timers elapse seconds, not hours, after they start: their
# drop-ins change only when they elapse. The state the boots share
# (/var/lib/qelvex, /etc/qelvex, the units' drop-ins, the metrics directory)
# lies in the test's directory, bound into both boots.
#
# Everything it starts ends with the container; nothing outside its one
# temporary directory is written (nspawn's own run-time files go to a tmpfs
# of a private mount namespace). Takes some 10 seconds.
#
#   bash scripts/test_systemd.sh [BUILD_DIR] [--deb FILE]   (as root)
#
# The package's files come from FILE (the Debian package, as CI builds it)
# or, without --deb, from BUILD_DIR's install; the simulated host's programs
# always come from BUILD_DIR (default: build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/simhosts.sh"
build="$top/build" deb=""
while [ $# -gt 0 ]; do
  case $1 in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
for f in qelvex status/qelvex-status tests/simhost_cli tests/fake_zer1_azevi; do
  [ -x "$build/$f" ] || { echo "test_systemd: no $build/$f; build first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "test_systemd: needs root (systemd-nspawn)" >&2; exit 1; }
command -v systemd-nspawn >/dev/null || { echo "test_systemd: no systemd-nspawn (systemd-container)" >&2; exit 1; }

failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }

work=$(mktemp -d /tmp/qelvex-systemd.XXXXXX)
trap '[ -n "${QELVEX_SYSTEMD_KEEP:-}" ] && echo "kept: $work" || rm -rf "$work"' EXIT

# ---- The package's files ----------------------------------------------------------
stage="$work/stage"
if [ -n "$deb" ]; then
  dpkg-deb -x "$deb" "$stage"
  echo "--- the package's files: $(basename "$deb")"
else
  DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
  echo "--- the package's files: installed from $build"
fi
# Units go to /lib/systemd/system, which is /usr/lib/systemd/system on a
# merged /usr: the overlay over /usr carries them.
mkdir -p "$stage/usr/lib"
if [ -d "$stage/lib" ]; then cp -a "$stage/lib/." "$stage/usr/lib/" && rm -rf "$stage/lib"; fi
for f in usr/sbin/qelvex usr/bin/qelvex-status usr/lib/systemd/system/qelvex-discover.service \
  usr/lib/systemd/system/qelvex-discover.timer usr/lib/systemd/system/qelvex-discover-boot.timer; do
  [ -e "$stage/$f" ] || { echo "test_systemd: the package has no /$f" >&2; exit 1; }
done
unit="$stage/usr/lib/systemd/system/qelvex-discover.service"
if out=$(systemd-analyze verify --man=no "$unit" "${unit%.service}.timer" "${unit%.service}-boot.timer" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify: the three units are clean"
else
  fail "systemd-analyze verify:"; echo "$out"
fi
exposure=$(cd "$(dirname "$unit")" && systemd-analyze security --offline=true qelvex-discover.service 2>/dev/null \
  | sed -n 's/.*Overall exposure level for qelvex-discover.service: //p')
echo "  systemd-analyze security: qelvex-discover.service exposure $exposure"

# ---- The state the two boots share ----------------------------------------------
mkdir -p "$work/out/1" "$work/out/2" "$work/state" "$work/etc-qelvex/trusted-keys.d" "$work/textfile" \
  "$work/units/qelvex-discover.service.d" "$work/units/qelvex-discover.timer.d" \
  "$work/units/qelvex-discover-boot.timer.d" "$work/kit" "$work/sim"
chmod 0700 "$work/state"
cp "$build/tests/simhost_cli" "$work/kit/"
# A signed bundle in /var/lib/qelvex/nic_fw, offering 1.4.0, and its key.
sim_bundle "$work/state/nic_fw" "$build" 1.4.0
minisign -G -f -W -p "$work/publisher.pub" -s "$work/publisher.sec" >/dev/null
minisign -G -f -W -p "$work/other.pub" -s "$work/other.sec" >/dev/null
QELVEX_CHECK="$build/check/qelvex-check" bash "$top/scripts/qelvex-publish" "$work/state/nic_fw" --key "$work/publisher.sec" --serial 3 --expires 30d >/dev/null
cp "$work/publisher.pub" "$work/etc-qelvex/trusted-keys.d/"
# The simulated host: one adapter that runs 1.2.3. Its run, lock, state and
# config directories are left out, so that the unit's own /run,
# /var/lib/qelvex and /etc/qelvex are the ones used; its boot id, which a
# reboot changes, lies beside it.
sim_host "$work/sim" "$build/tests/simhost_cli" 1.2.3 0000:81:00.0 >/dev/null
rm -rf "$work/sim/host/run" "$work/sim/host/lock" "$work/sim/host/state" "$work/sim/host/config" "$work/sim/work"
cat /proc/sys/kernel/random/uuid >"$work/sim/boot_id"
boot1=$(cat "$work/sim/boot_id")

# The unit's own command, behind the simulated host's mounts.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$(echo "$exec_start" | wc -l)" -eq 1 ] || { echo "test_systemd: the unit has not one ExecStart" >&2; exit 1; }
kit_env="FAKE_ZER1_AZEVI_STATE=/tmp/qsim/tool"
# The units of a container see the machine's boot id, the same in every
# boot: the simulated host's own is bound over it for the whole unit, its
# ExecStopPost included (one more mount in its sandbox).
cat >"$work/units/qelvex-discover.service.d/simhost.conf" <<EOF
[Service]
ExecStart=
ExecStart=/usr/bin/env $kit_env /qtest/kit/simhost_cli run /tmp/qsim/host -- $exec_start
BindReadOnlyPaths=/tmp/qsim/boot_id:/proc/sys/kernel/random/boot_id
EOF
# The timers elapse seconds after they start, not hours.
cat >"$work/units/qelvex-discover.timer.d/soon.conf" <<'EOF'
[Timer]
OnCalendar=
RandomizedDelaySec=0
OnActiveSec=2s
AccuracySec=1s
EOF
cat >"$work/units/qelvex-discover-boot.timer.d/soon.conf" <<'EOF'
[Timer]
OnBootSec=
OnBootSec=3s
AccuracySec=1s
EOF
# The test's own unit, which the container boots into: it pulls in
# timers.target (and so the enabled timers), runs one phase of the test,
# and powers the container off however the phase ends.
cat >"$work/qtest.service" <<'EOF'
[Unit]
Description=qelvex unit test driver
Wants=timers.target
After=timers.target

[Service]
Type=oneshot
ExecStart=/bin/bash /qtest/drive.sh
ExecStopPost=/bin/systemctl poweroff --no-block
EOF
# qelvex-status under systemd's RestrictSUIDSGID=, whose filter refuses
# openat2: the metrics directory is still reached without links.
cat >"$work/units/qtest-suid.service" <<'EOF'
[Service]
Type=oneshot
RestrictSUIDSGID=yes
ExecStart=/bin/bash /qtest/drive.sh suid
EOF
mkdir -p "$work/out/suid/real" "$work/out/suid/elsewhere"
ln -s elsewhere "$work/out/suid/link"
cat >"$work/drive.sh" <<EOF
#!/bin/bash
# One phase of the test inside the container: /qtest/phase names it.
set -u
if [ "\${1:-}" = suid ]; then
  for d in real link; do
    /usr/bin/qelvex-status --prometheus /out/suid/\$d/qelvex.prom >/dev/null 2>/out/suid/\$d.err
    echo \$? >/out/suid/\$d.rc
  done
  exit 0
fi
phase=\$(cat /qtest/phase)
out=/out/\$phase
cd /var/lib/qelvex
# wait_run: until qelvex-discover.service has run once since the boot and
# ended (at most 60 s).
wait_run() {
  local i
  for i in \$(seq 1 600); do
    [ "\$(systemctl show -P ExecMainExitTimestampMonotonic qelvex-discover.service)" != 0 ] \\
      && [[ "\$(systemctl show -P ActiveState qelvex-discover.service)" =~ ^(inactive|failed)\$ ]] && return 0
    sleep 0.1
  done
  return 1
}
# save NAME: the service's result and the files it wrote, as they are now.
save() {
  systemctl show -p Result -p ExecMainStatus -p ActiveState qelvex-discover.service >"\$out/\$1.unit"
  cp /var/lib/prometheus/node-exporter/qelvex.prom "\$out/\$1.prom" 2>/dev/null
  on_host /usr/bin/qelvex-status >"\$out/\$1.status" 2>&1; echo \$? >"\$out/\$1.status.rc"
}
# on_host PROGRAM ARGS...: runs PROGRAM with the simulated host's boot id, as
# the unit sees it (nspawn's own is a removed file that nothing can be bound
# over: it is unmounted first, in a mount namespace of its own).
on_host() {
  unshare -m --propagation private sh -c 'umount /proc/sys/kernel/random/boot_id 2>/dev/null
    mount --bind /tmp/qsim/boot_id /proc/sys/kernel/random/boot_id && exec "\$@"' on_host "\$@"
}
# The operator's flashing run on the simulated host.
flash() {
  on_host env $kit_env /qtest/kit/simhost_cli run /tmp/qsim/host -- /usr/sbin/qelvex -s >"\$out/flash.out" 2>&1
  echo \$? >"\$out/flash.rc"
}
if [ "\$phase" = 1 ]; then
  systemctl enable qelvex-discover.timer qelvex-discover-boot.timer >"\$out/enable.out" 2>&1
  systemctl start qelvex-discover.timer
  wait_run || echo "the daily timer did not start the service" >>"\$out/errors"
  systemctl show -P Triggers qelvex-discover.timer >"\$out/daily.triggers"
  save daily
  cp /var/lib/qelvex/nicdiscovery.xml "\$out/" 2>/dev/null
  flash
  systemctl start qelvex-discover.service
  save flashed
else
  wait_run || echo "the boot timer did not start the service" >>"\$out/errors"
  systemctl show -P Triggers qelvex-discover-boot.timer >"\$out/boot.triggers"
  systemctl show -P LastTriggerUSecMonotonic qelvex-discover-boot.timer >"\$out/boot.last-trigger"
  save boot
  # The publisher's key is no longer trusted: the next discovery fails.
  rm /etc/qelvex/trusted-keys.d/publisher.pub
  cp /qtest/other.pub /etc/qelvex/trusted-keys.d/
  systemctl start qelvex-discover.service
  save refused
  systemctl start qtest-suid.service
fi
journalctl -q -o short-monotonic -u qelvex-discover.service -u qelvex-discover.timer -u qelvex-discover-boot.timer >"\$out/journal" 2>&1
cp /var/lib/qelvex/history.jsonl "\$out/" 2>/dev/null
echo done >"\$out/finished"
EOF

# boot PHASE: boots the container once, for one phase of the test.
boot() {
  echo "$1" >"$work/phase"
  local rc=0
  # A private mount namespace with a tmpfs over /run/systemd, where nspawn
  # keeps its run-time files, so that the machine's own /run is not written.
  unshare -m --propagation private bash -c '
    [ -d /run/systemd ] && mount -t tmpfs -o mode=0755,size=4m qelvex-nspawn /run/systemd
    exec timeout -k 10 180 systemd-nspawn -q -D / --volatile=yes --register=no --keep-unit \
      --overlay=/usr:"$1/stage/usr":/usr \
      --bind-ro="$1/kit":/qtest/kit --bind-ro="$1/drive.sh":/qtest/drive.sh --bind-ro="$1/phase":/qtest/phase \
      --bind-ro="$1/other.pub":/qtest/other.pub --bind="$1/out":/out \
      --bind="$1/state":/var/lib/qelvex --bind="$1/etc-qelvex":/etc/qelvex \
      --bind="$1/textfile":/var/lib/prometheus/node-exporter --bind="$1/sim":/tmp/qsim \
      --bind="$1/units":/etc/systemd/system \
      --bind-ro="$1/qtest.service":/usr/lib/systemd/system/qtest.service \
      -b systemd.firstboot=off systemd.unit=qtest.service' boot "$work" </dev/null >"$work/boot$1.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] && [ -f "$work/out/$1/finished" ] && pass "boot $1: the container ran its phase and powered off" \
    || { fail "boot $1: exit status $rc"; tail -n 30 "$work/boot$1.log"; }
  if [ -s "$work/out/$1/errors" ]; then fail "boot $1: $(cat "$work/out/$1/errors")"; cat "$work/out/$1/journal" 2>/dev/null; fi
}
# has FILE LINE...: FILE holds each LINE whole.
has() {
  local file=$1 line; shift
  for line in "$@"; do
    grep -qxF -- "$line" "$file" 2>/dev/null && pass "$(basename "$file"): $line" \
      || { fail "$(basename "$file") lacks: $line"; cat "$file" 2>/dev/null || true; }
  done
}
unit_ok() {  # unit_ok NAME: the service run saved as NAME ended in success
  has "$work/out/$1.unit" "Result=success" "ExecMainStatus=0" "ActiveState=inactive"
}

echo "--- boot 1: the daily timer's discovery, a flash, the discovery again"
boot 1
o="$work/out/1"
[ "$(cat "$o/daily.triggers" 2>/dev/null)" = qelvex-discover.service ] && pass "qelvex-discover.timer triggers qelvex-discover.service" \
  || fail "qelvex-discover.timer triggers: $(cat "$o/daily.triggers" 2>/dev/null)"
unit_ok 1/daily
grep -q '<device_id value="0000:81:00.0"/>' "$o/nicdiscovery.xml" 2>/dev/null && pass "the discovery report names the adapter" \
  || fail "no discovery report naming 0000:81:00.0"
has "$o/daily.prom" "qelvex_adapters 1" "qelvex_last_discovery_exit_status 0" "qelvex_last_discovery_failed 0" \
  'qelvex_adapter_update_available{address="0000:81:00.0"} 1'
grep -q '^qelvex_bundle_serial{key_id="[0-9A-F]*"} 3$' "$o/daily.prom" && pass "qelvex_bundle_serial: 3" \
  || fail "no qelvex_bundle_serial 3 in the metrics"
has "$o/flash.rc" 0
unit_ok 1/flashed
has "$o/flashed.prom" 'qelvex_adapter_reboot_pending{address="0000:81:00.0"} 1' \
  'qelvex_adapter_written_info{address="0000:81:00.0",written_version="1.4.0"} 1'

echo "--- the container reboots: a new boot id, the simulated adapter runs its new firmware"
# The daily timer is back to daily: in boot 2 the boot timer alone starts
# the service.
rm "$work/units/qelvex-discover.timer.d/soon.conf"
cat /proc/sys/kernel/random/uuid >"$work/sim/boot_id"
[ "$(cat "$work/sim/boot_id")" != "$boot1" ] || fail "the boot id did not change"
printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: 1.4.0\n' >"$work/sim/tool/fake_version_output"

echo "--- boot 2: the boot timer's discovery, then one with the key no longer trusted"
boot 2
o="$work/out/2"
[ "$(cat "$o/boot.triggers" 2>/dev/null)" = qelvex-discover.service ] && pass "qelvex-discover-boot.timer triggers qelvex-discover.service" \
  || fail "qelvex-discover-boot.timer triggers: $(cat "$o/boot.triggers" 2>/dev/null)"
[ "$(cat "$o/boot.last-trigger" 2>/dev/null)" != 0 ] && [ -s "$o/boot.last-trigger" ] \
  && pass "qelvex-discover-boot.timer elapsed after the boot" || fail "qelvex-discover-boot.timer did not elapse"
unit_ok 2/boot
grep -q '"record":"activation".*"address":"0000:81:00.0".*"result":"activated"' "$o/history.jsonl" 2>/dev/null \
  && pass "the history records the activation of 1.4.0" || { fail "no activation record"; cat "$o/history.jsonl" 2>/dev/null; }
has "$o/boot.prom" 'qelvex_adapter_activation_failed{address="0000:81:00.0"} 0' \
  'qelvex_adapter_activation_pending{address="0000:81:00.0"} 0' 'qelvex_adapter_update_available{address="0000:81:00.0"} 0' \
  "qelvex_last_discovery_failed 0"
has "$o/boot.status.rc" 0
# A failed discovery: the unit's main process fails, its ExecStopPost still
# writes the metrics, and qelvex-status says so.
has "$o/refused.unit" "Result=exit-code" "ExecMainStatus=2"
has "$o/refused.prom" "qelvex_last_discovery_exit_status 2" "qelvex_last_discovery_failed 1"
has "$o/refused.status.rc" 2
grep -q '^The last discovery (.*) failed with exit status 2: ' "$o/refused.status" \
  && pass "qelvex-status: $(tail -n 1 "$o/refused.status" | cut -c1-100)..." || { fail "qelvex-status does not name the failed discovery"; cat "$o/refused.status"; }
# Under RestrictSUIDSGID= (openat2 refused), qelvex-status writes its metrics
# by the path without links (its status: the failed discovery), and refuses
# the one through a link.
has "$work/out/suid/real.rc" 2
has "$work/out/suid/link.rc" 4
[ -s "$work/out/suid/real/qelvex.prom" ] && [ ! -s "$work/out/suid/real.err" ] \
  && pass "without openat2: the metrics written beneath a path without links" || { fail "without openat2: no metrics"; cat "$work/out/suid/real.err"; }
grep -q 'a symbolic link is on the way' "$work/out/suid/link.err" && [ -z "$(ls -A "$work/out/suid/elsewhere")" ] \
  && pass "without openat2: a link on the way is refused, nothing written where it leads" \
  || { fail "without openat2: the link was followed"; cat "$work/out/suid/link.err"; ls -A "$work/out/suid/elsewhere"; }
# The bundle was judged inside the unit's sandbox: refused for its key, the
# one reason left.
grep -q 'bundle refused (signature-unknown-key)' "$o/refused.status" && pass "the refusal names signature-unknown-key" \
  || fail "the refusal is not signature-unknown-key"
if [ "$failures" -ne 0 ] && [ -n "${QELVEX_SYSTEMD_SHOW:-}" ]; then cat "$work/out/1/journal" "$o/journal"; fi

if [ "$failures" -eq 0 ]; then echo "SYSTEMD TEST PASSED"; else echo "SYSTEMD TEST FAILED: $failures failure(s)"; exit 1; fi
