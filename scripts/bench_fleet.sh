#!/usr/bin/env bash
# Times the Ansible role on many simulated hosts: discover.yml and
# update.yml --check on 4, 16 and 64 hosts (each with one adapter that the
# bundle can upgrade), with Ansible's default forks and with -f 16, each
# twice: the first run on fresh hosts (the bundle is put in place) and the
# repeated run (package and bundle already current). Right after each run,
# the same hosts run a play of one task (`command: /bin/true`): the floor of
# any play that does something on every host, one module run each; and a
# play of one task that runs the product's own work of a read (`qelvex -d`
# and `qelvex-status --json` on the report), the floor of any read. Prints
# the seconds per host of each run beside those plays', with the ratios (a
# repeated discover.yml is to stay within 1.5 of the one-task play). The
# repeated run and both plays go BENCH_REPEAT rounds (default 3), each round
# the three in turn, and their medians are printed. Then, ready to paste, a
# table of the seconds per host at the smallest and largest size with their
# ratio. A ratio near 1 there means the work per host stays flat as the
# fleet grows; the controller's share (summary, plan) must not grow faster
# than the host count.
#
#   bash scripts/bench_fleet.sh            (as root)
#
# Environment: QELVEX_DEB (a built package; default: scripts/package.sh),
# QELVEX_KIT_BUILD (a build tree with tests/simhost_cli and
# tests/fake_zer1_azevi; default: build them in build-ansible),
# BENCH_SIZES (default "4 16 64"), BENCH_FORKS (default "5 16"; 5 is
# Ansible's default), BENCH_BOOKS (the playbooks, comma-separated; default
# "discover.yml,update.yml --check"), BENCH_REPEAT (default 3),
# BENCH_PROFILE (a directory: runs with the profile_tasks callback of
# Debian's ansible package, and keeps each run's output and its per-task
# times there; not below /var). The package is installed inside a
# throwaway overlay of /usr, /etc and /var in a private mount namespace, as
# deploy/ansible/test.sh does: the machine is not changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib/simhosts.sh"

