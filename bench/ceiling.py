#!/usr/bin/env python3
"""The bus ceiling: tavrik streaming from a high-speed camera that fills every
125 us microframe with 3 x 1024 bytes (24.576 MB/s on the wire, 3060 image
bytes behind each 12-byte header) for a minute.

camsim plays a camera whose only MJPEG size is 3840x2160, its test images
pre-encoded at quality 80 (about 0.9 MB each, more than the 0.82 MB a frame
interval of 1/30 s carries at that rate), so the camera is never short of
data and the frame rate is what the bus allows (about 26.7 fps). Reported:

  bus filled       image payload bytes the camera sent per second against the
                   24.48 MB/s that 3060 bytes per microframe make;
  frames lost      frames the trace shows lost in a gap (frame_lost, or a
                   frame event with the fault gap), and frames whose URB was
                   reaped before the stop but that never arrived whole;
  CPU              tavrik's CPU in % of one core, whole and outside the
                   emulation (perf, software cpu-clock, one sample per ms of
                   CPU time, DWARF call chains; bench/perf_split.py);
  latency          per frame, from the completion of the URB that carried its
                   last payload (the trace's t_complete) and from its reap
                   (the frame event's t) to the reader having the whole record
                   (bench/record_reader's CLOCK_MONOTONIC stamp): p50, p99, max.

  python3 bench/ceiling.py BUILD_DIR [SECONDS] [PROGRAM]

PROGRAM is tavrik by default (bench/reap_floor for the floor). Without perf
the CPU figures are left out.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf_split import BUCKETS, bucket, samples  # noqa: E402

WIDTH, HEIGHT = 3840, 2160
PERIOD_NS = 1_000_000  # perf: one sample per ms of CPU time
WIRE_BYTES_PER_S = 3072 * 8000
IMAGE_BYTES_PER_S = 3060 * 8000


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(-(-p / 100.0 * len(v) // 1)) - 1))
    return v[k]


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    program = sys.argv[3] if len(sys.argv) > 3 else os.path.join(build, "tavrik")
    name = os.path.basename(program)
    work = tempfile.mkdtemp(prefix="tavrik-ceiling.")
    trace = os.path.join(work, "trace.jsonl")
    records = os.path.join(work, "records.txt")
    perf_data = os.path.join(work, "perf.data")
    warmup = 3.0  # camsim encodes the ring of images first
    have_perf = shutil.which("perf") is not None and subprocess.run(
        ["perf", "record", "-q", "-e", "cpu-clock", "-k", "mono", "-o", os.path.join(work, "probe.data"), "--", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if True:  # the run
        camsim = subprocess.Popen(
            [os.path.join(build, "camsim", "camsim"), "--set", f'camera.sizes=["{WIDTH}x{HEIGHT}"]',
             "--set", "stream.quality=80", "--set", "stream.ring=8", "--trace", trace,
             "--seconds", str(warmup + seconds + 1), "--",
             program, "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", "30"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "stderr.txt"), "w"))
        reader = subprocess.Popen([os.path.join(build, "bench", "record_reader")], stdin=camsim.stdout,
                                  stdout=open(records, "w"))
        camsim.stdout.close()
        pid = None
        for _ in range(400):
            pid = next((c for c in children(camsim.pid) if comm(c) != "camsim"), None)
            if pid:
                break
            time.sleep(0.01)
        time.sleep(warmup)
        t0 = time.monotonic_ns()
        stat0 = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split() if pid else None
        perf = None
        if have_perf and pid:
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-c", str(PERIOD_NS), "-k", "mono",
                                     "--call-graph", "dwarf,8192", "-p", str(pid), "-o", perf_data, "--",
                                     "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            perf.wait()
        else:
            time.sleep(seconds)
        t1 = time.monotonic_ns()
        stat1 = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split() if pid else None
        camsim.wait()
        reader.wait()

    ticks = os.sysconf("SC_CLK_TCK")
    whole_cpu = None
    if stat0 and stat1:
        # utime and stime are fields 14 and 15 of stat (12 and 13 after the name)
        whole_cpu = (int(stat1[11]) + int(stat1[12]) - int(stat0[11]) - int(stat0[12])) / ticks

    frames, lost, gap, sigterm_t = [], 0, 0, None
    payloads_in_window = 0
    for line in open(trace):
        e = json.loads(line)
        ev = e.get("ev")
        if ev == "frame":
            frames.append(e)
            if "gap" in (e.get("faults") or ""):
                gap += 1
            if t0 <= e["t"] <= t1:
                payloads_in_window += e.get("payloads", 0)
        elif ev == "frame_lost":
            if e["t"] <= t1:
                lost += 1
        elif ev == "signal" and sigterm_t is None:
            sigterm_t = e["t"]
    by_crc = {(f["crc32"], f["bytes"]): f for f in frames}
    got = []
    for line in open(records):
        t, length, crc = line.split()
        got.append((int(t), int(length), int(crc, 16)))
    delivered = [(t, by_crc.get((crc, length))) for t, length, crc in got]
    unmatched = sum(1 for _, f in delivered if f is None)
    delivered = [(t, f) for t, f in delivered if f is not None]
    seen = {id(f) for _, f in delivered}
    end = sigterm_t or t1
    sent = [f for f in frames if f["t"] <= end - 50_000_000]  # reaped well before the stop
    missing = sum(1 for f in sent if id(f) not in seen)
    in_window = [(t, f) for t, f in delivered if t0 <= f["t"] <= t1]
    from_complete = [(t - f["t_complete"]) / 1e6 for t, f in in_window]
    from_reap = [(t - f["t"]) / 1e6 for t, f in in_window]
    window_s = (t1 - t0) / 1e9
    image_bytes = sum(f["bytes"] for _, f in in_window)

    outside = emulation = 0
    split = {b: 0 for b in BUCKETS}
    if os.path.exists(perf_data):
        script = os.path.join(work, "perf.script")
        with open(script, "w") as out:
            subprocess.run(["perf", "script", "--no-inline", "-i", perf_data, "-F", "time,ip,sym,dso"], stdout=out,
                           stderr=subprocess.DEVNULL)
        for _, stack in samples(script):
            b, _ = bucket(name, stack)
            if b == "emulation":
                emulation += 1
            else:
                outside += 1
                split[b] += 1

    def pct(n):
        return 100.0 * n * PERIOD_NS / 1e9 / window_s

    fps = len(in_window) / window_s if window_s else float("nan")
    print(f"### Bus ceiling: {name}, {WIDTH}x{HEIGHT} MJPEG at 3 x 1024 bytes per microframe, {window_s:.0f} s measured\n")
    print("| figure | value |")
    print("|---|---|")
    print(f"| frames delivered in the window / rate | {len(in_window)} / {fps:.2f} fps, {image_bytes / len(in_window) / 1e3 if in_window else 0:.0f} kB a frame |")
    print(f"| bus filled (payloads the camera sent / 8000 a second) | {100.0 * payloads_in_window / window_s / 8000:.1f} % of microframes; image bytes {image_bytes / window_s / 1e6:.2f} MB/s of {IMAGE_BYTES_PER_S / 1e6:.2f} (wire {WIRE_BYTES_PER_S / 1e6:.3f}) |")
    print(f"| frames lost (frame_lost / gap / reaped but not delivered) | {lost} / {gap} / {missing} of {len(sent)} sent |")
    print(f"| records that match no frame | {unmatched} |")
    if whole_cpu is not None:
        print(f"| CPU, whole process (/proc stat) | {100.0 * whole_cpu / window_s:.1f} % of a core |")
    if outside or emulation:
        print(f"| CPU outside the emulation (perf) | {pct(outside):.1f} % of a core (emulation {pct(emulation):.1f} %) |")
        print("| ... split | " + "; ".join(f"{b} {pct(n):.2f} %" for b, n in split.items()) + " |")
    print(f"| latency URB completed -> record read, p50 / p99 / max | {percentile(from_complete, 50):.3f} / {percentile(from_complete, 99):.3f} / {max(from_complete, default=float('nan')):.3f} ms |")
    print(f"| latency URB reaped -> record read, p50 / p99 / max | {percentile(from_reap, 50):.3f} / {percentile(from_reap, 99):.3f} / {max(from_reap, default=float('nan')):.3f} ms |")
    print()
    print(f"SUMMARY ceiling program={name} seconds={window_s:.1f} frames={len(in_window)} fps={fps:.3f} "
          f"bus_fill_pct={100.0 * payloads_in_window / window_s / 8000:.2f} lost={lost} gap={gap} missing={missing} "
          f"sent={len(sent)} unmatched={unmatched} "
          f"cpu_pct={100.0 * whole_cpu / window_s if whole_cpu is not None else float('nan'):.2f} "
          f"outside_cpu_pct={pct(outside) if outside else float('nan'):.2f} "
          f"lat_complete_p50_ms={percentile(from_complete, 50):.4f} lat_complete_p99_ms={percentile(from_complete, 99):.4f} "
          f"lat_reap_p50_ms={percentile(from_reap, 50):.4f} lat_reap_p99_ms={percentile(from_reap, 99):.4f}")
    print()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
