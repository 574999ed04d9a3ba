#!/usr/bin/env bash
# Runs the qelvex role's Slurm rollout (update.yml with qelvex_reboot_via:
# slurm) and the node health check against Slurm's own daemons: a munged
# with its own key and socket, a slurmctld and one slurmd per simulated
# host, all on loopback ports found free, with every state, spool, pid and
# log file in this test's temporary directory. Everything it starts it stops
# by its process id, on failure too.
#
#   qx1..qx4  Slurm nodes and simulated hosts (inventory group qelvex), one
#             adapter each, running 1.2.3; the bundle offers 1.4.0. Each
#             runs a 30 s job when the rollout starts, and four more jobs of
#             30 s wait for any node. After its simulated reboot qx3's tool
#             still reports 1.2.3: its firmware did not activate.
#   qx5       a Slurm node only: its flashing run fails, and the health
#             check drains it (not while an administrator has drained it).
# Then a newer bundle for qx1 and qx2: qx1 runs a job that outlasts the
# drain timeout and qx2 is drained by an administrator; neither is written.
#
# A reboot is simulated by the cluster's RebootProgram: it gives the host a
# new boot id and, where the test says so, its tool's new version, then stops
# that node's slurmd and starts it again in a new time namespace whose uptime
# starts near 0, so that slurmctld sees a boot later than the reboot request.
# The health check is the shipped qelvex-slurm-health, the HealthCheckProgram
# of every node, every 5 s.
#
#   bash deploy/slurm/test.sh
#
# Needs root. Environment: QELVEX_KIT_BUILD (a build tree holding qelvex,
# qelvex-status, qelvex-check, tests/simhost_cli and tests/fake_zer1_azevi;
# default: build them in build-slurm), KEEP=1 (keep the temporary
# directory). Takes about 2 minutes (1 min 48 s on 2 cores), mostly
# waiting on jobs and simulated reboots.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "slurm test: needs root (mount namespaces, Slurm's daemons)" >&2
  exit 1
