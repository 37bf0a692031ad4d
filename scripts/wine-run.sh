#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64 in the prefix named by $WINEPREFIX (default
# ~/.wine), making the prefix first when it is missing. CTest starts every Windows program
# through this script.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}

loader=
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [[ -n $candidate && -x $candidate ]]; then
    loader=$candidate
    break
  fi
done
[[ -n $loader ]] || { echo "wine-run: no wine64 loader (install wine64)" >&2; exit 127; }

if [[ -z ${WENDREL_WINE_MAKING_PREFIX:-} && ! -f $WINEPREFIX/.wendrel-ready ]]; then
  "$(dirname "$0")/wine-prefix.sh"
fi
exec "$loader" "$@"
