#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run again: when every
# package is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev llvm-14 clang-format
  libgtest-dev libgmock-dev
  libasio-dev
  libsodium-dev
  nlohmann-json3-dev
  libspdlog-dev
  libcli11-dev
  libc-ares-dev
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libcurl4-gnutls-dev libcpp-httplib-dev
  tinyproxy curl
  # The NAT lab: network namespaces, veth pairs and NAT rules.
  iproute2 nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
