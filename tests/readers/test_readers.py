#!/usr/bin/env python3
"""The record readers for viewers read the same streams alike.

Each case is a stream and what a reader must make of it: the records, in
order, each as (type, length, sum of its bytes, the fields of a frame info
record as its decoder reads them), and how the stream ends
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


def info_text(fields):
    if fields is None:
        return "undecodable"
    return "v={} flags={} lost={} seq={} capture={} first={} last={} pts={} size={}x{}".format(*fields)


def summary(kind, data, info=""):
    return (kind.decode("ascii"), len(data), sum(data) & 0xFFFFFFFF, info)


def info_record(version, flags, lost, seq, capture, first, last, pts, width, height, extra=b""):
    """A frame info record as the README's table lays it out, and its summary."""
    data = (
        struct.pack("<H", version)
        + struct.pack("<H", flags)
        + struct.pack("<I", lost)
        + struct.pack("<Q", seq)
        + struct.pack("<q", capture)
        + struct.pack("<q", first)
        + struct.pack("<q", last)
        + struct.pack("<I", pts)
        + struct.pack("<H", width)
        + struct.pack("<H", height)
        + extra
    )
    fields = (version, flags, lost, seq, capture, first, last, pts, width, height)
    return record(b"VSFI", data), summary(b"VSFI", data, info_text(fields))


JPEG_A = b"\xff\xd8" + bytes(range(200)) + b"\xff\xd9"
JPEG_B = b"\xff\xd8" + b"\x55" * 5000 + b"\xff\xd9"
# A kind a later tavrik may write, which today's viewers must pass over.
UNKNOWN = b"\x01\x02\x03\x04\x05\x06\x07"
INFO_A, INFO_A_SUM = info_record(1, 0x000A, 2, 41, 8_123_456_789_012, 8_123_457_301_000, 8_123_468_102_000, 0xDEADBEEF, 1280, 720)
# A still's info, with a time before the clock's zero and a later layout's extra bytes.
INFO_S, INFO_S_SUM = info_record(2, 0x0001, 0, 2**63 - 1, -5, 1, 2, 0, 2592, 1944, extra=b"\xee" * 8)
SHORT_INFO = b"\x01\x00" + bytes(45)

CASES = [
    ("no records at all", b"", [], "end"),
    (
        "every kind tavrik writes: frame records of several sizes",
        record(b"VSCP", JPEG_A) + record(b"VSCP", JPEG_B) + record(b"VSCP", JPEG_A),
        [summary(b"VSCP", JPEG_A), summary(b"VSCP", JPEG_B), summary(b"VSCP", JPEG_A)],
        "end",
    ),
    (
        "every kind with frame information: info and frame, info and still",
        INFO_A + record(b"VSCP", JPEG_A) + INFO_S + record(b"VSST", JPEG_B) + record(b"VSCP", JPEG_A),
        [INFO_A_SUM, summary(b"VSCP", JPEG_A), INFO_S_SUM, summary(b"VSST", JPEG_B), summary(b"VSCP", JPEG_A)],
        "end",
    ),
    (
        "a kind the reader does not know, and an empty one, between frames",
        record(b"VSCP", JPEG_A) + record(b"ZZFI", UNKNOWN) + record(b"ABCD", b"") + record(b"VSCP", JPEG_B),
        [summary(b"VSCP", JPEG_A), summary(b"ZZFI", UNKNOWN), summary(b"ABCD", b""), summary(b"VSCP", JPEG_B)],
        "end",
    ),
    (
        "an info record shorter than its layout: read, but not decoded",
        record(b"VSFI", SHORT_INFO) + record(b"VSCP", JPEG_A),
        [summary(b"VSFI", SHORT_INFO, "undecodable"), summary(b"VSCP", JPEG_A)],
        "end",
    ),
    (
        "cut inside an info record",
        record(b"VSCP", JPEG_A) + INFO_A[:-1],
        [summary(b"VSCP", JPEG_A)],
        "cut",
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
        kind, length, total, *info = line.split(" ", 3)
        records.append((kind, int(length), int(total), info[0] if info else ""))
    end = lines[-1] if lines else "(nothing)"
    return records, "end" if end == "end" else end.split(" ")[1] if end.startswith("error ") else end


def python_summary(tavrik_records, r):
    if r.type != tavrik_records.FRAME_INFO:
        return summary(r.type, r.data)
    info = tavrik_records.decode_frame_info(r.data)
    return summary(r.type, r.data, info_text(None if info is None else tuple(info)))


def run_python(tavrik_records, stream, chunk):
    parser = tavrik_records.Parser()
    records = []
    try:
        for at in range(0, len(stream), chunk):
            records += [python_summary(tavrik_records, r) for r in parser.feed(stream[at : at + chunk])]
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
        got = [python_summary(tavrik_records, r) for r in tavrik_records.read_records(f)]
        check("python read_records", got, CASES[2][2])
        frames = [r.data for r in tavrik_records.read_records(open(os.devnull, "rb"))]
        check("python read_records on an empty stream", frames, [])

    if opts.frames:
        # tavrik-frames: a line per image with its info, the images and stills
        # saved apart; strict about kinds it does not know.
        expected = (
            "frame seq=41 capture=8123456789012 first=8123457301000 last=8123468102000 size=1280x720 lost=2 "
            "bytes=204 flags=retimed\n"
            "still seq=9223372036854775807 capture=-5 first=1 last=2 size=2592x1944 lost=0 bytes=5004 flags=still\n"
            "frame bytes=204\n"
        )
        run = subprocess.run([opts.frames, "--info"], input=CASES[2][1], capture_output=True, check=False)
        check("tavrik-frames --info", (run.returncode, run.stdout.decode()), (0, expected))
        with tempfile.TemporaryDirectory() as work:
            stream = CASES[2][1] + CASES[1][1]
            run = subprocess.run([opts.frames, work], input=stream, capture_output=True, check=False)
            check("tavrik-frames DIR: status", run.returncode, 0)
            files = sorted(os.listdir(work))
            check("tavrik-frames DIR: files", files, [f"frame-00000{i}.jpg" for i in range(1, 6)] + ["still-000001.jpg"])
            with open(os.path.join(work, "still-000001.jpg"), "rb") as still:
                check("tavrik-frames DIR: the still", still.read(), JPEG_B)
            summary_line = run.stderr.decode().splitlines()[-1].split(" in ")[0]
            check("tavrik-frames DIR: summary", summary_line, "5 frames, 5820 image bytes")
        run = subprocess.run([opts.frames, "--info"], input=CASES[3][1], capture_output=True, check=False)
        check("tavrik-frames --info on an unknown kind: status", run.returncode, 1)
        run = subprocess.run([opts.frames, "--mjpeg"], input=CASES[2][1], capture_output=True, check=False)
        check("tavrik-frames --mjpeg leaves the still out", (run.returncode, run.stdout), (0, JPEG_A + JPEG_A))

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
