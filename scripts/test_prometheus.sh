#!/usr/bin/env bash
# The shipped Prometheus rules and Grafana dashboard, checked with the real
# tools:
#  1. promtool check rules and promtool test rules (each alert fires where it
#     should and not where it should not);
#  2. eight simulated hosts, on each of which qelvex and qelvex-status really
#     run as qelvex-discover.service runs them (one flashed, one whose flash
#     failed, two already current with signed bundles of one key that
#     expire in 3 and 5 days, one whose newest discovery is 3 days old by
#     its report's time, one flashed whose new firmware does not run after a
#     simulated reboot, one whose newest discovery probed nothing, one
#     without adapters); one node_exporter per host serves the .prom file
#     qelvex-status wrote, and a Prometheus server scrapes them with the
#     shipped rules loaded (QelvexDiscoveryFailed after 2 seconds, not an
#     hour). Every dashboard panel's expression and every recording rule
#     must return data through the HTTP API; QelvexLastRunFailed must fire
#     for the failed host and no other, QelvexDiscoveryStale for the stale
#     one, QelvexDiscoveryFailed for the one whose discovery failed,
#     QelvexBundleExpiringSoon once, for the key of the two current ones,
#     naming both, and QelvexActivationFailed for the one that did not
#     activate, naming the version written; the host without adapters
#     writes metrics that say so, and QelvexMetricsAbsent fires for none.
# Everything it starts (exporters, the server) is stopped again, and all it
# writes lies in one temporary directory. Takes some 30 seconds.
#
#   bash scripts/test_prometheus.sh [BUILD_DIR]     (default: build; as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/simhosts.sh"
build=$(cd "${1:-$top/build}" && pwd)
rules="$top/deploy/prometheus/qelvex-rules.yml"
rules_test="$top/deploy/prometheus/qelvex-rules.test.yml"
dashboard="$top/deploy/grafana/qelvex-dashboard.json"
for f in qelvex status/qelvex-status tests/simhost_cli tests/fake_zer1_azevi; do
  [ -x "$build/$f" ] || { echo "test_prometheus: no $build/$f; build first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "test_prometheus: needs root (mount namespaces)" >&2; exit 1; }

failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }

echo "--- promtool check rules"
if out=$(promtool check rules "$rules" 2>&1); then pass "$(echo "$out" | tail -n 1 | sed 's/^ *//')"; else fail "promtool check rules:"; echo "$out"; fi
echo "--- promtool test rules"
if out=$(cd "$(dirname "$rules_test")" && promtool test rules "$(basename "$rules_test")" 2>&1); then
  pass "$(echo "$out" | tail -n 1 | sed 's/^ *//')"
else
  fail "promtool test rules:"; echo "$out"
fi

