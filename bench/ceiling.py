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
  latency          per frame, from the EOF reaped (the reap of the URB that
                   carried the frame's last payload returned in the program,
                   i.e. its data was there: io_timeline's stamp) to the record
                   readable (the program's call that put the record's last
                   byte in the pipe returned: a writev, or the vmsplice of a
                   spliced record whose image ends on a page boundary), p50,
                   p99, max; beside it the
                   same to the reader having read the whole record
                   (bench/record_reader), and from camsim's side of that
                   reap and from the end of the URB's last microframe, which
                   add the emulation's copy of the URB and camsim's lateness;
  where the time   per URB, its way from the end of its last microframe to its
  goes             resubmission, in stages (bench/bench_util.py): camsim
                   completing it late, the program busy with earlier URBs,
                   its wake-up, umockdev's round trip, the emulator's copy of
                   the data, the program's own work to the resubmission;
                   p50 / p99 / max each, the URBs with the longest way, and
                   for every gap (frame lost) the stages of the URB that came
                   back too late, and how long the program's and camsim's
                   threads waited for a CPU over the run (schedstat).

  python3 bench/ceiling.py BUILD_DIR [SECONDS] [PROGRAM]

PROGRAM is tavrik by default (bench/reap_floor for the floor). Without perf
the CPU figures are left out. BENCH_CPUS (a taskset list, e.g. 8-11) pins
camsim, the program and the reader to those CPUs. CEILING_KEEP=DIR keeps the
trace, the records and io_timeline's stamps in DIR. CEILING_LABEL names the
run in its heading and SUMMARY line (default: the program's file name), e.g.
tavrik_writev for tavrik run with TAVRIK_RECORD_WRITEV=1.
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
from bench_util import (STAGES, comm, descendants, percentile, read_io_timeline, read_records,  # noqa: E402
                        schedstat, stages, urb_timeline)
from perf_split import BUCKETS, bucket, samples  # noqa: E402

WIDTH, HEIGHT = 3840, 2160
PERIOD_NS = 1_000_000  # perf: one sample per ms of CPU time
WIRE_BYTES_PER_S = 3072 * 8000
IMAGE_BYTES_PER_S = 3060 * 8000
VIDEO_EP = 0x81
SLACK_MS = 7 * 32 * 0.125  # seven more URBs of 32 microframes queued behind the one completed


def ms_stats(values_ns):
    v = [x / 1e6 for x in values_ns]
    return f"{percentile(v, 50):.3f} / {percentile(v, 99):.3f} / {max(v, default=float('nan')):.3f}"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    program = sys.argv[3] if len(sys.argv) > 3 else os.path.join(build, "tavrik")
    name = os.path.basename(program)
    label = os.environ.get("CEILING_LABEL") or name
    keep = os.environ.get("CEILING_KEEP")
    work = keep or tempfile.mkdtemp(prefix="tavrik-ceiling.")
    os.makedirs(work, exist_ok=True)
    trace = os.path.join(work, "trace.jsonl")
    records = os.path.join(work, "records.txt")
    io = os.path.join(work, "io.txt")
    perf_data = os.path.join(work, "perf.data")
    cpus = os.environ.get("BENCH_CPUS")
    pin = ["taskset", "-c", cpus] if cpus else []
    warmup = 3.0  # camsim encodes the ring of images first
    have_perf = shutil.which("perf") is not None and subprocess.run(
        ["perf", "record", "-q", "-e", "cpu-clock", "-k", "mono", "-o", os.path.join(work, "probe.data"), "--", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    # io_timeline goes before umockdev's preload, which camsim has put in
    # LD_PRELOAD, so that it sees libusb's ioctl calls first; exec keeps the
    # program's pid the shell's.
    timeline = os.path.join(build, "bench", "io_timeline.so")
    command = (f'IO_TIMELINE_OUT={io} LD_PRELOAD={timeline}:"$LD_PRELOAD" exec {program} '
               f"--width {WIDTH} --height {HEIGHT} --fps 30")
    camsim = subprocess.Popen(
        pin + [os.path.join(build, "camsim", "camsim"), "--set", f'camera.sizes=["{WIDTH}x{HEIGHT}"]',
               "--set", "stream.quality=80", "--set", "stream.ring=8", "--trace", trace,
               "--seconds", str(warmup + seconds + 8), "--", "sh", "-c", command],
        stdout=subprocess.PIPE, stderr=open(os.path.join(work, "stderr.txt"), "w"))
    reader = subprocess.Popen(pin + [os.path.join(build, "bench", "record_reader")], stdin=camsim.stdout,
                              stdout=open(records, "w"))
    camsim.stdout.close()
    pid = None
    for _ in range(400):
        pid = next((c for c in descendants(camsim.pid) if comm(c) == name[:15]), None)
        if pid:
            break
        time.sleep(0.01)
    time.sleep(warmup)
    t0 = time.monotonic_ns()
    stat0 = schedstat(pid) if pid else None
    camsim0 = schedstat(camsim.pid)
    perf = None
    if have_perf and pid:
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-c", str(PERIOD_NS), "-k", "mono",
                                 "--call-graph", "dwarf,8192", "-p", str(pid), "-o", perf_data, "--",
                                 "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    t1 = time.monotonic_ns()
    stat1 = schedstat(pid) if pid else None
    camsim1 = schedstat(camsim.pid)
    if perf:
        perf.wait()  # writing the samples out takes a while; the window has ended
    camsim.wait()
    reader.wait()

    io_reaps, writes = read_io_timeline(io, VIDEO_EP)
    urbs, gaps, frames = urb_timeline(trace, io_reaps=io_reaps)
    sigterm_t = next((json.loads(line)["t"] for line in open(trace) if '"ev":"signal"' in line), None)
    lost = sum(1 for f in frames if f["ev"] == "frame_lost" and f["t"] <= t1)
    sent_frames = [f for f in frames if f["ev"] == "frame"]
    gap = sum(1 for f in sent_frames if "gap" in (f.get("faults") or ""))
    payloads_in_window = sum(f.get("payloads", 0) for f in sent_frames if t0 <= f["t"] <= t1)
    by_crc = {(f["crc32"], f["bytes"]): f for f in sent_frames}
    got = read_records(records)
    # where each record's last byte went into the pipe: the writes and
    # vmsplices to standard output carry nothing but records, in order
    ends, total = [], 0
    for _, end, n in writes:
        total += max(n, 0)
        ends.append((total, end))
    written = {}
    k, at = 0, 0
    for i, (_, length, _) in enumerate(got):
        at += 8 + length
        while k < len(ends) and ends[k][0] < at:
            k += 1
        if k < len(ends):
            written[i] = ends[k][1]
    delivered = [(i, t, by_crc.get((crc, length))) for i, (t, length, crc) in enumerate(got)]
    unmatched = sum(1 for _, _, f in delivered if f is None)
    delivered = [(i, t, f) for i, t, f in delivered if f is not None]
    seen = {id(f) for _, _, f in delivered}
    end = sigterm_t or t1
    sent = [f for f in sent_frames if f["t"] <= end - 50_000_000]  # reaped well before the stop
    missing = sum(1 for f in sent if id(f) not in seen)
    in_window = [(i, t, f) for i, t, f in delivered if t0 <= f["t"] <= t1]
    urb_of = {u["urb"]: u for u in urbs}
    lat = {"readable": [], "read": [], "camsim": [], "due": []}
    for i, t, f in in_window:
        u = urb_of.get(f["urb"])
        if u is None or "ret" not in u or i not in written:
            continue
        lat["readable"].append(written[i] - u["ret"])
        lat["read"].append(t - u["ret"])
        lat["camsim"].append(t - f["t"])
        lat["due"].append(t - u["due"])
    window_s = (t1 - t0) / 1e9
    image_bytes = sum(f["bytes"] for _, _, f in in_window)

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
        os.unlink(script)
        os.unlink(perf_data)

    def pct(n):
        return 100.0 * n * PERIOD_NS / 1e9 / window_s

    whole_cpu = (stat1[0] - stat0[0]) / 1e9 if stat0 and stat1 else None
    fps = len(in_window) / window_s if window_s else float("nan")
    pinned = f", pinned to CPUs {cpus}" if cpus else ""
    print(f"### Bus ceiling: {label}, {WIDTH}x{HEIGHT} MJPEG at 3 x 1024 bytes per microframe, "
          f"{window_s:.0f} s measured{pinned}\n")
    print("| figure | value |")
    print("|---|---|")
    print(f"| frames delivered in the window / rate | {len(in_window)} / {fps:.2f} fps, "
          f"{image_bytes / len(in_window) / 1e3 if in_window else 0:.0f} kB a frame |")
    print(f"| bus filled (payloads the camera sent / 8000 a second) | "
          f"{100.0 * payloads_in_window / window_s / 8000:.1f} % of microframes; image bytes "
          f"{image_bytes / window_s / 1e6:.2f} MB/s of {IMAGE_BYTES_PER_S / 1e6:.2f} (wire {WIRE_BYTES_PER_S / 1e6:.3f}) |")
    print(f"| frames lost (frame_lost / gap / reaped but not delivered) | {lost} / {gap} / {missing} of {len(sent)} sent |")
    print(f"| records that match no frame | {unmatched} |")
    if whole_cpu is not None:
        print(f"| CPU, whole process (schedstat) | {100.0 * whole_cpu / window_s:.1f} % of a core |")
    if outside or emulation:
        print(f"| CPU outside the emulation (perf) | {pct(outside):.1f} % of a core (emulation {pct(emulation):.1f} %) |")
        print("| ... split | " + "; ".join(f"{b} {pct(n):.2f} %" for b, n in split.items()) + " |")
    print(f"| latency EOF reaped -> record readable (the call that put its last byte in the pipe returned), p50 / p99 / max | {ms_stats(lat['readable'])} ms |")
    print(f"| latency EOF reaped -> the reader has read it all | {ms_stats(lat['read'])} ms |")
    print(f"| ... from camsim's side of the reap (adds the emulator's copy of the URB) | {ms_stats(lat['camsim'])} ms |")
    print(f"| ... from the end of the URB's last microframe (adds camsim's lateness, the wake-up, the copy) | "
          f"{ms_stats(lat['due'])} ms |")
    if stat0 and stat1:
        print(f"| time {name}'s threads waited for a CPU (schedstat) | {(stat1[1] - stat0[1]) / 1e6:.0f} ms in "
              f"{window_s:.0f} s; camsim's {(camsim1[1] - camsim0[1]) / 1e6:.0f} ms |")
    print()
    in_run = [u for u in urbs if t0 <= u["due"] <= t1 and stages(u)]
    if in_run:
        print(f"Where a URB's way back goes, from the end of its last microframe to its resubmission "
              f"({len(in_run)} URBs in the window; the queue runs dry after {SLACK_MS:.0f} ms), ms p50 / p99 / max:\n")
        print("| " + " | ".join(STAGES) + " | total |")
        print("|" + "---|" * (len(STAGES) + 1))
        cols = list(zip(*[stages(u) for u in in_run]))
        print("| " + " | ".join(ms_stats(c) for c in cols) + f" | {ms_stats([u['resubmit'] - u['due'] for u in in_run])} |")
        print()
        worst = sorted(in_run, key=lambda u: u["due"] - u["resubmit"])[:5]
        print("The five longest, ms: " + "; ".join(
            f"URB {u['urb']} {(u['resubmit'] - u['due']) / 1e6:.1f} = " +
            " + ".join(f"{x / 1e6:.1f}" for x in stages(u)) for u in worst))
        print()
    for g in gaps:
        u = urb_of.get(g["urb"])
        st = stages(u) if u else None
        print(f"- gap of {g['microframes']} microframes: URB {g['urb']} back after "
              f"{(u['resubmit'] - u['due']) / 1e6 if u else float('nan'):.1f} ms: " +
              (", ".join(f"{n} {x / 1e6:.1f}" for n, x in zip(STAGES, st)) if st else "no stamps"))
    if gaps:
        print()
    print(f"SUMMARY ceiling program={label} seconds={window_s:.1f} frames={len(in_window)} fps={fps:.3f} "
          f"bus_fill_pct={100.0 * payloads_in_window / window_s / 8000:.2f} lost={lost} gap={gap} missing={missing} "
          f"sent={len(sent)} unmatched={unmatched} gaps={len(gaps)} "
          f"cpu_pct={100.0 * whole_cpu / window_s if whole_cpu is not None else float('nan'):.2f} "
          f"outside_cpu_pct={pct(outside) if outside else float('nan'):.2f} "
          f"lat_readable_p50_ms={percentile(lat['readable'], 50) / 1e6:.4f} "
          f"lat_readable_p99_ms={percentile(lat['readable'], 99) / 1e6:.4f} "
          f"lat_read_p50_ms={percentile(lat['read'], 50) / 1e6:.4f} lat_read_p99_ms={percentile(lat['read'], 99) / 1e6:.4f} "
          f"lat_camsim_p99_ms={percentile(lat['camsim'], 99) / 1e6:.4f}")
    print()
    if not keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
