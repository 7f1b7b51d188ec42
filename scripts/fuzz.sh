#!/usr/bin/env bash
# Coverage-guided fuzzing of every parser a peer or a caller can reach (test/fuzz).
#   scripts/fuzz.sh check      builds and runs each target for a short fixed number of inputs
#   scripts/fuzz.sh [SECONDS]  runs every target for SECONDS (default 60) each, all at once,
#                              keeping what they find in build/fuzz/corpus
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/fuzz/, with the input to replay.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz

# clang and libstdc++: Asio only enables its coroutines with these two, and
# -fsanitize=function cannot be used on coroutine code, so it is left out.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
flags+=" -fno-sanitize-recover=undefined"
flags+=" -fno-omit-frame-pointer -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_ADDON=OFF -DORVANE_BUILD_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined -fno-sanitize=function" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

if [[ "${1:-}" == "check" ]]; then
  exec ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
fi

seconds="${1:-60}"
if [[ ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh check | scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
pids=()
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  [[ "$name" == make_seeds ]] && continue
  mkdir -p "$build/corpus/$name"
  "$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/$name-" "$build/corpus/$name" "test/fuzz/corpus/$name" \
    >"$build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  if wait "${entry%%:*}"; then echo "${entry#*:}: clean"
  else echo "${entry#*:}: FOUND SOMETHING, see $build/fuzz/${entry#*:}.log"; failed=1; fi
done
exit "$failed"
