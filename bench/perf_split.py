"""Splits the samples of a perf profile (perf script --no-inline -F time,ip,sym,dso,
with call chains) of a program streaming from camsim into where the CPU went.

Every sample falls in one bucket:
  emulation       the stack passes through umockdev's preload: the socket round
                  trips that stand in for the kernel's usbfs, which a real camera
                  would not cost (a real kernel's reap copies the URB's data in
                  microseconds);
  program         the program's own executable;
  libusb, libuvc  those libraries' user-space code;
  libc/libstdc++  the C and C++ runtime (libc, libstdc++, libm, libgcc, ld.so);
  kernel writev   the kernel, inside the program's writes to standard output;
  kernel other    the kernel, for the program's other system calls (poll,
                  timerfd, futex) and page faults.
All but emulation carry over to real hardware. Used by bench/profile_e2e.sh
and bench/ceiling.py.
"""
import re

BUCKETS = ("program", "libusb", "libuvc", "libc/libstdc++", "kernel writev", "kernel other")
RUNTIME = ("libc.so", "libstdc++", "libm.so", "libgcc_s", "ld-linux", "libpthread")


def samples(path, with_pid=False):
    """(time in ns, [(symbol, dso), ...] leaf first) per sample; with_pid:
    (pid, time, stack), for a script made with -F pid,time,ip,sym,dso."""
    header = re.compile(r"^\s*(?:(\d+)\s+)?(\d+)\.(\d+):\s*$")
    pid, t, stack = None, None, []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = header.match(line)
        if m:
            if t is not None:
                yield (pid, t, stack) if with_pid else (t, stack)
            pid = int(m.group(1)) if m.group(1) else None
            t, stack = int(m.group(2)) * 10**9 + int(m.group(3).ljust(9, "0")[:9]), []
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
        if m and t is not None:
            stack.append((m.group(2).split("+")[0], m.group(3)))
    if t is not None:
        yield (pid, t, stack) if with_pid else (t, stack)


def bucket(executable, stack):
    """(bucket, detail): detail is the user-space function that entered the
    kernel for kernel buckets, the leaf function for the program and the
    runtime, else None."""
    if any("umockdev" in dso for _, dso in stack):
        return "emulation", None
    user = [(s, d) for s, d in stack if "kernel" not in d]
    if stack and "kernel" in stack[0][1]:
        entry = user[0][0] if user else "?"
        return ("kernel writev" if "writev" in entry or entry in ("__libc_write", "write") else "kernel other"), entry
    dso = user[0][1] if user else "?"
    base = dso.rsplit("/", 1)[-1]
    if base == executable:
        return "program", user[0][0]
    if "libusb" in base:
        return "libusb", None
    if "libuvc" in base:
        return "libuvc", None
    if any(base.startswith(r) for r in RUNTIME):
        return "libc/libstdc++", user[0][0]
    return "kernel other" if base == "?" else "libc/libstdc++", base
