#!/usr/bin/env python3
"""Instructions and system calls per 1080p frame, counted rather than sampled,
for tavrik, the libuvc peer (uvc_peer) and the floor program (reap_floor,
with and without tavrik's zoom read), and for two tavriks streaming at once.

Under camsim most of a program's CPU is umockdev's preload, inside the
program, carrying every usbfs ioctl over a socket. What carries over to a
real camera is the rest, and both counts leave the emulation out:

  instructions  valgrind's callgrind counts every user-space instruction the
                measured process executes (all its threads, none of camsim's),
                the same count whatever else the machine is doing. Emulation
                is every call from outside umockdev's preload into it (its
                ioctl above all) with everything below it; what is left is
                the program's own code, libusb, libuvc and the C runtime.
                The windows: after a warm-up the counters are zeroed and
                dumped twice (vgdb monitor commands); see instructions() for
                why the figure is the difference of the two windows. Their
                frames are the records the program wrote (its calls of
                writev, which each of these programs makes once a record),
                or, for a program that writes no writev, the records the
                reader got between the commands.
  system calls  perf counts every syscall entry of the process natively
                (tracepoint raw_syscalls:sys_enter, no sampling), and, with
                a uprobe on the preload's ioctl and its return, takes out
                every call made inside an emulated ioctl (the socket round
                trip to camsim) and counts each emulated ioctl as the one
                ioctl it is on a real kernel. The window's frames are those
                camsim's trace shows reaped between the first and the last
                event. (The uretprobe syscall, 335, is the probe's own and
                never counted.)

Both vary a little from run to run: how many URBs one wake-up reaps, and so
how many polls, reaps and timer updates a frame takes, depends on timing (and
under callgrind the program runs some twenty times slower than natively, so
it could wake less often: the poll calls per frame of both are printed, the
instruction table's under callgrind, the system call table's natively). Every figure is
the median of the rounds with its range, and each ratio the median of the
ratios within a round, with its spread in per cent.

  python3 bench/exact_counts.py BUILD_DIR [--seconds S] [--rounds N]
        [--programs tavrik,uvc_peer,reap_floor,reap_floor_zoom]
        [--program 'LABEL=PATH [ARGS...]']... [--two-cameras] [--no-instructions] [--no-syscalls]

--program adds a row for another binary run like tavrik (a build of another
tree, or tavrik with another output option or environment: `--program
'tavrik_writev=TAVRIK_RECORD_WRITEV=1 BUILD/tavrik'`); its ratios to the peer,
the floor and tavrik are printed like tavrik's. --two-cameras adds the pair (two tavriks on one bus, 1024 bytes a
microframe each, as bench/two_cameras.py) against one alone, by both counts.
BENCH_CPUS (a taskset list) pins camsim and everything under it. Needs
valgrind (with vgdb) and perf with tracepoints and uprobes (root).
"""
import argparse
import json
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_util import cmdline, comm, descendants, read_records  # noqa: E402

PRELOAD = "libumockdev-preload"
PROBE_GROUP = "tavrik_bench"
SIZE = ("--width", "1920", "--height", "1080", "--fps", "30")
SYSCALLS = {0: "read", 1: "write", 3: "close", 5: "fstat", 7: "poll", 9: "mmap", 10: "mprotect", 11: "munmap",
            12: "brk", 13: "rt_sigaction", 14: "rt_sigprocmask", 16: "ioctl", 19: "readv", 20: "writev",
            23: "select", 24: "sched_yield", 25: "mremap", 28: "madvise", 35: "nanosleep", 39: "getpid",
            44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 72: "fcntl", 186: "gettid",
            202: "futex", 228: "clock_gettime", 230: "clock_nanosleep", 232: "epoll_wait", 234: "tgkill",
            257: "openat", 270: "pselect6", 271: "ppoll", 275: "splice", 276: "tee", 278: "vmsplice",
            281: "epoll_pwait", 283: "timerfd_create", 286: "timerfd_settime", 287: "timerfd_gettime",
            290: "eventfd2", 334: "rseq"}
