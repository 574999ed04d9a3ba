#!/bin/bash
# qelvex-publish killed with SIGKILL (with everything it started) at random
# instants, 30 times: the bundle's list and signature always verify, as the
# old pair or the new one, and the next publish follows the pair it finds.
# Then killed the moment the bundle's list changes, TIMED times.
#   publish_killed.sh QELVEX-CHECK [ROUNDS [TIMED]]
set -euo pipefail
checker=$(readlink -f -- "$1") rounds=${2:-30} timed=${3:-10}
publish=$(cd "$(dirname "$0")/../../scripts" && pwd)/qelvex-publish
examples=$(cd "$(dirname "$0")/../../packaging/examples" && pwd)/nic_fw
export QELVEX_CHECK=$checker
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T"
minisign -G -W -p k.pub -s k.sec >/dev/null </dev/null
mkdir keys && cp k.pub keys/
cp -r "$examples" nic_fw
printf '#!/bin/sh\nexit 0\n' >nic_fw/zer1_azevi
chmod 755 nic_fw/zer1_azevi
bash "$publish" nic_fw --key k.sec --serial 1 >/dev/null

serial() { sed -n '3s/.* serial=\([0-9]*\) .*/\1/p' nic_fw/SHA256SUMS.minisig; }
verifies() {
  minisign -V -q -p k.pub -m nic_fw/SHA256SUMS -x nic_fw/SHA256SUMS.minisig </dev/null >/dev/null 2>&1
}

# How long one publish takes here: the kills fall within it.
start=$(date +%s%N)
bash "$publish" nic_fw --key k.sec >/dev/null
span=$((($(date +%s%N) - start) / 1000000 + 1))

failed=0 landed=0
for ((i = 1; i <= rounds; i++)); do
  before=$(serial)
  echo "release $i" >nic_fw/notes.txt  # each list differs from the one before
  setsid bash "$publish" nic_fw --key k.sec >/dev/null 2>&1 </dev/null &
  pid=$!
  delay=$((RANDOM % span))
  sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
  kill -0 "$pid" 2>/dev/null && landed=$((landed + 1))
  kill -KILL -- "-$pid" 2>/dev/null || true
  { wait "$pid"; } 2>/dev/null || true
  after=$(serial)
  if ! verifies; then
    echo "round $i (killed after ${delay} ms): the pair does not verify" >&2
    failed=$((failed + 1))
  elif [ "$after" != "$before" ] && [ "$after" != "$((before + 1))" ]; then
    echo "round $i: serial $before became $after" >&2
    failed=$((failed + 1))
  fi
done
# Then killed at the worst instant: the moment the list in the bundle is
# another file than before (a watcher polls it and kills at once).
for ((i = 1; i <= timed; i++)); do
  echo "timed release $i" >nic_fw/notes.txt
  python3 - "$publish" <<'PY'
import os, signal, subprocess, sys, time
path = "nic_fw/SHA256SUMS"
first = os.stat(path).st_ino
run = subprocess.Popen(["bash", sys.argv[1], "nic_fw", "--key", "k.sec"], start_new_session=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while run.poll() is None:
    try:
        if os.stat(path).st_ino != first:
            break
    except FileNotFoundError:
        break
try:
    os.killpg(run.pid, signal.SIGKILL)
except ProcessLookupError:
    pass
run.wait()
PY
  if ! verifies; then
    echo "timed round $i: the pair does not verify" >&2
    failed=$((failed + 1))
  fi
done

# After the kills: the next publish follows the pair in place and leaves no
# copy behind, and qelvex-check accepts what it signed.
before=$(serial)
bash "$publish" nic_fw --key k.sec >/dev/null
[ "$(serial)" = "$((before + 1))" ] || { echo "the publish after the kills signed serial $(serial), not $((before + 1))" >&2; failed=$((failed + 1)); }
if ls -d .nic_fw.publish.?????? >/dev/null 2>&1; then
  echo "copies left behind: $(ls -d .nic_fw.publish.*)" >&2
  failed=$((failed + 1))
fi
status=0
"$checker" --require-signature --no-state --keys keys nic_fw >/dev/null || status=$?
[ "$status" -le 1 ] || { echo "qelvex-check refuses the published bundle (status $status)" >&2; failed=$((failed + 1)); }
echo "publish killed $rounds times at random ($landed while it ran, within ${span} ms) and $timed times as the list changed: $failed failure(s)"
[ "$failed" -eq 0 ]
