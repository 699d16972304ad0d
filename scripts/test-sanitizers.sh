#!/usr/bin/env bash
# Builds tavrik with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer (clang, whose static runtimes work under umockdev's preload)
# and runs the whole suite, the end-to-end runs through the emulated camera
# included, in each. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

for kind in address thread; do
  dir="build-$kind"
  echo "== $kind sanitizer build"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_SANITIZE="$kind"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
