#!/usr/bin/env bash
# The demo after all set-up a fresh machine needs: system packages, npm dependencies, the build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/system-packages.sh
if [[ ! -d node_modules/node-api-headers ]]; then
  npm install --no-audit --no-fund
fi

# The build's own output only matters when it fails.
mkdir -p build
log=build/demo-build.log
echo "Building the add-on and the relay (log: $log)..."
if ! { cmake -S . -B build -DNODE_API_INCLUDE_DIR="$PWD/node_modules/node-api-headers/include" &&
  cmake --build build --parallel "$(nproc)" --target orvane_addon orvane-relay; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi

exec node scripts/demo.js
