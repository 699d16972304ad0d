"""Reading the record stream on tavrik's standard output, for viewers in Python.

The stream is records back to back, nothing between them. Every record is
four ASCII bytes that give its type, the length N of what follows as an
unsigned 32-bit little-endian number, and N bytes of data. The types:
b"VSCP" (FRAME: one JPEG image of the video) and, only when the viewer asks
for them, b"VSFI" (FRAME_INFO: the frame information of the image record
that follows it, read by decode_frame_info) and b"VSST" (STILL: a still
image, a JPEG that is not a video frame). More types may follow. A viewer
acts on the types it knows and passes over the others: their length has
already been skipped, so a viewer written now keeps working when tavrik
writes new kinds of record.

    import subprocess, tavrik_records

    tavrik = subprocess.Popen(["tavrik"], stdout=subprocess.PIPE)
    for record in tavrik_records.read_records(tavrik.stdout):
        if record.type == tavrik_records.FRAME:
            show_jpeg(record.data)
        elif record.type == tavrik_records.FRAME_INFO:
            info = tavrik_records.decode_frame_info(record.data)  # of the image that follows
        # anything else: not for this viewer

read_records ends at the end of the stream between two records and raises
RecordStreamError for a stream that ends inside a record or carries a length
above max_length. Parser takes the stream in whatever chunks a non-blocking
reader (asyncio, a GUI toolkit's descriptor watch) delivers.
"""

import struct
from typing import BinaryIO, Iterator, List, NamedTuple, Optional

__all__ = [
    "FRAME",
    "FRAME_INFO",
    "STILL",
    "HEADER_SIZE",
    "DEFAULT_MAX_LENGTH",
    "FRAME_INFO_SIZE",
    "FLAG_STILL",
    "FLAG_RETIMED",
    "FLAG_ARRIVAL",
    "FLAG_HAS_PTS",
    "Record",
    "FrameInfo",
    "RecordStreamError",
    "Parser",
    "read_records",
    "decode_frame_info",
]

# A JPEG image, from its FF D8 through its FF D9: one frame of the camera.
FRAME = b"VSCP"
# The frame information of the image record that follows it (a FRAME, or a
# STILL when FLAG_STILL is set).
FRAME_INFO = b"VSFI"
# A still image the viewer asked for (a JPEG), never a frame of the video.
STILL = b"VSST"
# The type and length in front of every record's data.
HEADER_SIZE = 8
# A length above this is taken as a damaged stream rather than waited for;
# tavrik's records stay far below it (the README states the largest).
DEFAULT_MAX_LENGTH = 64 << 20


class Record(NamedTuple):
    type: bytes  # four bytes, e.g. FRAME
    data: bytes


# A FRAME_INFO record's data, layout version 1: 48 bytes, little-endian, the
# fields of FrameInfo in order (the README has the offsets). A later layout
# only appends fields, so a reader takes the first 48 bytes.
FRAME_INFO_SIZE = 48
_FRAME_INFO_LAYOUT = struct.Struct("<HHIQqqqIHH")
FLAG_STILL = 0x0001  # the record that follows is a STILL
FLAG_RETIMED = 0x0002  # the clock fit started again: capture times may step here
FLAG_ARRIVAL = 0x0004  # the camera sends no clock: capture_ns is the first arrival
FLAG_HAS_PTS = 0x0008  # pts holds the payload headers' PTS


class FrameInfo(NamedTuple):
    version: int  # the layout version, 1 or later
    flags: int  # FLAG_...
    lost_before: int  # frames the camera began that did not come out just before this one
    sequence: int  # counts every frame the camera began, from 0
    capture_ns: int  # when the camera captured it, CLOCK_MONOTONIC ns
    first_arrival_ns: int  # when its first payload arrived, CLOCK_MONOTONIC ns
    last_arrival_ns: int  # when its last payload arrived
    pts: int  # the raw PTS of its payload headers (camera clock ticks)
    width: int
    height: int


def decode_frame_info(data: bytes) -> Optional[FrameInfo]:
    """The fields of a FRAME_INFO record's data, or None when it is shorter
    than layout 1 or says version 0."""
    if len(data) < FRAME_INFO_SIZE:
        return None
    info = FrameInfo(*_FRAME_INFO_LAYOUT.unpack_from(data))
    return info if info.version != 0 else None


class RecordStreamError(Exception):
    """The stream is not a whole tavrik record stream."""


class Parser:
    """Cuts a stream given in chunks of any size into records."""

    def __init__(self, max_length: int = DEFAULT_MAX_LENGTH) -> None:
        self.max_length = max_length
        self._pending = bytearray()
        self._error: Optional[RecordStreamError] = None

    def feed(self, chunk: bytes) -> List[Record]:
        """Adds bytes of the stream; returns the records they complete.

        A damaged stream raises RecordStreamError, from the call after the one
        that returned the last whole record before the damage."""
        if self._error:
            raise self._error
        self._pending += chunk
        records = []
        at = 0
        while len(self._pending) - at >= HEADER_SIZE:
            (length,) = struct.unpack_from("<I", self._pending, at + 4)
            if length > self.max_length:
                self._error = RecordStreamError(
                    f"a record of {length} bytes is longer than {self.max_length}: "
                    "not a tavrik record stream, or a damaged one"
                )
                break
            end = at + HEADER_SIZE + length
            if end > len(self._pending):
                break
            records.append(Record(bytes(self._pending[at : at + 4]), bytes(self._pending[at + HEADER_SIZE : end])))
            at = end
        del self._pending[:at]
        if self._error and not records:
            raise self._error
        return records

    def finish(self) -> None:
        """The stream has ended: raises RecordStreamError inside a record."""
        if self._error:
            raise self._error
        if self._pending:
            raise RecordStreamError(f"the stream ends inside a record, after {len(self._pending)} of its bytes")


def read_records(stream: BinaryIO, max_length: int = DEFAULT_MAX_LENGTH, chunk_size: int = 1 << 16) -> Iterator[Record]:
    """Yields every record of a binary stream (e.g. a pipe) until it ends."""
    parser = Parser(max_length)
    read = getattr(stream, "read1", stream.read)
    while True:
        chunk = read(chunk_size)
        if not chunk:
            parser.finish()
            return
        yield from parser.feed(chunk)
