#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (in build-fuzz/) and
# runs every target: first over its seed corpus, then fuzzing for
# SECONDS_PER_TARGET seconds (default 10, a short smoke). Prints per target the
# executions, the executions per second, the coverage libFuzzer reports
# (cov: edges, ft: features) and whether anything was found. A crash input is
# kept under tests/fuzz/crashes/ beside a .sh file holding the command that
# reproduces it. Exits 1 when anything was found or a step failed.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]
#
# Environment:
#   FUZZ_TARGETS   targets to run (default: all), e.g. "catalog report"
#   FUZZ_PARALLEL  targets fuzzed at once (default 2)
#   FUZZ_BUILD     build directory (default build-fuzz); a long campaign uses
#                  its own, so that rebuilding meanwhile does not touch it
#   FUZZ_WORK      logs and the corpora grown by fuzzing (default <build>/work;
#                  a long campaign keeps its corpora there between runs)
#   FUZZ_SEED      libFuzzer's random seed (default: a new one each run). The
#                  test script fixes it, so that a smoke mutates the same
#                  inputs in the same order on every run and a finding there
#                  comes again with the same seed
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-10}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi
targets=${FUZZ_TARGETS:-"catalog report versions command_line probes port_map trust"}
parallel=${FUZZ_PARALLEL:-2}
build=${FUZZ_BUILD:-build-fuzz}
work=${FUZZ_WORK:-$build/work}
crashes=tests/fuzz/crashes
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh || exit 1

echo "=== fuzz build ==="
# Optimised, with line tables only (-gline-tables-only): the sanitizers'
# reports keep their file and line for every frame, and the build takes a
# fifth less time than with full debug information.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVEX_FUZZ=ON -DQELVEX_TESTS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target fuzzers >"$build.build.log" 2>&1 || { cat "$build.build.log"; exit 1; }
mkdir -p "$work" "$crashes"

# Runs one target; leaves "executions exec/s cov ft found" in $work/<target>/result.
run_target() {
  local t=$1
  local bin=$build/tests/fuzz/fuzz_$t seeds=tests/fuzz/$t/corpus dir=$work/$t
  mkdir -p "$dir/corpus"
  local opts=(-print_final_stats=1 -timeout=25 -rss_limit_mb=2048 "-artifact_prefix=$crashes/$t-")
  [ -f "tests/fuzz/$t/$t.dict" ] && opts+=("-dict=tests/fuzz/$t/$t.dict")
  [ -n "${FUZZ_SEED:-}" ] && opts+=("-seed=$FUZZ_SEED")
  local found=none before
  before=$(ls "$crashes" 2>/dev/null | sort)

  # Every seed once, as a regression run.
  if ! "$bin" "${opts[@]}" "$seeds"/* >"$dir/replay.log" 2>&1; then found=replay; fi
  # Then fuzzing, from the seeds and what earlier runs kept.
  if [ "$found" = none ]; then
    timeout $((seconds * 2 + 300)) "$bin" "${opts[@]}" -max_total_time="$seconds" "$dir/corpus" "$seeds" \
      >"$dir/fuzz.log" 2>&1 || found=fuzz
  fi

  local artifact
  for artifact in $(comm -13 <(echo "$before") <(ls "$crashes" | sort)); do
    case $artifact in
      *.sh) ;;
      "$t"-crash-*|"$t"-leak-*|"$t"-timeout-*|"$t"-oom-*)
        printf '#!/bin/sh\n# Reproduces a finding of the %s fuzz target (build: bash scripts/fuzz.sh once).\ncd "$(dirname "$0")/../../.." && %s %s\n' \
          "$t" "$bin" "$crashes/$artifact" >"$crashes/$artifact.sh"
        [ "$found" = none ] && found=fuzz ;;
    esac
  done

  local log=$dir/fuzz.log
  [ -f "$log" ] && [ "$found" != replay ] || log=$dir/replay.log
  local execs rate cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  echo "${execs:-0} ${rate:-0} ${cov:--} ${ft:--} $found" >"$dir/result"
}

echo "=== fuzz: ${seconds}s per target, $parallel at a time ==="
for t in $targets; do
  if [ ! -x "$build/tests/fuzz/fuzz_$t" ]; then echo "no fuzz target $t" >&2; exit 1; fi
  rm -f "$work/$t/result" "$work/$t/fuzz.log"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_target "$t" &
done
wait

status=0
printf '%-14s %12s %8s %6s %7s  %s\n' target executions exec/s cov ft found
for t in $targets; do
  read -r execs rate cov ft found <"$work/$t/result" 2>/dev/null || { execs=0 rate=0 cov=- ft=- found=error; }
  printf '%-14s %12s %8s %6s %7s  %s\n' "$t" "$execs" "$rate" "$cov" "$ft" "$found"
  if [ "$found" != none ]; then
    status=1
    echo "  log: $work/$t/$([ -f "$work/$t/fuzz.log" ] && echo fuzz.log || echo replay.log)"
    grep -h -m3 -E 'ERROR: |fuzz property failed|SUMMARY' "$work/$t/replay.log" "$work/$t/fuzz.log" 2>/dev/null | sed 's/^/  /'
    if [ "$found" = replay ]; then
      seed=$(sed -n 's/^Running: //p' "$work/$t/replay.log" | tail -1)
      echo "  seed: $seed"
      echo "  reproduce: $build/tests/fuzz/fuzz_$t $seed"
    fi
  fi
done
for f in "$crashes"/*.sh; do [ -f "$f" ] && echo "reproduce: sh $f"; done
if [ "$status" -eq 0 ]; then echo "FUZZ: nothing found"; else echo "FUZZ: FINDINGS (inputs in $crashes/)"; fi
exit "$status"
