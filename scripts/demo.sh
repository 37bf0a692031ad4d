#!/usr/bin/env bash
# The main job on this machine: starts a relay and the dev portal in the background, enrols this
# computer with a fresh one-time code, and runs the agent in the foreground until Ctrl-C.
#
# Needs the `demo` build (cmake --preset demo && cmake --build --preset demo), whose built-in
# portal is the dev portal at http://127.0.0.1:8787. Enrolling writes the machine's state folder
# (/var/lib/Wendrel), so it runs as root (through sudo when started as another user).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=WENDREL_LOG "$0" "$@"
fi

build=build/demo
data=build/demo-data
portal=127.0.0.1:8787
relay=127.0.0.1:8788
mkdir -p "$data"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$build/tools/wendrel-relay" --listen "$relay" 2>"$data/relay.log" &
pids+=($!)
"$build/tools/wendrel-dev-portal" --data "$data/portal" --listen "$portal" --quiet \
  >"$data/portal.json" 2>"$data/portal.log" &
pids+=($!)

# The portal prints one line when it listens.
for _ in $(seq 100); do
  [[ -s $data/portal.json ]] && break
  sleep 0.1
done
[[ -s $data/portal.json ]] || { echo "the dev portal did not start; see $data/portal.log" >&2; exit 1; }

code=$(curl -fsS -X POST "http://$portal/dev/codes" -H 'Content-Type: application/json' \
  -d "{\"database_id\":1,\"database_name\":\"Demo\",\"name\":\"$(hostname)\",\"mode\":\"self\",\"relay_urls\":[\"http://$relay\"]}" |
  sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
echo "one-time code: $code" >&2

"$build/wendrel" enroll --code "$code"
"$build/wendrel" run
