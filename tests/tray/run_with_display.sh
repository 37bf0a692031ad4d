#!/usr/bin/env bash
# Runs a program on a virtual X display of its own, with a compositing manager on that display
# (as desktops have) and a session bus of its own.
set -euo pipefail
if [[ "${WENDREL_TEST_DISPLAY:-}" != "inside" ]]; then
  export WENDREL_TEST_DISPLAY=inside
  exec "$(dirname "$0")/on_own_display.sh" "$0" "$@"
fi
xcompmgr -n &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true' EXIT
export WENDREL_TEST_COMPOSITOR=1
dbus-run-session -- "$@"
