#!/usr/bin/env bash
# Makes the 64-bit wine prefix named by $WINEPREFIX (default ~/.wine) unless it is already made.
# Several callers may race: one makes it, the others wait for it. A prefix left half made by an
# interrupted run is made again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}

mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [[ -f $WINEPREFIX/.wendrel-ready ]]; then
  exit 0
fi
rm -rf "$WINEPREFIX"
# No Mono or Gecko: nothing here needs .NET or the HTML engine, and their installers would ask.
# No display either, so that nothing shows while the prefix is made.
# Its chatter (a 64-bit-only wine lacks the 32-bit helpers) is shown only when it fails.
if ! out=$(WENDREL_WINE_MAKING_PREFIX=1 WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
  "$here/wine-run.sh" wineboot -i 2>&1); then
  echo "$out" >&2
  echo "wine-prefix: wineboot failed for $WINEPREFIX" >&2
  exit 1
fi
# The registry reaches the disk when the wine server stops.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$wineserver" -w
touch "$WINEPREFIX/.wendrel-ready"