URETPROBE = 335
# The calls named in the table; the rest are summed as "other".
SHOWN = ("ioctl", "poll", "timerfd_settime", "futex", "writev", "vmsplice", "fcntl", "clock_nanosleep", "read", "write")
# Two cameras on one bus, as bench/two_cameras.py plays them.
LIMITED = {"camera": {"iso_packets": ["0x0080", "0x0200", "0x0400"]}, "probe": {"payload": 1024}}
TWO_CAMERAS = dict(LIMITED, devices=[{}, LIMITED])


def programs(build, names, extra):
    known = {"tavrik": [f"{build}/tavrik", *SIZE], "uvc_peer": [f"{build}/bench/uvc_peer", *SIZE],
             "reap_floor": [f"{build}/bench/reap_floor", *SIZE],
             "reap_floor_zoom": [f"{build}/bench/reap_floor", *SIZE, "--zoom-poll-ms", "40"]}
    out = {n: known[n] for n in names}
    for entry in extra:
        label, _, command = entry.partition("=")
        words = shlex.split(command)
        # Leading NAME=VALUE words go into the program's environment.
        while words and "=" in words[0] and not words[0].startswith("/"):
            name, _, value = words.pop(0).partition("=")
            ENV_OF.setdefault(label, {})[name] = value
        out[label] = [words[0], *SIZE, *words[1:]]
    return out


# The environment a program row is run with, by label (--program 'LABEL=NAME=VALUE PATH ...').
ENV_OF = {}


# --- callgrind's output ---------------------------------------------------

def callgrind_counts(path):
    """(total Ir, Ir inside the emulation, self Ir by object, calls by callee
    name from outside the C runtime, Ir of the calls of memcpy and memmove
    from outside the emulation) of a callgrind dump."""
    names = {"ob": {}, "fn": {}}
    ob = cob = cfn = None
    total = emulation = copies = 0
    self_by_ob = {}
    calls_of = {}
    pending_call = None

    def name(kind, text):
        text = text.strip()
        if text.startswith("("):
            ident, _, rest = text.partition(")")
            rest = rest.strip()
            if rest:
                names[kind][ident] = rest
            return names[kind].get(ident, rest)
        return text

    for line in open(path, errors="replace"):
        if not line or line[0] in "#\n":
            continue
        c = line[0]
        if c.isdigit() or c in "+-*":
            parts = line.split()
            cost = int(parts[1]) if len(parts) > 1 else 0
            if pending_call is not None:
                callee_ob, callee = pending_call
                if PRELOAD in callee_ob and PRELOAD not in (ob or ""):
                    emulation += cost
                if ("memcpy" in callee or "memmove" in callee) and PRELOAD not in (ob or ""):
                    copies += cost
                pending_call = None
            else:
                total += cost
                self_by_ob[ob] = self_by_ob.get(ob, 0) + cost
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            ob = name("ob", value)
        elif key == "fn":
            name("fn", value)
            cob = cfn = None
        elif key == "cob":
            cob = name("ob", value)
        elif key == "cfn":
            cfn = name("fn", value)
        elif key == "calls":
            n = int(value.split()[0])
            callee_ob = cob if cob is not None else ob
            pending_call = (callee_ob or "", cfn or "")
            if "libc.so" not in (ob or "") and PRELOAD not in (ob or ""):
                calls_of[cfn] = calls_of.get(cfn, 0) + n
            cob = None
    return total, emulation, self_by_ob, calls_of, copies


# --- runs under camsim ------------------------------------------------------

