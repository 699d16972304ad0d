#!/usr/bin/env bash
# Builds everything and runs every benchmark of docs/benchmarks.md, in the
# order of its table, printing markdown (and SUMMARY lines that a script can
# pick up). Takes about ten minutes; nothing here passes or fails on a
# figure.
#
#   bash bench/run_all.sh [BUILD_DIR]        (default /tmp/build-bench)
#
# Environment: E2E_FRAMES (300), E2E_ROUNDS (3), START_STOP_RUNS (20),
# SKIP_PROFILE=1 to leave out the perf profile, SKIP_CALLGRIND=1 to leave out
# the instruction counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/build-bench}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# Only what the benchmarks run is built, so that a test that does not build
# at the moment does not stop them.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target tavrik camsim bench_data_path bench_e2e uvc_peer tavrik_lean \
    malloc_counter io_timeline rusage_exec record_reader >/dev/null

echo "# tavrik benchmarks"
echo
echo "$(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores online (nproc), $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tavrik at $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$here" diff --quiet 2>/dev/null || echo ' (with uncommitted changes)')"
echo

echo "## Data path in one process (bench_data_path)"
echo
echo '```'
"$build/bench/bench_data_path" --benchmark_color=false 2>&1 | sed -n '/^data path summary/,$p'
echo '```'
echo

if [ "${SKIP_CALLGRIND:-0}" != 1 ] && command -v valgrind >/dev/null; then
    echo "## Instructions per frame (callgrind, 20 passes of 4 frames each way)"
    echo
    echo "| case | handler Ir / frame | copy_once Ir / frame | handler / copy_once |"
    echo "|---|---|---|---|"
    summary=""
    for c in 1080p_hdr12 480p_hdr12 1080p_hdr2; do
        out=$(mktemp /tmp/tavrik-cg.XXXXXX)
        valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/bench_data_path" --count 20 "$c" \
            >/dev/null 2>&1
        ir() {
            callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out" 2>/dev/null |
                grep -F "::$1(" | head -1 | awk '{gsub(",", "", $1); print $1}'
        }
        a=$(ir handler_pass)
        b=$(ir copy_once_pass)
        rm -f "$out"
        awk -v c="$c" -v a="$a" -v b="$b" 'BEGIN { printf "| %s | %.0f | %.0f | %.3f |\n", c, a / 80, b / 80, a / b }'
        summary+=$(awk -v c="$c" -v a="$a" -v b="$b" \
            'BEGIN { printf "SUMMARY callgrind case=%s handler_ir_per_frame=%.0f copy_once_ir_per_frame=%.0f", c, a / 80, b / 80 }')$'\n'
    done
    echo
    printf "%s" "$summary"
    echo
fi

"$build/bench/bench_e2e" --mode all \
    --frames "${E2E_FRAMES:-300}" --rounds "${E2E_ROUNDS:-3}" --start-stop-runs "${START_STOP_RUNS:-20}" \
    --programs tavrik,uvc_peer,tavrik_lean

if [ "${SKIP_PROFILE:-0}" != 1 ]; then
    bash "$here/bench/profile_e2e.sh" "$build" 1920 1080 15 || echo "(profile skipped: perf not usable here)"
fi