if [ "${1:-}" = --in-namespace ]; then
  T=$2
  sim_overlay_system "$T/layers"
  dpkg -i "$T"/*.deb >/dev/null
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export HOME="$T/home" ANSIBLE_HOME="$T/ansible/home" ANSIBLE_LOCAL_TEMP="$T/ansible/local" ANSIBLE_REMOTE_TEMP="$T/ansible/remote"
  export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0
  mkdir -p "$HOME"
  cd "$T"
  declare -A per_host
  sizes=(${BENCH_SIZES:-4 16 64})
  forks_list=(${BENCH_FORKS:-5 16})
  books=("discover.yml" "update.yml --check")
  if [ -n "${BENCH_BOOKS:-}" ]; then IFS=, read -r -a books <<<"$BENCH_BOOKS"; fi
  if [ -n "${BENCH_PROFILE:-}" ]; then export ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks PROFILE_TASKS_TASK_OUTPUT_LIMIT=100; fi
  # The floor: one module run on every host, nothing else.
  cat >one-task.yml <<'PLAY'
- name: One task on every host
  hosts: qelvex
  gather_facts: false
  tasks:
    - name: Run /bin/true
      ansible.builtin.command: /bin/true
      changed_when: false
PLAY
  # The floor with the product's own work: one task per host that runs the
  # discovery and the read of its records, as the role's one call does.
  cat >read-task.yml <<'PLAY'
- name: The discovery and its records, one task on every host
  hosts: qelvex
  gather_facts: false
  tasks:
    - name: Run qelvex -d and qelvex-status --json
      ansible.builtin.shell: "{{ qelvex_command }} -d nicdiscovery.xml; {{ qelvex_status_command }} --json --report nicdiscovery.xml"
      args:
        chdir: "{{ qelvex_workdir }}"
      changed_when: false
      failed_when: false
PLAY
  # timed OUT WHAT CMD...: runs CMD with its output in OUT, prints its seconds.
  timed() {
    local out=$1 what=$2 start end; shift 2
    start=$(date +%s.%N)
    "$@" >"$out" 2>&1 || { echo "bench: $what failed; see $T/$out" >&2; tail -30 "$out" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
  }
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '%-20s %-9s %6s %6s %10s %14s %14s %7s %14s %7s\n' playbook run hosts forks seconds "seconds/host" "one-task/host" ratio \
    "read-task/host" ratio
  for n in "${sizes[@]}"; do
    for forks in "${forks_list[@]}"; do
      # A fresh set of hosts for each size and fork count: the first run
      # puts the bundle in place; the repeated run finds it current.
      {
        echo "all:"
        echo "  vars: {ansible_connection: local, ansible_python_interpreter: /usr/bin/python3}"
        echo "  children:"
        echo "    qelvex:"
        echo "      hosts:"
        for i in $(seq 1 "$n"); do
          h=n$n-f$forks-h$i
          echo "        $h:"
          echo "          qelvex_workdir: $T/$h/work"
          echo "          qelvex_preview_parent: $T/$h"
          echo "          qelvex_state_dir: $T/$h/host/state"
          echo "          qelvex_tmp_dir: $T/$h/host/tmp"
          echo "          qelvex_command: env FAKE_ZER1_AZEVI_STATE=../tool $T/simhost_cli run $T/$h/host -- qelvex"
          echo "          qelvex_status_command: $T/simhost_cli run $T/$h/host -- qelvex-status"
          echo "          qelvex_lock_file: $T/$h/host/run/qelvex.lock"
        done
      } >"inventory-$n-$forks.yml"
      for run in first repeated; do
        for book in "${books[@]}"; do
          out="run-$n-$forks-$run-${book%%.*}.out"
          # The first run once (it changes the hosts); the repeated run
          # BENCH_REPEAT times, each round the playbook, then the two floor
          # plays, so that a change of the machine's speed meets all three;
          # the medians are printed.
          rounds=1
          [ "$run" = repeated ] && rounds=${BENCH_REPEAT:-3}
          books_s=() floors_s=() reads_s=()
          for _ in $(seq 1 "$rounds"); do
            # shellcheck disable=SC2086  # "update.yml --check" is two words
            books_s+=("$(timed "$out" "$book on $n hosts" ansible-playbook -i "inventory-$n-$forks.yml" -f "$forks" \
              -e "qelvex_bundle=$T/bundle/nic_fw" -e qelvex_prepare=true -e "qelvex_reports_dir=$T/reports-$n-$forks" \
              "$top/deploy/ansible/"$book)")
            floors_s+=("$(timed "$out.one-task" "the one-task play on $n hosts" \
              ansible-playbook -i "inventory-$n-$forks.yml" -f "$forks" one-task.yml)")
            reads_s+=("$(timed "$out.read-task" "the read-task play on $n hosts" \
              ansible-playbook -i "inventory-$n-$forks.yml" -f "$forks" read-task.yml)")
          done
          secs=$(median "${books_s[@]}")
          per=$(awk -v s="$secs" -v n="$n" 'BEGIN { printf "%.4f", s / n }')
          per_host["$book/$run/$forks/$n"]=$per
          floor=$(awk -v s="$(median "${floors_s[@]}")" -v n="$n" 'BEGIN { printf "%.4f", s / n }')
          read_floor=$(awk -v s="$(median "${reads_s[@]}")" -v n="$n" 'BEGIN { printf "%.4f", s / n }')
          printf '%-20s %-9s %6d %6d %10.1f %14.3f %14.3f %7.2f %14.3f %7.2f\n' "$book" "$run" "$n" "$forks" "$secs" "$per" "$floor" \
            "$(awk -v a="$per" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')" "$read_floor" \
            "$(awk -v a="$per" -v b="$read_floor" 'BEGIN { printf "%.3f", a / b }')"
          if [ -n "${BENCH_PROFILE:-}" ]; then
            mkdir -p "$BENCH_PROFILE"
            sed -n '/^=\{10,\} *$/,$p' "$out" | grep -E ' -+ +[0-9.]+s$' >"$BENCH_PROFILE/$out.tasks" || true
            cp "$out" "$BENCH_PROFILE/"
          fi
        done
      done
    done
  done
  first=${sizes[0]} last=${sizes[-1]}
  echo
  echo "seconds per host, $first and $last hosts, and their ratio ($last to $first):"
  printf '  %-20s %-9s %6s %10s %10s %7s\n' playbook run forks "$first hosts" "$last hosts" ratio
  for forks in "${forks_list[@]}"; do
    for book in "${books[@]}"; do
      for run in first repeated; do
        a=${per_host["$book/$run/$forks/$first"]} b=${per_host["$book/$run/$forks/$last"]}
        printf '  %-20s %-9s %6d %10.3f %10.3f %7.2f\n' "$book" "$run" "$forks" "$a" "$b" \
          "$(awk -v a="$b" -v b="$a" 'BEGIN { printf "%.3f", a / b }')"
      done
    done
  done
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bench_fleet: needs root (mount namespaces)" >&2
  exit 1
fi
if [ -n "${BENCH_PROFILE:-}" ]; then
  # Named from outside the namespace, whose /var is a throwaway overlay.
  mkdir -p "$BENCH_PROFILE"
  BENCH_PROFILE=$(cd "$BENCH_PROFILE" && pwd)
  export BENCH_PROFILE
  ansible-doc -t callback ansible.posix.profile_tasks >/dev/null 2>&1 \
    || { echo "bench_fleet: BENCH_PROFILE needs the profile_tasks callback: apt-get install ansible" >&2; exit 1; }
fi
. "$top/deploy/ansible/kit_and_package.sh"

T=$(mktemp -d /tmp/qelvex-bench-fleet.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/layers" "$T/bundle/nic_fw"
cp "$deb" "$T/"
cp "$kit/tests/simhost_cli" "$T/simhost_cli"
sim_bundle "$T/bundle/nic_fw" "$kit" 1.4.0
for n in ${BENCH_SIZES:-4 16 64}; do
  for forks in ${BENCH_FORKS:-5 16}; do
    for i in $(seq 1 "$n"); do
      sim_host "$T/n$n-f$forks-h$i" "$T/simhost_cli" 1.2.3 0000:81:00.0
    done
  done
done
unshare -m --propagation private bash "$0" --in-namespace "$T"
