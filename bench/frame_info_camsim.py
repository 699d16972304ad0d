#!/usr/bin/env python3
"""tavrik --frame-info against the emulated camera's truth.

Runs the real tavrik with --frame-info under camsim, with the device clock
drifting, reads its standard output as it comes (the info records kept, the
images passed over but for the frame number camsim writes into each JPEG),
and compares every frame's info with the trace's frame of the same number:

  - the capture time's error against the trace's t_capture: p50, p99 and
    the largest, in microseconds, over the whole run and, with a re-plug,
    over the frames of the two seconds after the camera came back;
  - the numbering: records whose sequence number did not step as the
    camera's frame numbers did (0 expected; across the re-plug the frames
    the camera never began are not counted), and records whose loss count
    does not fill the gap before them.

    frame_info_camsim.py --camsim CAMSIM --tavrik TAVRIK [--seconds 600] [--drift-ppm 100]
                         [--replug-at S [--replug-after S]] [--width 1280 --height 720] [--short]

--short is a quick check: 20 s, and with a re-plug at 8 s.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

INFO = struct.Struct("<HHIQqqqIHH")
NUMBER = re.compile(rb"camsim frame (\d{10})")
RETIMED, ARRIVAL = 0x0002, 0x0004


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def report(name, errors_ns, retimed, arrival):
    errors = [abs(e) / 1000.0 for e in errors_ns]
    print(
        f"{name:<56} {len(errors):6d} frames  p50 {percentile(errors, 0.5):8.1f} us  "
        f"p99 {percentile(errors, 0.99):8.1f} us  max {max(errors, default=float('nan')):8.1f} us  "
        f"re-timed {retimed}  arrival {arrival}"
    )


def read_frames(stream):
    """(info fields, camsim frame number) for every image record after an info record."""
    frames = []
    pending = None
    buffer = b""
    while True:
        chunk = stream.read(1 << 20)
        if not chunk:
            break
        buffer += chunk
        at = 0
        while len(buffer) - at >= 8:
            kind = buffer[at : at + 4]
            (length,) = struct.unpack_from("<I", buffer, at + 4)
            if len(buffer) - at < 8 + length:
                break
            data = buffer[at + 8 : at + 8 + length]
            if kind == b"VSFI":
                pending = INFO.unpack_from(data)
            elif kind == b"VSCP":
                match = NUMBER.search(data, 0, 4096)
                frames.append((pending, int(match.group(1)) if match else None))
                pending = None
            at += 8 + length
        buffer = buffer[at:]
    return frames


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--camsim", required=True)
    args.add_argument("--tavrik", required=True)
    args.add_argument("--seconds", type=float, default=600)
    args.add_argument("--drift-ppm", type=float, default=100)
    args.add_argument("--replug-at", type=float)
    args.add_argument("--replug-after", type=float, default=1.5)
    args.add_argument("--width", default="1280")
    args.add_argument("--height", default="720")
    args.add_argument("--short", action="store_true")
    args.add_argument("--worst", type=int, default=0, help="also list the N frames of the largest error")
    opts = args.parse_args()
    if opts.short:
        opts.seconds = 20
        if opts.replug_at is not None:
            opts.replug_at = 8

    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "trace.jsonl")
        command = [opts.camsim, "--seconds", str(opts.seconds), "--trace", trace]
        command += ["--set", f"stream.drift_ppm={opts.drift_ppm}"]
        if opts.replug_at is not None:
            events = [
                {"at": opts.replug_at, "kind": "unplug"},
                {"at": opts.replug_at + opts.replug_after, "kind": "replug"},
            ]
            command += ["--set", "events=" + json.dumps(events)]
        command += ["--", opts.tavrik, "--width", opts.width, "--height", opts.height, "--frame-info"]
        with open(os.path.join(work, "err"), "wb") as err:
            run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err)
            frames = read_frames(run.stdout)
            status = run.wait()
        if status != 0:
            sys.stderr.write(open(os.path.join(work, "err")).read())
            return 1
        truth, back = {}, None
        with open(trace) as f:
            for line in f:
                if '"ev":"frame"' not in line and '"replug"' not in line:
                    continue
                event = json.loads(line)
                if event["ev"] == "frame" and not event.get("still"):
                    truth[event["seq"]] = event["t_capture"]
                if event["ev"] == "event" and event.get("kind") == "replug":
                    back = event["t"]

    errors, after, worst = [], [], []
    retimed = arrival = retimed_after = arrival_after = 0
    misnumbered = miscounted = unmatched = 0
    previous = None
    for info, number in frames:
        if info is None or number is None or number not in truth:
            unmatched += 1
            continue
        _, flags, lost, sequence, capture, _, _, _, _, _ = info
        t = truth[number]
        errors.append(capture - t)
        worst.append((abs(capture - t), capture - t, t, number, flags))
        retimed += bool(flags & RETIMED)
        arrival += bool(flags & ARRIVAL)
        if back is not None and back - 1e9 <= t < back + 2e9:
            after.append(capture - t)
            retimed_after += bool(flags & RETIMED)
            arrival_after += bool(flags & ARRIVAL)
        if previous is not None:
            step, camera_step = sequence - previous[0], number - previous[1]
            across = back is not None and truth[previous[1]] < back < t
            if step != camera_step and not (across and step <= camera_step):
                misnumbered += 1
            if lost + 1 != step:
                miscounted += 1
        previous = (sequence, number)

    name = f"tavrik --frame-info, camsim {opts.width}x{opts.height}, {opts.drift_ppm:+g} ppm, {opts.seconds:g} s"
    if opts.replug_at is not None:
        name += f", re-plugged for {opts.replug_after:g} s"
    report(name, errors, retimed, arrival)
    if back is not None:
        report("  the 2 s after the re-plug", after, retimed_after, arrival_after)
    start = min((w[2] for w in worst), default=0)
    for _, error, t, number, flags in sorted(worst, reverse=True)[: opts.worst]:
        print(f"  worst: {error / 1000.0:+9.1f} us at {(t - start) / 1e9:8.3f} s, frame {number}, flags {flags:#x}")
    print(f"  numbering: {misnumbered} records off the camera's step, {miscounted} loss counts off the gap, "
          f"{unmatched} records without a match in the trace")
    return 0


if __name__ == "__main__":
    sys.exit(main())
