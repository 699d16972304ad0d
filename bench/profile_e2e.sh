#!/usr/bin/env bash
# Where the CPU time of tavrik, of the libuvc peer (uvc_peer) and of the
# floor program (reap_floor) goes while they stream from camsim, per frame,
# split by shared object (bench/perf_split.py says which bucket a sample goes
# to: the emulation, the program's own code, libusb, libuvc, the C/C++
# runtime, the kernel's writev and the rest of the kernel). The samples are
# one per 0.1 ms of CPU time (perf, software cpu-clock, DWARF call chains with
# 4 KiB of stack copied per sample) of each program for the same stretch of
# the stream. Everything but emulation is the cost that carries over to real
# hardware. Each is given in milliseconds of CPU per frame: samples x the
# period divided by the frames camsim's trace shows reaped between the
# profile's first and last sample (perf stamps with CLOCK_MONOTONIC, the
# trace's clock). Beside it the whole process's CPU per frame over the
# profile (schedstat of all its threads), which includes what perf itself
# costs the process.
#
# Standard output of each program goes through a pipe to a reader
# (bench/record_reader), as a viewer reads it, so the pipe work is in the
# figures; the programs widen the pipe to 1 MiB alike.
#
#   bash bench/profile_e2e.sh [BUILD_DIR] [WIDTH HEIGHT] [SECONDS] [ROUNDS]
#
# Each round profiles the programs one after the other (the order rotates),
# each pinned to BENCH_CPUS (a taskset list) with its camsim and reader.
# PROFILE_SIDE_BY_SIDE=1 runs the programs of a round at once instead, each
# with its own camsim and reader on its own CPUs, perf on each for the same
# seconds: PROFILE_CPUS (a taskset list; by default the last two CPUs a
# program of a machine with four more than that, else BENCH_CPUS) is split
# into one equal set a program, the sets rotating from round to round; with
# fewer CPUs than programs they run one after the other. (Measured: side by
# side the spread stays far above ±3 %, and five at once raise a program's
# CPU outside the emulation by up to a third, not alike for every program
# nor from run to run, which moves the ratios; docs/benchmarks.md.) The samples of all rounds are added up. Each
# ratio is given over all rounds, with its spread: the 95 % bootstrap
# interval of that all-rounds ratio, resampling whole rounds (a round's two
# programs stay together), and the per-round ratios' median, min and max.
# PROFILE_IDLE=header runs camsim with header-only idle payloads;
# PROFILE_PERIOD_NS (100000) and PROFILE_STACK (4096, bytes of stack copied
# per sample) set perf's sampling; PROFILE_PROGRAMS the programs. Needs perf
# (Debian: linux-perf; bash scripts/install-deps.sh --bench) with the
# cpu-clock event, and python3.
set -euo pipefail
build=${1:-/tmp/build-bench}
width=${2:-1920}
height=${3:-1080}
seconds=${4:-15}
rounds=${5:-2}
idle=${PROFILE_IDLE:-empty}
period_ns=${PROFILE_PERIOD_NS:-100000}
stack=${PROFILE_STACK:-4096}
camsim=$build/camsim/camsim
work=$(mktemp -d /tmp/tavrik-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! perf record -q -e cpu-clock -k mono -o "$work/probe.data" -- true >/dev/null 2>&1; then
    echo "profile_e2e: perf with the cpu-clock event is not available here" >&2
    exit 2
fi

# The programs, and the floor with tavrik's fixed choices changed:
# reap_floor_t0 submits with a timeout of 0 instead of 1000 ms, reap_floor_32x8
# keeps 32 transfers of 8 packets queued instead of 8 of 32 (the same 256
# packets in flight), reap_floor_zoom adds tavrik's synchronous zoom read
# every 40 ms.
declare -A path=([tavrik]="$build/tavrik" [uvc_peer]="$build/bench/uvc_peer" [reap_floor]="$build/bench/reap_floor"
    [reap_floor_t0]="$build/bench/reap_floor" [reap_floor_32x8]="$build/bench/reap_floor"
    [reap_floor_zoom]="$build/bench/reap_floor" [tavrik_writev]="$build/tavrik")
# tavrik_writev: tavrik writing its records into the pipe with writev, as
# it does into anything that is not a pipe, instead of splicing them.
declare -A envs=([tavrik_writev]="TAVRIK_RECORD_WRITEV=1")
declare -A extra=([reap_floor_t0]="--timeout-ms 0" [reap_floor_32x8]="--transfers 32 --packets 8"
    [reap_floor_zoom]="--zoom-poll-ms 40")
names=(${PROFILE_PROGRAMS:-tavrik tavrik_writev uvc_peer reap_floor reap_floor_zoom reap_floor_t0 reap_floor_32x8})
side_by_side=${PROFILE_SIDE_BY_SIDE:-0}

cpu_list() {  # a taskset list (5-14, 0,2,4-6): one CPU a line
    local piece
    for piece in ${1//,/ }; do
        if [[ $piece == *-* ]]; then seq "${piece%-*}" "${piece#*-}"; else echo "$piece"; fi
    done
}

# Side by side, every program of a round runs at once, each with its own
# camsim (its own emulated bus) and reader, pinned to its own CPUs: the
# CPU pool split into as many equal sets as there are programs, the sets
# handed round one place further each round, so that over the rounds every
# program meets every set and a set's own speed (a neighbour's load, a
# slower core) falls on all programs alike. The pool is PROFILE_CPUS, or
# else two CPUs a program at the top of the machine where it has four more
# than that, or else BENCH_CPUS.
sets=()
if [ "$side_by_side" = 1 ]; then
    pool=${PROFILE_CPUS:-}
    cores=$(nproc)
    if [ -z "$pool" ] && [ "$cores" -ge $((2 * ${#names[@]} + 4)) ]; then
        pool="$((cores - 2 * ${#names[@]}))-$((cores - 1))"
    fi
    [ -z "$pool" ] && pool=${BENCH_CPUS:-}
    mapfile -t cpus < <(cpu_list "$pool")
    each=$((${#cpus[@]} / ${#names[@]}))
    if [ "$each" -lt 1 ]; then
        echo "profile_e2e: side by side needs a CPU a program (PROFILE_CPUS='$pool' has ${#cpus[@]} for" \
            "${#names[@]} programs); profiling them one after the other instead" >&2
        side_by_side=0
    fi
    for ((k = 0; k < ${#names[@]} && each > 0; k++)); do
        sets+=("$(printf '%s,' "${cpus[@]:$((k * each)):$each}" | sed 's/,$//')")
    done
fi

process_cpu_ns() {  # PID: CPU time of all its threads so far (schedstat), ns
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'
}

profile() {  # ROUND NAME[@CPUS]...: the programs streaming at once, perf on each for the same window
    local round=$1 item name cpu k
    shift
    local -a listed=() jobs=() pids=() perfs=() cpu0=()
    local set_idle=()
    [ "$idle" != empty ] && set_idle=(--set "stream.idle=$idle")
    for item in "$@"; do
        name=${item%%@*}
        cpu=${BENCH_CPUS:-}
        [[ $item == *@* ]] && cpu=${item#*@}
        local pin=()
        [ -n "$cpu" ] && pin=(taskset -c "$cpu")
        [ -n "$cpu" ] && echo "$cpu" >"$work/$name.$round.cpus"
        ("${pin[@]}" "$camsim" "${set_idle[@]}" --trace "$work/$name.$round.trace.jsonl" --seconds $((seconds + 4)) -- \
            env ${envs[$name]:-} "${path[$name]}" --width "$width" --height "$height" --fps 30 ${extra[$name]:-} \
            2>"$work/$name.$round.stderr" | "${pin[@]}" "$build/bench/record_reader" >/dev/null) &
        listed+=("$name")
        jobs+=($!)
    done
    sleep 2.5
    for ((k = 0; k < ${#listed[@]}; k++)); do
        # the program is camsim's child (camsim's other children are its own)
        local pid="" cs c
        for cs in $(pgrep -P "${jobs[$k]}" -x camsim || true); do
            for c in $(pgrep -P "$cs" || true); do
                [ "$(cat "/proc/$c/comm" 2>/dev/null)" != camsim ] && pid=$c
            done
        done
        if [ -z "$pid" ]; then
            echo "profile_e2e: ${listed[$k]} did not start" >&2
            wait "${jobs[@]}" || true
            return 1
        fi
        pids+=("$pid")
    done
    for ((k = 0; k < ${#listed[@]}; k++)); do
        cpu0+=("$(process_cpu_ns "${pids[$k]}")")
        perf record -q -e cpu-clock -c "$period_ns" -k mono --call-graph "dwarf,$stack" -p "${pids[$k]}" \
            -o "$work/${listed[$k]}.$round.data" -- sleep "$seconds" >/dev/null 2>&1 &
        perfs+=($!)
    done
    for ((k = 0; k < ${#listed[@]}; k++)); do
        wait "${perfs[$k]}" || true
        echo "${cpu0[$k]} $(process_cpu_ns "${pids[$k]}")" >"$work/${listed[$k]}.$round.cpu"
    done
    for job in "${jobs[@]}"; do wait "$job" || true; done
    for name in "${listed[@]}"; do
        perf script --no-inline -i "$work/$name.$round.data" -F time,ip,sym,dso 2>/dev/null >"$work/$name.$round.script"
        rm -f "$work/$name.$round.data"
    done
}

for ((r = 0; r < rounds; r++)); do
    if [ "$side_by_side" = 1 ]; then
        group=()
        for ((k = 0; k < ${#names[@]}; k++)); do
            group+=("${names[$k]}@${sets[$(((k + r) % ${#names[@]}))]}")
        done
        profile "$r" "${group[@]}"
    else
        for ((k = 0; k < ${#names[@]}; k++)); do
            profile "$r" "${names[$(((k + r) % ${#names[@]}))]}"
        done
    fi
done

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$work" "$width" "$height" "$seconds" "$rounds" "$idle" \
    "$period_ns" "$stack" "$side_by_side" <<'EOF'
import collections, glob, json, os, random, re, statistics, sys
from perf_split import BUCKETS, bucket, samples
work, width, height, seconds, rounds, idle, period_ns, stack_bytes, side_by_side = sys.argv[1:10]
PERIOD_MS = int(period_ns) / 1e6
PROGRAMS = [p for p in ("tavrik", "tavrik_writev", "uvc_peer", "reap_floor", "reap_floor_zoom", "reap_floor_t0",
                        "reap_floor_32x8")
            if glob.glob(f"{work}/{p}.*.script")]
EXECUTABLE = {"tavrik_writev": "tavrik", "reap_floor_t0": "reap_floor", "reap_floor_32x8": "reap_floor", "reap_floor_zoom": "reap_floor"}

def frames_between(trace, t0, t1):
    n = 0
    for line in open(trace):
        if '"ev":"frame"' not in line:
            continue
        t = json.loads(line)["t"]
        n += t0 <= t <= t1
    return n

result = {}
zooms = {}
rounds_of = {}  # name -> {round: (samples outside the emulation, frames, whole-process CPU ns)}
for name in PROGRAMS:
    counts = collections.Counter()
    entries = collections.Counter()
    own = collections.Counter()
    zoom = collections.Counter()
    frames = 0
    per_round = {}
    for script in glob.glob(f"{work}/{name}.*.script"):
        r = int(re.search(r"\.(\d+)\.script$", script).group(1))
        times = []
        round_outside = 0
        for t, stack in samples(script):
            times.append(t)
            b, where = bucket(EXECUTABLE.get(name, name), stack)
            round_outside += b != "emulation"
            counts[b] += 1
            if any(s == "zoom_thread_fn" for s, _ in stack):
                zoom["emulation" if b == "emulation" else "outside"] += 1
            if b.startswith("kernel") and where:
                entries[where] += 1
            if b == "program" and where:
                own[where] += 1
        if times:
            n = frames_between(script.replace(".script", ".trace.jsonl"), min(times), max(times))
            frames += n
            cpu = script.replace(".script", ".cpu")
            whole = None
            if os.path.exists(cpu):
                c0, c1 = (int(x) for x in open(cpu).read().split())
                whole = c1 - c0
            if n:
                per_round[r] = (round_outside, n, whole)
    result[name] = (counts, entries, own, frames)
    rounds_of[name] = per_round
    zooms[name] = zoom


def round_ms(name, r):
    out, n, _ = rounds_of[name][r]
    return out * PERIOD_MS / n


def pooled(name, rs):
    """CPU per frame outside the emulation over the rounds rs (a round may
    come more than once), as the all-rounds figure pools them."""
    out = sum(rounds_of[name][r][0] for r in rs)
    n = sum(rounds_of[name][r][1] for r in rs)
    return out * PERIOD_MS / n if n else float("nan")


def bootstrap(a, b, rs, draws=4000):
    """95 % interval of pooled(a) / pooled(b) over resamplings of the rounds
    (each draw picks len(rs) rounds with replacement; a round keeps its two
    programs together, as they ran in the same seconds or within a minute). A fixed seed, so that the same samples give the
    same interval."""
    rng = random.Random(26)
    got = []
    for _ in range(draws):
        pick = [rng.choice(rs) for _ in rs]
        y = pooled(b, pick)
        if y > 0:
            got.append(pooled(a, pick) / y)
    got.sort()
    return got[int(0.025 * (len(got) - 1))], got[int(0.975 * (len(got) - 1))]


how = ("the programs of a round side by side, each on its own CPUs" if side_by_side == "1"
       else "the programs of a round one after the other")
print(f"### CPU per frame outside the emulator: {width}x{height} @ 30 fps, idle={idle}, {rounds} x {seconds} s per "
      f"program, {how} (perf cpu-clock, one sample per {PERIOD_MS * 1000:g} us, {stack_bytes} bytes of stack a "
      f"sample)\n")
print("| program | frames | whole process ms/frame (perf attached) | emulation ms/frame | "
      "outside the emulation ms/frame | per round: median (min - max) | " + " | ".join(BUCKETS) + " |")
print("|---|---|---|---|---|---|" + "---|" * len(BUCKETS))
outside = {}
for name, (counts, entries, own, frames) in result.items():
    if not frames:
        print(f"| {name} | 0 | n/a | n/a | n/a | n/a |" + " n/a |" * len(BUCKETS))
        continue
    per = lambda n: n * PERIOD_MS / frames
    out = sum(counts[b] for b in BUCKETS)
    outside[name] = per(out)
    rs = sorted(rounds_of[name])
    xs = [round_ms(name, r) for r in rs]
    wholes = [rounds_of[name][r] for r in rs if rounds_of[name][r][2] is not None]
    whole = (f"{sum(w[2] for w in wholes) / 1e6 / sum(w[1] for w in wholes):.3f}" if wholes else "n/a")
    print(f"| {name} | {frames} | {whole} | {per(counts['emulation']):.3f} | {per(out):.3f} | "
          f"{statistics.median(xs):.3f} ({min(xs):.3f} - {max(xs):.3f}) | " +
          " | ".join(f"{per(counts[b]):.3f}" for b in BUCKETS) + " |")
print()
for name, (counts, entries, own, frames) in result.items():
    if frames:
        top = "; ".join(f"{w} {n * PERIOD_MS / frames:.3f}" for w, n in entries.most_common(5))
        mine = "; ".join(f"{w} {n * PERIOD_MS / frames:.4f}" for w, n in own.most_common(4))
        print(f"- {name}: kernel time by the call that entered it (ms/frame): {top or '-'}; own code: {mine or '-'}")
print()
z = zooms.get("tavrik")
if z and result["tavrik"][3]:
    f = result["tavrik"][3]
    print(f"- tavrik's zoom poll (the thread that reads the zoom control synchronously every 40 ms): "
          f"{z['outside'] * PERIOD_MS / f:.4f} ms/frame outside the emulation, {z['emulation'] * PERIOD_MS / f:.4f} in it")
print()
print("| ratio, CPU per frame outside the emulation | all rounds | 95 % bootstrap interval (spread) | "
      "per round: median (min - max) | rounds |")
print("|---|---|---|---|---|")
ratio_lines = []
for a, b in (("tavrik", "reap_floor"), ("tavrik", "reap_floor_zoom"), ("tavrik", "uvc_peer"),
             ("uvc_peer", "reap_floor"), ("reap_floor_zoom", "reap_floor"), ("reap_floor_t0", "reap_floor"),
             ("reap_floor_32x8", "reap_floor"), ("tavrik", "tavrik_writev"), ("tavrik_writev", "uvc_peer")):
    if a not in outside or b not in outside:
        continue
    rs = sorted(set(rounds_of[a]) & set(rounds_of[b]))
    if not rs or pooled(b, rs) <= 0:
        continue
    ratio = pooled(a, rs) / pooled(b, rs)
    per = [round_ms(a, r) / round_ms(b, r) for r in rs]
    lo, hi = bootstrap(a, b, rs)
    pct = max(ratio - lo, hi - ratio) / ratio * 100
    print(f"| {a} / {b} | **{ratio:.3f}** | {lo:.3f} - {hi:.3f} (±{pct:.1f} %) | {statistics.median(per):.3f} "
          f"({min(per):.3f} - {max(per):.3f}) | {len(rs)} |")
    ratio_lines.append(f"SUMMARY profile_ratio program={a} reference={b} ratio={ratio:.4f} rounds={len(rs)} "
                       f"mode={'side_by_side' if side_by_side == '1' else 'one_after_another'} "
                       f"ci95_lo={lo:.4f} ci95_hi={hi:.4f} spread_pct={pct:.2f} "
                       f"round_median={statistics.median(per):.4f} round_min={min(per):.4f} round_max={max(per):.4f}")
print()
print("The spread of a ratio is the half-width of its 95 % bootstrap interval, in per cent of the ratio (the larger "
      "side): the rounds resampled with replacement 4000 times, the all-rounds ratio of each resampling.\n")
for line in ratio_lines:
    print(line)
for name, (counts, entries, own, frames) in result.items():
    if frames:
        fields = " ".join(f"{b.replace(' ', '_').replace('/', '_')}_ms={counts[b] * PERIOD_MS / frames:.4f}" for b in BUCKETS)
        print(f"SUMMARY profile size={width}x{height} idle={idle} program={name} frames={frames} "
              f"outside_ms={outside.get(name, float('nan')):.4f} emulation_ms={counts['emulation'] * PERIOD_MS / frames:.4f} {fields}")
EOF
