#!/usr/bin/env python3
"""The clock recovery against the emulated camera's truth.

Runs frame_clock_client under camsim with a drifting device clock, matches
each frame the client timed with the trace's frame of the same PTS, and
prints the error of the recovered capture time against the trace's
t_capture (p50, p99, largest, in microseconds), over the whole run and, with
a re-plug, over the frames of the two seconds after the camera came back.

    frame_clock_camsim.py --camsim CAMSIM --client FRAME_CLOCK_CLIENT
                          [--seconds 60] [--drift-ppm 100] [--replug-at S --replug-after S]
                          [--width 1280 --height 720]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def report(name, errors_ns, retimed):
    errors = [abs(e) / 1000.0 for e in errors_ns]
    print(
        f"{name:<52} {len(errors):6d} frames  p50 {percentile(errors, 0.5):8.1f} us  "
        f"p99 {percentile(errors, 0.99):8.1f} us  max {max(errors, default=float('nan')):8.1f} us  re-timed {retimed}"
    )


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--camsim", required=True)
    args.add_argument("--client", required=True)
    args.add_argument("--seconds", type=float, default=60)
    args.add_argument("--drift-ppm", type=float, default=100)
    args.add_argument("--replug-at", type=float)
    args.add_argument("--replug-after", type=float, default=1.5)
    args.add_argument("--width", default="1280")
    args.add_argument("--height", default="720")
    args.add_argument("--worst", type=int, default=0, help="also list the N frames of the largest error")
    opts = args.parse_args()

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
        command += ["--", opts.client, "--width", opts.width, "--height", opts.height]
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if run.returncode != 0:
            sys.stderr.write(run.stderr.decode())
            return 1
        truth = {}
        back = None
        with open(trace) as f:
            for line in f:
                event = json.loads(line)
                if event["ev"] == "frame" and "pts" in event and not event.get("still"):
                    truth[event["pts"]] = event["t_capture"]
                if event["ev"] == "event" and event.get("kind") == "replug":
                    back = event["t"]
        errors, after, retimed, retimed_after, frames = [], [], 0, 0, []
        for line in run.stdout.decode().splitlines():
            _, pts, capture, _, flags = line.split()
            if int(pts) not in truth:
                continue  # a frame the trace does not list whole
            t = truth[int(pts)]
            error = int(capture) - t
            errors.append(error)
            frames.append((abs(error), error, t, int(pts), int(flags)))
            retimed += int(flags) & 1
            if back is not None and back - 1e9 <= t < back + 2e9:
                after.append(error)
                retimed_after += int(flags) & 1
    name = f"camsim {opts.width}x{opts.height}, {opts.drift_ppm:+g} ppm, {opts.seconds:g} s"
    if opts.replug_at is not None:
        name += f", re-plugged for {opts.replug_after:g} s"
    report(name, errors, retimed)
    if back is not None:
        report("  the 2 s after the re-plug", after, retimed_after)
    start = min((f[2] for f in frames), default=0)
    for _, error, t, pts, flags in sorted(frames, reverse=True)[: opts.worst]:
        print(f"  worst: {error / 1000.0:+9.1f} us at {(t - start) / 1e9:8.3f} s, pts {pts}, flags {flags}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
