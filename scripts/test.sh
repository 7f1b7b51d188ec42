#!/usr/bin/env bash
# Every test, C++ and JavaScript, after all set-up a fresh machine needs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Chromium is for the test of a virtual machine in a browser page.
bash scripts/system-packages.sh --with-browser
if [[ ! -x node_modules/@deno/linux-x64-glibc/deno || ! -d node_modules/node-api-headers ||
  ! -x node_modules/.bin/tsc ]]; then
  npm install --no-audit --no-fund
fi

# npm install configures this folder with warnings allowed; the project's own build
# makes them errors again.
cmake -S . -B build -DORVANE_BUILD_TESTS=ON -DORVANE_WERROR=ON \
  -DNODE_API_INCLUDE_DIR="$PWD/node_modules/node-api-headers/include"
cmake --build build --parallel "$(nproc)"

ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300

# The C++ tests once more under AddressSanitizer and UBSan, which turn memory and
# lifetime faults into failures (the add-on itself is left out: node cannot load it).
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_ADDON=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build/sanitize --parallel "$(nproc)"
ctest --test-dir build/sanitize --output-on-failure --parallel "$(nproc)" --timeout 300 \
  --exclude-regex clang_format
# Once more under ThreadSanitizer, for races between the JavaScript side, the worker
# and the component. GCC warns that TSan does not model atomic_thread_fence, which
# Asio uses only to recycle handler memory within one thread.
cmake -S . -B build/tsan -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_ADDON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build/tsan --parallel "$(nproc)"
# A bound on the relay's resident memory means nothing beside TSan's shadow memory.
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan --output-on-failure \
  --parallel "$(nproc)" --timeout 300 \
  --exclude-regex "clang_format|DatagramsBeforeASessionStayWithinTheMemoryBudget"

# Every fuzz target for a short fixed number of inputs (npm run fuzz runs them longer).
bash scripts/fuzz.sh check

if compgen -G "test/js/*.test.js" >/dev/null; then
  node --test --test-concurrency="$(nproc)" test/js/
fi
