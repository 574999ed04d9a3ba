#!/usr/bin/env bash
# The metrics of qelvex-status through the real tools: qelvex-status writes
# its textfile from a history of a mixed run and the example discovery
# report; promtool (Debian's prometheus package) checks it; Debian's
# prometheus-node-exporter, started here on a free loopback port with its
# textfile collector on the test's directory, serves it; curl scrapes it.
# The exporter is always stopped again. Takes a few seconds.
#
#   bash scripts/test_metrics.sh [BUILD_DIR]     (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
status_bin="$build/status/qelvex-status"
[ -x "$status_bin" ] || { echo "test_metrics: no $status_bin; build first" >&2; exit 1; }
exporter=/usr/bin/prometheus-node-exporter

work=$(mktemp -d /tmp/qelvex-metrics.XXXXXX)
exporter_pid=""
cleanup() {
  if [ -n "$exporter_pid" ]; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }

# A run in this boot that flashed one adapter and failed on the next; the
# failed adapter's product name needs escaping in a label.
boot=$(cat /proc/sys/kernel/random/boot_id)
cat >"$work/history.jsonl" <<EOF
{"record":"run-start","v":1,"run_id":"r1","start":"2026-12-12T22:00:00+00:00","boot_id":"$boot","mode":"silent","version":"1.8.1","cwd":"/var/lib/qelvex"}
{"record":"adapter","v":1,"run_id":"r1","time":"2026-12-12T22:00:05+00:00","boot_id":"$boot","address":"0000:81:00.0","product":"ZAZ azevodu","running_version":"1.2.3","offered_version":"1.4.0","chosen_version":"1.4.0","images":[],"result":"flashed","tool_status":[0,0],"reason":""}
{"record":"adapter","v":1,"run_id":"r1","time":"2026-12-12T22:00:09+00:00","boot_id":"$boot","address":"0000:82:00.0","product":"ZAZ \\"big\\" \\\\ one","running_version":"1.2.3","offered_version":"1.4.0","chosen_version":"1.4.0","images":[],"result":"failed","tool_status":[0,3],"reason":""}
{"record":"run","v":1,"run_id":"r1","start":"2026-12-12T22:00:00+00:00","end":"2026-12-12T22:00:10+00:00","boot_id":"$boot","mode":"silent","version":"1.8.1","cwd":"/var/lib/qelvex","exit_status":2,"stop_reason":null,"adapters":{}}
EOF
mkdir "$work/textfile"
prom="$work/textfile/qelvex.prom"

echo "--- qelvex-status --prometheus"
status=0
"$status_bin" --history "$work/history.jsonl" --report "$top/packaging/examples/nicdiscovery.xml" \
  --prometheus "$prom" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] && pass "exit status 2 (a failed adapter)" || fail "exit status $status, not 2"
[ ! -s "$work/err" ] && pass "nothing on standard error" || { fail "standard error:"; cat "$work/err"; }
[ "$(ls -A "$work/textfile")" = qelvex.prom ] && pass "only qelvex.prom in the directory" \
  || fail "directory holds: $(ls -A "$work/textfile")"

echo "--- promtool check metrics"
if out=$(promtool check metrics <"$prom" 2>&1) && [ -z "$out" ]; then
  pass "promtool check metrics: clean"
else
  fail "promtool check metrics:"; echo "$out"
fi

echo "--- node_exporter textfile collector"
port=""
for _ in $(seq 1 20); do
  try=$((20000 + RANDOM % 40000))
  "$exporter" --collector.disable-defaults --collector.textfile --collector.textfile.directory="$work/textfile" \
    --web.listen-address="127.0.0.1:$try" >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 1 50); do
    if curl -sf "http://127.0.0.1:$try/metrics" >"$work/scraped" 2>/dev/null; then port=$try; break; fi
    kill -0 "$exporter_pid" 2>/dev/null || break  # port taken: it gave up
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=""
done
if [ -z "$port" ]; then
  fail "node_exporter did not serve on any loopback port tried"; cat "$work/exporter.log"