fi
for p in munged slurmctld slurmd scontrol sbatch sinfo ansible-playbook unshare; do
  command -v "$p" >/dev/null || { echo "slurm test: $p is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

kit=${QELVEX_KIT_BUILD:-}
if [ -z "$kit" ]; then
  kit="$top/build-slurm"
  cmake -S "$top" -B "$kit" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$kit" -j"$(nproc)" --target qelvex qelvex-status qelvex-check simhost_cli fake_zer1_azevi >/dev/null
fi

T=$(mktemp -d /tmp/qelvex-slurm.XXXXXX)
chmod 700 "$T"
export SLURM_CONF=$T/slurm.conf

# ---- Stopping everything this test started ---------------------------------
# Every daemon's pid is in a pid file of $T (a restarted slurmd writes its
# new one); the simulated boots in flight are waited for first, and start
# nothing once $T/stopping exists. A pid is taken from its file only while
# that process's command line names $T (a stale pid file never names
# another process).
pids_of_daemons() {
  local f p
  for f in "$T"/munge/munged.pid "$T"/slurmctld.pid "$T"/spool/slurmd-*.pid; do
    [ -s "$f" ] || continue
    p=$(cat "$f")
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$T/" && echo "$p"
  done
  return 0
}
# stop PID...: SIGTERM, up to 10 s, then SIGKILL.
stop() {
  local p tries
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    tries=0
    while kill -0 "$p" 2>/dev/null && [ $tries -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
    kill -9 "$p" 2>/dev/null || true
  done
}
stop_all() {
  local rc=$? p tries
  touch "$T/stopping"
  for p in $(cat "$T/boots.pids" 2>/dev/null); do
    tries=0
    while kill -0 "$p" 2>/dev/null && [ $tries -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
  done
  # shellcheck disable=SC2046
  stop $(cat "$T/playbook.pid" "$T/sampler.pid" 2>/dev/null) $(pids_of_daemons)
  # A slurmd that a simulated boot started just before may write its pid
  # file only now.
  sleep 1
  # shellcheck disable=SC2046
  stop $(pids_of_daemons)
  if [ "${KEEP:-}" = 1 ]; then echo "slurm test: keeping $T"; else rm -rf "$T"; fi
  exit "$rc"
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

# ---- Simulated hosts and the bundle ----------------------------------------
. "$top/scripts/lib/simhosts.sh"
mkdir -p "$T/bin"
ln -s "$kit/qelvex" "$kit/status/qelvex-status" "$kit/check/qelvex-check" "$T/bin/"
cp "$kit/tests/simhost_cli" "$T/simhost_cli"
sim_bundle "$T/bundle/nic_fw" "$kit" 1.4.0 1.2.3
sim_bundle "$T/bundle-1.5/nic_fw" "$kit" 1.5.0 1.4.0 1.2.3
nodes="qx1 qx2 qx3 qx4"
for n in $nodes qx5; do
  sim_host "$T/$n" "$T/simhost_cli" 1.2.3 0000:81:00.0
  cat /proc/sys/kernel/random/uuid >"$T/$n/host/boot_id"
done
for n in qx1 qx2 qx4; do
  printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: 1.4.0\n' >"$T/$n/tool/version_after_reboot"
done
export PATH="$T/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# ---- munged with its own key and socket -------------------------------------
mkdir -p "$T/munge" "$T/state" "$T/spool" "$T/logs"
chmod 700 "$T/munge"
dd if=/dev/urandom of="$T/munge/munge.key" bs=128 count=1 status=none
chmod 600 "$T/munge/munge.key"
munged --force --socket="$T/munge/socket" --key-file="$T/munge/munge.key" --pid-file="$T/munge/munged.pid" \
  --log-file="$T/munge/munged.log" --seed-file="$T/munge/seed"

# ---- Free loopback ports: the controller's and one per node -----------------
free_ports() {  # free_ports COUNT: COUNT consecutive ports no one listens on
  local base i used
  used=$(ss -Htan | awk '{print $4}' | sed 's/.*://' | sort -u)
  for _ in $(seq 50); do
    base=$((20000 + RANDOM % 30000))
    for ((i = 0; i < $1; i++)); do grep -qx "$((base + i))" <<<"$used" && continue 2; done
    seq "$base" $((base + $1 - 1))
    return 0
  done
  return 1
}
mapfile -t ports < <(free_ports 8)
[ "${#ports[@]}" = 8 ] || { echo "slurm test: no free ports" >&2; exit 1; }

# ---- The reboot of a simulated node ----------------------------------------
# RebootProgram runs under the node's slurmd (system(), no node name in its
# environment): the name is read from the -N of the slurmd it runs under.
cat >"$T/reboot-node" <<EOF
#!/bin/bash
pid=\$\$
while [ "\$pid" -gt 1 ]; do
  [ "\$(tr '\0' '\n' </proc/\$pid/cmdline | head -n 1)" = slurmd ] && break
  pid=\$(cut -d' ' -f4 /proc/\$pid/stat)
done
name=\$(tr '\0' '\n' </proc/\$pid/cmdline | sed -n '/^-N\$/{n;p;q}')
[ -n "\$name" ] || exit 1
setsid -f bash $T/boot-node "\$name" "\$pid" </dev/null >>$T/logs/boot.log 2>&1
EOF
cat >"$T/boot-node" <<EOF
#!/bin/bash
# boot-node NAME SLURMD-PID: the node boots again, as its RebootProgram asked.
echo \$\$ >>$T/boots.pids
sleep 1
kill "\$2" 2>/dev/null
while kill -0 "\$2" 2>/dev/null; do sleep 0.1; done
cat /proc/sys/kernel/random/uuid >$T/\$1/host/boot_id
if [ -f $T/\$1/tool/version_after_reboot ]; then mv $T/\$1/tool/version_after_reboot $T/\$1/tool/fake_version_output; fi
echo "\$(date +%s.%N) \$1" >>$T/reboots.log
[ -e $T/stopping ] && exit 0
SLURM_CONF=$T/slurm.conf unshare --time --boottime=-\$(cut -d. -f1 /proc/uptime) slurmd -N "\$1" -L $T/logs/slurmd-\$1.log
EOF
# The node health check, as slurmd runs it: the shipped program, given the
# simulated host's qelvex-status.
cat >"$T/health-check" <<EOF
#!/bin/bash
export SLURM_CONF=$T/slurm.conf PATH=$PATH
exec $here/qelvex-slurm-health -- $T/simhost_cli run $T/\$SLURMD_NODENAME/host -- qelvex-status --health
EOF
chmod 755 "$T/reboot-node" "$T/boot-node" "$T/health-check"

# ---- The cluster --------------------------------------------------------------
cluster=qx$$
{
  echo "ClusterName=$cluster"
  echo "SlurmctldHost=$(hostname)(127.0.0.1)"
  echo "SlurmctldPort=${ports[0]}"
  echo "SlurmdPort=${ports[1]}"
  echo "AuthType=auth/munge"
  echo "AuthInfo=socket=$T/munge/socket"
  echo "CredType=cred/munge"
  echo "SlurmUser=root"
  echo "SlurmdUser=root"
  echo "StateSaveLocation=$T/state"
  echo "SlurmdSpoolDir=$T/spool/%n"
  echo "SlurmctldPidFile=$T/slurmctld.pid"
  echo "SlurmdPidFile=$T/spool/slurmd-%n.pid"
  echo "ProctrackType=proctrack/linuxproc"
  echo "TaskPlugin=task/none"
  echo "SelectType=select/cons_tres"
  echo "SchedulerType=sched/backfill"
  echo "JobAcctGatherType=jobacct_gather/none"
  echo "AccountingStorageType=accounting_storage/none"
  echo "MpiDefault=none"
  echo "ReturnToService=2"
  echo "RebootProgram=$T/reboot-node"
  echo "ResumeTimeout=300"
  echo "HealthCheckProgram=$T/health-check"
  echo "HealthCheckInterval=5"
  echo "HealthCheckNodeState=ANY"
  echo "MinJobAge=3600"
  i=2
  for n in $nodes qx5; do
    echo "NodeName=$n NodeHostname=$(hostname) NodeAddr=127.0.0.1 Port=${ports[$i]} CPUs=1"
    i=$((i + 1))
  done
  echo "PartitionName=qx Nodes=qx[1-5] Default=YES MaxTime=INFINITE State=UP"
} >"$T/slurm.conf"
slurmctld -L "$T/logs/slurmctld.log"
for n in $nodes qx5; do
  mkdir -p "$T/spool/$n"
  slurmd -N "$n" -L "$T/logs/slurmd-$n.log"
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# state NODE: its state as sinfo shows it (idle, mixed, drained, ...).
state() { sinfo -h -N -n "$1" -o '%T' | head -n 1; }
reason() { sinfo -h -N -n "$1" -o '%E' | head -n 1; }
in_service() { case $(state "$1") in idle | mixed | allocated | completing) return 0 ;; *) return 1 ;; esac; }
# wait_for SECONDS WHAT COMMAND...: polls COMMAND every half second.
wait_for() {
  local secs=$1 what=$2
  local until=$((SECONDS + secs))
  shift 2
  while ! "$@"; do
    [ $SECONDS -lt $until ] || { fail "$what (after $secs s)"; return 1; }
    sleep 0.5
  done
}
all_idle() { local n; for n in $nodes qx5; do [ "$(state "$n")" = idle ] || return 1; done; }
wait_for 60 "the nodes did not come up" all_idle || { sinfo -N; exit 1; }
echo "--- the cluster: $(sinfo -h -o '%D nodes %T' | tr '\n' ' ')(ports ${ports[0]}..${ports[7]})"

# flashes HOST: the writes its tool was asked for (its version queries left out).
flashes() {
  local f="$T/$1/tool/fake_calls"
  [ -f "$f" ] || { echo 0; return; }
  tr '\037' ' ' <"$f" | grep -vc -- ' -V -o$' || true
}

# ---- The rollout, paced by Slurm ---------------------------------------------
{
  echo "all:"
  echo "  vars:"
  echo "    ansible_connection: local"
  echo "    ansible_python_interpreter: /usr/bin/python3"
  echo "  children:"
  echo "    qelvex:"
  echo "      hosts:"
  for n in $nodes; do
    echo "        $n:"
    echo "          qelvex_workdir: $T/$n/work"
    echo "          qelvex_command: env FAKE_ZER1_AZEVI_STATE=../tool $T/simhost_cli run $T/$n/host -- qelvex"
    echo "          qelvex_status_command: $T/simhost_cli run $T/$n/host -- qelvex-status"
    echo "          qelvex_check_command: $T/simhost_cli run $T/$n/host -- qelvex-check"
    echo "          qelvex_lock_file: $T/$n/host/run/qelvex.lock"
    echo "          qelvex_keys_dir: $T/$n/host/config/trusted-keys.d"
    echo "          qelvex_preview_parent: $T/$n"
    echo "          qelvex_slurm_node: $n"
    echo "          qelvex_slurm_health_command: $here/qelvex-slurm-health"
  done
} >"$T/inventory.yml"
export HOME="$T/home" XDG_CACHE_HOME="$T/home/.cache"
mkdir -p "$HOME"
export ANSIBLE_HOME="$T/ansible/home" ANSIBLE_LOCAL_TEMP="$T/ansible/local" ANSIBLE_REMOTE_TEMP="$T/ansible/remote"
export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0

# A job on every node, and four more that wait for any node.
jobs=()
for n in $nodes; do jobs+=("$(sbatch --parsable -w "$n" -o "$T/logs/job-%j.out" --wrap 'sleep 30; echo done')"); done
for _ in 1 2 3 4; do jobs+=("$(sbatch --parsable -o "$T/logs/job-%j.out" --wrap 'sleep 30; echo done')"); done
wait_for 60 "the jobs did not start" eval '[ "$(squeue -h -t R -w qx1,qx2,qx3,qx4 | wc -l)" = 4 ]'

echo "--- sinfo -R before the rollout"
sinfo -R -o '%19H %9u %6N %250E' | sed 's/ *$//'

# Once a second: the time, how many of the rollout's nodes are out of
# service, and each node as NAME:1 (out) or NAME:0 (in service).
(
  while :; do
    out=0 line=""
    for n in $nodes; do
      if in_service "$n"; then line+=" $n:0"; else line+=" $n:1"; out=$((out + 1)); fi
    done
    echo "$(date +%s.%N) $out$line"
    sleep 1
  done
) >"$T/samples" 2>/dev/null &
echo $! >"$T/sampler.pid"

# In the background, so that a signal to this test stops it at once (bash
# runs its traps only between commands).
start=$(date +%s.%N)
rc=0
ansible-playbook -i "$T/inventory.yml" --skip-tags install "$top/deploy/ansible/update.yml" \
  -e "qelvex_bundle=$T/bundle/nic_fw" -e "qelvex_reports_dir=$T/reports" -e "qelvex_logs_dir=$T/logs" \
  -e qelvex_reboot=true -e qelvex_reboot_via=slurm -e qelvex_serial=2 -e qelvex_slurm_poll=1 \
  >"$T/rollout.out" 2>&1 &
echo $! >"$T/playbook.pid"
wait "$(cat "$T/playbook.pid")" || rc=$?
rm -f "$T/playbook.pid"
end=$(date +%s.%N)
kill "$(cat "$T/sampler.pid")"
rm -f "$T/sampler.pid"
echo "--- update.yml (qelvex_reboot_via=slurm, qelvex_serial=2): exit status $rc"
grep -E '^(PLAY RECAP|qx[0-9] +:)' "$T/rollout.out" || true

# qx3 fails, and its batch ends the rollout; the others came back.
for n in qx1 qx2 qx4; do
  grep -Eq "^$n +: .* failed=0 " "$T/rollout.out" || fail "$n did not pass the rollout"
done
grep -Eq '^qx3 +: .* failed=1 ' "$T/rollout.out" || fail "qx3 (firmware not activated) did not fail the rollout"
grep -q 'Slurm node qx3 drained by its health check: 0000:81:00.0: wrote 1.4.0, runs 1.2.3' "$T/rollout.out" \
  || fail "the rollout does not say why qx3 failed"
[ "$rc" = 2 ] || fail "update.yml exited $rc although qx3 failed (2 expected)"
grep -q 'stopped after batch 2 of 2: 1 failed (qx3), 0 not reached' "$T/rollout.out" \
  || fail "update.yml does not end with its closing line"

# Every node flashed once (two images), and rebooted once.
for n in $nodes; do
  [ "$(flashes "$n")" = 2 ] || fail "$n was written $(flashes "$n") times, not 2 (one adapter, two images)"
  [ "$(grep -c " $n\$" "$T/reboots.log" 2>/dev/null || true)" = 1 ] || fail "$n was not rebooted once"
done
[ "$(flashes qx5)" = 0 ] || fail "qx5, outside the inventory group, was written"
# Back in service, but qx3, drained with the health check's line.
for n in qx1 qx2 qx4; do
  wait_for 60 "$n is not back in service ($(state "$n"): $(reason "$n"))" in_service "$n"
done
[[ "$(state qx3)" == drain* ]] && [ "$(reason qx3)" = "qelvex: 0000:81:00.0: wrote 1.4.0, runs 1.2.3" ] \
  || fail "qx3 is $(state qx3) ($(reason qx3)), not drained by the health check"

# Every job completed, none killed or requeued.
wait_for 120 "the jobs did not end" eval '[ -z "$(squeue -h)" ]'
for j in "${jobs[@]}"; do
  info=$(scontrol show job "$j")
  grep -q 'JobState=COMPLETED ' <<<"$info" && grep -q ' Restarts=0 ' <<<"$info" && grep -qx done "$T/logs/job-$j.out" \
    || fail "job $j: $(grep -o 'JobState=[^ ]*\|Restarts=[^ ]*\|NodeList=[^ ]*' <<<"$info" | tr '\n' ' ')"
done
echo "--- jobs: $(for j in "${jobs[@]}"; do scontrol show job "$j" | grep -o 'JobState=[A-Z]*' ; done | sort | uniq -c | tr -s ' \n' ' ')"

echo "--- sinfo -R after the rollout"
sinfo -R -o '%19H %9u %6N %250E' | sed 's/ *$//'

# The figures: from the rollout's start to the return of the last node that
# came back, and the most nodes out of service at once.
# A node is back at the first sample in service after one out of it.
last_back=$(awk -v s="$start" '{
    for (i = 3; i <= NF; i++) { split($i, f, ":"); if (f[2] == 1) was_out[f[1]] = 1; else if (was_out[f[1]]) { back[f[1]] = $1; was_out[f[1]] = 0 } }
  }
  END { m = 0; for (n in back) if (n != "qx3" && back[n] > m) m = back[n]; if (m) printf "%.0f", m - s; else print "n/a" }' "$T/samples")
most_out=$(awk '$2 > m { m = $2 } END { print m + 0 }' "$T/samples")
printf -- '--- figures: 4 nodes, jobs of 30 s: last node back %s s after the start (playbook %.0f s); at most %s nodes out of service at once\n' \
  "$last_back" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$most_out"
[ "$most_out" -le 2 ] || fail "$most_out nodes were out of service at once, more than a batch of 2"

# ---- Nodes the rollout must not write -------------------------------------
# qx1 runs a job that outlasts the drain timeout: it is put back in service,
# its job goes on, nothing is written. qx2 was drained by an administrator:
# it is not touched. Both hosts fail.
long_job=$(sbatch --parsable -w qx1 -o /dev/null --wrap 'sleep 300')
wait_for 60 "the long job did not start" eval '[ "$(squeue -h -t R -j "$long_job" | wc -l)" = 1 ]'
scontrol update nodename=qx2 state=drain reason="admin: maintenance"
for n in qx1 qx2; do flashes "$n" >"$T/$n.flashes-before"; done
rc=0
ansible-playbook -i "$T/inventory.yml" --skip-tags install "$top/deploy/ansible/update.yml" -l qx1,qx2 \
  -e "qelvex_bundle=$T/bundle-1.5/nic_fw" -e "qelvex_reports_dir=$T/reports" -e "qelvex_logs_dir=$T/logs" \
  -e qelvex_reboot=true -e qelvex_reboot_via=slurm -e qelvex_serial=2 -e qelvex_slurm_poll=1 \
  -e qelvex_slurm_drain_timeout=3 >"$T/refused.out" 2>&1 &
echo $! >"$T/playbook.pid"
wait "$(cat "$T/playbook.pid")" || rc=$?
rm -f "$T/playbook.pid"
echo "--- update.yml with a job that outlasts the drain timeout (qx1) and a node drained by an administrator (qx2): exit status $rc"
grep -E '^qx[12] +:' "$T/refused.out" || true
grep -q 'the jobs of Slurm node qx1 did not end within 3 s' "$T/refused.out" || fail "qx1's drain timeout is not reported"
grep -q 'Slurm node qx2 is out of service (IDLE+DRAIN: admin: maintenance): not drained for the update, nothing written' "$T/refused.out" \
  || fail "qx2 is not reported as drained by someone else"
for n in qx1 qx2; do
  grep -Eq "^$n +: .* failed=1 " "$T/refused.out" || fail "$n did not fail"
  [ "$(flashes "$n")" = "$(cat "$T/$n.flashes-before")" ] || fail "$n was written"
done
# (Waited for: slurmctld marks qx1 not responding, "allocated*", from its
# simulated reboot in the rollout above until its next ping of the node.)
wait_for 30 "qx1 was not put back in service after the drain timeout: $(state qx1) ($(reason qx1))" in_service qx1
[ "$(squeue -h -t R -j "$long_job" | wc -l)" = 1 ] || fail "qx1's long job did not go on running"
[ "$(reason qx2)" = "admin: maintenance" ] || fail "qx2's drain reason changed: $(reason qx2)"
scancel "$long_job"
scontrol update nodename=qx2 state=resume

# ---- The health check drains a node whose last run failed --------------------
# First while an administrator has drained it: their reason stays.
echo 3 >"$T/qx5/tool/fake_flash_statuses"
scontrol update nodename=qx5 state=drain reason="admin: memory test"
(cd "$T/qx5/work" && cp -r "$T/bundle/nic_fw" . && FAKE_ZER1_AZEVI_STATE=../tool "$T/simhost_cli" run "$T/qx5/host" -- qelvex -s -f \
  >/dev/null 2>&1) && fail "qx5's flashing run did not fail"
health_rc=0
health=$(SLURMD_NODENAME=qx5 "$T/health-check" 2>"$T/health.err") || health_rc=$?
[ "$health_rc" = 1 ] && [[ "$health" == "0000:81:00.0: the last run failed"* ]] \
  || fail "qelvex-slurm-health on qx5: status $health_rc, '$health'"
grep -q 'already out of service' "$T/health.err" || fail "qelvex-slurm-health does not say it left qx5 alone: $(cat "$T/health.err")"
sleep 6  # longer than HealthCheckInterval
[ "$(reason qx5)" = "admin: memory test" ] || fail "the health check changed an administrator's drain: $(reason qx5)"
# Then in service: slurmd's next health check drains it.
scontrol update nodename=qx5 state=resume
qx5_drained() { [[ "$(state qx5)" == drain* ]] && [[ "$(reason qx5)" == "qelvex: 0000:81:00.0: the last run failed"* ]]; }
wait_for 60 "slurmd's health check did not drain qx5 ($(state qx5): $(reason qx5))" qx5_drained
# Healthy nodes are left in service by the same checks.
for n in qx1 qx2 qx4; do in_service "$n" || fail "the health check took $n out of service: $(reason "$n")"; done

echo "--- sinfo -R at the end"
sinfo -R -o '%19H %9u %6N %250E' | sed 's/ *$//'

if [ "$failures" -ne 0 ]; then
  echo "--- the rollout's output"
  sed "s|$T|\$TMP|g" "$T/rollout.out"
  echo "slurm test: $failures FAILED"
  exit 1
fi
echo "slurm test: all passed"