work=$(mktemp -d /tmp/qelvex-prometheus.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- The simulated hosts and their real runs ----------------------------------
bundle="$work/bundle/nic_fw"
sim_bundle "$bundle" "$build" 1.4.0
# The publisher key of the current host's signed bundle.
minisign -G -f -W -p "$work/publisher.pub" -s "$work/publisher.sec" >/dev/null
# on HOST PROGRAM ARGS...: runs PROGRAM on the simulated host, in its
# working directory, with its fake EPROM tool's state.
on() {
  local h=$1; shift
  (cd "$work/$h/work" && FAKE_ZER1_AZEVI_STATE=../tool "$build/tests/simhost_cli" run "$work/$h/host" -- "$@")
}
hosts="flashed failed current current2 stale unactivated broken bare"
echo "--- runs on the simulated hosts: $hosts"
for h in $hosts; do
  version=1.2.3 adapters=0000:81:00.0
  case $h in current | current2 | stale | broken) version=1.4.0 ;; bare) adapters="" ;; esac
  sim_host "$work/$h" "$build/tests/simhost_cli" "$version" $adapters
  mkdir -p "$work/$h/textfile"
  cp -r "$bundle" "$work/$h/work/"
  # Two hosts with bundles of one key, which expire in 3 and 5 days.
  case $h in current | current2)
    expires=3d serial=7
    [ "$h" = current2 ] && expires=5d serial=8
    QELVEX_CHECK="$build/check/qelvex-check" bash "$top/scripts/qelvex-publish" "$work/$h/work/nic_fw" --key "$work/publisher.sec" --serial $serial \
      --expires $expires >/dev/null
    mkdir -p "$work/$h/host/config/trusted-keys.d"
    cp "$work/publisher.pub" "$work/$h/host/config/trusted-keys.d/"
    ;;
  esac
  [ "$h" = failed ] && echo 3 >"$work/$h/tool/fake_flash_statuses"
  # A boot id of its own, replaced after the flash: a reboot after which
  # the tool still reports the old version.
  [ "$h" = unactivated ] && cat /proc/sys/kernel/random/uuid >"$work/$h/host/boot_id"
  rc=0
  on "$h" "$build/qelvex" -s >"$work/$h/flash.out" 2>&1 || rc=$?
  # 0 flashed, 2 a write failed, 1 every adapter already current or none found.
  case $h in flashed | unactivated) want=0 ;; failed) want=2 ;; *) want=1 ;; esac
  [ "$rc" -eq "$want" ] && pass "$h: qelvex -s exit status $rc" \
    || { fail "$h: qelvex -s exit status $rc, not $want"; cat "$work/$h/flash.out"; }
  [ "$h" = unactivated ] && cat /proc/sys/kernel/random/uuid >"$work/$h/host/boot_id"
  # A host without adapters: its discovery ends with status 2, no report.
  rc=0
  on "$h" "$build/qelvex" -d nicdiscovery.xml >"$work/$h/discover.out" 2>&1 || rc=$?
  [ "$rc" -eq "$([ "$h" = bare ] && echo 2 || echo 0)" ] || { fail "$h: qelvex -d exit status $rc"; cat "$work/$h/discover.out"; }
  [ "$h" = stale ] && touch -d '3 days ago' "$work/$h/work/nicdiscovery.xml"
  # A later discovery that probes nothing: the tool no longer answers.
  if [ "$h" = broken ]; then
    echo "no version here" >"$work/$h/tool/fake_version_output"
    rc=0
    on "$h" "$build/qelvex" -d nicdiscovery.xml >"$work/$h/discover.out" 2>&1 || rc=$?
    [ "$rc" -eq 2 ] || { fail "$h: the second qelvex -d exit status $rc, not 2"; cat "$work/$h/discover.out"; }
  fi
  rc=0
  # As qelvex-discover.service runs it: the report is the newest one the
  # history names. Inside the host /tmp is its own: the metrics file is
  # named from the working directory.
  on "$h" "$build/status/qelvex-status" --prometheus ../textfile/qelvex.prom \
    >"$work/$h/status.out" 2>&1 || rc=$?
  case $h in flashed) want=1 ;; failed | unactivated | broken) want=2 ;; *) want=0 ;; esac
  [ "$rc" -eq "$want" ] && pass "$h: qelvex-status exit status $rc" \
    || { fail "$h: qelvex-status exit status $rc, not $want"; cat "$work/$h/status.out"; }
  [ -s "$work/$h/textfile/qelvex.prom" ] || { fail "$h: no metrics written"; exit 1; }
done

# ---- Exporters and the server ---------------------------------------------------
# serve LOG PROGRAM ARGS...: starts PROGRAM with "{port}" in its arguments
# replaced by a free loopback port, until one serves; sets $port and adds
# the pid to $pids.
serve() {
  local log=$1 try pid a args; shift
  port=""
  for _ in $(seq 1 20); do
    try=$((20000 + RANDOM % 40000))
    args=()
    for a in "$@"; do args+=("${a//\{port\}/$try}"); done
    "${args[@]}" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      if curl -sf "http://127.0.0.1:$try/metrics" >/dev/null 2>&1; then port=$try; break; fi
      kill -0 "$pid" 2>/dev/null || break  # the port was taken: it gave up
      sleep 0.1
    done
    if [ -n "$port" ]; then pids+=("$pid"); return 0; fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}
