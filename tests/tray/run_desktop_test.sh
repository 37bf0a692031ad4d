#!/usr/bin/env bash
# Runs the desktop test of the window program under a display (Xvfb) and a session bus of its
# own: run_desktop_test.sh PROGRAM OUTPUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# Under the sanitizers: the desktop libraries keep some memory to the end, which is not a leak.
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export WENDREL_TEST_SCREEN=1024x768x24
exec "$here/on_own_display.sh" dbus-run-session -- /usr/bin/python3 "$here/desktop_test.py" "$@"
