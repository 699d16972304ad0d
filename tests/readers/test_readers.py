#!/usr/bin/env python3
"""The record readers for viewers read the same streams alike.

Each case is a stream and what a reader must make of it: the records, in
order, each as (type, length, sum of its bytes), and how the stream ends
("end", "cut" or "too-long"). Every reader program (tavrik/records.h built as
C and as C++) reads it from a pipe, and the Python module reads it whole and
one byte at a time. Then a real stream: the emulated camera in front of
tavrik for two seconds, which every reader must cut into the same JPEG
records that tavrik-frames counts.

    test_readers.py --module-dir DIR --reader PROG [--reader PROG]...
                    [--camsim CAMSIM --tavrik TAVRIK --frames TAVRIK_FRAMES]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile


def record(kind, data):
    return kind + struct.pack("<I", len(data)) + data


def summary(kind, data):
    return (kind.decode("ascii"), len(data), sum(data) & 0xFFFFFFFF)


JPEG_A = b"\xff\xd8" + bytes(range(200)) + b"\xff\xd9"
JPEG_B = b"\xff\xd8" + b"\x55" * 5000 + b"\xff\xd9"
# A kind a later tavrik may write, which today's viewers must pass over.
INFO = b"\x01\x02\x03\x04\x05\x06\x07"

CASES = [
    ("no records at all", b"", [], "end"),
    (
        "every kind tavrik writes: frame records of several sizes",
        record(b"VSCP", JPEG_A) + record(b"VSCP", JPEG_B) + record(b"VSCP", JPEG_A),
        [summary(b"VSCP", JPEG_A), summary(b"VSCP", JPEG_B), summary(b"VSCP", JPEG_A)],
        "end",
    ),
    (
        "a kind the reader does not know, and an empty one, between frames",
        record(b"VSCP", JPEG_A) + record(b"VSFI", INFO) + record(b"ABCD", b"") + record(b"VSCP", JPEG_B),
        [summary(b"VSCP", JPEG_A), summary(b"VSFI", INFO), summary(b"ABCD", b""), summary(b"VSCP", JPEG_B)],
        "end",
    ),
    (
        "cut inside a header",
        record(b"VSCP", JPEG_A) + record(b"VSCP", JPEG_B)[:5],
        [summary(b"VSCP", JPEG_A)],
        "cut",
    ),
    (
        "cut inside the data",
        record(b"VSCP", JPEG_A) + record(b"VSCP", JPEG_B)[:-1],
        [summary(b"VSCP", JPEG_A)],
        "cut",
    ),
    (
        "a length no record has",
        record(b"VSCP", JPEG_A) + b"VSCP\xff\xff\xff\xff" + JPEG_B,
        [summary(b"VSCP", JPEG_A)],
        "too-long",
    ),
]


def run_reader(program, stream):
    out = subprocess.run([program], input=stream, stdout=subprocess.PIPE, check=False).stdout.decode()
    lines = out.splitlines()
    records = []
    for line in lines[:-1]:
        kind, length, total = line.rsplit(" ", 2)
        records.append((kind, int(length), int(total)))
    end = lines[-1] if lines else "(nothing)"
    return records, "end" if end == "end" else end.split(" ")[1] if end.startswith("error ") else end


def run_python(tavrik_records, stream, chunk):
    parser = tavrik_records.Parser()
    records = []
    try:
        for at in range(0, len(stream), chunk):
            records += [summary(r.type, r.data) for r in parser.feed(stream[at : at + chunk])]
        parser.finish()
    except tavrik_records.RecordStreamError as error:
        return records, "too-long" if "longer than" in str(error) else "cut"
    return records, "end"


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--module-dir", required=True)
    args.add_argument("--reader", action="append", default=[])
    args.add_argument("--camsim")
    args.add_argument("--tavrik")
    args.add_argument("--frames")
    opts = args.parse_args()
    sys.path.insert(0, opts.module_dir)
    import tavrik_records

    failures = []

    def check(what, got, expected):
        if got != expected:
            failures.append(f"{what}: got {got}, expected {expected}")

    for name, stream, records, end in CASES:
        for program in opts.reader:
            check(f"{os.path.basename(program)}: {name}", run_reader(program, stream), (records, end))
        for chunk in (max(len(stream), 1), 1):
            check(f"python, {chunk}-byte pieces: {name}", run_python(tavrik_records, stream, chunk), (records, end))

    # read_records over a pipe, as the README's example uses it.
    with tempfile.TemporaryFile() as f:
        f.write(CASES[2][1])
        f.seek(0)
        got = [summary(r.type, r.data) for r in tavrik_records.read_records(f)]
        check("python read_records", got, CASES[2][2])
        frames = [r.data for r in tavrik_records.read_records(open(os.devnull, "rb"))]
        check("python read_records on an empty stream", frames, [])

    if opts.camsim:
        with tempfile.TemporaryDirectory() as work:
            stream_file = os.path.join(work, "camera.vscp")
            with open(stream_file, "wb") as out:
                subprocess.run(
                    [opts.camsim, "--seconds", "2", "--", opts.tavrik, "--width", "640", "--height", "480"],
                    stdout=out,
                    stderr=subprocess.DEVNULL,
                    check=True,
                )
            with open(stream_file, "rb") as f:
                stream = f.read()
            frames_dir = os.path.join(work, "frames")
            with open(stream_file, "rb") as f:
                subprocess.run([opts.frames, frames_dir], stdin=f, stderr=subprocess.DEVNULL, check=True)
            expected = []
            for name in sorted(os.listdir(frames_dir)):
                with open(os.path.join(frames_dir, name), "rb") as image:
                    expected.append(summary(b"VSCP", image.read()))
            if len(expected) < 20:
                failures.append(f"the camera's stream holds only {len(expected)} frames")
            for program in opts.reader:
                check(f"{os.path.basename(program)}: tavrik's stream", run_reader(program, stream), (expected, "end"))
            check("python: tavrik's stream", run_python(tavrik_records, stream, 65536), (expected, "end"))

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"record readers: {len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