echo "--- node_exporter per host, Prometheus with the rules"
# The shipped rules, but QelvexDiscoveryFailed fires after 2 seconds of
# failure rather than an hour.
/usr/bin/python3 -c 'import sys
text = open(sys.argv[1]).read()
start = text.index("for: 1h", text.index("- alert: QelvexDiscoveryFailed"))
open(sys.argv[2], "w").write(text[:start] + "for: 2s" + text[start + len("for: 1h"):])' "$rules" "$work/rules.yml"
{
  echo "global: {scrape_interval: 1s, evaluation_interval: 1s}"
  echo "rule_files: ['$work/rules.yml']"
  echo "scrape_configs:"
  echo "  - job_name: node"
  echo "    static_configs:"
} >"$work/prometheus.yml"
for h in $hosts; do
  serve "$work/$h/exporter.log" /usr/bin/prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/$h/textfile" --web.listen-address="127.0.0.1:{port}" \
    || { fail "no node_exporter for $h"; cat "$work/$h/exporter.log"; exit 1; }
  echo "      - {targets: ['127.0.0.1:$port'], labels: {instance: $h}}" >>"$work/prometheus.yml"
done
serve "$work/prometheus.log" /usr/bin/prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/tsdb" --web.listen-address="127.0.0.1:{port}" \
  || { fail "Prometheus did not start"; tail -n 20 "$work/prometheus.log"; exit 1; }
api="http://127.0.0.1:$port/api/v1"
pass "Prometheus on 127.0.0.1:$port, $(echo $hosts | wc -w) node_exporters"

# query EXPR: the instant query's result, as JSON.
query() { curl -sf --get --data-urlencode "query=$1" "$api/query"; }
# Until every host is scraped and the rules have run on all of them: every
# alert the checks below expect is there (at most 60 s).
ready=""
for _ in $(seq 1 600); do
  n=$(echo $hosts | wc -w)
  if query "count(qelvex_build_info) == $n and on() count(qelvex:last_discovery_age:seconds) == $n" \
    | grep -q '"value"' && curl -sf "$api/alerts" | /usr/bin/python3 -c 'import json, sys
names = {a["labels"]["alertname"] for a in json.load(sys.stdin)["data"]["alerts"] if a["state"] == "firing"}
sys.exit(not {"QelvexLastRunFailed", "QelvexDiscoveryStale", "QelvexActivationFailed", "QelvexBundleExpiringSoon",
              "QelvexDiscoveryFailed"} <= names)'; then
    ready=1; break
  fi
  sleep 0.1
done
[ -n "$ready" ] && pass "every host scraped and the rules evaluated" \
  || { fail "Prometheus did not scrape the hosts and evaluate the rules within 60 s"; tail -n 20 "$work/prometheus.log"; }

echo "--- dashboard panels and recording rules through the HTTP API"
# Every panel expression with the variables at "All" (without a trailing
# "or vector(0)"), and every recording rule: each must return at least one
# series.
/usr/bin/python3 - "$dashboard" "$rules" "$api" >"$work/panels.out" <<'EOF' || failures=$((failures + 1))
import json, re, sys, urllib.parse, urllib.request
dashboard, rules, api = sys.argv[1:]
def series(expr):
    url = api + "/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=10) as r:
        body = json.load(r)
    if body.get("status") != "success":
        raise SystemExit(f"query failed: {expr}: {body}")
    return len(body["data"]["result"])
bad = 0
for panel in json.load(open(dashboard))["panels"]:
    for target in panel.get("targets", []):
        expr = target["expr"].replace("$job", ".*").replace("$instance", ".*")
        # A panel's "or vector(0)" shows 0 where nothing matches; the series
        # must come from the hosts, so it is left out here.
        expr = re.sub(r"\s+or\s+vector\(0\)\s*$", "", expr)
        n = series(expr)
        print(f"  {'ok' if n else 'FAILED'}: panel \"{panel['title']}\" {target['refId']}: {n} series")
        bad += n == 0
records = [line.split("record:", 1)[1].strip() for line in open(rules) if line.strip().startswith("- record:")]
for record in records:
    n = series(record)
    print(f"  {'ok' if n else 'FAILED'}: recording rule {record}: {n} series")
    bad += n == 0
sys.exit(1 if bad else 0)
EOF
cat "$work/panels.out"

