#!/usr/bin/env python3
"""The figures against the goals, from the SUMMARY lines of one run of
bench/run_all.sh: a markdown table with each headline figure, its spread,
the goal, whether the figure meets it, and the command that gives it.

  python3 bench/goals_table.py RUN_OUTPUT [--command KIND=TEXT]...

RUN_OUTPUT is what run_all.sh printed (it calls this at its end with its
own output). KIND is one of profile, exact, ceiling, start_stop,
two_cameras: the command shown for the rows of that benchmark. A figure
whose benchmark did not run (a SKIP_* knob, no perf) is given as "not
run". Spreads:

  sampled CPU    the half-width of the 95 % bootstrap interval of the
                 all-rounds ratio, the rounds resampled (bench/profile_e2e.sh);
  exact counts   the largest distance of a round's ratio from the median of
                 the rounds (bench/exact_counts.py).

Each ratio is also checked against a spread of ±3 %, the precision that
lets the goals be decided.
"""
import argparse
import math
import sys

SPREAD_GOAL_PCT = 3.0


def summaries(path):
    """[(kind, {key: value})] of every SUMMARY line, in order."""
    out = []
    for line in open(path, errors="replace"):
        words = line.split()
        if len(words) < 2 or words[0] != "SUMMARY":
            continue
        fields = {}
        for w in words[2:]:
            k, sep, v = w.partition("=")
            if sep:
                fields[k] = v
        out.append((words[1], fields))
    return out


def find(lines, kind, **match):
    """The last SUMMARY line of `kind` whose fields equal `match`."""
    got = None
    for k, f in lines:
        if k == kind and all(f.get(a) == b for a, b in match.items()):
            got = f
    return got


def num(fields, key):
    try:
        x = float(fields[key])
    except (KeyError, TypeError, ValueError):
        return None
    return None if math.isnan(x) else x


# Goals: (text, test). The test takes the figure and says whether it is met.
AT_MOST_08 = ("at most 0.8x", lambda x: x <= 0.8)
AT_MOST_15 = ("at most 1.5x", lambda x: x <= 1.5)
WITHIN_5 = ("within 5 % of alone", lambda x: abs(x - 1.0) <= 0.05)
BELOW_1 = ("below 1x (cheaper than writev)", lambda x: x < 1.0)
NONE_LOST = ("0 lost", lambda x: x == 0)
BELOW_10_MS = ("below 10 ms", lambda x: x < 10.0)
BELOW_2_MS = ("below 2 ms", lambda x: x < 2.0)


def verdict(goal, x):
    if goal is None:
        return "reported"  # beside a goal that another measure decides, or no goal
    return goal[0] + ": " + ("**met**" if goal[1](x) else "**missed**")


def sampled_how(fields):
    """How the profile's programs ran, for the row's name: side by side (at
    once, each on its own CPUs) or one after the other."""
    mode = (fields or {}).get("mode")
    return {"side_by_side": ", side by side", "one_after_another": ", one after the other"}.get(mode, "")


# A bootstrap over fewer rounds than this can come out narrow by chance:
# such a spread is shown, but not taken as below the goal.
MIN_SPREAD_ROUNDS = 5


def spread_verdict(pct, rounds=None):
    if rounds is not None and rounds < 2:
        return "one round: no spread"
    if pct is None:
        return ""
    if rounds is not None and rounds < MIN_SPREAD_ROUNDS:
        return f"±{pct:.2f} % (only {rounds} rounds: too few to tell)"
    return f"±{pct:.2f} % ({'below' if pct < SPREAD_GOAL_PCT else 'not below'} ±{SPREAD_GOAL_PCT:g} %)"


