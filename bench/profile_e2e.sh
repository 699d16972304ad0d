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

declare -A path=([tavrik]="$build/tavrik" [uvc_peer]="$build/bench/uvc_peer" [reap_floor]="$build/bench/reap_floor")
names=(tavrik uvc_peer reap_floor)

profile() {  # NAME ROUND
    local name=$1 round=$2
    local trace="$work/$name.$round.trace.jsonl"
    local set_idle=()
    [ "$idle" != empty ] && set_idle=(--set "stream.idle=$idle")
    ("$camsim" "${set_idle[@]}" --trace "$trace" --seconds $((seconds + 4)) -- "${path[$name]}" \
        --width "$width" --height "$height" --fps 30 2>"$work/$name.stderr" |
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
PROGRAMS = ("tavrik", "uvc_peer", "reap_floor")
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
for name in PROGRAMS:
    counts = collections.Counter()
    entries = collections.Counter()
    own = collections.Counter()
    frames = 0
    for script in sorted(glob.glob(f"{work}/{name}.*.script")):
        times = []
        for t, stack in samples(script):
            times.append(t)
            b, where = bucket(name, stack)
            counts[b] += 1
            if b.startswith("kernel") and where:
                entries[where] += 1
            if b == "program" and where:
                own[where] += 1
        if times:
            frames += frames_between(script.replace(".script", ".trace.jsonl"), min(times), max(times))
    result[name] = (counts, entries, own, frames)

print(f"### CPU per frame outside the emulator: {width}x{height} @ 30 fps, idle={idle}, {rounds} x {seconds} s per program (perf cpu-clock, 0.25 ms per sample)\n")
print("| program | frames | emulation ms/frame | outside the emulation ms/frame | " + " | ".join(BUCKETS) + " |")
print("|---|---|---|---|" + "---|" * len(BUCKETS))
outside = {}
for name, (counts, entries, own, frames) in result.items():
    if not frames:
        print(f"| {name} | 0 | n/a | n/a |" + " n/a |" * len(BUCKETS))
        continue
    per = lambda n: n * PERIOD_MS / frames
    out = sum(counts[b] for b in BUCKETS)
    outside[name] = per(out)
    print(f"| {name} | {frames} | {per(counts['emulation']):.3f} | {per(out):.3f} | " +
          " | ".join(f"{per(counts[b]):.3f}" for b in BUCKETS) + " |")
print()
for name, (counts, entries, own, frames) in result.items():
    if frames:
        top = "; ".join(f"{w} {n * PERIOD_MS / frames:.3f}" for w, n in entries.most_common(5))
        mine = "; ".join(f"{w} {n * PERIOD_MS / frames:.4f}" for w, n in own.most_common(4))
        print(f"- {name}: kernel time by the call that entered it (ms/frame): {top or '-'}; own code: {mine or '-'}")
print()
for a, b in (("tavrik", "reap_floor"), ("tavrik", "uvc_peer"), ("uvc_peer", "reap_floor")):
    if a in outside and b in outside and outside[b] > 0:
        print(f"{a} / {b}, CPU per frame outside the emulation: {outside[a] / outside[b]:.3f}  ")
print()
for name, (counts, entries, own, frames) in result.items():
    if frames:
        fields = " ".join(f"{b.replace(' ', '_').replace('/', '_')}_ms={counts[b] * PERIOD_MS / frames:.4f}" for b in BUCKETS)
        print(f"SUMMARY profile size={width}x{height} idle={idle} program={name} frames={frames} "
              f"outside_ms={outside.get(name, float('nan')):.4f} emulation_ms={counts['emulation'] * PERIOD_MS / frames:.4f} {fields}")
EOF
