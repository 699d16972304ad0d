// What waits for the viewer, and the two threads that write it. The camera
// does not wait for anyone: whatever the completion handlers do not reap in
// time is lost on the bus. So neither they nor the event loop ever wait for
// standard output or standard error. A finished frame is handed to the frame
// queue, a line to the line queue, both bounded, and a writer thread of each
// takes them to the viewer as fast as it reads. Only when nothing waits or
// goes out and the output never waits (a non-blocking pipe description, a
// socket) does the frame's own thread put its record in, by calls that stop
// where the output is full; the rest then goes to the record writer like a
// record it had begun, and the record writer is not woken at all for a
// record that went in whole.
//
// Frames: at most frames_ahead_of_reader whole frames wait for the reader,
// in the output (the pipe or socket) and here together. A reader that falls
// behind gets the newest picture: a newer frame replaces the one waiting
// here that has not begun to go out, and the frames so dropped are counted
// in their own line. A record that has begun goes out whole.
//
// Lines: while nobody reads standard error the queue fills; when it is full
// the oldest STATUS line goes first (then the oldest RAW ZOOM line; button
// events and errors last, once nothing else is left), and one line says how
// many were lost once the queue drains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_info.h"

// ---- frames, free of threads and descriptors ----

// Whole frames that may wait for the reader: one in the output, being read
// or not yet begun, and the newest one here. Two keep the picture a reader
// at 5 frames a second sees within two of its own periods (a third would
// hold an older frame in the pipe for a whole period more), and still let a
// reader at full speed take every frame.
constexpr int frames_ahead_of_reader = 2;

// How many of the last records still have bytes the reader has not taken,
// when the output holds `unread` bytes and `sizes` are the byte counts of
// the records last written, newest last. Counts at least one record for any
// unread byte, and all of `sizes` when they cannot cover `unread` (a socket
// counts the room its bytes take, not the bytes themselves).
int records_unread(int64_t unread, std::span<const size_t> sizes);

// The newest finished frame, waiting to go out: the gathered bytes, of which
// bytes[offset, offset + length) is the image, and the connection of the
// camera it came from.
struct WaitingFrame {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    size_t length = 0;
    uint64_t session = 0;
    bool full = false;
    // With --frame-info: the frame's info record, written just before it.
    std::optional<FrameInfo> info;
};

// Puts the frame gathered in `buffer` into `slot` by swapping storage, so
// that nothing is copied or allocated once the buffers have grown to the
// largest frame; `buffer` comes back empty, for the next frame. True when
// the slot held a frame that had not begun to go out: it is dropped.
bool offer_frame(WaitingFrame& slot, std::vector<uint8_t>& buffer, size_t offset, size_t length, uint64_t session);

// "STATUS Dropped MJPEG frames for a slow reader: N"
std::string slow_reader_drop_line(uint64_t dropped);

// ---- records handed to a pipe without a copy ----

// A record that goes into a pipe by vmsplice leaves its bytes where they
// are: the pipe refers to the pages of the frame's buffer (and of its
// header), and the reader copies them out of those pages when it reads. So
// that buffer must not be gathered into again until the reader has taken
// every byte of the record. The writer keeps such buffers here, each with
// the place in the stream of bytes it put into the pipe where its record
// ends, and takes one back once the pipe's unread bytes show that the reader
// is past that place.
struct SplicedRecord {
    std::vector<uint8_t> bytes;  // the frame's buffer, its image somewhere inside
    uint64_t end_at = 0;         // bytes put into the pipe up to the record's last one
    bool in_pipe = false;
};

// Records whose bytes may be in the pipe at once. While the run goes on only
// frames_ahead_of_reader are ever written ahead of the reader; more go out at
// once only after the stop, and a record that finds every slot still in the
// pipe is written (copied) instead.
constexpr size_t spliced_records_capacity = 4;

struct SplicedRecords {
    std::array<SplicedRecord, spliced_records_capacity> slots;
    uint64_t put = 0;  // bytes put into the pipe so far, records of every kind
};

// A slot whose buffer the reader is done with, when the pipe holds `unread`
// bytes not yet read (unread_output_bytes; -1, not known, frees nothing
// that went into it); null when all are still in the pipe. Bytes that others
// write into the same pipe count as unread too, which only makes the
// answer more careful.
SplicedRecord* free_spliced_slot(SplicedRecords& records, int64_t unread);

// ---- lines, free of threads and descriptors ----

// The lines a full queue gives up first come first in this order.
enum class LineKind { status, raw_zoom, event, error };
LineKind line_kind(std::string_view line);

// Lines waiting for standard error, oldest first, each with its newline.
// The strings keep their storage when taken out, so that the usual short
// line is queued without allocating.
struct LineQueue {
    explicit LineQueue(size_t capacity);
    std::vector<std::string> slots;
    size_t head = 0;    // the oldest line
    size_t count = 0;   // lines waiting
    uint64_t lost = 0;  // lines given up since the last line that said so
};

// Queues `line`. When the queue is full, the oldest line of the first kind
// in LineKind's order that is waiting (the new line included) is given up
// and counted in `lost`.
void push_line(LineQueue& queue, std::string_view line);

// Takes the oldest line into `out` (swapping storage). False when none waits.
bool pop_line(LineQueue& queue, std::string& out);

// "STATUS Lines lost while standard error was not read: N"
std::string lost_lines_line(uint64_t lost);

// Lines that may wait for standard error.
constexpr size_t line_queue_capacity = 256;

// ---- the process's queues and writers ----

// Starts the two writer threads, for records on `record_fd` and lines on
// `line_fd`. From then on log_line and finish_frame queue and return at
// once. Before, and in tests that never call it, both write themselves.
void start_output_writers(int record_fd, int line_fd);
bool output_writers_started();

// A new connection of the camera: its frames are counted afresh ("First
// MJPEG frame delivered" again after a reconnect). Returns its number.
uint64_t begin_output_session();

// Hands a finished frame to the record writer (see offer_frame), or puts
// its record into the output right away when nothing waits and that cannot
// wait; `image` lies inside `buffer`, which comes back empty. Drops,
// counted, the older frame waiting, and says so at most once a second.
// With `info` (--frame-info) the frame's info record goes out just before
// it; a frame it replaces is counted among the losses before it.
void queue_frame(std::vector<uint8_t>& buffer, std::span<const uint8_t> image, uint64_t session,
                 const FrameInfo* info = nullptr);

// Still images wait beside the frame: never replaced by a newer frame or
// still, and written before the waiting frame. At most this many wait; a
// still beyond them (a reader that has not read for as long as that many
// stills took) is refused.
constexpr size_t stills_waiting_max = 4;

// Hands whole records (a still's "VSST" record, with whatever records go
// just before it) to the record writer, which writes them in one piece.
// False, and nothing queued, when stills_waiting_max stills already wait or
// the output is closed.
bool queue_still(std::vector<uint8_t> records);

// True once the output failed or was given up after the stop: later frames
// are not queued.
bool frame_output_closed();

// Queues one line, its newline included.
void queue_line(std::string_view line);

// After the stop: lets the record writer finish what waits (with the
// grace of output after the stop) and ends it. True when the record stream
// is broken (the output failed, or ends inside a record): the run must end
// with status 3. Also writes the drop count not yet said.
bool finish_frame_output();

// The last thing before the exit: lets the line writer write what waits
// (with the grace of output after the stop) and ends it. The run counts as
// stopped from here on, whatever the way out.
void finish_line_output();
