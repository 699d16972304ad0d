#!/usr/bin/env bash
# Builds everything and runs every benchmark of docs/benchmarks.md, in the
# order of its table, printing markdown (and SUMMARY lines that a script can
# pick up), and at the end "The figures against the goals": a table built
# from this run's SUMMARY lines by bench/goals_table.py. Takes about an hour
# with the defaults; nothing here passes or fails on a figure.
#
#   bash bench/run_all.sh [BUILD_DIR]        (default /tmp/build-bench)
#
# Environment: E2E_FRAMES (300), E2E_ROUNDS (3), START_STOP_RUNS (20),
# PROFILE_SECONDS (10), PROFILE_ROUNDS (12), PROFILE_PROGRAMS (tavrik
# tavrik_writev uvc_peer reap_floor reap_floor_zoom), PROFILE_SIDE_BY_SIDE
# (0: the programs of a round one after the other on BENCH_CPUS; 1: at once,
# each on its own CPUs of PROFILE_CPUS, by default the last two a program),
# CEILING_SECONDS (60),
# TWO_CAMERAS_SECONDS (15), TWO_CAMERAS_ROUNDS (3), STALL_SECONDS (8), COMMAND_SETS (300),
# COMMAND_SECONDS (6), SKIP_PROFILE=1 to leave out the
# perf profile, SKIP_CALLGRIND=1 to leave out the instruction counts.
# EXACT_SECONDS (10), EXACT_ROUNDS (5), EXACT_PROGRAM ('LABEL=PATH [ARGS]', one more
# program in the exact counts), SKIP_EXACT=1 to leave out the exact counts
# per frame (bench/exact_counts.py: callgrind and perf, with tavrik_writev
# and two cameras, about fifteen minutes).
# FRAME_INFO_SECONDS (120): the runs of --frame-info's capture times against
# the trace (two at once, one with a re-plug at half time; FRAME_INFO_SECONDS=600
# for the long runs, ten minutes); SKIP_FRAME_INFO=1 leaves them and
# tavrik --frame-info's row of the exact counts out.
# BENCH_CPUS: the CPUs (a taskset list) every measured process is pinned to;
# by default the last four of a machine with eight or more, none on a smaller
# one; BENCH_CPUS=none pins nothing. RUN_OUTPUT=FILE keeps a copy of the
# output there (the goals table is built from it; by default a temporary
# file).
#
# It first runs scripts/install-deps.sh --bench, which installs what is
# missing of the build's packages and perf (Debian: linux-perf) for the CPU
# split; where that cannot install (no root, no network) it goes on with what
# there is, and without perf the profile is skipped with a message.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/build-bench}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
bash "$here/scripts/install-deps.sh" --bench >&2 || echo "run_all: install-deps.sh --bench failed; going on" >&2

cores=$(nproc)
cpus=${BENCH_CPUS:-}
if [ -z "$cpus" ] && [ "$cores" -ge 8 ]; then
    cpus="$((cores - 4))-$((cores - 1))"
fi
[ "$cpus" = none ] && cpus=""
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
export BENCH_CPUS=$cpus
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Only what the benchmarks run is built, so that a test that does not build
# at the moment does not stop them.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target tavrik camsim bench_data_path bench_e2e uvc_peer reap_floor tavrik_lean \
    malloc_counter io_timeline rusage_exec record_reader bench_viewer_stalls bench_commands bench_mode_change >/dev/null

profile_seconds=${PROFILE_SECONDS:-10}
profile_rounds=${PROFILE_ROUNDS:-12}
profile_programs=${PROFILE_PROGRAMS:-tavrik tavrik_writev uvc_peer reap_floor reap_floor_zoom}
profile_side_by_side=${PROFILE_SIDE_BY_SIDE:-0}
profile_env="PROFILE_SIDE_BY_SIDE=$profile_side_by_side "
[ -n "${PROFILE_CPUS:-}" ] && profile_env+="PROFILE_CPUS=$PROFILE_CPUS "
exact_seconds=${EXACT_SECONDS:-10}
exact_rounds=${EXACT_ROUNDS:-5}
ceiling_seconds=${CEILING_SECONDS:-60}
two_seconds=${TWO_CAMERAS_SECONDS:-15}
two_rounds=${TWO_CAMERAS_ROUNDS:-3}
start_stop_runs=${START_STOP_RUNS:-20}
cpus_env=""
[ -n "$cpus" ] && cpus_env="BENCH_CPUS=$cpus "