def start(build, work, tag, procs, scenario, wrap):
    """camsim with each of procs ((key, argv) pairs) writing into its own
    reader; wrap(key) is put before a program's argv. Returns camsim and
    {key: pid} of the measured processes once each has written records."""
    parts = []
    for i, (key, argv) in enumerate(procs):
        delay = f"sleep {0.5 * i}; " if i else ""
        env = "".join(f"{k}={shlex.quote(v)} " for k, v in ENV_OF.get(key, {}).items())
        command = env + "exec " + " ".join(shlex.quote(w) for w in [*wrap(key), *argv])
        parts.append(f"({delay}{command} 2>{work}/{tag}.{key}.err) | {build}/bench/record_reader "
                     f">{work}/{tag}.{key}.rec &")
    argv = [f"{build}/camsim/camsim", "--trace", f"{work}/{tag}.trace.jsonl"]
    if scenario:
        path = f"{work}/scenario.json"
        with open(path, "w") as f:
            json.dump(scenario, f)
        argv += ["--scenario", path]
    cpus = os.environ.get("BENCH_CPUS")
    camsim = subprocess.Popen((["taskset", "-c", cpus] if cpus else []) + argv +
                              ["--", "sh", "-c", " ".join(parts) + " wait"],
                              stderr=open(f"{work}/{tag}.camsim.err", "w"))
    pids = {}
    deadline = time.monotonic() + 30
    while len(pids) < len(procs) and time.monotonic() < deadline:
        for p in descendants(camsim.pid):
            if comm(p) in ("sh", "camsim", "record_reader"):
                continue
            args = cmdline(p)
            for key, argv in procs:
                if argv[0] in args and all(a in args for a in argv[1:]) and key not in pids:
                    if len(procs) == 1 or f"{work}/{tag}.{key}." in " ".join(args) or key in args:
                        pids[key] = p
        time.sleep(0.05)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if all(os.path.exists(f"{work}/{tag}.{k}.rec") and os.path.getsize(f"{work}/{tag}.{k}.rec") > 2000
               for k, _ in procs):
            break
        time.sleep(0.1)
    return camsim, pids


def stop(camsim, pids):
    for p in pids.values():
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        camsim.wait(timeout=60)
    except subprocess.TimeoutExpired:
        camsim.kill()
        camsim.wait()


def trace_frames(path):
    frames, lost = {}, {}
    for line in open(path):
        if '"ev":"frame' not in line:
            continue
        e = json.loads(line)
        (frames if e["ev"] == "frame" else lost).setdefault(e.get("port"), []).append(e["t"])
    return frames, lost


def port_of(key):
    return {"CS0002": "1-2"}.get(key, "1-1")


