#!/usr/bin/env bash
# Checks the Debian package of qelvex and the install rules without changing
# the machine:
#   1. `cmake --install` into a staging directory puts exactly the intended
#      files, and the package holds the same files;
#   2. the package's control fields;
#   3. the qelvex of the package, extracted with dpkg-deb -x, prints its usage
#      text and exits with status 1;
#   3b. the installed example bundle and report pass the extracted qelvex-check;
#   4. the systemd units verify clean, and the maintainer scripts ship them
#      disabled;
#   5. every manual page in man/ lints clean with mandoc and renders with man;
#   6. lintian reports no error and no warning outside the accepted list;
#   7. as root: dpkg -i, qelvex -h from PATH, man qelvex, systemd-analyze
#      verify of the installed units and dpkg -r inside a
#      private mount namespace whose /usr, /etc and /var are overlays on a
#      throw-away tmpfs; dpkg -r leaves no file behind.
#
#   bash scripts/check_package.sh BUILD_DIR PACKAGE.deb
#
# Called by `bash scripts/package.sh --check`, which builds both first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check_package.sh BUILD_DIR PACKAGE.deb}
deb=${2:?usage: check_package.sh BUILD_DIR PACKAGE.deb}

# What the install rules put on a host, relative to the prefix /usr (files
# outside /usr with their absolute path). Add a new installed file (binary
# or manual page) here, on one line.
expected_files=(
  /lib/systemd/system/qelvex-discover.service
  /lib/systemd/system/qelvex-discover.timer
  /lib/systemd/system/qelvex-discover-boot.timer
  bin/qelvex-check
  bin/qelvex-publish
  bin/qelvex-status
  sbin/qelvex
  sbin/qelvex-slurm-health
  share/man/man1/qelvex-check.1.gz
  share/man/man1/qelvex-publish.1.gz
  share/man/man1/qelvex-status.1.gz
  share/man/man8/qelvex.8.gz
  share/man/man8/qelvex-slurm-health.8.gz
  share/man/man5/qelvex-catalog.5.gz
  share/man/man5/qelvex-report.5.gz
  share/doc/qelvex/README.md
  share/doc/qelvex/changelog.gz
  share/doc/qelvex/copyright
  share/doc/qelvex/examples/nic_fw/NICFWData.xml
  share/doc/qelvex/examples/nic_fw/zaz_1_4_0.bin
  share/doc/qelvex/examples/nic_fw/zaz_1_4_0.rom
  share/doc/qelvex/examples/nic_fw/zbz_1_3_0.bin
  share/doc/qelvex/examples/nic_fw/zbz_1_3_0.rom
  share/doc/qelvex/examples/nicdiscovery.xml
  share/doc/qelvex/examples/nhc/qelvex.nhc
)

# Lintian warnings accepted, one tag a line, each with its reason. None today.
accepted_lintian_warnings=(
)

work=$(mktemp -d /tmp/qelvex-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

echo "--- install rules and package contents"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sed 's|^\./usr/||; s|^\./|/|' | LC_ALL=C sort) >"$work/installed"
printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort >"$work/expected"
if diff -u "$work/expected" "$work/installed" >"$work/diff"; then
  pass "cmake --install puts exactly the ${#expected_files[@]} intended files"