run() {
echo "# tavrik benchmarks"
echo
echo "$(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores online (nproc), $(uname -r), load average $(load)"
echo "measured processes pinned to CPUs: ${cpus:-none} (other users of the machine are not kept off them)"
echo "tavrik at $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$here" diff --quiet 2>/dev/null || echo ' (with uncommitted changes)')"
if perf stat -e instructions true 2>&1 | grep -q "not supported"; then
    echo "hardware counters: not available (perf stat -e instructions: not supported); the profile uses the software cpu-clock event"
elif command -v perf >/dev/null; then
    echo "hardware counters: available"
else
    echo "perf: not installed (Debian: linux-perf)"
fi
echo

echo "## Data path in one process (bench_data_path)"
echo
"${pin[@]}" "$build/bench/bench_data_path" --benchmark_color=false 2>&1 | sed -n '/^data path summary/,$p'
echo

if [ "${SKIP_CALLGRIND:-0}" != 1 ] && command -v valgrind >/dev/null; then
    echo "## Instructions per frame (callgrind, 20 passes of 4 frames each way, output on /dev/null)"
    echo
    echo "| case | handler Ir / frame | floor Ir / frame | copy_once Ir / frame | handler / floor | handler / copy_once |"
    echo "|---|---|---|---|---|---|"
    summary=""
    for c in 1080p_hdr12_devnull 480p_hdr12_devnull 1080p_hdr2_devnull; do
        out=$(mktemp /tmp/tavrik-cg.XXXXXX)
        "${pin[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/bench_data_path" --count 20 "$c" \
            >/dev/null 2>&1
        ir() {
            callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out" 2>/dev/null |
                grep -F "::$1(" | head -1 | awk '{gsub(",", "", $1); print $1}'
        }
        a=$(ir handler_pass)
        f=$(ir floor_pass)
        b=$(ir copy_once_pass)
        rm -f "$out"
        awk -v c="$c" -v a="$a" -v f="$f" -v b="$b" \
            'BEGIN { printf "| %s | %.0f | %.0f | %.0f | %.2f | %.3f |\n", c, a / 80, f / 80, b / 80, a / f, a / b }'
        summary+=$(awk -v c="$c" -v a="$a" -v f="$f" -v b="$b" \
            'BEGIN { printf "SUMMARY callgrind case=%s handler_ir_per_frame=%.0f floor_ir_per_frame=%.0f copy_once_ir_per_frame=%.0f", c, a / 80, f / 80, b / 80 }')$'\n'
    done
    echo
    printf "%s" "$summary"
    echo
fi

echo "(load average before the end-to-end runs: $(load))"
echo
"${pin[@]}" "$build/bench/bench_e2e" --mode e2e --frames "${E2E_FRAMES:-300}" --rounds "${E2E_ROUNDS:-3}" \
    --programs tavrik,uvc_peer,reap_floor --idle empty,header
"${pin[@]}" "$build/bench/bench_e2e" --mode start-stop --start-stop-runs "$start_stop_runs" \
    --programs tavrik,uvc_peer
echo "(load average before the viewer's stalls: $(load))"
echo
echo "## A viewer that reads slowly or not at all (bench_viewer_stalls)"
echo
"${pin[@]}" "$build/bench/bench_viewer_stalls" --seconds "${STALL_SECONDS:-8}"
echo
echo "## Commands on standard input (bench_commands)"
echo
"${pin[@]}" "$build/bench/bench_commands" --sets "${COMMAND_SETS:-300}" --seconds "${COMMAND_SECONDS:-6}"
echo
echo "## Mode changes (bench_mode_change)"
echo
"${pin[@]}" "$build/bench/bench_mode_change" --changes "${MODE_CHANGES:-30}"
echo
echo "(load average before the profile: $(load))"
echo

if [ "${SKIP_PROFILE:-0}" != 1 ]; then
    if command -v perf >/dev/null; then
        PROFILE_SIDE_BY_SIDE=$profile_side_by_side PROFILE_PROGRAMS=$profile_programs \
            bash "$here/bench/profile_e2e.sh" "$build" 1920 1080 "$profile_seconds" \
            "$profile_rounds" ||
            echo "(profile skipped: perf with the cpu-clock event is not usable here)"
    else
        echo "(profile skipped: perf is not installed; Debian: linux-perf)"
    fi
    echo
fi

