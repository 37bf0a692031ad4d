#!/usr/bin/env bash
# The main job on this machine: starts a relay and the dev portal in the background, enrols this
# computer with a fresh one-time code, and runs the agent in the foreground until Ctrl-C.
#
#   scripts/demo.sh window
# starts what the window program needs instead: the relay and the dev portal (with a second
# database and an account with a second factor), the service manager and the installed service
# (scripts/install.sh demo, then `wendrel install --start`), prints a one-time code and the
# accounts, and waits until Ctrl-C, which stops the service, the portal and the relay. Open the
# window meanwhile as yourself, in your desktop session: `wendrel --open`.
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

new_code() {
  curl -fsS -X POST "http://$portal/dev/codes" -H 'Content-Type: application/json' \
    -d "{\"database_id\":$1,\"database_name\":\"$2\",\"mode\":\"self\",\"relay_urls\":[\"http://$relay\"]}" |
    sed -n 's/.*"code":"\([^"]*\)".*/\1/p'
}

if [[ ${1:-} != window ]]; then
  code=$(new_code 1 Demo)
  echo "one-time code: $code" >&2
  "$build/wendrel" enroll --code "$code"
  "$build/wendrel" run
  exit
fi

# The window's roads: a second database, and an account with a second factor that may link to
# both databases (so the window asks for the code and for the database).
curl -fsS -X POST "http://$portal/dev/databases" -H 'Content-Type: application/json' \
  -d '{"id":2,"name":"Second"}' >/dev/null
curl -fsS -X POST "http://$portal/dev/accounts" -H 'Content-Type: application/json' \
  -d '{"email":"ops@example.net","password":"ops-demo","two_factor":"135790","databases":[1,2],"admin_of":[1,2]}' \
  >/dev/null

# It returns once the service manager answers at the agent's socket.
scripts/install.sh demo
/opt/Wendrel/wendrel install --start
trap '/opt/Wendrel/wendrel stop || true; cleanup' EXIT

cat >&2 <<TEXT

The service runs. Open the window as yourself, in your desktop session:  wendrel --open
  one-time code (database 7 "Lab"):  $(new_code 7 Lab)
  account with a second factor:      ops@example.net / ops-demo, code 135790, databases 1 and 2
  browser sign-in:                   signs in demo@example.net (owner of database 1)
  revoke a link at the portal:       curl -X POST 'http://$portal/dev/revoke?agent=AGENT'
  another code:                      curl -X POST http://$portal/dev/codes -d '{}'
Ctrl-C stops the service, the portal and the relay.
TEXT
while true; do sleep 3600; done
