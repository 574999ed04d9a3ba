#!/usr/bin/env bash
# Times the Ansible role on many simulated hosts: discover.yml and
# update.yml --check on 4, 16 and 64 hosts (each with one adapter that the
# bundle can upgrade), with Ansible's default forks and with -f 16, and
# prints the seconds per host of each run and the ratio of the 64-host
# figure to the 4-host one. A ratio near 1 means the work per host stays
# flat as the fleet grows; the controller's share (summary, plan) must not
# grow faster than the host count.
#
#   bash scripts/bench_fleet.sh            (as root)
#
# Environment: QELVEX_DEB (a built package; default: scripts/package.sh),
# QELVEX_KIT_BUILD (a build tree with tests/simhost_cli and
# tests/fake_zer1_azevi; default: build them in build-ansible),
# BENCH_SIZES (default "4 16 64"), BENCH_FORKS (default "5 16"; 5 is
# Ansible's default). The package is installed inside a throwaway overlay of
# /usr, /etc and /var in a private mount namespace, as deploy/ansible/test.sh
# does: the machine is not changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --in-namespace ]; then
  T=$2
  mount -t tmpfs -o size=512m,mode=0700 qelvex-layers "$T/layers"
  for d in usr etc var; do
    mkdir -p "$T/layers/upper/$d" "$T/layers/work/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/layers/upper/$d,workdir=$T/layers/work/$d" "/$d"
  done
  dpkg -i "$T"/*.deb >/dev/null
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export HOME="$T/home" ANSIBLE_HOME="$T/ansible/home" ANSIBLE_LOCAL_TEMP="$T/ansible/local" ANSIBLE_REMOTE_TEMP="$T/ansible/remote"
  export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0
  mkdir -p "$HOME"
  cd "$T"
  declare -A per_host
  printf '%-22s %6s %6s %10s %14s\n' playbook hosts forks seconds "seconds/host"
  for n in ${BENCH_SIZES:-4 16 64}; do
    {
      echo "all:"
      echo "  vars: {ansible_connection: local, ansible_python_interpreter: /usr/bin/python3}"
      echo "  children:"
      echo "    qelvex:"
      echo "      hosts:"
      for i in $(seq 1 "$n"); do
        h=h$i
        echo "        $h:"
        echo "          qelvex_workdir: $T/$h/work"
        echo "          qelvex_preview_parent: $T/$h"
        echo "          qelvex_command: env FAKE_ZER1_AZEVI_STATE=../tool $T/simhost_cli run $T/$h/host -- qelvex"
        echo "          qelvex_status_command: $T/simhost_cli run $T/$h/host -- qelvex-status"
        echo "          qelvex_lock_file: $T/$h/host/run/qelvex.lock"
      done
    } >"inventory-$n.yml"
    for forks in ${BENCH_FORKS:-5 16}; do
      for book in discover.yml "update.yml --check"; do
        start=$(date +%s.%N)
        # shellcheck disable=SC2086  # "update.yml --check" is two words
        ansible-playbook -i "inventory-$n.yml" -f "$forks" -e "qelvex_bundle=$T/bundle/nic_fw" \
          -e "qelvex_reports_dir=$T/reports-$n" "$top/deploy/ansible/"$book >"run-$n-$forks.out" 2>&1 \
          || { echo "bench: $book on $n hosts failed; see $T/run-$n-$forks.out" >&2; tail -30 "run-$n-$forks.out" >&2; exit 1; }
        end=$(date +%s.%N)
        secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        per=$(awk -v s="$secs" -v n="$n" 'BEGIN { printf "%.4f", s / n }')
        per_host["$book/$forks/$n"]=$per
        printf '%-22s %6d %6d %10.1f %14.3f\n' "$book" "$n" "$forks" "$secs" "$per"
      done
    done
  done
  sizes=(${BENCH_SIZES:-4 16 64})
  first=${sizes[0]} last=${sizes[-1]}
  echo
  echo "ratio of seconds per host, $last hosts to $first hosts:"
  for forks in ${BENCH_FORKS:-5 16}; do
    for book in discover.yml "update.yml --check"; do
      printf '  %-22s forks %-3d %6.2f\n' "$book" "$forks" \
        "$(awk -v a="${per_host["$book/$forks/$last"]}" -v b="${per_host["$book/$forks/$first"]}" 'BEGIN { printf "%.3f", a / b }')"
    done
  done
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bench_fleet: needs root (mount namespaces)" >&2
  exit 1
fi
. "$top/deploy/ansible/kit_and_package.sh"

T=$(mktemp -d /tmp/qelvex-bench-fleet.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/layers" "$T/bundle/nic_fw"
cp "$deb" "$T/"
cp "$kit/tests/simhost_cli" "$T/simhost_cli"
b="$T/bundle/nic_fw"
cp "$kit/tests/fake_zer1_azevi" "$b/zer1_azevi"
echo "image 1.4.0 rom" >"$b/zaz_1_4_0.rom"
echo "image 1.4.0 bin" >"$b/zaz_1_4_0.bin"
cat >"$b/NICFWData.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<catalog>
  <nic name="ZAZ azevodu" venid="DED1" devid="1234" subvenid="DED1" DEVICE_TYPE="abcd" subdevid="ABCD"
       rom="1.4.0" fwFile1="zaz_1_4_0.rom" fwFile2="zaz_1_4_0.bin" fwFile3="n/a"/>
</catalog>
EOF
max=$(for n in ${BENCH_SIZES:-4 16 64}; do echo "$n"; done | sort -n | tail -n 1)
for i in $(seq 1 "$max"); do
  "$T/simhost_cli" create "$T/h$i/host" --device 0000:81:00.0=ded1:1234:ded1:abcd
  mkdir -p "$T/h$i/work" "$T/h$i/tool"
  printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: 1.2.3\n' >"$T/h$i/tool/fake_version_output"
done
unshare -m --propagation private bash "$0" --in-namespace "$T"
