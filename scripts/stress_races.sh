#!/usr/bin/env bash
# Runs the process, signal and race tests of a build RUNS times in a row
# (default 20) while stress-ng keeps every core busy with three CPU workers,
# and stops at the first run that fails. These are the tests whose outcome
# depends on timing: the process runner and its timeouts, stop signals
# around the writes and at a question, hostile processes, the tool view and
# the races against the bundle and the metrics file, the run lock, the
# publisher killed at random instants. A pass here means every run passed.
#
#   bash scripts/stress_races.sh [BUILD-DIR]        (default: build)
#
# Environment: RUNS (default 20), PATTERN (a ctest -R pattern, default the
# tests above), WORKERS (stress-ng CPU workers, default 3). Needs root and
# stress-ng; not part of scripts/test.sh (some ten minutes on 2 cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-20}
workers=${WORKERS:-3}
pattern=${PATTERN:-'ProcessRunner|TimedCommand|HostileProcess|HostileFiles|RunSafety|ToolView|SignedBundle|RunLock|RunRecords|Activation|StopSignal|WriteShield|Publish|MetricsDirectory|AdapterProvenWhole'}

command -v stress-ng >/dev/null || { echo "stress_races: stress-ng is not installed" >&2; exit 1; }
count=$(cd "$build" && ctest -N -R "$pattern" | sed -n 's/^Total Tests: //p')
echo "stress_races: $count tests matching '$pattern', $runs runs, stress-ng --cpu $workers; load $(cut -d' ' -f1-3 /proc/loadavg)"

stress-ng --cpu "$workers" --timeout 0 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
sleep 2

start=$SECONDS
for i in $(seq 1 "$runs"); do
  t=$SECONDS
  if ! (cd "$build" && ctest -R "$pattern" -j"$(nproc)" --output-on-failure --timeout 300 </dev/null >"$build/stress_races.log" 2>&1); then
    echo "stress_races: run $i of $runs FAILED (load $(cut -d' ' -f1 /proc/loadavg)); its output:"
    cat "$build/stress_races.log"
    exit 1
  fi
  echo "stress_races: run $i of $runs passed in $((SECONDS - t)) s (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "stress_races: all $runs runs passed ($count tests each) in $((SECONDS - start)) s"
