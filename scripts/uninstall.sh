#!/usr/bin/env bash
# Takes back what scripts/install.sh and the window road (scripts/demo.sh window) put on this
# machine, as root: removes the agent's service, stops and removes the service manager
# wendrel-scmd (its systemd unit, or the copy running in the background at its socket), removes
# the programs, the polkit policy, the state folder /var/lib/Wendrel with every link's key, the
# pipe folder, the manager's store and log, and the system account wendrel-service. With
# --keep-links the state folder stays (the links can be served again after a new install).
# The window's own files of the user who ran this through sudo go too (its folder under
# ~/.local/share and its autostart entry); other users remove theirs with
#   rm -rf ~/.local/share/Wendrel ~/.config/autostart/wendrel-tray.desktop
#
#   sudo scripts/uninstall.sh [--keep-links]
set -euo pipefail
keep_links=false
case ${1:-} in
  --keep-links) keep_links=true ;;
  "") ;;
  *)
    echo "usage: sudo scripts/uninstall.sh [--keep-links]" >&2
    exit 2
    ;;
esac
if [[ $(id -u) -ne 0 ]]; then
  echo "uninstall.sh: run as root (sudo scripts/uninstall.sh)" >&2
  exit 1
fi
socket=${WENDREL_SCM_SOCKET:-/run/wendrel-scm.sock}
account=wendrel-service

# The service first, while its manager still runs (a service that is not there is fine).
if [[ -x /opt/Wendrel/wendrel ]]; then
  if out=$(/opt/Wendrel/wendrel uninstall 2>&1); then
    echo "$out"
  else
    echo "the service was not removed through its manager (${out#error: }); going on" >&2
  fi
fi

# The manager: the systemd unit, or the process that listens at its socket (never another
# user's manager elsewhere).
if [[ -f /etc/systemd/system/wendrel-scmd.service ]]; then
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    systemctl disable --now wendrel-scmd.service || true
  fi
  rm -f /etc/systemd/system/wendrel-scmd.service
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    systemctl daemon-reload
  fi
  echo "removed the systemd unit wendrel-scmd.service"
fi
if [[ -S $socket ]]; then
  pids=$(ss -xlpn 2>/dev/null | grep -F " $socket " | grep -o 'pid=[0-9]*' | cut -d= -f2 |
    sort -u || true)
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    echo "stopped the service manager (process $pid)"
  done
  rm -f "$socket"
fi

remove() {
  local path
  for path in "$@"; do
    if [[ -e $path || -L $path ]]; then
      rm -rf -- "$path"
      echo "removed $path"
    fi
  done
}
remove /usr/local/bin/wendrel /opt/Wendrel /usr/local/sbin/wendrel-scmd /usr/local/sbin/wendrel-sc \
  /usr/share/polkit-1/actions/com.pellandor.wendrel.policy /var/lib/wendrel-scm \
  /var/log/wendrel-scmd.log /var/lib/Wendrel-pipe
if $keep_links; then
  echo "kept /var/lib/Wendrel and its links (--keep-links)"
else
  remove /var/lib/Wendrel
fi

if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  if [[ -n $home ]]; then
    remove "$home/.local/share/Wendrel" "$home/.config/autostart/wendrel-tray.desktop"
  fi
fi

if getent passwd "$account" >/dev/null; then
  userdel "$account"
  echo "removed the account $account"
fi
if getent group "$account" >/dev/null; then
  groupdel "$account"
fi
echo "Wendrel is removed from this machine."
