#!/usr/bin/env bash
# Installs a built tree on this machine, as root: the agent at its service place
# /opt/Wendrel/wendrel (with a link /usr/local/bin/wendrel) and its window module
# /opt/Wendrel/wendrel-window.so beside it, the service manager wendrel-scmd and
# wendrel-sc in /usr/local/sbin, and starts the service manager: as the systemd unit
# wendrel-scmd.service where systemd runs (started now and at every boot), else in the background
# now, logging to /var/log/wendrel-scmd.log, unless a manager answers already at the socket the
# agent uses ($WENDREL_SCM_SOCKET, else /run/wendrel-scm.sock). On its first start the service
# manager creates the system account wendrel-service that the agent's service runs as.
#
#   sudo scripts/install.sh [PRESET]     (default: default, the release build)
#
# Then: `wendrel enroll --code CODE` and `wendrel install --start`.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
build="build/$preset"
source scripts/service-manager.sh

if [[ $(id -u) -ne 0 ]]; then
  echo "install.sh: run as root (sudo scripts/install.sh $preset)" >&2
  exit 1
fi
for built in "$build/wendrel" "$build/wendrel-window.so" "$build/platform/wendrel-scmd" \
  "$build/platform/wendrel-sc"; do
  if [[ ! -f $built ]]; then
    echo "install.sh: $built is missing; build first: cmake --preset $preset && cmake --build --preset $preset" >&2
    exit 1
  fi
done

install -d -m 0755 /opt/Wendrel
install -m 0755 "$build/wendrel" /opt/Wendrel/wendrel
install -m 0644 "$build/wendrel-window.so" /opt/Wendrel/wendrel-window.so
ln -sfn /opt/Wendrel/wendrel /usr/local/bin/wendrel
install -m 0755 "$build/platform/wendrel-scmd" /usr/local/sbin/wendrel-scmd
install -m 0755 "$build/platform/wendrel-sc" /usr/local/sbin/wendrel-sc

if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
  cat >/etc/systemd/system/wendrel-scmd.service <<UNIT
[Unit]
Description=Wendrel service manager
After=network.target

[Service]
ExecStart=/usr/local/sbin/wendrel-scmd --socket $scm_socket
Restart=on-failure

[Install]
WantedBy=multi-user.target
UNIT
  systemctl daemon-reload
  systemctl enable wendrel-scmd.service
  systemctl restart wendrel-scmd.service
  echo "wendrel-scmd runs as the systemd unit wendrel-scmd.service (journalctl -u wendrel-scmd)"
else
  if scm_answers; then
    echo "wendrel-scmd answers already at $scm_socket (restart it to use the new copy)"
  else
    nohup /usr/local/sbin/wendrel-scmd --socket "$scm_socket" >>/var/log/wendrel-scmd.log 2>&1 \
      </dev/null &
    echo "wendrel-scmd started in the background, logging to /var/log/wendrel-scmd.log; without" \
      "systemd, start it again after a reboot: sudo /usr/local/sbin/wendrel-scmd &"
  fi
fi
if ! scm_wait; then
  echo "install.sh: the service manager does not answer at $scm_socket; see" \
    "/var/log/wendrel-scmd.log (or journalctl -u wendrel-scmd)" >&2
  exit 1
fi
# The window (`wendrel` with no argument) needs the desktop's packages; the service and the command
# line run without them.
window_packages=(libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 libpng16-16
  fonts-dejavu-core)
window_missing=()
for p in "${window_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    window_missing+=("$p")
  fi
done
if ((${#window_missing[@]} > 0)); then
  echo "The window needs packages this machine lacks (the service and the command line do not):" \
    "sudo apt-get install ${window_missing[*]}"
fi
echo "Installed. Next: wendrel enroll --code CODE, then wendrel install --start"
