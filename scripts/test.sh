#!/usr/bin/env bash
# Configures, builds and runs the tests under one CMake preset (default: sanitize, the address
# and undefined-behaviour sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-sanitize}
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
