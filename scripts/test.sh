#!/usr/bin/env bash
# Every test, C++ and JavaScript, after all set-up a fresh machine needs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Chromium is for the test of a virtual machine in a browser page.
bash scripts/system-packages.sh --with-browser
if [[ ! -x node_modules/@deno/linux-x64-glibc/deno || ! -d node_modules/node-api-headers ]]; then
  npm install --no-audit --no-fund
fi

cmake -S . -B build -DORVANE_BUILD_TESTS=ON \
  -DNODE_API_INCLUDE_DIR="$PWD/node_modules/node-api-headers/include"
cmake --build build --parallel "$(nproc)"

ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
if compgen -G "test/js/*.test.js" >/dev/null; then
  node --test --test-concurrency="$(nproc)" test/js/
fi
