#!/usr/bin/env bash
# Where the CPU time of tavrik, of the libuvc peer (uvc_peer) and of the
# floor program (reap_floor) goes while they stream from camsim, per frame,
# split by shared object: a sampling profile (perf, software cpu-clock, one
# sample per 0.25 ms of CPU time, DWARF call chains) of each program for the
# same stretch of the stream. Every sample falls in one bucket:
#   emulation   the stack passes through umockdev's preload: the socket round
#               trips that stand in for the kernel's usbfs and would not exist
#               with a real camera (a real kernel's reap is a copy of the
#               URB's data, microseconds);
#   program     the program's own executable (tavrik, uvc_peer, reap_floor);
#   libusb, libuvc, libc/libstdc++ (the C and C++ runtime, libm, libgcc, ld.so)
#               the user-space code of those libraries;
#   kernel writev, kernel other
#               time in the kernel for the program's own system calls (the
#               pipe writes; poll, timerfd, futex, page faults and the like).
# Everything but emulation is the cost that carries over to real hardware.
# Each is given in milliseconds of CPU per frame: samples x 0.25 ms divided
# by the frames camsim's trace shows reaped between the profile's first and
# last sample (perf stamps with CLOCK_MONOTONIC, the trace's clock).
#
# Standard output of each program goes through a pipe to a reader
# (bench/record_reader), as a viewer reads it, so the pipe work is in the
# figures; the programs widen the pipe to 1 MiB alike.
#
#   bash bench/profile_e2e.sh [BUILD_DIR] [WIDTH HEIGHT] [SECONDS] [ROUNDS]
#
# Each round profiles the programs one after the other (the order rotates);
# the samples of all rounds are added up. PROFILE_IDLE=header runs camsim with
# header-only idle payloads. Needs perf (Debian: linux-perf) with the
# cpu-clock event, and python3.
set -euo pipefail
build=${1:-/tmp/build-bench}
width=${2:-1920}
height=${3:-1080}
seconds=${4:-15}
rounds=${5:-2}
idle=${PROFILE_IDLE:-empty}
camsim=$build/camsim/camsim
work=$(mktemp -d /tmp/tavrik-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! perf record -q -e cpu-clock -k mono -o "$work/probe.data" -- true >/dev/null 2>&1; then
    echo "profile_e2e: perf with the cpu-clock event is not available here" >&2
    exit 2
fi

# The programs, and the floor with two of tavrik's fixed choices changed:
# reap_floor_t0 submits with a timeout of 0 instead of 1000 ms, reap_floor_32x8
# keeps 32 transfers of 8 packets queued instead of 8 of 32 (the same 256
# packets in flight).
declare -A path=([tavrik]="$build/tavrik" [uvc_peer]="$build/bench/uvc_peer" [reap_floor]="$build/bench/reap_floor"
    [reap_floor_t0]="$build/bench/reap_floor" [reap_floor_32x8]="$build/bench/reap_floor")
declare -A extra=([reap_floor_t0]="--timeout-ms 0" [reap_floor_32x8]="--transfers 32 --packets 8")
names=(${PROFILE_PROGRAMS:-tavrik uvc_peer reap_floor reap_floor_t0 reap_floor_32x8})

profile() {  # NAME ROUND
    local name=$1 round=$2
    local trace="$work/$name.$round.trace.jsonl"
    local set_idle=()
    [ "$idle" != empty ] && set_idle=(--set "stream.idle=$idle")
    ("$camsim" "${set_idle[@]}" --trace "$trace" --seconds $((seconds + 4)) -- "${path[$name]}" \
        --width "$width" --height "$height" --fps 30 ${extra[$name]:-} 2>"$work/$name.stderr" |
        "$build/bench/record_reader" >/dev/null) &
    local job=$! pid="" c
    sleep 2.5
    # the program is camsim's child (camsim's other children are its own)
    for cs in $(pgrep -P "$job" -x camsim || true); do
        for c in $(pgrep -P "$cs" || true); do
            [ "$(cat "/proc/$c/comm" 2>/dev/null)" != camsim ] && pid=$c
        done
    done
    if [ -z "$pid" ]; then
        echo "profile_e2e: $name did not start" >&2
        wait "$job" || true
        return 1
    fi
    perf record -q -e cpu-clock -c 250000 -k mono --call-graph dwarf,8192 -p "$pid" -o "$work/$name.$round.data" \
        -- sleep "$seconds" >/dev/null 2>&1
    wait "$job" || true
    perf script --no-inline -i "$work/$name.$round.data" -F time,ip,sym,dso 2>/dev/null >"$work/$name.$round.script"
    rm -f "$work/$name.$round.data"
}

for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#names[@]}; k++)); do
        profile "${names[$(((k + r) % ${#names[@]}))]}" "$r"
    done
done

python3 - "$work" "$width" "$height" "$seconds" "$rounds" "$idle" <<'EOF'
import collections, glob, json, re, sys
work, width, height, seconds, rounds, idle = sys.argv[1:7]
PERIOD_MS = 0.25
PROGRAMS = [p for p in ("tavrik", "uvc_peer", "reap_floor", "reap_floor_t0", "reap_floor_32x8")
            if glob.glob(f"{work}/{p}.*.script")]
EXECUTABLE = {"reap_floor_t0": "reap_floor", "reap_floor_32x8": "reap_floor"}
BUCKETS = ("program", "libusb", "libuvc", "libc/libstdc++", "kernel writev", "kernel other")
RUNTIME = ("libc.so", "libstdc++", "libm.so", "libgcc_s", "ld-linux", "libpthread")

def samples(path):
    """(time in ns, [(symbol, dso), ...] leaf first) per sample."""
    t, stack = None, []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^\s*(\d+)\.(\d+):\s*$", line)
        if m:
            if t is not None:
                yield t, stack
            t, stack = int(m.group(1)) * 10**9 + int(m.group(2).ljust(9, "0")[:9]), []
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
        if m and t is not None:
            stack.append((m.group(2).split("+")[0], m.group(3)))
    if t is not None:
        yield t, stack

def bucket(name, stack):
    name = EXECUTABLE.get(name, name)
    if any("umockdev" in dso for _, dso in stack):
        return "emulation", None
    user = [(s, d) for s, d in stack if "kernel" not in d]
    if stack and "kernel" in stack[0][1]:
        entry = user[0][0] if user else "?"
        return ("kernel writev" if "writev" in entry or entry in ("__libc_write", "write") else "kernel other"), entry
    # the first frame with a real object file says whose code ran
    dso = next((d for _, d in user if d != "inlined"), "?")
    base = dso.rsplit("/", 1)[-1]
    if base.startswith(name) or base == name:
        return "program", user[0][0] if user else None
    if "libusb" in base:
        return "libusb", None
    if "libuvc" in base:
        return "libuvc", None
    if any(base.startswith(r) for r in RUNTIME):
        return "libc/libstdc++", user[0][0] if user else None
    return "kernel other" if base == "?" else "libc/libstdc++", base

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
rounds_of = {}
for name in PROGRAMS:
    counts = collections.Counter()
    entries = collections.Counter()
    own = collections.Counter()
    zoom = collections.Counter()
    frames = 0
    per_round = []
    for script in sorted(glob.glob(f"{work}/{name}.*.script")):
        times = []
        round_outside = 0
        for t, stack in samples(script):
            times.append(t)
            b, where = bucket(name, stack)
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
            if n:
                per_round.append(round_outside * PERIOD_MS / n)
    result[name] = (counts, entries, own, frames)
    rounds_of[name] = per_round
    zooms[name] = zoom

print(f"### CPU per frame outside the emulator: {width}x{height} @ 30 fps, idle={idle}, {rounds} x {seconds} s per program (perf cpu-clock, 0.25 ms per sample)\n")
print("| program | frames | emulation ms/frame | outside the emulation ms/frame | per round | " + " | ".join(BUCKETS) + " |")
print("|---|---|---|---|---|" + "---|" * len(BUCKETS))
outside = {}
for name, (counts, entries, own, frames) in result.items():
    if not frames:
        print(f"| {name} | 0 | n/a | n/a | n/a |" + " n/a |" * len(BUCKETS))
        continue
    per = lambda n: n * PERIOD_MS / frames
    out = sum(counts[b] for b in BUCKETS)
    outside[name] = per(out)
    rounds_text = ", ".join(f"{x:.3f}" for x in rounds_of[name])
    print(f"| {name} | {frames} | {per(counts['emulation']):.3f} | {per(out):.3f} | {rounds_text} | " +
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
for a, b in (("tavrik", "reap_floor"), ("tavrik", "uvc_peer"), ("uvc_peer", "reap_floor"),
             ("reap_floor_t0", "reap_floor"), ("reap_floor_32x8", "reap_floor")):
    if a in outside and b in outside and outside[b] > 0:
        print(f"{a} / {b}, CPU per frame outside the emulation: {outside[a] / outside[b]:.3f}  ")
print()
for name, (counts, entries, own, frames) in result.items():
    if frames:
        fields = " ".join(f"{b.replace(' ', '_').replace('/', '_')}_ms={counts[b] * PERIOD_MS / frames:.4f}" for b in BUCKETS)
        print(f"SUMMARY profile size={width}x{height} idle={idle} program={name} frames={frames} "
              f"outside_ms={outside.get(name, float('nan')):.4f} emulation_ms={counts['emulation'] * PERIOD_MS / frames:.4f} {fields}")
EOF
