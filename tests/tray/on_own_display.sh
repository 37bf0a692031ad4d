#!/usr/bin/env bash
# Runs a command on a virtual X display of its own: on_own_display.sh COMMAND [ARGS...]
# Xvfb picks a free display number itself and tells it on a pipe, so that displays started side
# by side never race for one number; the display admits only holders of a cookie made for this
# run. WENDREL_TEST_SCREEN sets the screen (default 1280x800x24).
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-display.XXXXXX")
xvfb=
cleanup() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# One MIT-MAGIC-COOKIE-1 entry for any display (family 0xffff, no address, no number), in the
# authority file's own layout: the server loads it at start and clients find it for their display.
export XAUTHORITY=$dir/Xauthority
{
  printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'
  head -c 16 /dev/urandom
} >"$XAUTHORITY"

mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 "${WENDREL_TEST_SCREEN:-1280x800x24}" \
  3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
number=
read -r number <"$dir/display" || true
if [[ ! $number =~ ^[0-9]+$ ]]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
