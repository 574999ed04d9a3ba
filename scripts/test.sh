#!/usr/bin/env bash
# Sets up the machine, checks the include arrows between the folders
# (scripts/layers.sh), runs the unit tests of the Ansible role's Python
# (filters, host module, helper files; pytest), then builds and runs every
# test twice: a normal build (followed by the metrics of qelvex-status through promtool and
# node_exporter, and the shipped Prometheus rules and Grafana dashboard
# through promtool and a real Prometheus, scripts/test_prometheus.sh) and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer; builds the Debian package and checks it
# (scripts/package.sh --check); runs the package's systemd units under a real
# systemd in systemd-nspawn (scripts/test_systemd.sh); runs the Ansible role's
# playbooks on simulated hosts, and the Slurm rollout against Slurm's own
# daemons (deploy/slurm/test.sh), beside the sanitizer build and the fuzz smoke
# (every fuzz target replays its seed corpus and fuzzes for 20 s from a fixed
# random seed; FUZZ_SEED= picks another).
# The end-to-end tests start qelvex in private mount namespaces: run as root.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
status=0
# Each step's heading, with the minutes and seconds spent so far.
step() { printf '=== %s  [%d:%02d] ===\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
run_suite() {
  local name=$1 dir=$2; shift 2
  step "$name build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" >/dev/null 2>"$dir.build.log" || { cat "$dir.build.log"; return 1; }
  step "$name tests"
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j"$jobs") </dev/null
}

step "layers"
bash scripts/layers.sh || status=1
step "the Ansible role's Python (pytest)"
# Debian's Python, which holds ansible and pytest (not a python3 earlier in PATH).
/usr/bin/python3 -m pytest -q -p no:cacheprovider deploy/ansible/tests </dev/null || status=1

# Line tables only (-g1): enough for every backtrace, and a fifth less
# compile time than full debug information.
run_suite normal build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" || status=1
step "metrics (qelvex-status, promtool, node_exporter)"
bash scripts/test_metrics.sh build </dev/null || status=1
step "Prometheus rules and dashboard (promtool, Prometheus, node_exporter)"
bash scripts/test_prometheus.sh build </dev/null || status=1
step "package"
bash scripts/package.sh --check </dev/null 2>&1 || status=1
# The package's units under a real systemd (systemd-nspawn), two boots of a
# simulated host; some 10 to 20 seconds.
step "systemd units (systemd-nspawn)"
deb=$(ls build-package/qelvex_*.deb 2>/dev/null | head -n 1)
bash scripts/test_systemd.sh build ${deb:+--deb "$deb"} </dev/null 2>&1 || status=1

# The role's test drives one simulated host at a time for most of its
# plays and waits on locks and reboots, so it does not keep both cores busy:
# it runs in the background (its output kept until it ends) beside the
# sanitizer suite and the fuzz smoke, which saves a few minutes.
# The role installs the package just built (or builds one itself).
step "Ansible role and playbooks (in the background)"
deb=$(ls build-package/qelvex_*.deb 2>/dev/null | head -n 1)
ansible_log=$(mktemp /tmp/qelvex-ansible-log.XXXXXX)
QELVEX_KIT_BUILD="$top/build" QELVEX_DEB="$deb" bash deploy/ansible/test.sh </dev/null >"$ansible_log" 2>&1 &
ansible_pid=$!
# The Slurm rollout's test mostly waits on 30 s jobs and simulated reboots
# (about two minutes, little CPU): in the background too, after the role's
# test has started its own hosts.
step "Slurm rollout and health check (in the background)"
slurm_log=$(mktemp /tmp/qelvex-slurm-log.XXXXXX)
QELVEX_KIT_BUILD="$top/build" bash deploy/slurm/test.sh </dev/null >"$slurm_log" 2>&1 &
slurm_pid=$!

# The sanitizer build is unoptimised: it compiles in far less time, and its
# tests are short.
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite sanitizer build-sanitize -DQELVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug || status=1

step "fuzz smoke"
FUZZ_SEED=${FUZZ_SEED:-1} bash scripts/fuzz.sh 20 </dev/null || status=1

step "Ansible role and playbooks (its output)"
wait "$ansible_pid" || status=1
cat "$ansible_log"
rm -f "$ansible_log"

step "Slurm rollout and health check (its output)"
wait "$slurm_pid" || status=1
cat "$slurm_log"
rm -f "$slurm_log"

step "done"
if [ "$status" -eq 0 ]; then echo "ALL TESTS PASSED (normal and sanitizer builds, metrics, Prometheus rules and dashboard, fuzz smoke, package, systemd units, Ansible role, Slurm)"; else echo "TESTS FAILED"; fi
exit "$status"
