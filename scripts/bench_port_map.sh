#!/usr/bin/env bash
# Benchmark of building the port map's adapter list: for each COUNT (default
# 20000 and 80000) it appends that many Ethernet functions to an empty list
# and prints the time taken. The list is built from the tree's own sources;
# REV (a git revision, default the working tree) benchmarks another version.
#
#   bash scripts/bench_port_map.sh [--rev REV] [COUNT...]
#
# Nothing outside a temporary directory is written.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

rev=""
if [ "${1:-}" = "--rev" ]; then
  rev=$2
  shift 2
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(20000 80000)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=$top
if [ -n "$rev" ]; then
  src=$tmp/src
  mkdir -p "$src"
  # The port map lies in hostutil/, in revisions before that in common/.
  git -C "$top" archive "$rev" $(git -C "$top" ls-tree --name-only "$rev" common front run hostutil) | tar -x -C "$src"
fi
header=hostutil/port_map.h
[ -e "$src/$header" ] || header=common/port_map.h

cat >"$tmp/bench.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include PORT_MAP_HEADER

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const long count = std::strtol(argv[i], nullptr, 10);
        nct_port_map pm;
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < count; ++n)
            add_net_adapter(pm, static_cast<uint32_t>(n / 256), static_cast<uint32_t>(n / 8 % 32),
                            static_cast<uint32_t>(n % 8));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%8ld functions: %8.3f s\n", count, took.count());
    }
    return 0;
}
CPP
sources=("$src"/common/*.cpp)
for d in run front; do [ ! -e "$src/$d/console.cpp" ] || sources+=("$src/$d/console.cpp"); done
[ ! -d "$src/hostutil" ] || sources+=("$src"/hostutil/*.cpp)
g++ -std=c++20 -O2 -I"$src" -DPORT_MAP_HEADER="\"$header\"" -o "$tmp/bench" "$tmp/bench.cpp" "${sources[@]}" -lpci
echo "port map list build (${rev:-working tree}):"
"$tmp/bench" "${counts[@]}"
