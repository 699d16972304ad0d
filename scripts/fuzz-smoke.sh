#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (default 60 s each; pass the
# number of seconds to run longer) starting from the corpus kept in fuzz/corpus.
# New inputs go to a scratch copy, so the checked-in corpus stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_descriptors fuzz_payloads fuzz_commands fuzz_records

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in descriptors payloads commands records; do
  scratch=$(mktemp -d)
  cp -r "fuzz/corpus/$target/." "$scratch/"
  echo "== fuzz_$target for ${seconds}s"
  log="$scratch.log"
  status=0
  "./build-fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "$scratch" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY)' "$log" || true
  [ "$status" -eq 0 ] || tail -n 60 "$log"
  rm -f "$log"
  rm -rf "$scratch"
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$target found a problem (exit $status)" >&2
    exit 1
  fi
done
