# Simulated hosts for the scripts that run qelvex on many of them
# (deploy/ansible/test.sh, scripts/test_prometheus.sh, scripts/bench_fleet.sh): a firmware bundle,
# hosts with their working directory and fake EPROM tool state, and the
# throwaway system overlay in which a package is installed. Sourced; sets
# nothing but the functions below.

# sim_bundle DIR KIT VERSION...: a firmware bundle in DIR (a nic_fw/
# directory) with KIT's fake EPROM tool (KIT: a build tree holding
# tests/fake_zer1_azevi), a catalog with one entry of the simulated adapter
# model per VERSION (newest first) and the images each names.
sim_bundle() {
  local dir=$1 kit=$2 v f
  shift 2
  mkdir -p "$dir"
  cp "$kit/tests/fake_zer1_azevi" "$dir/zer1_azevi"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<catalog>'
    for v in "$@"; do
      f=zaz_${v//./_}
      echo "image $v rom" >"$dir/$f.rom"
      echo "image $v bin" >"$dir/$f.bin"
      echo "  <nic name=\"ZAZ azevodu\" venid=\"DED1\" devid=\"1234\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" subdevid=\"ABCD\""
      echo "       rom=\"$v\" fwFile1=\"$f.rom\" fwFile2=\"$f.bin\" fwFile3=\"n/a\"/>"
    done
    echo '</catalog>'
  } >"$dir/NICFWData.xml"
}

# sim_host DIR SIMHOST_CLI VERSION [ADDRESS[=IDS]...]: a simulated host in
# DIR: its fake PCI bus DIR/host with one adapter of the simulated model per
# ADDRESS (or of the ids given), its working directory DIR/work and the
# state of its fake EPROM tool DIR/tool, which reports VERSION as running.
sim_host() {
  local dir=$1 cli=$2 version=$3 a
  shift 3
  local args=()
  for a in "$@"; do
    case $a in
      *=*) args+=(--device "$a") ;;
      *) args+=(--device "$a=ded1:1234:ded1:abcd") ;;
    esac
  done
  "$cli" create "$dir/host" "${args[@]}"
  mkdir -p "$dir/work" "$dir/tool"
  printf 'zer1_azevi EPROM tool (simulated)\nLoader File Version: %s\n' "$version" >"$dir/tool/fake_version_output"
}

# sim_overlay_system DIR: inside a private mount namespace, throwaway layers
# (a tmpfs mounted on DIR) over /usr, /etc and /var, so that dpkg may
# install a package without changing the machine. No running systemd is seen
# in there (systemctl works on the files of the overlays, and a package's
# scripts never reach the machine's own service manager), and a qelvex the
# machine has installed is purged from the overlays, so that everything
# starts from a machine without it.
sim_overlay_system() {
  local layers=$1 d
  mount -t tmpfs -o size=512m,mode=0700 qelvex-layers "$layers"
  for d in usr etc var; do
    mkdir -p "$layers/upper/$d" "$layers/work/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$layers/upper/$d,workdir=$layers/work/$d" "/$d"
  done
  if [ -d /run/systemd ]; then mount -t tmpfs -o size=1m,mode=0755 qelvex-no-systemd /run/systemd; fi
  if dpkg-query -W -f='${db:Status-Status}' qelvex 2>/dev/null | grep -qx installed; then
    dpkg --purge qelvex >/dev/null
  fi
}
