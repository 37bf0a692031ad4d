#!/usr/bin/env bash
# Runs a program on a virtual X display of its own with a session bus of its own.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$@"
