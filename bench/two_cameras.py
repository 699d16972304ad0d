#!/usr/bin/env python3
"""Two cameras at once: two tavrik processes, each streaming 1920x1080 MJPEG
from its own emulated camera on the same high-speed bus, against one tavrik
streaming alone from the same bus.

camsim plays two cameras (scenario key devices: ports 1-1 and 1-2, serials
CS0001 and CS0002). Two cameras cannot both take the widest alt setting of
the default camera (3 x 1024 bytes a microframe; camsim, like the kernel,
refuses a second one with ENOSPC beyond 6000 bytes of periodic bandwidth a
microframe), and tavrik takes the widest alt setting a camera offers. So both
cameras here offer alt settings up to 1024 bytes a microframe
(camera.iso_packets) and answer dwMaxPayloadTransferSize 1024 in GET_CUR
(probe.payload): 2 x 1024 bytes, which fit, and carry a 1080p image (about
230 kB) within the 33 ms frame interval.

Each round runs the two ways one after the other (the order alternating):
  alone  tavrik --serial CS0001, the other camera attached but idle;
  pair   tavrik --serial CS0001 and tavrik --serial CS0002 at once.
Each tavrik writes to its own reader (bench/record_reader). Over a steady
window (after a warm-up) each process's CPU time (the sum of its threads'
schedstat) is divided by the records its reader got in that window. The CPU
outside the emulation (perf, software cpu-clock, one sample per ms of CPU
time, DWARF call chains; bench/perf_split.py), the figure that carries over
to real hardware, comes from a second pair of runs in the same round with
perf attached: sampling with call chains holds the processes up now and
then, and at 1024 bytes a microframe a 1080p image keeps the camera busy 28
of every 33 ms, so a hold-up of more than the 32 ms of queued transfers
loses data; the runs without perf give the CPU time and the completeness,
the runs with it the split (and their losses are shown apart). Every
stream must be complete: the records match the frames camsim's trace shows
for that camera's port, none lost.

Where a stream lost frames, the gap is explained: each tavrik runs with
bench/io_timeline preloaded, and for every gap the URB that came back too
late is shown with its way back in stages (bench/bench_util.py: camsim
completing it late, tavrik busy or waking, umockdev's round trip and copy,
tavrik's own work), beside the time each tavrik waited for a CPU while
runnable (schedstat). BENCH_CPUS (a taskset list) pins camsim and everything
under it to those CPUs.

A run in which a tavrik delivers nothing (it failed to start: once in about
ten starts of two at once, libusb_init answered LIBUSB_ERROR_OTHER under
the emulation) is made again, at most twice, and counted in the output.

  python3 bench/two_cameras.py BUILD_DIR [SECONDS] [ROUNDS]
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_util import (STAGES, cmdline, comm, descendants, read_io_timeline, read_records,  # noqa: E402
                        schedstat, stages, urb_timeline)
from perf_split import bucket, samples  # noqa: E402

PERIOD_NS = 1_000_000

LIMITED = {"camera": {"iso_packets": ["0x0080", "0x0200", "0x0400"]}, "probe": {"payload": 1024}}
SCENARIO = dict(LIMITED, devices=[{}, LIMITED])
SERIALS = {"CS0001": "1-1", "CS0002": "1-2"}


def run(build, work, serials, seconds, tag, profile=False):
    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as f:
        json.dump(SCENARIO, f)
    trace = os.path.join(work, f"{tag}.trace.jsonl")
    parts = []
    for i, s in enumerate(serials):
        # io_timeline before umockdev's preload (camsim has put that in
        # LD_PRELOAD): it stamps libusb's reaps, for the way each URB took.
        # Each later tavrik starts 0.5 s after the one before: umockdev's
        # preload names a client's uevent socket after its descriptor and
        # unlinks that path first, so two libusb_init at the same instant
        # can take each other's socket (LIBUSB_ERROR_OTHER). The measured
        # window begins after every stream's first records.
        delay = f"sleep {0.5 * i}; " if i else ""
        parts.append(f"({delay}IO_TIMELINE_OUT={work}/{tag}.{s}.io "
                     f"LD_PRELOAD={build}/bench/io_timeline.so:\"$LD_PRELOAD\" exec "
                     f"{build}/tavrik --serial {s} --width 1920 --height 1080 --fps 30 2>{work}/{tag}.{s}.err) "
                     f"| {build}/bench/record_reader >{work}/{tag}.{s}.rec &")
    command = " ".join(parts) + " wait"
    cpus = os.environ.get("BENCH_CPUS")
    camsim = subprocess.Popen((["taskset", "-c", cpus] if cpus else []) +
                              [f"{build}/camsim/camsim", "--scenario", scenario, "--trace", trace, "--",
                               "sh", "-c", command], stderr=open(os.path.join(work, f"{tag}.camsim.err"), "w"))
    pids = {}
    deadline = time.monotonic() + 10
    while len(pids) < len(serials) and time.monotonic() < deadline:
        for p in descendants(camsim.pid):
            if comm(p) == "tavrik":
                args = cmdline(p)
                if "--serial" in args:
                    pids[args[args.index("--serial") + 1]] = p
        time.sleep(0.05)
    # warm-up: every stream has its first records
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if all(os.path.exists(f"{work}/{tag}.{s}.rec") and os.path.getsize(f"{work}/{tag}.{s}.rec") > 0
               for s in serials):
            break
        time.sleep(0.05)
    time.sleep(1.5)
    perf_data = os.path.join(work, f"{tag}.perf.data")
    cpu0 = {s: schedstat(p) for s, p in pids.items()}
    t0 = time.monotonic_ns()
    if profile:
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-c", str(PERIOD_NS), "--call-graph", "dwarf,8192",
                        "-p", ",".join(str(p) for p in pids.values()), "-o", perf_data, "--", "sleep", str(seconds)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        time.sleep(seconds)
    cpu1 = {s: schedstat(p) for s, p in pids.items()}
    t1 = time.monotonic_ns()
    for p in pids.values():
        os.kill(p, signal.SIGTERM)
    stop_t = time.monotonic_ns()
    try:
        camsim.wait(timeout=30)
    except subprocess.TimeoutExpired:
        camsim.kill()
        camsim.wait()
    frames = {}
    lost = {}
    for line in open(trace):
        if '"ev":"frame' not in line:
            continue
        e = json.loads(line)
        port = e.get("port")
        if e["ev"] == "frame":
            frames.setdefault(port, []).append(e)
        elif e["ev"] == "frame_lost":
            lost[port] = lost.get(port, 0) + 1
    outside = {}
    if os.path.exists(perf_data):
        script = perf_data + ".script"
        with open(script, "w") as out:
            subprocess.run(["perf", "script", "--no-inline", "-i", perf_data, "-F", "pid,time,ip,sym,dso"],
                           stdout=out, stderr=subprocess.DEVNULL)
        for pid, _, stack in samples(script, with_pid=True):
            if bucket("tavrik", stack)[0] != "emulation":
                outside[pid] = outside.get(pid, 0) + 1
        os.unlink(script)
        os.unlink(perf_data)
    result = {}
    for s in serials:
        if s not in pids or os.path.getsize(f"{work}/{tag}.{s}.rec") == 0:
            lines = open(f"{work}/{tag}.{s}.err").read().splitlines()
            print(f"- run {tag}: tavrik --serial {s} delivered nothing; its last line: "
                  f"{lines[-1] if lines else '(none)'}", flush=True)
        port = SERIALS[s]
        recs = read_records(f"{work}/{tag}.{s}.rec")
        by_crc = {(f["crc32"], f["bytes"]) for f in frames.get(port, [])}
        matched = [r for r in recs if (r[2], r[1]) in by_crc]
        sent = [f for f in frames.get(port, []) if f["t"] <= stop_t - 50_000_000]
        got = {(r[2], r[1]) for r in recs}
        missing = sum(1 for f in sent if (f["crc32"], f["bytes"]) not in got)
        in_window = sum(1 for r in matched if t0 <= r[0] <= t1)
        io_reaps, _ = read_io_timeline(f"{work}/{tag}.{s}.io", 0x81)
        urbs, gaps, _ = urb_timeline(trace, port=port, io_reaps=io_reaps)
        urb_of = {u["urb"]: u for u in urbs}
        holdups = []
        for g in gaps:
            u = urb_of.get(g["urb"])
            st = stages(u) if u else None
            holdups.append(f"{tag} {s}: gap of {g['microframes']} microframes, URB back after "
                           f"{(u['resubmit'] - u['due']) / 1e6 if u else float('nan'):.1f} ms: " +
                           (", ".join(f"{n} {x / 1e6:.1f}" for n, x in zip(STAGES, st)) if st else "no stamps"))
        result[s] = {
            "cpu_s": (cpu1[s][0] - cpu0[s][0]) / 1e9 if s in cpu1 else float("nan"),
            "frames": in_window,
            "cpu_ms_per_frame": (cpu1[s][0] - cpu0[s][0]) / 1e6 / in_window if in_window else float("nan"),
            "cpu_wait_ms": (cpu1[s][1] - cpu0[s][1]) / 1e6 if s in cpu1 else float("nan"),
            "holdups": holdups,
            "outside_ms_per_frame": (outside.get(pids.get(s), 0) * PERIOD_NS / 1e6 / in_window
                                     if in_window and outside else float("nan")),
            "delivered": len(matched), "unmatched": len(recs) - len(matched), "sent": len(sent),
            "missing": missing, "lost": lost.get(port, 0), "window_s": (t1 - t0) / 1e9,
        }
    return result


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="tavrik-two.")
    profile = shutil.which("perf") is not None
    alone, pair, alone_p, pair_p = [], [], [], []
    # Runs in which a tavrik delivered nothing (it failed to start; its last
    # line is printed by run) are made again, at most twice, and counted.
    failed_starts = []
    for r in range(rounds):
        order = ["alone", "pair"] if r % 2 == 0 else ["pair", "alone"]
        for with_perf in ([False, True] if profile else [False]):
            for way in order:
                serials = ["CS0001"] if way == "alone" else ["CS0001", "CS0002"]
                for attempt in range(3):
                    tag = f"r{r}-{way}{'-perf' if with_perf else ''}-{attempt}"
                    result = run(build, work, serials, seconds, tag, with_perf)
                    if all(result[s]["delivered"] > 0 for s in serials):
                        break
                    failed_starts.append(tag)
                if way == "alone":
                    (alone_p if with_perf else alone).append(result)
                else:
                    (pair_p if with_perf else pair).append(result)

    def median(v):
        v = [x for x in v if x == x]
        return statistics.median(v) if v else float("nan")

    def fmt(v):
        v = [x for x in v if x == x]  # without NaN
        return f"{statistics.median(v):.3f} ({min(v):.3f} - {max(v):.3f})" if v else "n/a"

    a = [x["CS0001"]["cpu_ms_per_frame"] for x in alone]
    p1 = [x["CS0001"]["cpu_ms_per_frame"] for x in pair]
    p2 = [x["CS0002"]["cpu_ms_per_frame"] for x in pair]
    print(f"### Two cameras at once: 1920x1080 @ 30 fps each, 1024 bytes a microframe each, {rounds} rounds of {seconds:.0f} s, alone and pair interleaved\n")
    print("| way | process | CPU ms / frame, whole process: median (min - max) of the rounds | outside the emulation (perf) | frames in the windows | delivered / reaped 50 ms or more before the stop (lost, unmatched) | the same, runs with perf |")
    print("|---|---|---|---|---|---|---|")

    def stream(runs, s):
        d = sum(x[s]["delivered"] for x in runs)
        sent = sum(x[s]["sent"] for x in runs)
        lost = sum(x[s]["lost"] + x[s]["missing"] for x in runs)
        unmatched = sum(x[s]["unmatched"] for x in runs)
        return f"{d} / {sent} ({lost} lost, {unmatched} unmatched)"

    oa = [x["CS0001"]["outside_ms_per_frame"] for x in alone_p]
    o1 = [x["CS0001"]["outside_ms_per_frame"] for x in pair_p]
    o2 = [x["CS0002"]["outside_ms_per_frame"] for x in pair_p]
    def perf_stream(runs, s):
        return stream(runs, s) if runs else "n/a"

    print(f"| alone | tavrik CS0001 | {fmt(a)} | {fmt(oa)} | {sum(x['CS0001']['frames'] for x in alone)} | {stream(alone, 'CS0001')} | {perf_stream(alone_p, 'CS0001')} |")
    print(f"| pair | tavrik CS0001 | {fmt(p1)} | {fmt(o1)} | {sum(x['CS0001']['frames'] for x in pair)} | {stream(pair, 'CS0001')} | {perf_stream(pair_p, 'CS0001')} |")
    print(f"| pair | tavrik CS0002 | {fmt(p2)} | {fmt(o2)} | {sum(x['CS0002']['frames'] for x in pair)} | {stream(pair, 'CS0002')} | {perf_stream(pair_p, 'CS0002')} |")
    # pair / alone per round (the rounds ran the two ways back to back)
    r1 = [x / y for x, y in zip(p1, a)]
    r2 = [x / y for x, y in zip(p2, a)]
    q1 = [x / y for x, y in zip(o1, oa)]
    q2 = [x / y for x, y in zip(o2, oa)]
    print()
    print(f"CPU per frame in the pair / alone, median of the rounds (min - max): whole process CS0001 {fmt(r1)}, "
          f"CS0002 {fmt(r2)}; outside the emulation CS0001 {fmt(q1)}, CS0002 {fmt(q2)}\n")
    waits = [x[s]["cpu_wait_ms"] for runs in (alone, pair) for x in runs for s in x]
    print(f"Time a tavrik waited for a CPU while runnable (schedstat), per run of {seconds:.0f} s without perf: "
          f"{fmt(waits)} ms\n")
    holdups = [h for runs in (alone, pair, alone_p, pair_p) for x in runs for s in x for h in x[s]["holdups"]]
    if holdups:
        print("Every gap (microframes no URB covered: the frame in them lost), with the way back of the URB that "
              "came too late (ms; the queue runs dry 28 ms after a URB's end):\n")
        for h in holdups:
            print(f"- {h}")
        print()
    print(f"Runs made again because a tavrik delivered nothing: {len(failed_starts)}"
          f"{' (' + ', '.join(failed_starts) + ')' if failed_starts else ''}\n")
    print(f"SUMMARY two_cameras failed_starts={len(failed_starts)}  rounds={rounds} seconds={seconds:.0f} alone_ms={median(a):.4f} "
          f"pair1_ms={median(p1):.4f} pair2_ms={median(p2):.4f} "
          f"ratio1={median(r1):.4f} ratio2={median(r2):.4f} "
          f"outside_alone_ms={median(oa):.4f} outside_ratio1={median(q1):.4f} "
          f"outside_ratio2={median(q2):.4f}\n")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