else
  pass "node_exporter serves on 127.0.0.1:$port"
  grep -qx 'node_textfile_scrape_error 0' "$work/scraped" && pass "node_textfile_scrape_error 0" \
    || { fail "textfile scrape error:"; grep -e '^node_textfile' "$work/scraped"; cat "$work/exporter.log"; }
  # The exporter writes the labels of a series in name order.
  expected=(
    'qelvex_adapter_info{address="0000:81:00.0",offered_version="1.4.0",product="ZAZ azevodu",running_version="1.2.3"} 1'
    'qelvex_adapter_info{address="0000:82:00.0",offered_version="1.4.0",product="ZAZ \"big\" \\ one",running_version="1.2.3"} 1'
    'qelvex_adapter_info{address="0000:af:00.0",offered_version="1.3.0",product="ZBZ kovaru",running_version="1.2.3"} 1'
    'qelvex_adapter_firmware_info{address="0000:81:00.0",product="ZAZ azevodu",running_version="1.2.3"} 1'
    'qelvex_adapter_update_available{address="0000:81:00.0"} 1'
    'qelvex_adapter_update_available{address="0000:82:00.0"} 1'
    'qelvex_adapter_update_available{address="0000:af:00.0"} 1'
    'qelvex_adapter_reboot_pending{address="0000:81:00.0"} 1'
    'qelvex_adapter_reboot_pending{address="0000:82:00.0"} 0'
    'qelvex_adapter_reboot_pending{address="0000:af:00.0"} 0'
    'qelvex_last_run_timestamp_seconds 1.79711281e+09'
    'qelvex_last_run_finished 1'
    'qelvex_last_run_exit_status 2'
    'qelvex_last_run_adapters{result="flashed"} 1'
    'qelvex_last_run_adapters{result="failed"} 1'
    'qelvex_last_run_adapters{result="not-probed"} 0'
    'qelvex_adapter_last_result{address="0000:81:00.0",result="flashed"} 1'
    'qelvex_adapter_last_result{address="0000:81:00.0",result="failed"} 0'
    'qelvex_adapter_last_result{address="0000:82:00.0",result="failed"} 1'
    'qelvex_adapter_last_result{address="0000:af:00.0",result="flashed"} 0'
    'qelvex_adapter_last_result{address="0000:af:00.0",result="skipped"} 0'
    'qelvex_last_discovery_exit_status 0'
    'qelvex_last_discovery_failed 0'
    'qelvex_adapters 3'
    'qelvex_adapter_written_info{address="0000:81:00.0",written_version="1.4.0"} 1'
    'qelvex_adapter_written_info{address="0000:af:00.0",written_version=""} 1'
  )
  # Every adapter has each of its per-adapter series (here 3 adapters).
  for name in adapter_info adapter_firmware_info adapter_update_available adapter_reboot_pending adapter_written_info; do
    n=$(grep -c "^qelvex_$name{" "$work/scraped" || true)
    [ "$n" -eq 3 ] && pass "qelvex_$name: one series per adapter" || fail "qelvex_$name: $n series, not 3"
  done
  n=$(grep -c '^qelvex_adapter_last_result{' "$work/scraped" || true)
  [ "$n" -eq 18 ] && pass "qelvex_adapter_last_result: every result of every adapter" || fail "qelvex_adapter_last_result: $n series, not 18"
  version=$(sed -n 's/^project(qelvex VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
  grep -qxF "qelvex_build_info{version=\"$version\"} 1" "$work/scraped" && pass "scraped: qelvex_build_info{version=\"$version\"}" \
    || fail "not scraped: qelvex_build_info{version=\"$version\"} 1"
  [ "$(grep '^qelvex_last_discovery_timestamp_seconds ' "$work/scraped" | cut -d' ' -f2)" = \
    "$(grep '^qelvex_report_timestamp_seconds ' "$work/scraped" | cut -d' ' -f2)" ] \
    && pass "qelvex_last_discovery_timestamp_seconds is the report's time" || fail "qelvex_last_discovery_timestamp_seconds differs from the report's time"
  for line in "${expected[@]}"; do
    grep -qxF "$line" "$work/scraped" && pass "scraped: $line" || fail "not scraped: $line"
  done
  grep -q '^qelvex_report_timestamp_seconds ' "$work/scraped" && pass "scraped: qelvex_report_timestamp_seconds" \
    || fail "not scraped: qelvex_report_timestamp_seconds"
  for name in adapter_info adapter_update_available adapter_reboot_pending last_run_timestamp_seconds \
    last_run_exit_status last_run_adapters report_timestamp_seconds adapter_firmware_info adapter_last_result \
    last_discovery_timestamp_seconds last_discovery_exit_status last_discovery_failed adapters adapter_written_info \
    build_info; do
    grep -qx "# TYPE qelvex_$name gauge" "$work/scraped" && grep -q "^# HELP qelvex_$name " "$work/scraped" \
      || fail "no HELP or TYPE line for qelvex_$name"
  done
  if [ -n "${QELVEX_METRICS_SHOW:-}" ]; then grep -e '^qelvex_' -e '^node_textfile_scrape_error' "$work/scraped"; fi
fi

if [ "$failures" -eq 0 ]; then echo "METRICS TEST PASSED"; else echo "METRICS TEST FAILED: $failures failure(s)"; exit 1; fi
