#!/usr/bin/env bash
# Where the CPU time of tavrik and of uvc_peer goes while they stream from
# camsim: a sampling profile (perf, software cpu-clock, with call chains) of
# each program for the same stretch of the stream, split into
#   emulation  the socket round trips of umockdev's preload, which stands in
#              for the kernel's usbfs and would not exist with a real camera;
#   program    everything else (libusb, the program, the C library, the
#              kernel's share of poll, writes to the pipe and the like).
# The frames are the same for both (the camera's 30 fps for the same time),
# so the ratio of the program samples compares CPU per frame with the
# emulator's cost taken out.
#
#   bash bench/profile_e2e.sh [BUILD_DIR] [WIDTH HEIGHT] [SECONDS] [ROUNDS]
#
# Each round profiles both programs one after the other (the order
# alternates); the samples of all rounds are added up.
#
# Needs perf (Debian: linux-perf) with the cpu-clock event, and python3.
set -euo pipefail
build=${1:-/tmp/build-bench}
width=${2:-1920}
height=${3:-1080}
seconds=${4:-15}
rounds=${5:-2}
camsim=$build/camsim/camsim
work=$(mktemp -d /tmp/tavrik-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! perf record -q -e cpu-clock -o "$work/probe.data" -- true >/dev/null 2>&1; then
    echo "profile_e2e: perf with the cpu-clock event is not available here" >&2
    exit 2
fi

profile() {  # NAME PROGRAM ROUND
    local name=$1 program=$2 round=$3
    "$camsim" --seconds $((seconds + 4)) -- "$program" --width "$width" --height "$height" --fps 30 \
        >/dev/null 2>"$work/$name.stderr" &
    local cs=$! pid="" c
    sleep 2.5
    for c in $(pgrep -P "$cs"); do
        [ "$(cat "/proc/$c/comm")" != "camsim" ] && pid=$c
    done
    if [ -z "$pid" ]; then
        echo "profile_e2e: $name did not start" >&2
        wait "$cs" || true
        return 1
    fi
    perf record -q -e cpu-clock -F 4000 --call-graph dwarf,8192 -p "$pid" -o "$work/$name.$round.data" \
        -- sleep "$seconds" >/dev/null 2>&1
    wait "$cs" || true
    perf script -i "$work/$name.$round.data" -F ip,sym,dso 2>/dev/null >>"$work/$name.script"
    rm -f "$work/$name.$round.data"
}

for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
        profile tavrik "$build/tavrik" "$r"
        profile uvc_peer "$build/bench/uvc_peer" "$r"
    else
        profile uvc_peer "$build/bench/uvc_peer" "$r"
        profile tavrik "$build/tavrik" "$r"
    fi
done

python3 - "$work" "$width" "$height" "$seconds" "$rounds" <<'EOF'
import collections, re, sys
work, width, height, seconds, rounds = sys.argv[1:6]
EMULATION_SYMS = {"__libc_recv", "__send", "__libc_recvmsg", "__libc_sendmsg", "recv", "send", "sendmsg", "recvmsg"}

def samples(path):
    stack = []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if not line.strip():
            if stack:
                yield stack
            stack = []
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            stack.append((m.group(2), m.group(3)))
    if stack:
        yield stack

def classify(stack):
    for sym, dso in stack:
        base = sym.split("+")[0]
        if "umockdev" in dso or base in EMULATION_SYMS:
            return "emulation", None
    # The first frame outside the kernel says what the program was doing.
    for sym, dso in stack:
        if "kernel" not in dso:
            return "program", f"{sym.split('+')[0]} ({dso.rsplit('/', 1)[-1]})"
    return "program", f"{stack[0][0].split('+')[0]} (kernel)"

result = {}
for name in ("tavrik", "uvc_peer"):
    kinds = collections.Counter()
    own = collections.Counter()
    for stack in samples(f"{work}/{name}.script"):
        kind, where = classify(stack)
        kinds[kind] += 1
        if where:
            own[where] += 1
    result[name] = (kinds, own)

print(f"### CPU profile under camsim, {width}x{height} @ 30 fps, {rounds} x {seconds} s of streaming per program\n")
print("| program | samples (0.25 ms each) | emulation (umockdev socket traffic) | program | top program symbols (share of all samples) |")
print("|---|---|---|---|---|")
for name, (kinds, own) in result.items():
    total = sum(kinds.values()) or 1
    top = "; ".join(f"{w} {100.0 * n / total:.1f}%" for w, n in own.most_common(6))
    print(f"| {name} | {total} | {100.0 * kinds['emulation'] / total:.1f}% | {100.0 * kinds['program'] / total:.1f}% | {top} |")
a = result["tavrik"][0]["program"]
b = result["uvc_peer"][0]["program"]
if b:
    print(f"\ntavrik / uvc_peer, program samples (CPU per frame without the emulation): {a / b:.3f}")
    print(f"SUMMARY profile size={width}x{height} tavrik_program={a} uvc_peer_program={b} ratio={a / b:.4f}")
EOF
