#!/usr/bin/env bash
# The project's test command: installs what is missing, builds every
# configuration CI checks and runs the tests in each.
#
#   0. every C/C++ file formatted as .clang-format says
#   1. debug build (verifier on), all tests
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests
#   3. ThreadSanitizer build, the tests labelled "concurrency"
#   4. release build, a short smoke run of every benchmark
#   5. clang libFuzzer build, a short smoke run of every fuzz target
#   6. lumacap.sys, the real Windows kernel-mode build of driver/, with its
#      PE checks (when the mingw-w64 cross compiler is installed)
#
# Warnings are errors in every configuration built here.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
scripts/deps.sh

step() { printf '\n=== %s ===\n' "$*"; }

# build PRESET [TARGET]: configures and builds everything, or only TARGET
# (the stages after the first build only what they run).
build() {
  local preset=$1 target=${2:-}
  cmake --preset "$preset" -DLUMACAP_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs" ${target:+--target "$target"}
}

step "formatting (clang-format 14)"
scripts/check-format.sh

step "debug build and tests"
build debug
ctest --preset debug -j "$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j "$jobs"

step "ThreadSanitizer (concurrency tests)"
build tsan concurrency_tests
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs" --no-tests=ignore

step "benchmark smoke run"
build release benchmarks
for b in build/release/bench/*; do
  if [ -f "$b" ] && [ -x "$b" ]; then
    echo "--- $(basename "$b")"
    "$b" --benchmark_min_time=0.01 >/dev/null
  fi
done

step "fuzz smoke run"
build fuzz fuzzers
mkdir -p build/fuzz/corpus
for f in build/fuzz/fuzz/fuzz_*; do
  if [ -f "$f" ] && [ -x "$f" ]; then
    name=$(basename "$f")
    mkdir -p "build/fuzz/corpus/$name"
    echo "--- $name"
    # New inputs go to the first folder; the committed seeds and the saved
    # campaign corpus (fuzz/corpus/<target>/) are read too.
    seeds=()
    if [ -f "build/fuzz/fuzz/$name.seeds" ]; then seeds=("$(cat "build/fuzz/fuzz/$name.seeds")"); fi
    if [ -d "fuzz/corpus/$name" ]; then seeds+=("fuzz/corpus/$name"); fi
    options=()
    if [ -f "build/fuzz/fuzz/$name.options" ]; then read -r -a options <"build/fuzz/fuzz/$name.options"; fi
    "$f" -runs=3000 -max_len=65536 "${options[@]}" "build/fuzz/corpus/$name" "${seeds[@]}" 2>&1 |
      tail -n 1
  fi
done

step "Windows kernel-mode driver (lumacap.sys)"
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
  scripts/build-windows-driver.sh build/windows-driver
else
  echo "mingw-w64 x86-64 cross compiler not installed: skipped"
fi

step "all test stages passed"