if [ "${SKIP_EXACT:-0}" != 1 ]; then
    echo "(load average before the exact counts: $(load))"
    echo
    if command -v valgrind >/dev/null && command -v perf >/dev/null; then
        # EXACT_PROGRAM='LABEL=PATH [ARGS...]' adds one more row run like tavrik
        # (another build, or tavrik with another output option), compared
        # with the peer, the floor and tavrik in the same rounds.
        # tavrik_writev: tavrik with its records written into the pipe rather
        # than spliced, the comparison for the copy vmsplice saves.
        extra=(--program "tavrik_writev=TAVRIK_RECORD_WRITEV=1 $build/tavrik")
        [ -n "${EXACT_PROGRAM:-}" ] && extra+=(--program "$EXACT_PROGRAM")
        # tavrik_frame_info: the cost of --frame-info, in the same rounds.
        [ "${SKIP_FRAME_INFO:-0}" != 1 ] && extra+=(--program "tavrik_frame_info=$build/tavrik --frame-info")
        python3 "$here/bench/exact_counts.py" "$build" --seconds "$exact_seconds" \
            --rounds "$exact_rounds" --two-cameras "${extra[@]}" ||
            echo "(exact counts failed; see above)"
    else
        echo "(exact counts skipped: they need valgrind and perf)"
    fi
    echo
fi

if [ "${SKIP_FRAME_INFO:-0}" != 1 ]; then
    echo "(load average before the frame information runs: $(load))"
    echo
    echo "## Frame information (--frame-info): capture times against the trace, and the cost"
    echo
    seconds=${FRAME_INFO_SECONDS:-120}
    info_runs=$(mktemp -d)
    for run in plain replug; do
        more=()
        [ "$run" = replug ] && more=(--replug-at "$(python3 -c "print($seconds / 2)")")
        "${pin[@]}" python3 "$here/bench/frame_info_camsim.py" --camsim "$build/camsim/camsim" \
            --tavrik "$build/tavrik" --seconds "$seconds" "${more[@]}" >"$info_runs/$run" 2>&1 &
    done
    wait
    echo '```'
    cat "$info_runs/plain" "$info_runs/replug"
    echo '```'
    rm -rf "$info_runs"
    echo
    # --frame-info's cost is the row tavrik_frame_info of the exact counts
    # above (SKIP_EXACT=1 leaves it out).
    echo
fi

echo "(load average before the ceiling: $(load))"
echo
python3 "$here/bench/ceiling.py" "$build" "$ceiling_seconds"
echo "(the same ceiling with the records written into the pipe instead of spliced: TAVRIK_RECORD_WRITEV=1)"
echo
TAVRIK_RECORD_WRITEV=1 CEILING_LABEL=tavrik_writev python3 "$here/bench/ceiling.py" "$build" "$ceiling_seconds"

echo "(load average before the two cameras: $(load))"
echo
python3 "$here/bench/two_cameras.py" "$build" "$two_seconds" "$two_rounds"
echo "(load average before the viewer's page: $(load))"
echo
# tavrik-view's page in headless Chromium: a frame from the bus to the screen.
if cmake --build "$build" -j "$jobs" --target tavrik-view >/dev/null 2>&1 && [ -x /usr/bin/chromedriver ] &&
    /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
    /usr/bin/python3 "$here/bench/view_latency.py" "$build" "${VIEW_SECONDS:-20}"
else
    echo "(the viewer's page skipped: it needs tavrik-view, chromium, chromium-driver and python3-selenium)"
fi
echo "(load average at the end: $(load); $(date -u +%H:%M:%SZ))"
echo
}

# The whole output goes to a file as well, for the goals table built from
# its SUMMARY lines once everything has run.
output=${RUN_OUTPUT:-}
[ -z "$output" ] && output=$(mktemp /tmp/tavrik-run.XXXXXX) && trap 'rm -f "$output"' EXIT
frame_info_program=""
[ "${SKIP_FRAME_INFO:-0}" != 1 ] && frame_info_program=" --program 'tavrik_frame_info=BUILD/tavrik --frame-info'"
status=0
run | tee "$output" || status=$?
python3 "$here/bench/goals_table.py" "$output" \
    --command "profile=${cpus_env}${profile_env}PROFILE_PROGRAMS='$profile_programs' bash bench/profile_e2e.sh BUILD 1920 1080 $profile_seconds $profile_rounds" \
    --command "exact=${cpus_env}python3 bench/exact_counts.py BUILD --seconds $exact_seconds --rounds $exact_rounds --two-cameras --program 'tavrik_writev=TAVRIK_RECORD_WRITEV=1 BUILD/tavrik'${frame_info_program}" \
    --command "ceiling=${cpus_env}python3 bench/ceiling.py BUILD $ceiling_seconds (and with TAVRIK_RECORD_WRITEV=1 CEILING_LABEL=tavrik_writev)" \
    --command "start_stop=BUILD/bench/bench_e2e --mode start-stop --start-stop-runs $start_stop_runs --programs tavrik,uvc_peer" \
    --command "two_cameras=${cpus_env}python3 bench/two_cameras.py BUILD $two_seconds $two_rounds" | tee -a "$output"
exit "$status"
