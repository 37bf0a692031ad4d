#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 20 s). A crash, a
# leak or a sanitizer report fails the script. The second argument names the preset whose build
# holds them (default fuzz; ci builds them beside the sanitizer tests).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
preset=${2:-fuzz}
targets=(
  fuzz_allow fuzz_frame fuzz_json fuzz_page_message fuzz_page_request fuzz_pass
  fuzz_relay_frame fuzz_relay_url fuzz_status_model fuzz_icon_file fuzz_exec_value
  fuzz_service_line fuzz_sign_in_callback fuzz_link_request fuzz_window_answer
  fuzz_stun fuzz_path_message
)
cmake --preset "$preset"
# Only the fuzzers and what they link: the programs, tools and benchmarks are built elsewhere.
cmake --build --preset "$preset" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "== $target (${seconds}s)"
  if ! build/$preset/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
      "$work/$target" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "$target failed" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || tail -n 2 "$work/$target.log"
done
