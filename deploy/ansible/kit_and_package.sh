# Sourced by deploy/ansible/test.sh and scripts/bench_fleet.sh with $top set
# to the source tree: sets $kit, a build tree holding tests/simhost_cli and
# tests/fake_zer1_azevi (QELVEX_KIT_BUILD, or built in build-ansible), and
# $deb, the package the simulated hosts install (QELVEX_DEB, or built by
# scripts/package.sh).
kit=${QELVEX_KIT_BUILD:-}
if [ -z "$kit" ]; then
  kit="$top/build-ansible"
  cmake -S "$top" -B "$kit" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$kit" -j"$(nproc)" --target simhost_cli fake_zer1_azevi >/dev/null
fi
deb=${QELVEX_DEB:-}
if [ -z "$deb" ]; then deb=$(bash "$top/scripts/package.sh" | tail -n 1); fi