def control(pid, command):
    """A callgrind monitor command (zero, dump) to a running process."""
    subprocess.run(["vgdb", f"--pid={pid}", *os.environ.get("EXACT_VGDB", "").split(), command],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def instructions(build, work, tag, procs, scenario, seconds):
    """Each monitor command (zero, dump) holds the process up for some 50 ms,
    and its stream loses a frame or two then. So two windows are counted,
    both right after a command: a short one (3 s, from the zero to the first
    dump) and a long one (3 s + SECONDS, from the first dump to the second).
    The difference of the two is SECONDS of streaming with the hold-up's cost
    taken out: instructions / frame = (Ir long - Ir short) / (records long -
    records short)."""
    def wrap(key):
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/{tag}.{key}.cg"]

    camsim, pids = start(build, work, tag, procs, scenario, wrap)
    time.sleep(2)
    marks = {key: [] for key in pids}
    for command, pause in (("zero", 3), ("dump", 3 + seconds), ("dump", 0)):
        for key, p in pids.items():
            a = time.monotonic_ns()
            control(p, command)
            marks[key].append((a + time.monotonic_ns()) // 2)
        time.sleep(pause)
    stop(camsim, pids)
    frames, lost = trace_frames(f"{work}/{tag}.trace.jsonl")
    out = {}
    for key, _ in procs:
        parts = []
        for part in (1, 2):
            path = f"{work}/{tag}.{key}.cg.{part}"
            if key in pids and os.path.exists(path):
                parts.append(callgrind_counts(path))
        if len(parts) != 2:
            print(f"- {tag} {key}: no callgrind dumps (see {work}/{tag}.{key}.err)", file=sys.stderr)
            continue
        t = marks[key]
        recs = read_records(f"{work}/{tag}.{key}.rec")
        records = [sum(1 for r in recs if t[i] <= r[0] <= t[i + 1]) for i in (0, 1)]
        # One vmsplice a record where the program splices its records (with
        # a writev before and after it), one writev a record otherwise.
        writes = [c[3].get("vmsplice", 0) or c[3].get("writev", 0) for c in parts]
        n = [w if all(writes) else r for w, r in zip(writes, records)]
        frames_n = n[1] - n[0]
        if frames_n <= 0:
            continue
        exe = os.path.basename(dict(procs)[key][0])

        def diff(f):
            return (f(parts[1]) - f(parts[0])) / frames_n

        port = port_of(key)
        # frames lost other than in the 300 ms after a command
        stray = sum(1 for x in lost.get(port, []) if t[0] <= x <= t[2] and not any(0 <= x - m <= 3e8 for m in t))
        out[key] = {"frames": frames_n, "outside": diff(lambda c: c[0] - c[1]), "emulation": diff(lambda c: c[1]),
                    "own": diff(lambda c: sum(v for o, v in c[2].items() if o and o.rsplit("/", 1)[-1] == exe)),
                    "libusb": diff(lambda c: sum(v for o, v in c[2].items() if o and "libusb" in o)),
                    "polls": diff(lambda c: c[3].get("poll", 0)), "lost": stray, "copies": diff(lambda c: c[4]),
                    "uncopied": diff(lambda c: c[0] - c[1] - c[4]),
                    "edge_lost": sum(1 for x in lost.get(port, []) if any(0 <= x - m <= 3e8 for m in t))}
    return out


def ensure_probes():
    lib = None
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"):
        for f in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if f.startswith(PRELOAD + ".so.") and not os.path.islink(os.path.join(d, f)):
                lib = os.path.join(d, f)
    if lib is None:
        return None
    have = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    if f"{PROBE_GROUP}:enter" not in have:
        subprocess.run(["perf", "probe", "-q", "-x", lib, "--add", f"{PROBE_GROUP}:enter=ioctl"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["perf", "probe", "-q", "-x", lib, "--add", f"{PROBE_GROUP}:leave=ioctl%return"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    have = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    events = [line.split()[0] for line in have.splitlines() if line.strip().startswith(PROBE_GROUP + ":")]
    return events if len(events) == 2 else None


def remove_probes():
    subprocess.run(["perf", "probe", "-q", "-d", f"{PROBE_GROUP}:*"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def syscalls(build, work, tag, procs, scenario, seconds, probes):
    camsim, pids = start(build, work, tag, procs, scenario, lambda key: [])
    time.sleep(1.5)
    data = f"{work}/{tag}.sc.data"
    events = ["-e", "raw_syscalls:sys_enter"] + [x for e in probes for x in ("-e", e)]
    subprocess.run(["perf", "record", "-q", "-k", "mono", "-c", "1", *events, "-p", ",".join(map(str, pids.values())),
                    "-o", data, "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop(camsim, pids)
    text = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,time,event,trace"], capture_output=True,
                          text=True).stdout
    os.unlink(data)
    frames, lost = trace_frames(f"{work}/{tag}.trace.jsonl")
    key_of = {p: k for k, p in pids.items()}
    depth, counts, span = {}, {}, {}
    for line in text.splitlines():
        f = line.split()
        if len(f) < 3 or "/" not in f[0]:
            continue
        pid, tid = (int(x) for x in f[0].split("/"))
        t = int(float(f[1].rstrip(":")) * 1e9)
        key = key_of.get(pid)
        if key is None:
            continue
        s = span.setdefault(key, [t, t])
        s[1] = t
        c = counts.setdefault(key, {})
        event = f[2].rstrip(":")
        if event.endswith(":enter"):
            depth[tid] = depth.get(tid, 0) + 1
            c["ioctl"] = c.get("ioctl", 0) + 1
        elif ":leave" in event:
            depth[tid] = max(0, depth.get(tid, 0) - 1)
        elif event == "raw_syscalls:sys_enter" and not depth.get(tid):
            nr = int(f[f.index("NR") + 1])
            if nr != URETPROBE:
                name = SYSCALLS.get(nr, f"NR {nr}")
                c[name] = c.get(name, 0) + 1
    out = {}
    for key, c in counts.items():
        t0, t1 = span[key]
        n = sum(1 for t in frames.get(port_of(key), []) if t0 <= t <= t1)
        if not n:
            continue
        per = {k: v / n for k, v in c.items()}
        out[key] = {"frames": n, "total": sum(c.values()) / n, "calls": per,
                    "lost": sum(1 for t in lost.get(port_of(key), []) if t0 <= t <= t1)}
    return out


# --- figures ----------------------------------------------------------------

def spread(values):
    m = statistics.median(values)
    return m, min(values), max(values), max(m - min(values), max(values) - m) / m * 100 if m else float("nan")


def fmt(values, digits=0):
    m, lo, hi, pct = spread(values)
    return f"{m:,.{digits}f} ({lo:,.{digits}f} - {hi:,.{digits}f}, ±{pct:.2f} %)"


def ratios(rounds, a, b, field):
    per = [r[a][field] / r[b][field] for r in rounds if a in r and b in r and r[b][field]]
    return per


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="/tmp/build-bench")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--programs", default="tavrik,uvc_peer,reap_floor,reap_floor_zoom")
    ap.add_argument("--program", action="append", default=[])
    ap.add_argument("--two-cameras", action="store_true")
    ap.add_argument("--no-instructions", action="store_true")
    ap.add_argument("--no-syscalls", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    progs = programs(build, [p for p in args.programs.split(",") if p], args.program)
    work = tempfile.mkdtemp(prefix="tavrik-exact.")
    names = list(progs)
    tavriks = [n for n in names if n not in ("uvc_peer", "reap_floor", "reap_floor_zoom")]
    references = [r for r in ("uvc_peer", "reap_floor", "reap_floor_zoom") if r in names]
    pairs = [(t, r) for t in tavriks for r in references] + [(a, b) for a, b in (
        ("reap_floor_zoom", "reap_floor"), ("uvc_peer", "reap_floor")) if a in names and b in names]
    pairs += [(t, tavriks[0]) for t in tavriks[1:]]
    two = {"alone": [("CS0001", [f"{build}/tavrik", "--serial", "CS0001", *SIZE])],
           "pair": [("CS0001", [f"{build}/tavrik", "--serial", "CS0001", *SIZE]),
                    ("CS0002", [f"{build}/tavrik", "--serial", "CS0002", *SIZE])]}
    summary = []

    load = open("/proc/loadavg").read().split()[:3]
    print(f"### Exact counts per 1920x1080 frame, {args.rounds} rounds of {args.seconds:g} s per program "
          f"(load average {' '.join(load)}, CPUs {os.environ.get('BENCH_CPUS') or 'not pinned'})\n")

    if not args.no_instructions:
        rounds, two_rounds = [], []
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            got = {}
            for n in order:
                got.update(instructions(build, work, f"cg{r}.{n}", [(n, progs[n])], None, args.seconds))
            rounds.append(got)
            if args.two_cameras:
                got = {}
                for way in (("alone", "pair") if r % 2 == 0 else ("pair", "alone")):
                    try:
                        for k, v in instructions(build, work, f"cg{r}.{way}", two[way], TWO_CAMERAS,
                                                 args.seconds).items():
                            got[f"{way} {k}"] = v
                    except (OSError, ValueError, subprocess.SubprocessError) as e:
                        print(f"- two cameras, {way}, round {r}: failed ({e})")
                two_rounds.append(got)
        print("User-space instructions per frame outside the emulation (callgrind; median of the rounds, "
              "range, and the largest distance from the median in per cent):\n")
        print("| program | instructions / frame | own code | libusb | memcpy/memmove | without memcpy/memmove "
              "| emulation (left out) | poll calls / frame | frames per round | lost in the windows |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for n in names:
            got = [x[n] for x in rounds if n in x]
            if not got:
                print(f"| {n} | n/a | | | | | | | | |")
                continue
            print(f"| {n} | {fmt([g['outside'] for g in got])} | {statistics.median(g['own'] for g in got):,.0f} | "
                  f"{statistics.median(g['libusb'] for g in got):,.0f} | "
                  f"{statistics.median(g['copies'] for g in got):,.0f} | "
                  f"{statistics.median(g['uncopied'] for g in got):,.0f} | "
                  f"{statistics.median(g['emulation'] for g in got):,.0f} | "
                  f"{statistics.median(g['polls'] for g in got):.2f} | "
                  f"{', '.join(str(g['frames']) for g in got)} | {sum(g['lost'] for g in got)} |")
            summary.append(f"SUMMARY exact_ir program={n} rounds={len(got)} "
                           f"ir_per_frame={statistics.median(g['outside'] for g in got):.0f} "
                           f"spread_pct={spread([g['outside'] for g in got])[3]:.3f}")
        print()
        for a, b in pairs:
            per = ratios(rounds, a, b, "outside")
            if per:
                m, lo, hi, pct = spread(per)
                print(f"- {a} / {b}, instructions per frame: **{m:.3f}** (per round {lo:.3f} - {hi:.3f}, ±{pct:.2f} %)")
                summary.append(f"SUMMARY exact_ir_ratio program={a} reference={b} ratio={m:.4f} "
                               f"round_min={lo:.4f} round_max={hi:.4f} spread_pct={pct:.3f}")
        print("\ncallgrind counts each step of a string instruction as one instruction: glibc's memcpy moves a "
              "copy of some kilobytes or more with `rep movsb`, so a 230 kB copy counts 230k here and takes "
              "some microseconds on the CPU. Without the copies:\n")
        for a, b in pairs:
            per = ratios(rounds, a, b, "uncopied")
            if per:
                m, lo, hi, pct = spread(per)
                print(f"- {a} / {b}, instructions per frame without memcpy/memmove: **{m:.3f}** "
                      f"(per round {lo:.3f} - {hi:.3f}, ±{pct:.2f} %)")
                summary.append(f"SUMMARY exact_ir_uncopied_ratio program={a} reference={b} ratio={m:.4f} "
                               f"round_min={lo:.4f} round_max={hi:.4f} spread_pct={pct:.3f}")
        if two_rounds:
            print("\nTwo cameras (1024 bytes a microframe each), instructions per frame outside the emulation:\n")
            print("| way | process | instructions / frame | frames per round | lost in the windows |")
            print("|---|---|---|---|---|")
            for k in ("alone CS0001", "pair CS0001", "pair CS0002"):
                got = [x[k] for x in two_rounds if k in x]
                if got:
                    way, proc = k.split()
                    print(f"| {way} | tavrik {proc} | {fmt([g['outside'] for g in got])} | "
                          f"{', '.join(str(g['frames']) for g in got)} | {sum(g['lost'] for g in got)} |")
            print()
            for k in ("pair CS0001", "pair CS0002"):
                per = ratios(two_rounds, k, "alone CS0001", "outside")
                if per:
                    m, lo, hi, pct = spread(per)
                    print(f"- {k.split()[1]} in the pair / alone: **{m:.3f}** (per round {lo:.3f} - {hi:.3f}, "
                          f"±{pct:.2f} %)")
                    summary.append(f"SUMMARY exact_ir_two_cameras process={k.split()[1]} ratio={m:.4f} "
                                   f"round_min={lo:.4f} round_max={hi:.4f} spread_pct={pct:.3f}")
        print()

    if not args.no_syscalls:
        probes = ensure_probes()
        if not probes:
            print("(system calls skipped: perf could not put a uprobe on the preload's ioctl)\n")
        else:
            try:
                rounds, two_rounds = [], []
                for r in range(args.rounds):
                    order = names[r % len(names):] + names[:r % len(names)]
                    got = {}
                    for n in order:
                        got.update(syscalls(build, work, f"sc{r}.{n}", [(n, progs[n])], None, args.seconds, probes))
                    rounds.append(got)
                    if args.two_cameras:
                        got = {}
                        for way in (("alone", "pair") if r % 2 == 0 else ("pair", "alone")):
                            try:
                                for k, v in syscalls(build, work, f"sc{r}.{way}", two[way], TWO_CAMERAS,
                                                     args.seconds, probes).items():
                                    got[f"{way} {k}"] = v
                            except (OSError, ValueError, subprocess.SubprocessError) as e:
                                print(f"- two cameras, {way}, round {r}: failed ({e})")
                        two_rounds.append(got)
            finally:
                remove_probes()
            print("System calls per frame as on a real kernel (perf, every syscall entry counted natively; "
                  "each emulated ioctl counted as one ioctl, the socket calls inside it left out):\n")
            print("| program | syscalls / frame | " + " | ".join(SHOWN) + " | other | frames per round | lost |")
            print("|---|---|" + "---|" * (len(SHOWN) + 3))
            rows = [(n, [x[n] for x in rounds if n in x]) for n in names]
            rows += [(k, [x[k] for x in two_rounds if k in x]) for k in ("alone CS0001", "pair CS0001", "pair CS0002")]
            for n, got in rows:
                if not got:
                    continue
                med = {c: statistics.median(g["calls"].get(c, 0) for g in got) for c in SHOWN}
                other = max(0.0, statistics.median(g["total"] - sum(g["calls"].get(c, 0) for c in SHOWN) for g in got))
                print(f"| {n} | {fmt([g['total'] for g in got], 2)} | " + " | ".join(f"{med[c]:.2f}" for c in SHOWN) +
                      f" | {other:.2f} | {', '.join(str(g['frames']) for g in got)} | {sum(g['lost'] for g in got)} |")
                summary.append(f"SUMMARY exact_syscalls program={n.replace(' ', '_')} rounds={len(got)} "
                               f"per_frame={statistics.median(g['total'] for g in got):.3f} "
                               f"spread_pct={spread([g['total'] for g in got])[3]:.3f}")
            print()
            for a, b in pairs + [("pair CS0001", "alone CS0001"), ("pair CS0002", "alone CS0001")]:
                per = ratios(rounds if " " not in a else two_rounds, a, b, "total")
                if per:
                    m, lo, hi, pct = spread(per)
                    print(f"- {a} / {b}, system calls per frame: **{m:.3f}** (per round {lo:.3f} - {hi:.3f}, "
                          f"±{pct:.2f} %)")
                    summary.append(f"SUMMARY exact_syscalls_ratio program={a.replace(' ', '_')} "
                                   f"reference={b.replace(' ', '_')} ratio={m:.4f} round_min={lo:.4f} "
                                   f"round_max={hi:.4f} spread_pct={pct:.3f}")
            print()
    for line in summary:
        print(line)
    if not os.environ.get("EXACT_KEEP"):
        subprocess.run(["rm", "-rf", work])
    else:
        print(f"(work files kept in {work})", file=sys.stderr)


if __name__ == "__main__":
    main()