def inverted(fields):
    """A ratio line of b / a as a / b: the ratio, and the spread of the
    inverted per-round range around the inverted median."""
    r, lo, hi = num(fields, "ratio"), num(fields, "round_min"), num(fields, "round_max")
    if not r or not lo or not hi:
        return None, None
    m = 1.0 / r
    return m, max(1.0 / lo - m, m - 1.0 / hi) / m * 100


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("output")
    ap.add_argument("--command", action="append", default=[], help="KIND=TEXT")
    args = ap.parse_args()
    commands = dict(c.split("=", 1) for c in args.command if "=" in c)
    lines = summaries(args.output)
    rows = []

    # How many rounds the ratios of each benchmark come from (the exact
    # counts' ratio lines do not say; their per-program lines do).
    rounds = {"profile": None, "exact_ir": None, "exact_syscalls": None}
    for kind in ("exact_ir", "exact_syscalls"):
        f = find(lines, kind, program="tavrik")
        rounds[kind] = int(num(f, "rounds")) if f and num(f, "rounds") is not None else None

    def row(figure, f, value, spread, goal, kind, text=None, of=None):
        """One row; f is the benchmark's SUMMARY line (None: it did not run);
        of: which counts' rounds the spread comes from."""
        cmd = commands.get(kind, "")
        if value is None:
            rows.append((figure, "not run" if f is None else "n/a", "", goal[0] if goal else "", cmd))
            return
        n = int(num(f, "rounds")) if num(f, "rounds") is not None else rounds.get(of)
        rows.append((figure, text or f"**{value:.3f}x**", spread_verdict(spread, n) if spread is not None else "",
                     verdict(goal, value), cmd))

    for ref, goal in (("uvc_peer", AT_MOST_08), ("reap_floor", AT_MOST_15)):
        f = find(lines, "profile_ratio", program="tavrik", reference=ref)
        row(f"tavrik / {ref}, CPU per 1080p frame outside the emulation (sampled{sampled_how(f)})", f,
            num(f, "ratio") if f else None, num(f, "spread_pct") if f else None, goal, "profile")
        for kind, what in (("exact_ir_ratio", "user-space instructions"),
                           ("exact_ir_uncopied_ratio", "instructions without memcpy/memmove"),
                           ("exact_syscalls_ratio", "system calls")):
            f = find(lines, kind, program="tavrik", reference=ref)
            row(f"tavrik / {ref}, {what} per 1080p frame (exact)", f, num(f, "ratio") if f else None,
                num(f, "spread_pct") if f else None, goal, "exact", of=kind.replace("_uncopied", "").replace("_ratio", ""))

    f = find(lines, "profile_ratio", program="tavrik", reference="tavrik_writev")
    row(f"tavrik / tavrik_writev (records spliced / written), CPU per 1080p frame outside the emulation "
        f"(sampled{sampled_how(f)})", f,
        num(f, "ratio") if f else None, num(f, "spread_pct") if f else None, BELOW_1, "profile")
    for kind, what in (("exact_ir_ratio", "user-space instructions"), ("exact_syscalls_ratio", "system calls")):
        f = find(lines, kind, program="tavrik_writev", reference="tavrik")
        value, spread = inverted(f) if f else (None, None)
        row(f"tavrik / tavrik_writev, {what} per 1080p frame (exact)", f, value, spread, None, "exact",
            of=kind.replace("_ratio", ""))

    spliced, written = find(lines, "ceiling", program="tavrik"), find(lines, "ceiling", program="tavrik_writev")
    for label, f in (("tavrik", spliced), ("tavrik_writev", written)):
        if f is None:
            row(f"ceiling, {label}: frames lost", f, None, None, NONE_LOST, "ceiling")
            continue
        lost = sum(int(num(f, k) or 0) for k in ("lost", "gap", "missing"))
        row(f"ceiling, {label}: frames lost (frame_lost + gaps + reaped but not delivered)", f, lost, None, NONE_LOST,
            "ceiling", text=f"**{lost}** of {f.get('sent', '?')} sent")
        p99 = num(f, "lat_readable_p99_ms")
        row(f"ceiling, {label}: p99 EOF reaped -> record readable", f, p99, None, BELOW_2_MS, "ceiling",
            text=f"**{p99:.3f} ms** (p50 {num(f, 'lat_readable_p50_ms') or float('nan'):.3f})" if p99 is not None
            else None)
    if spliced and written:
        a, b = num(spliced, "outside_cpu_pct"), num(written, "outside_cpu_pct")
        wa, wb = num(spliced, "cpu_pct"), num(written, "cpu_pct")
        value = a / b if a and b else None
        text = (f"**{value:.3f}x**: {a:.2f} % against {b:.2f} % of a core (whole process {wa or float('nan'):.1f} % "
                f"against {wb or float('nan'):.1f} %)" if value else None)
        row("ceiling, CPU outside the emulation, spliced / written", spliced, value, None, BELOW_1, "ceiling", text=text)

    f = find(lines, "start_stop", program="tavrik")
    stop = num(f, "stop_median_ms") if f else None
    row("stop: SIGTERM -> exit, median", f, stop, None, BELOW_10_MS, "start_stop",
        text=f"**{stop:.1f} ms**" if stop is not None else None)

    for proc in ("CS0001", "CS0002"):
        f = find(lines, "exact_ir_two_cameras", process=proc)
        row(f"two cameras, {proc} in the pair / alone, user-space instructions per frame (exact)", f,
            num(f, "ratio") if f else None, num(f, "spread_pct") if f else None, WITHIN_5, "exact", of="exact_ir")
        f = find(lines, "exact_syscalls_ratio", program=f"pair_{proc}", reference="alone_CS0001")
        row(f"two cameras, {proc} in the pair / alone, system calls per frame (exact)", f,
            num(f, "ratio") if f else None, num(f, "spread_pct") if f else None, WITHIN_5, "exact",
            of="exact_syscalls")
    f = find(lines, "two_cameras")
    for i, proc in ((1, "CS0001"), (2, "CS0002")):
        row(f"two cameras, {proc} in the pair / alone, CPU outside the emulation (sampled, median of rounds)", f,
            num(f, f"outside_ratio{i}") if f else None, None, None, "two_cameras")

    print("## The figures against the goals\n")
    print("| figure | value | spread | goal | command (BUILD: the build folder) |")
    print("|---|---|---|---|---|")
    for figure, value, spread, goal, cmd in rows:
        print(f"| {figure} | {value} | {spread} | {goal} | {f'`{cmd}`' if cmd else ''} |")
    print()
    print("Spread: for the sampled CPU the half-width of the 95 % bootstrap interval of the all-rounds ratio "
          "(rounds resampled), for the exact counts the largest distance of a round's ratio from the median of "
          "the rounds; both in per cent of the ratio.")
    print()
    met = sum("**met**" in goal for _, _, _, goal, _ in rows)
    missed = sum("**missed**" in goal for _, _, _, goal, _ in rows)
    spread_missed = sum("not below" in spread for _, _, spread, _, _ in rows)
    print(f"SUMMARY goals met={met} missed={missed} not_run={sum(v == 'not run' for _, v, _, _, _ in rows)} "
          f"spread_not_below_{SPREAD_GOAL_PCT:g}pct={spread_missed}")

if __name__ == "__main__":
    main()