echo "--- alerts"
curl -sf "$api/alerts" >"$work/alerts.json"
firing() {  # firing ALERT [LABEL]: the LABEL (instance) of each of its alerts, sorted, one line
  /usr/bin/python3 -c 'import json,sys
alerts = json.load(open(sys.argv[1]))["data"]["alerts"]
print(" ".join(sorted(a["labels"].get(sys.argv[3], "-") for a in alerts if a["labels"]["alertname"] == sys.argv[2] and a["state"] == "firing")))' \
    "$work/alerts.json" "$1" "${2:-instance}"
}
annotation() {  # annotation ALERT NAME: the annotation NAME of its first firing alert
  /usr/bin/python3 -c 'import json,sys
alerts = [a for a in json.load(open(sys.argv[1]))["data"]["alerts"] if a["labels"]["alertname"] == sys.argv[2] and a["state"] == "firing"]
print(alerts[0]["annotations"][sys.argv[3]] if alerts else "")' "$work/alerts.json" "$1" "$2"
}
got=$(firing QelvexLastRunFailed)
[ "$got" = failed ] && pass "QelvexLastRunFailed fires for: $got" || fail "QelvexLastRunFailed fires for: '$got', not 'failed'"
got=$(firing QelvexDiscoveryStale)
[ "$got" = stale ] && pass "QelvexDiscoveryStale fires for: $got" || fail "QelvexDiscoveryStale fires for: '$got', not 'stale'"
got=$(firing QelvexActivationFailed)
[ "$got" = unactivated ] && pass "QelvexActivationFailed fires for: $got" || fail "QelvexActivationFailed fires for: '$got', not 'unactivated'"
got=$(firing QelvexActivationFailed written_version)
[ "$got" = 1.4.0 ] && pass "QelvexActivationFailed names the version written: $got" \
  || fail "QelvexActivationFailed written_version: '$got', not '1.4.0'"
got=$(firing QelvexDiscoveryFailed)
[ "$got" = broken ] && pass "QelvexDiscoveryFailed fires for: $got" || fail "QelvexDiscoveryFailed fires for: '$got', not 'broken'"
# Once for the key the two current hosts share, naming it and both hosts.
key=$(query 'qelvex_bundle_serial{instance="current"}' | /usr/bin/python3 -c 'import json,sys
print(json.load(sys.stdin)["data"]["result"][0]["metric"]["key_id"])')
got=$(firing QelvexBundleExpiringSoon key_id)
[ -n "$key" ] && [ "$got" = "$key" ] && pass "QelvexBundleExpiringSoon fires once, for key $got" \
  || fail "QelvexBundleExpiringSoon fires for keys: '$got', not once for '$key'"
got=$(annotation QelvexBundleExpiringSoon description)
case $got in *"publisher key $key expires in 2d 23h"*" on 2 host(s). "*) pass "its description: ${got%%. Runbook*}." ;;
  *) fail "QelvexBundleExpiringSoon description: $got" ;; esac
got=$(query 'qelvex_bundle_serial' | /usr/bin/python3 -c 'import json,sys
print(" ".join(sorted(r["metric"]["instance"] + "=" + r["value"][1] for r in json.load(sys.stdin)["data"]["result"])))')
[ "$got" = "current2=8 current=7" ] && pass "qelvex_bundle_serial: $got" || fail "qelvex_bundle_serial: '$got', not 'current2=8 current=7'"
got=$(query 'qelvex_adapters == 0' | /usr/bin/python3 -c 'import json,sys
print(" ".join(sorted(r["metric"]["instance"] for r in json.load(sys.stdin)["data"]["result"])))')
[ "$got" = bare ] && pass "qelvex_adapters is 0 for: $got" || fail "qelvex_adapters is 0 for: '$got', not 'bare'"
got=$(firing QelvexMetricsAbsent)
[ -z "$got" ] && pass "QelvexMetricsAbsent fires for no host" || fail "QelvexMetricsAbsent fires for: $got"
if [ -n "${QELVEX_PROMETHEUS_SHOW:-}" ]; then
  /usr/bin/python3 -m json.tool "$work/alerts.json"
fi

if [ "$failures" -eq 0 ]; then echo "PROMETHEUS TEST PASSED"; else echo "PROMETHEUS TEST FAILED: $failures failure(s)"; exit 1; fi
