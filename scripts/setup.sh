#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demo qelvex.
# Idempotent: does nothing (and does not touch the network) when all is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpci-dev pciutils pci.ids
  libxml2-dev nlohmann-json3-dev libsodium-dev libssl-dev openssl minisign python3
  clang
  libgtest-dev googletest
  util-linux mount
  dpkg-dev lintian mandoc man-db
  ansible-core ansible-lint python3-apt python3-pytest
  systemd systemd-container prometheus-node-exporter prometheus curl
  slurmctld slurmd slurm-client munge iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
