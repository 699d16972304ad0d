#!/usr/bin/env bash
# Compares what two builds of tavrik write, run without options beyond the
# size, for the same camera and timeline: standard error line for line (the
# zoom thread's RAW ZOOM lines come whenever its poll does and are left out)
# and standard output record for record. Which frames a run catches depends
# on when it starts and stops, so the records are compared over the frames
# both runs wrote, by the number camsim writes into each JPEG: no record of
# another type, no frame that one run wrote and the other skipped in
# between, and each record the exact bytes of that frame as camsim's trace
# of the run gives them (the same bytes in both runs, but where the camera
# showed another ring image: after a re-plug its ring restarts when it is
# ready). Prints the differences; exits 1 when there are any.
#
#   scripts/compare-output.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: compare-output.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
after=${2:?usage: compare-output.sh BEFORE/tavrik AFTER/tavrik [CAMSIM]}
camsim=${3:-build/camsim/camsim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|camsim's arguments
scenarios=(
    'photo-presses|--seconds 3 --set events=[{"at":1,"kind":"click"},{"at":2,"kind":"click"}]'
    'no-clock|--seconds 3 --set stream.header=2'
    'drifting-clock|--seconds 3 --set stream.drift_ppm=100'
    'damaged-frames|--seconds 3 --set faults.frames=[{"from":20,"count":2,"kind":"err"}]'
    'replug|--seconds 4 --set events=[{"at":1,"kind":"unplug"},{"at":2,"kind":"replug"}]'
)
status=0
for entry in "${scenarios[@]}"; do
    name=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    for which in before after; do
        binary=$before
        [ "$which" = after ] && binary=$after
        "$camsim" --trace "$work/$name.$which.jsonl" "${args[@]}" -- "$binary" --width 640 --height 480 \
            >"$work/$name.$which.out" 2>"$work/$name.$which.err" || true
        grep -v '^RAW ZOOM ' "$work/$name.$which.err" >"$work/$name.$which.lines" || true
    done
    if ! diff -u "$work/$name.before.lines" "$work/$name.after.lines"; then
        status=1
        continue
    fi
    if python3 - "$work/$name".{before,after}.{out,jsonl} <<'PY'; then
import json, re, struct, sys, zlib
def records(path, trace):
    crcs = {}
    for line in open(trace):
        if '"ev":"frame"' in line:
            event = json.loads(line)
            crcs[event["seq"]] = int(event["crc32"])
    data, at, out = open(path, "rb").read(), 0, []
    while at + 8 <= len(data):
        kind, (length,) = data[at:at + 4], struct.unpack_from("<I", data, at + 4)
        record = data[at:at + 8 + length]
        if kind != b"VSCP":
            sys.exit(f"{path}: a {kind!r} record at {at}")
        m = re.search(rb"camsim frame (\d{10})", record)
        number = int(m.group(1)) if m else None
        if crcs.get(number) != zlib.crc32(record[8:]):
            sys.exit(f"{path}: the record at {at} is not the camera's frame {number}")
        out.append((number, record))
        at += 8 + length
    if at != len(data):
        sys.exit(f"{path}: the stream ends inside a record")
    return out
a, b = records(sys.argv[1], sys.argv[2]), records(sys.argv[3], sys.argv[4])
numbers = lambda rs: [n for n, _ in rs]
low = max(min(numbers(a)), min(numbers(b)))
high = min(max(numbers(a)), max(numbers(b)))
common = lambda rs: [n for n, _ in rs if low <= n <= high]
if common(a) != common(b):
    sys.exit(f"the frames {low}..{high} written differ")
print(f"{len(common(a))} records of frames {low}..{high} alike", end="")
PY
        echo " and the same lines ($(wc -l <"$work/$name.after.lines")): $name"
    else
        status=1
    fi
done
exit $status