else
  fail "cmake --install differs from the intended files (- intended, + installed):"
  sed -n '3,$p' "$work/diff"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { if (!sub(/^\.\/usr\//, "", $6)) sub(/^\./, "", $6); print $6 }' | LC_ALL=C sort >"$work/packaged"
if diff -u "$work/installed" "$work/packaged" >"$work/diff"; then
  pass "the package holds the same files"
else
  fail "the package differs from cmake --install (- installed, + packaged):"
  sed -n '3,$p' "$work/diff"
fi
grep -qx 'sbin/qelvex' "$work/packaged" && pass "dpkg-deb -c shows usr/sbin/qelvex" || fail "no usr/sbin/qelvex in the package"
for page in "$top"/man/*.[1-9]; do
  name=$(basename "$page")
  gz="share/man/man${name##*.}/$name.gz"
  grep -qx "$gz" "$work/packaged" && pass "dpkg-deb -c shows usr/$gz" || fail "no usr/$gz in the package"
done

echo "--- control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qelvex ] && pass "Package: qelvex" || fail "Package: $(field Package)"
[ "$(field Section)" = admin ] && pass "Section: admin" || fail "Section: $(field Section)"
[ "$(field Version)" = "$version" ] && pass "Version: $version (project version)" || fail "Version: $(field Version), project $version"
depends=$(field Depends)
for lib in libc6 libpci3 libxml2 libstdc++6 libsodium23 libssl3; do
  [[ ",$depends" == *", $lib ("* || "$depends" == "$lib ("* ]] && pass "Depends names $lib" || fail "Depends lacks $lib: $depends"
done
# lspci, for each adapter's device type.
[[ ", $depends," == *", pciutils,"* ]] && pass "Depends names pciutils" || fail "Depends lacks pciutils: $depends"

echo "--- the packaged version texts"
for f in "$top/packaging/examples/nicdiscovery.xml" "$top/man/qelvex-report.5"; do
  grep -q "<version value=\"$version\"/>" "$f" && pass "$(basename "$f") names version $version" \
    || fail "$(basename "$f") does not name version $version"
done

echo "--- extracted qelvex -h"
dpkg-deb -x "$deb" "$work/root"
status=0
"$work/root/usr/sbin/qelvex" -h >"$work/out" 2>"$work/err" </dev/null || status=$?
[ "$status" -eq 1 ] && pass "exit status 1" || fail "exit status $status, not 1"
head -n 1 "$work/out" | grep -qx 'USAGE: qelvex \[ -s \] \[ -s \[ -f \] \] \[ -y \] \[ -d \] \[ -c \] \[ -h \]' \
  && [ "$(wc -l <"$work/out")" -eq 7 ] && pass "the usage text" || { fail "usage text:"; cat "$work/out"; }
[ ! -s "$work/err" ] && pass "nothing on standard error" || { fail "standard error:"; cat "$work/err"; }

echo "--- the installed example passes qelvex-check"
examples="$work/root/usr/share/doc/qelvex/examples"
for args in "" "--report nicdiscovery.xml"; do
  status=0
  # shellcheck disable=SC2086
  (cd "$examples" && "$work/root/usr/bin/qelvex-check" $args) >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] && pass "qelvex-check $args" || { fail "qelvex-check $args: status $status"; cat "$work/out"; }
done

echo "--- systemd units and maintainer scripts"
for unit in "$top"/deploy/systemd/*.service "$top"/deploy/systemd/*.timer; do
  # The manual pages they name are checked once installed (below).
  if out=$(systemd-analyze verify --man=no "$unit" 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify: $(basename "$unit")"
  else
    fail "systemd-analyze verify: $(basename "$unit")"; echo "$out"
  fi
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] && sh -n "$work/control/$script" && pass "maintainer script $script" \
    || fail "maintainer script $script missing, not executable or not valid sh"
done
if grep -v '^[[:space:]]*#' "$work/control/postinst" | grep -q -e 'enable' -e 'start'; then
  fail "postinst enables or starts a unit; the units are shipped disabled"
else
  pass "postinst neither enables nor starts a unit"
fi

echo "--- manual pages"
for page in "$top"/man/*.[1-9]; do
  name=$(basename "$page")
  # Warnings and worse: none. Style notes: only references to this
  # package's own pages, which are not installed on the machine that lints.
  if lint=$(mandoc -T lint -W warning "$page" 2>&1) && [ -z "$lint" ]; then
    pass "mandoc -T lint: $name"
  else
    fail "mandoc -T lint: $name"; echo "$lint"
  fi
  style=$(mandoc -T lint -W style "$page" 2>&1 | grep -v -e 'referenced manual not found: Xr qelvex' -e 'outdated mandoc.db' || true)
  [ -z "$style" ] && pass "mandoc style notes: $name" || { fail "mandoc style notes: $name"; echo "$style"; }
  installed="$work/root/usr/share/man/man${name##*.}/$name.gz"
  if rendered=$(MANWIDTH=80 man --warnings -l "$installed" 2>"$work/man-err") && [ ! -s "$work/man-err" ] &&
    grep -q '^NAME' <<<"$rendered"; then
    pass "man -l renders the installed $name.gz"
  else
    fail "man -l $name.gz:"; cat "$work/man-err"
  fi
done

echo "--- lintian"
lintian --display-info --fail-on none "$deb" 2>&1 | grep -v 'running with root privileges' >"$work/lintian" || true
sed 's/^/  | /' "$work/lintian"
if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors"; else pass "no lintian error"; fi
unexpected=0
while read -r tag; do
  printf '%s\n' "${accepted_lintian_warnings[@]}" | grep -qx "$tag" || { fail "lintian warning not accepted: $tag"; unexpected=1; }
done < <(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$work/lintian" | sort -u)
[ "$unexpected" -eq 0 ] && pass "no lintian warning outside the accepted list"

echo "--- dpkg -i, use, dpkg -r (private namespace, overlays on /usr, /etc, /var)"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "  skipped: needs root and unshare"
else
  cp "$deb" "$work/qelvex.deb"
  status=0
  unshare -m --propagation private bash -s "$work" >"$work/install.log" 2>&1 <<'EOF' || status=$?
set -euo pipefail
work=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
# Status 77: the overlays cannot be set up here (no overlayfs); skipped.
mkdir -p "$work/ovl"
mount -t tmpfs tmpfs "$work/ovl" || exit 77
for d in usr etc var; do
  mkdir -p "$work/ovl/$d/upper" "$work/ovl/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/ovl/$d/upper,workdir=$work/ovl/$d/work" "/$d" || exit 77
done
# The package's own paths (files and directories), and which of them the
# host already had: those stay, all others must be gone after dpkg -r.
dpkg-deb -c "$work/qelvex.deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); if ($6 != "") print $6 }' >"$work/paths"
while read -r p; do if [ -e "$p" ]; then echo "$p"; fi; done <"$work/paths" >"$work/had"
dpkg -i "$work/qelvex.deb"
echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' qelvex)"
[ "$(command -v qelvex)" = /usr/sbin/qelvex ]
echo "qelvex from PATH: $(command -v qelvex)"
status=0; (cd "$work" && qelvex -h >"$work/h.out" </dev/null) || status=$?
[ "$status" -eq 1 ] && head -n 1 "$work/h.out" | grep -q '^USAGE: qelvex'
echo "qelvex -h from PATH: status $status"
[ "$(man -w qelvex)" = /usr/share/man/man8/qelvex.8.gz ]
MANWIDTH=80 MANPAGER=cat man qelvex | grep -q 'update the firmware of Dediv Rovi-Zuri host fabric adapters'
echo "man qelvex: $(man -w qelvex)"
for page in qelvex-catalog qelvex-report qelvex-check qelvex-status; do man -w "$page" >/dev/null; done
# With the binaries and the manual pages in place, the full verification.
systemd-analyze verify /lib/systemd/system/qelvex-discover.service /lib/systemd/system/qelvex-discover.timer \
  /lib/systemd/system/qelvex-discover-boot.timer
echo "systemd-analyze verify of the installed units: clean"
[ ! -e /etc/systemd/system/timers.target.wants/qelvex-discover.timer ]
[ ! -e /etc/systemd/system/timers.target.wants/qelvex-discover-boot.timer ]
echo "qelvex-discover.timer, qelvex-discover-boot.timer: not enabled"
dpkg -r qelvex
if dpkg-query -W -f='${Status}\n' qelvex 2>/dev/null | grep -q 'installed$'; then echo "still installed"; exit 1; fi
left=0
while read -r p; do
  if [ -e "$p" ] && ! grep -qxF "$p" "$work/had"; then echo "left behind: $p"; left=1; fi
  if [ ! -e "$p" ] && grep -qxF "$p" "$work/had"; then echo "removed although the host had it: $p"; left=1; fi
done <"$work/paths"
# Everything dpkg wrote went to the overlays' upper layers. Apart from
# dpkg's own database, its log and the manual page index, they must hold no
# file now (a removed lower file would show as a whiteout device here).
for d in usr etc var; do
  (cd "$work/ovl/$d/upper" && find . ! -type d | sed "s|^\.|/$d|")
done | grep -v -e '^/var/lib/dpkg/' -e '^/var/log/' -e '^/var/cache/man/' >"$work/written" || true
if [ -s "$work/written" ]; then echo "written outside dpkg's database:"; cat "$work/written"; left=1; fi
[ "$left" -eq 0 ]
echo "dpkg -r: none of the package's $(wc -l <"$work/paths") paths is left, nothing else written"
EOF
  if [ "$status" -eq 0 ]; then
    sed 's/^/  | /' "$work/install.log" | grep -v -e 'Selecting previously' -e '(Reading database' || true
    pass "dpkg -i installs, qelvex -h runs from PATH, man qelvex shows the page, dpkg -r leaves nothing"
  elif [ "$status" -eq 77 ]; then
    sed 's/^/  | /' "$work/install.log"
    echo "  skipped: no overlay file system here"
  else
    sed 's/^/  | /' "$work/install.log"
    fail "install and removal in a private namespace"
  fi
fi

if [ "$failures" -eq 0 ]; then
  echo "PACKAGE CHECK PASSED: $deb"
else
  echo "PACKAGE CHECK FAILED: $failures failure(s)"
  exit 1
fi
