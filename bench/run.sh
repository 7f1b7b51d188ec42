#!/usr/bin/env bash
# Builds what the benchmarks need (the add-on, the reference relay, the C++ benchmarks) and runs
# every benchmark in order. They print figures and assert nothing; all traffic stays on loopback.
# ORVANE_BUILD_DIR names the CMake build folder (default: build/, where the package loads the
# add-on from).
set -euo pipefail
cd "$(dirname "$0")/.."

# tcpdump too, for trip_shares, which captures on lo and so runs only as root.
capture=()
if [[ $(id -u) -eq 0 ]]; then capture=(--with-capture); fi
bash scripts/system-packages.sh "${capture[@]}"
if [[ ! -x node_modules/@deno/linux-x64-glibc/deno || ! -d node_modules/node-api-headers ]]; then
  npm install --no-audit --no-fund
fi

build=${ORVANE_BUILD_DIR:-build}
log="$build/bench-build.log"
mkdir -p "$build"
echo "Building the add-on, the relay and the C++ benchmark in $build (log: $log)..."
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON \
  -DNODE_API_INCLUDE_DIR="$PWD/node_modules/node-api-headers/include" &&
  cmake --build "$build" --parallel "$(nproc)" --target orvane_addon orvane-relay webtransport_echo \
    relay_hostile relay_load; } \
  >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi

echo "Machine: $(nproc) processors, $(uname -r), node $(node --version); loopback figures only."
failed=()
run() {
  echo
  echo "\$ $*"
  # Each benchmark stops by itself within seconds; the cap only guards against a hang.
  timeout --kill-after=5 300 "$@" || failed+=("$*")
}
run "$build/bench/webtransport_echo"
run node bench/send_rate.js
run node bench/round_trip.js
run node bench/events_round_trip.js
run node bench/idle_cpu.js
run node bench/poll_cost.js
run node bench/many_clients.js
run node bench/relay_forward.js
run node bench/relay_tap.js
run "$build/bench/relay_hostile"
run node bench/lossy_path.js
run node bench/versus_deno.js
run node bench/trip_shares.js
run node bench/start_up.js
run node bench/relay_threads.js
run node bench/relay_scale.js

if [[ ${#failed[@]} -gt 0 ]]; then
  echo >&2
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
