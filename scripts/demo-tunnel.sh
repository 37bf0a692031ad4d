#!/usr/bin/env bash
# Opens a tunnel to a TCP service of this machine through the agent that scripts/demo.sh runs:
# asks the dev portal for a connection pass and forwards 127.0.0.1:LOCAL_PORT to it.
#   scripts/demo-tunnel.sh TARGET_PORT [LOCAL_PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/demo-tunnel.sh TARGET_PORT [LOCAL_PORT]}
local_port=${2:-2222}
build=build/demo
data=build/demo-data
portal=127.0.0.1:8787
relay=127.0.0.1:8788

agent=$(sed -n 's/.*"agent_id": *"\([0-9a-f]\{64\}\)".*/\1/p' /var/lib/Wendrel/links/*/state.json | head -n1)
[[ -n $agent ]] || { echo "no link on this computer; run scripts/demo.sh first" >&2; exit 1; }

# A key of its own for each tunnel: two running processes with one key would take the relay's
# connection from each other.
mkdir -p "$data"
key=$(mktemp "$data/client-XXXXXX.key")
trap 'rm -f "$key"' EXIT
head -c32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key"
node=$("$build/tools/wendrel-dial" --show-id --key "$key")
pass=$(curl -fsS "http://$portal/dev/pass?agent=$agent&node=$node&host=127.0.0.1&port=$target&who=demo")

echo "forwarding 127.0.0.1:$local_port to port $target of this machine through the agent" >&2
"$build/tools/wendrel-dial" "$agent" --relay "http://$relay" --key "$key" --pass "$pass" \
  --listen "127.0.0.1:$local_port"
