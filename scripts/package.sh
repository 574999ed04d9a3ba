#!/usr/bin/env bash
# Builds the Debian package of qelvex with CPack and, with --check, checks it
# without changing the machine (scripts/check_package.sh).
#
#   bash scripts/package.sh           build build-package/qelvex_<version>_<arch>.deb
#   bash scripts/package.sh --check   build it, then check it (CI)
#
# The build is lean (no tests) and uses Debian's hardening flags from
# dpkg-buildflags. The last line printed is the path of the package.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: bash scripts/package.sh [--check]" >&2; exit 2 ;;
esac

# Build tools, dpkg-dev (dpkg-buildflags, dpkg-shlibdeps) and, for --check,
# lintian, mandoc and man-db. Its messages go to standard error, so that the
# package path stays the only line on standard output.
bash scripts/setup.sh >&2

build="$top/build-package"
jobs=$(nproc 2>/dev/null || echo 2)

# Debian's compiler and linker flags with all hardening features (bindnow
# included). CMake does not read CPPFLAGS, so the preprocessor flags go with
# the compiler flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# A fresh configure each time, so the flags above are the ones used.
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DQELVEX_TESTS=OFF -DCMAKE_STRIP="$top/cmake/debian-strip.sh" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/qelvex_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }

if [ "$check" -eq 1 ]; then
  bash scripts/check_package.sh "$build" "$deb" >&2
fi
echo "$deb"
