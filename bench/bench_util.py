"""What bench/ceiling.py and bench/two_cameras.py share: finding the measured
process under camsim in /proc, its CPU time and the time its threads waited
for a CPU, percentiles, the record reader's output, and the walk of camsim's
trace that says where the time between a microframe and the resubmission of
its URB went (and so why a frame was lost).

The isochronous queue: camsim's camera sends in every microframe whether the
host is ready or not, and a URB submitted covers the 32 microframes after the
ones already queued (or after the present one, when nothing is queued). With
eight URBs of 32 packets the host has 7 x 32 x 125 us = 28 ms from a URB's
completion until its resubmission is due; later, and the microframes between
go by uncovered: a gap, and the frame in them is lost. A URB's way back
(camsim's trace, stamped with CLOCK_MONOTONIC, and io_timeline's stamps in the
program):

  due            the end of its last microframe;
  completed      camsim's clock thread completes it (t_complete): late by
                 camsim's own scheduling;
  (busy)         the program was still handling the URBs before it (until
                 the previous resubmission);
  reap called    the program's event loop woke (libusb's poll) and asked
                 (io_timeline R t0);
  reaped         camsim's thread answered (the trace's reap t): the time
                 between is umockdev's socket and camsim's ioctl thread;
  reap returned  umockdev's preload copied the URB's data into the program
                 (io_timeline R t1): on a real kernel a copy of microseconds;
  resubmitted    the program's callback ran (its copy of the payloads, at an
                 EOF the record's writev) and libusb submitted again (the
                 trace's submit t).
"""
import json
import os

MICROFRAME_NS = 125_000


def descendants(root):
    """Every process below root, from /proc."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        out += kids
        todo += kids
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read().split("\0")
    except OSError:
        return []


def schedstat(pid):
    """(CPU time, time runnable but waiting for a CPU) in ns, summed over the
    process's threads (/proc/PID/task/*/schedstat)."""
    run = wait = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0, 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                fields = f.read().split()
        except OSError:
            continue
        run += int(fields[0])
        wait += int(fields[1])
    return run, wait


def percentile(values, p):
    """The nearest-rank percentile (p in 0..100); NaN for no values."""
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(-(-p / 100.0 * len(v) // 1)) - 1))
    return v[k]


def read_records(path):
    """bench/record_reader's lines: (stamp ns, image length, CRC-32)."""
    out = []
    for line in open(path):
        t, length, crc = line.split()
        out.append((int(t), int(length), int(crc, 16)))
    return out


def read_io_timeline(path, endpoint):
    """io_timeline's reaps of one endpoint [(called, returned)] and writes to
    standard output [(start, end, bytes)], in order: write, writev and
    vmsplice alike, since a spliced record's bytes go in by both."""
    reaps, writes = [], []
    if not path or not os.path.exists(path):
        return reaps, writes
    for line in open(path):
        f = line.split()
        if f[0] == "R" and int(f[3]) == endpoint:
            reaps.append((int(f[1]), int(f[2])))
        elif f[0] in ("W", "S"):
            writes.append((int(f[1]), int(f[2]), int(f[3])))
    return reaps, writes


STAGES = ("camsim late", "busy with the URB before", "wake-up to reap call", "reap call to camsim",
          "emulator's copy", "program to resubmit")


def urb_timeline(trace, port=None, io_reaps=None):
    """Walks the isochronous URBs of one device (port) in camsim's trace.

    Returns (urbs, gaps, frames): urbs a list of dicts per reaped and
    resubmitted video URB (id, due, complete, reap, resubmit, and, with
    io_reaps, call and ret; slack_ns the time left before the queue would
    have run dry at the resubmission), gaps a list of dicts per resubmission
    that found the queue empty (microframes uncovered, and the URB whose
    resubmission it was), frames the trace's frame and frame_lost events.
    The program resubmits in the callback of the URB it reaped, so a URB's
    resubmission is the next video submit after its reap."""
    submits, reaps, events, frames = {}, [], [], []
    for line in open(trace):
        e = json.loads(line)
        if port is not None and e.get("port") != port:
            continue
        ev = e.get("ev")
        if ev in ("frame", "frame_lost"):
            frames.append(e)
        elif e.get("type") == "iso" and ev == "submit" and "urb" in e:
            submits[e["urb"]] = e
            events.append(e)
        elif e.get("type") == "iso" and ev == "reap":
            reaps.append(e)
            events.append(e)
    # camsim's bus time 0: the earliest completion against its microframe
    ends = [r["t_complete"] - (submits[r["urb"]]["start_mf"] + submits[r["urb"]]["packets"]) * MICROFRAME_NS
            for r in reaps if r["urb"] in submits and r["status"] == 0]
    if not ends:
        return [], [], frames
    t0 = min(ends)
    io = {}
    if io_reaps:
        for r, stamp in zip(reaps, io_reaps):
            io[r["urb"]] = stamp
    urbs, gaps, pending, queued_end, last_submit = [], [], None, None, None
    for e in events:
        if e["ev"] == "reap":
            pending = e
            continue
        if queued_end is not None and e["start_mf"] > queued_end and pending is not None:
            gaps.append({"urb": pending["urb"], "microframes": e["start_mf"] - queued_end, "t": e["t"]})
        if pending is not None and pending["urb"] in submits:
            s = submits[pending["urb"]]
            u = {"urb": pending["urb"], "due": t0 + (s["start_mf"] + s["packets"]) * MICROFRAME_NS,
                 "complete": pending["t_complete"], "reap": pending["t"], "resubmit": e["t"],
                 "slack_ns": (t0 + queued_end * MICROFRAME_NS - e["t"]) if queued_end is not None else None,
                 "before": last_submit}
            if pending["urb"] in io:
                u["call"], u["ret"] = io[pending["urb"]]
            urbs.append(u)
        pending = None
        last_submit = e["t"]
        queued_end = max(queued_end or 0, e["start_mf"] + e["packets"])
    return urbs, gaps, frames


def stages(u):
    """A URB's way back split into STAGES, in ns (None where io_timeline's
    stamps are missing)."""
    if "call" not in u:
        return None
    # until the program had resubmitted the URB before, it was busy with that
    # one (or earlier ones), not waiting to be woken
    free = max(u["complete"], min(u["before"] or 0, u["call"]))
    return (u["complete"] - u["due"], free - u["complete"], u["call"] - free, u["reap"] - u["call"],
            u["ret"] - u["reap"], u["resubmit"] - u["ret"])
