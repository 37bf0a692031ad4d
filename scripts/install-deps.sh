#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, then builds the Windows
# libraries (scripts/windows-deps.sh) and restores the WebView2 SDK (scripts/webview2-sdk.sh). Safe
# to run again: when every package is already there it says so in one line, and the libraries and
# the SDK come from the machine's cache.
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
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libpng-dev libwebkit2gtk-4.1-dev
  xvfb xauth xcompmgr x11-utils dbus dbus-daemon at-spi2-core fonts-dejavu-core libfontconfig-dev
  python3 python3-dbus python3-gi gir1.2-gtk-3.0
  chromium
  libglib2.0-dev pkexec
  openssh-server openssh-client socat
  bsdutils
  # The NAT lab: network namespaces, veth pairs and NAT rules.
  iproute2 nftables iperf3
  # Port mapping (UPnP IGD, NAT-PMP), and the router the lab runs for it. The package's own
  # service must not start: see below.
  libminiupnpc-dev libnatpmp-dev miniupnpd miniupnpd-nftables
  # The Windows build: the mingw-w64 compilers (posix threads), wine to run its tests, and what
  # scripts/windows-deps.sh needs to build the libraries from Debian's sources.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev autoconf automake libtool m4
  ccache
)
# The page tests run under Node's test runner; a machine that already has Node (with npm) keeps
# its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The Windows libraries, and the WebView2 SDK of the Windows window program (restored with the
# machine's .NET SDK; the Windows configure finds it in the cache then).
windows_deps() {
  bash "$(dirname "$0")/windows-deps.sh"
  bash "$(dirname "$0")/webview2-sdk.sh"
}

if ((${#missing[@]} == 0)); then
  echo "install-deps.sh: all ${#packages[@]} packages are installed already"
  windows_deps
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# miniupnpd is for the NAT lab, which runs it inside its namespaces: the package's own service
# must never start on this machine (it would answer the real network). A policy that denies every
# service start is put in place for the install where the machine has none.
guard=
if [[ " ${missing[*]} " == *" miniupnpd "* && ! -e /usr/sbin/policy-rc.d ]]; then
  guard=/usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f "$guard"' EXIT
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$guard"
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
if [[ " ${missing[*]} " == *" miniupnpd "* ]] && [[ -d /run/systemd/system ]]; then
  "${sudo_cmd[@]}" systemctl disable --now miniupnpd.service >/dev/null 2>&1 || true
fi
windows_deps
