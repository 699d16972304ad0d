#!/usr/bin/env python3
"""The requests a program made of the emulated camera, from a camsim trace, one
line each and in order, without what changes from run to run: times, URB ids,
submission counts, and the steady repetitions of streaming (isochronous
submissions after the first eight, reaps, zoom polls), whose number and
place depend on how long the run took. Two runs of the same scenario by two builds can be
compared with diff, request for request.

    scripts/trace-requests.py TRACE.jsonl
"""
import json
import sys

# Fields of a request that say what was asked; the rest is timing or ids.
KEPT = ("signal", "req", "if", "alt", "code", "driver", "ep", "type", "len", "packets", "setup", "flags",
        "result", "errno", "name", "wLength", "out", "status")


def describe(e):
    # A URB that completes just as the stop discards it is no longer found
    # (EINVAL, no endpoint), or not discarded at all: how many of the stop's
    # discards find their URB is timing, so a run of them is one line.
    if e["ev"] == "discard":
        return "discards"
    return e["ev"] + " " + " ".join(f"{k}={e[k]}" for k in KEPT if k in e)


def steady(e, iso_seen):
    """Streaming's repetitions: their number depends on how long the run took."""
    if e["ev"] == "reap":
        return True
    if e["ev"] == "ioctl" and e.get("req") == "REAPURBNDELAY":
        return True
    if e["ev"] == "submit" and e.get("type") == "iso" and iso_seen > 8:
        return True
    if e["ev"] == "control" and e.get("name") == "ZOOM GET_CUR":
        return True
    # The zoom poll's own control submission: GET_CUR of entity 5, selector 2.
    setup = str(e.get("setup", "")).replace(" ", "").lower()
    if e["ev"] == "submit" and e.get("type") == "ctrl" and setup.startswith("a1810002"):
        return True
    return False


def main(path):
    iso_seen = 0
    last = None
    with open(path) as f:
        for raw in f:
            e = json.loads(raw)
            if e.get("ev") not in ("ioctl", "submit", "discard", "control", "reap", "signal"):
                continue
            if e["ev"] == "submit" and e.get("type") == "iso":
                iso_seen += 1
            if steady(e, iso_seen):
                continue
            line = describe(e)
            if line == last == "discards":
                continue
            print(line)
            last = line


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
