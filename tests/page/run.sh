#!/usr/bin/env bash
# The page tests in headless Chromium under Node's test runner.
#   run.sh install                                  installs the pinned npm packages when they are
#                                                   missing or differ from the lock file
#   run.sh PAGE_SERVER OUTPUT_FOLDER [TEST_FILE...] runs the test files (default: all)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

if [[ "${1:-}" == install ]]; then
  if [[ ! -f node_modules/.lock-copy ]] || ! cmp -s package-lock.json node_modules/.lock-copy; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.lock-copy
  fi
  exit 0
fi

export WENDREL_PAGE_SERVER="$1"
export WENDREL_PAGE_OUTPUT="$2"
shift 2
mkdir -p "$WENDREL_PAGE_OUTPUT"
if (($# == 0)); then
  set -- "$here"/*.test.mjs
fi
exec node --test --test-concurrency=1 "$@"
