// The frame queue, the line queue and their writer threads (see
// output_queues.h).
//
// Each writer owns its descriptor: records are written by one thread only,
// lines by one other, so no write ever needs the two to agree. The
// completion handlers, the zoom thread and the event loop only take a
// mutex that a writer holds for a swap or a pop, never across a write.
#include "output_queues.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "frame_stamps.h"
#include "log.h"
#include "output.h"
#include "shared_state.h"
#include "stop_signals.h"
#include "video_path.h"

int records_unread(int64_t unread, std::span<const size_t> sizes) {
    if (unread <= 0) return 0;
    int records = 0;
    int64_t covered = 0;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
        ++records;
        covered += static_cast<int64_t>(*it);
        if (covered >= unread) return records;
    }
    return std::max(records, 1);
}

bool offer_frame(WaitingFrame& slot, std::vector<uint8_t>& buffer, size_t offset, size_t length, uint64_t session) {
    const bool replaced = slot.full;
    slot.bytes.swap(buffer);
    buffer.clear();
    slot.offset = offset;
    slot.length = length;
    slot.session = session;
    slot.full = true;
    return replaced;
}

SplicedRecord* free_spliced_slot(SplicedRecords& records, int64_t unread) {
    // The reader has taken every byte put into the pipe before `taken`.
    const uint64_t taken =
        unread < 0 ? 0 : records.put - std::min<uint64_t>(records.put, static_cast<uint64_t>(unread));
    SplicedRecord* found = nullptr;
    for (SplicedRecord& slot : records.slots) {
        if (slot.in_pipe && unread >= 0 && slot.end_at <= taken) slot.in_pipe = false;
        if (!slot.in_pipe && found == nullptr) found = &slot;
    }
    return found;
}

std::string slow_reader_drop_line(uint64_t dropped) {
    return "STATUS Dropped MJPEG frames for a slow reader: " + std::to_string(dropped);
}

LineKind line_kind(std::string_view line) {
    // The kinds as the viewer tells them, by the first word; anything else
    // counts as a status line.
    struct Prefix {
        std::string_view text;
        LineKind kind;
    };
    static constexpr std::array<Prefix, 3> prefixes = {{
        {"RAW ZOOM", LineKind::raw_zoom},
        {"EVENT", LineKind::event},
        {"ERROR", LineKind::error},
    }};
    for (const Prefix& p : prefixes)
        if (line.starts_with(p.text)) return p.kind;
    return LineKind::status;
}

LineQueue::LineQueue(size_t capacity) : slots(std::max<size_t>(capacity, 1)) {
    for (std::string& s : slots) s.reserve(128);
}

namespace {

std::string& slot_at(LineQueue& queue, size_t index) { return queue.slots[(queue.head + index) % queue.slots.size()]; }

// Takes the line at `index` (0: the oldest) out of the queue, the later
// ones moving up, each keeping its storage.
void remove_line(LineQueue& queue, size_t index) {
    for (size_t i = index; i + 1 < queue.count; ++i) slot_at(queue, i).swap(slot_at(queue, i + 1));
    --queue.count;
}

constexpr std::array<LineKind, 4> give_up_order = {LineKind::status, LineKind::raw_zoom, LineKind::event,
                                                   LineKind::error};

}  // namespace

void push_line(LineQueue& queue, std::string_view line) {
    if (queue.count == queue.slots.size()) {
        const LineKind incoming = line_kind(line);
        for (const LineKind kind : give_up_order) {
            size_t i = 0;
            while (i < queue.count && line_kind(slot_at(queue, i)) != kind) ++i;
            if (i < queue.count) {
                remove_line(queue, i);
                ++queue.lost;
                break;
            }
            if (incoming == kind) {
                ++queue.lost;
                return;
            }
        }
    }
    slot_at(queue, queue.count).assign(line);
    ++queue.count;
}

bool pop_line(LineQueue& queue, std::string& out) {
    if (queue.count == 0) return false;
    std::string& oldest = slot_at(queue, 0);
    out.swap(oldest);
    oldest.clear();
    queue.head = (queue.head + 1) % queue.slots.size();
    --queue.count;
    return true;
}

std::string lost_lines_line(uint64_t lost) {
    return "STATUS Lines lost while standard error was not read: " + std::to_string(lost);
}

namespace {

using Clock = std::chrono::steady_clock;

// While a frame waits for the reader to take the one in the output, the
// output is looked at this often.
constexpr auto reader_check_period = std::chrono::milliseconds(2);

// A frame record on its way into the output, as the runs of bytes it goes
// out in: the lead (the info record, with --frame-info, and the record
// header) with the image's first `head` bytes by writev, then the image's
// next `pages` bytes (whole pages) by vmsplice, then the rest by writev.
// Written, `head` is the whole image and `pages` 0: one writev.
struct RecordParts {
    std::array<uint8_t, 8 + frame_info_size + 8> lead{};
    size_t lead_length = 0;
    size_t head = 0;
    size_t pages = 0;
    size_t done = 0;  // bytes of the record already in the output
};

// A record begun on the event loop that the output had no room for all of:
// the record writer puts in the rest, waiting for the reader as it must.
struct BegunRecord {
    WaitingFrame frame;
    RecordParts parts;
    SplicedRecord* slot = nullptr;  // where its buffer goes once the record is in the pipe
};

struct FrameWriter {
    int fd = STDOUT_FILENO;
    OutputKind kind = OutputKind::other;
    bool splice = false;      // records go into a pipe by vmsplice
    bool write_here = false;  // the output never waits (see write_record_here)
    std::mutex mutex;
    std::condition_variable wake;
    WaitingFrame waiting;                     // guarded by mutex
    std::deque<std::vector<uint8_t>> stills;  // guarded by mutex: still records, oldest first
    BegunRecord begun;                        // guarded by mutex: its frame full while the rest waits
    bool held = false;                        // guarded by mutex: a record is going out, on either thread
    bool closing = false;                     // guarded by mutex
    uint64_t dropped = 0;                     // guarded by mutex: frames replaced before they went out
    uint64_t dropped_said = 0;                // guarded by mutex: the count in the last drop line
    Clock::time_point last_said;              // guarded by mutex
    std::atomic<bool> closed{false};          // the output failed or was given up: nothing more goes out
    std::atomic<bool> broken{false};          // ... and the stream is not a whole record stream
    // Belong to whoever holds the output (`held`), one thread at a time:
    // the sizes of the last records written, newest last, and the frames
    // delivered in the camera's connection `session`.
    std::array<size_t, frames_ahead_of_reader> recent{};
    size_t recent_count = 0;
    uint64_t session = 0;
    uint64_t delivered = 0;
    std::thread thread;
};

struct LineWriter {
    int fd = STDERR_FILENO;
    std::mutex mutex;
    std::condition_variable wake;
    LineQueue queue{line_queue_capacity};  // guarded by mutex
    bool closing = false;                  // guarded by mutex
    std::thread thread;
};

FrameWriter g_frames;
LineWriter g_lines;
std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_session{0};

// Whether one more record may go out, seen from the output's unread bytes:
// fewer than frames_ahead_of_reader - 1 of those written are still unread,
// the one waiting here being the last.
bool room_in_output(const FrameWriter& w, int64_t unread) {
    return records_unread(unread, std::span<const size_t>(w.recent.data(), w.recent_count)) <
           frames_ahead_of_reader - 1;
}

// room_in_output, looked at now; also when the reader has gone (the bytes
// it left stay unread for ever): the write then fails and says so.
// `unread` receives the output's unread bytes as they were seen (-1 when not
// looked at or not known).
bool room_ahead_of_reader(const FrameWriter& w, int64_t& unread) {
    unread = unread_output_bytes(w.fd, w.kind);
    if (unread < 0) return true;  // nothing to go by: write, as a file would take it
    if (room_in_output(w, unread)) return true;
    // Bytes wait: is anyone left to read them?
    pollfd pfd{};
    pfd.fd = w.fd;
    pfd.events = POLLOUT;
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// The buffers of spliced records, kept to the end of the process: the pipe
// may still refer to their pages when tavrik exits, and memory given back
// could be handed out and written again before that (the reader would read
// those bytes). The one object is never freed.
SplicedRecords& spliced_records() {
    static SplicedRecords& records = *new SplicedRecords;
    return records;
}

// Records go into a pipe by vmsplice only when it holds at least this much.
constexpr int min_splice_pipe_bytes = 64 * 1024;

// The parts of the record of `image` (and of its info record before it, with
// --frame-info, in the same first write). Into a pipe by vmsplice the
// image's whole pages are spliced and the rest (the bytes before its first
// page boundary, and those after its last one) written. A pipe holds a page
// of a vmsplice in a slot of its own, which nothing is added to later;
// written bytes fill a slot up. Split like this a record takes the pipe's
// slots as densely as a writev would: the next record's header fills up the
// slot of this one's tail. An image with no whole page is written.
RecordParts record_parts(const std::optional<FrameInfo>& info, std::span<const uint8_t> image, bool splice) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    RecordParts parts;
    if (info) {
        const std::array<uint8_t, 8 + frame_info_size> bytes = frame_info_record_bytes(*info);
        std::copy(bytes.begin(), bytes.end(), parts.lead.begin());
        parts.lead_length = bytes.size();
    }
    const std::array<uint8_t, 8> header = record_header(static_cast<uint32_t>(image.size()));
    std::copy(header.begin(), header.end(), parts.lead.begin() + static_cast<ptrdiff_t>(parts.lead_length));
    parts.lead_length += header.size();
    parts.head = image.size();
    if (splice) {
        const auto at = reinterpret_cast<uintptr_t>(image.data());
        const size_t head = std::min<size_t>(image.size(), (page - at % page) % page);
        const size_t pages = (image.size() - head) / page * page;
        if (pages > 0) {
            parts.head = head;
            parts.pages = pages;
        }
    }
    return parts;
}

// Puts the rest of a record into the output, from where `parts.done` says,
// every byte put counted in the splice ring's `put`. With `wait`, whole (see
// write_whole); without, it stops where the output has no room (EAGAIN).
// Returns 0 once the record is whole, otherwise the errno. `spliced` tells
// whether pages of the image are in the pipe: its buffer then must not be
// gathered into until the reader has taken them.
int carry_record(int fd, RecordParts& parts, std::span<const uint8_t> image, bool wait, bool& spliced) {
    auto* bytes = const_cast<uint8_t*>(image.data());
    const size_t lead = parts.lead_length;
    // The runs, each from `from` to `to` in the record's bytes.
    const size_t head_end = lead + parts.head;
    const size_t pages_end = head_end + parts.pages;
    const size_t end = lead + image.size();
    uint64_t& put = spliced_records().put;
    int err = 0;
    if (parts.done < head_end) {
        iovec first[2] = {{parts.lead.data(), lead}, {bytes, parts.head}};
        iovec* iov = first;
        size_t skip = parts.done;
        if (skip >= lead) {
            skip -= lead;
            ++iov;
        }
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + skip;
        iov->iov_len -= skip;
        const int count = static_cast<int>(first + 2 - iov);
        size_t part = 0;
        err = wait ? write_whole(fd, iov, count, &part) : write_now(fd, iov, count, &part);
        parts.done += part;
        put += part;
        if (err != 0) return err;
    }
    if (parts.done < pages_end) {
        iovec middle{bytes + (parts.done - lead), pages_end - parts.done};
        size_t part = 0;
        err = wait ? splice_whole(fd, &middle, 1, &part) : splice_now(fd, &middle, 1, &part);
        parts.done += part;
        put += part;
        if (part > 0) spliced = true;
        if (err != 0) return err;
    }
    if (parts.done < end) {
        iovec last{bytes + (parts.done - lead), end - parts.done};
        size_t part = 0;
        err = wait ? write_whole(fd, &last, 1, &part) : write_now(fd, &last, 1, &part);
        parts.done += part;
        put += part;
    }
    return err;
}

// The slot of the splice ring a record of `frame` may go into by vmsplice,
// or null when it is to be written. `unread` is the pipe's unread bytes if
// just seen, or -1.
SplicedRecord* splice_slot(const FrameWriter& w, int64_t unread) {
    // A narrow pipe holds a few pages, which vmsplice fills by the page
    // rather than by the byte (a reader that goes by the unread bytes would
    // never see it full). The viewer may narrow it at any time: looked at
    // for every record.
    if (!w.splice || splice_refused() || ::fcntl(w.fd, F_GETPIPE_SZ) < min_splice_pipe_bytes) return nullptr;
    if (unread < 0) unread = unread_output_bytes(w.fd, w.kind);
    return free_spliced_slot(spliced_records(), unread);
}

// A record's pages went into the pipe: its buffer, `bytes`, stays in `slot`
// until the reader is past the record's end, and `bytes` takes the slot's
// free one in exchange. Swapping the vectors moves no byte: the pages the
// pipe refers to now belong to the slot. Even a record cut short may have
// pages in the pipe.
void keep_spliced(SplicedRecord& slot, std::vector<uint8_t>& bytes) {
    slot.end_at = spliced_records().put;
    slot.in_pipe = true;
    slot.bytes.swap(bytes);
}

// The output failed, or was given up after the stop: nothing more goes out,
// and the run stops if the output itself failed.
void close_output(FrameWriter& w, int err, size_t written) {
    const RecordLoss loss = record_loss(err, written);
    w.broken.store(loss.broken);
    w.closed.store(true);
    log_line(loss.line);
    if (loss.ends_run) {
        g_running.store(false);
        wake_event_loop();
    }
}

// A frame's record went out whole: `written` bytes, its info record's
// included, of the connection `session`.
void frame_delivered(FrameWriter& w, uint64_t session, size_t written) {
    if (w.recent_count == w.recent.size()) {
        std::rotate(w.recent.begin(), w.recent.begin() + 1, w.recent.end());
        --w.recent_count;
    }
    w.recent[w.recent_count++] = written;
    if (session != w.session) {
        w.session = session;
        w.delivered = 0;
    }
    const std::string line = frame_status_line(++w.delivered);
    if (!line.empty()) log_line(line);
}

// Finishes a record, waiting for the reader as long as it must: one begun
// (`parts.done` > 0) or a fresh one going into `slot` (null: written).
void finish_record(FrameWriter& w, WaitingFrame& frame, RecordParts& parts, SplicedRecord* slot) {
    const std::span<const uint8_t> image(frame.bytes.data() + frame.offset, frame.length);
    bool spliced = parts.done > parts.lead_length + parts.head && parts.pages > 0;
    const int err = carry_record(w.fd, parts, image, true, spliced);
    if (spliced && slot != nullptr) keep_spliced(*slot, frame.bytes);
    if (err != 0) {
        close_output(w, err, parts.done);
        return;
    }
    frame_delivered(w, frame.session, parts.done);
}

// Writes a still's records whole; a failure ends the output as a frame's does.
void write_still_records(FrameWriter& w, std::vector<uint8_t>& records) {
    iovec piece{records.data(), records.size()};
    size_t written = 0;
    const int err = write_whole(w.fd, &piece, 1, &written);
    // Its bytes stand in the pipe before the next spliced record's: they
    // count for where that record ends.
    spliced_records().put += written;
    if (err != 0) close_output(w, err, written);
}

// Gives up the output that this thread held, and wakes the writer for what
// came meanwhile.
void release_output(FrameWriter& w) {
    bool work = false;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.held = false;
        work = w.begun.frame.full || w.waiting.full || !w.stills.empty() || w.closing;
    }
    if (work) w.wake.notify_one();
}

// The count of frames dropped for the reader when it is due to be said (at
// most once a second), otherwise 0. w.mutex is held.
uint64_t drop_count_due(FrameWriter& w) {
    const Clock::time_point now = Clock::now();
    if (w.dropped == w.dropped_said || !damaged_drop_report_due(now, w.last_said)) return 0;
    w.dropped_said = w.dropped;
    w.last_said = now;
    return w.dropped;
}

// On the event loop, when nothing else is waiting or going out: the frame's
// record is put into the output right here, by calls that cannot wait (the
// output is a non-blocking pipe description or a socket). Whole, it costs
// the record writer no wake-up. Begun but not whole, the rest is handed to
// the record writer, which finishes it as it would any record it began.
// False when the record has not begun (the output is busy, holds an unread
// record, or has no room at all): the frame is then queued as ever. With
// true, `buffer` comes back empty.
bool write_record_here(FrameWriter& w, std::vector<uint8_t>& buffer, std::span<const uint8_t> image, uint64_t session,
                       const FrameInfo* info) {
    uint64_t say = 0;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.held || w.waiting.full || !w.stills.empty() || w.begun.frame.full || w.closing || w.closed.load())
            return false;
        w.held = true;
        say = drop_count_due(w);
    }
    // Said before the frame goes out, as when it is queued.
    if (say != 0) log_line(slow_reader_drop_line(say));
    const int64_t unread = unread_output_bytes(w.fd, w.kind);
    if (unread < 0 || !room_in_output(w, unread)) {
        release_output(w);
        return false;
    }
    SplicedRecord* const slot = splice_slot(w, unread);
    std::optional<FrameInfo> frame_info;
    if (info != nullptr) frame_info = *info;
    RecordParts parts = record_parts(frame_info, image, slot != nullptr);
    bool spliced = false;
    const int err = carry_record(w.fd, parts, image, false, spliced);
    if (err == EAGAIN && parts.done == 0) {
        release_output(w);
        return false;
    }
    if (err == EAGAIN) {
        // Begun: the frame's buffer goes with the rest to the writer.
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            WaitingFrame& frame = w.begun.frame;
            offer_frame(frame, buffer, static_cast<size_t>(image.data() - buffer.data()), image.size(), session);
            frame.info = frame_info;
            w.begun.parts = parts;
            w.begun.slot = slot;
            w.held = false;
        }
        w.wake.notify_one();
        return true;
    }
    if (spliced && slot != nullptr) keep_spliced(*slot, buffer);
    buffer.clear();
    if (err != 0)
        close_output(w, err, parts.done);
    else
        frame_delivered(w, session, parts.done);
    release_output(w);
    return true;
}

void write_records() {
    FrameWriter& w = g_frames;
    WaitingFrame writing;
    BegunRecord begun;
    std::vector<uint8_t> still;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.wake.wait(lock, [&] {
                return !w.held && (w.begun.frame.full || w.waiting.full || !w.stills.empty() || w.closing);
            });
            if (w.begun.frame.full) {
                // A record begun goes out whole, before anything else.
                std::swap(begun, w.begun);
                w.begun.frame.full = false;
                w.begun.frame.bytes.clear();
                w.held = true;
            } else if (!w.stills.empty()) {
                still.swap(w.stills.front());
                w.stills.pop_front();
                w.held = true;
            } else if (!w.waiting.full) {
                return;
            }
        }
        if (begun.frame.full) {
            begun.frame.full = false;
            finish_record(w, begun.frame, begun.parts, begun.slot);
            release_output(w);
            continue;
        }
        if (!still.empty()) {
            // A still is not waited with: no newer one replaces it, so it goes
            // out as soon as the output takes it.
            if (!w.closed.load()) write_still_records(w, still);
            still.clear();
            release_output(w);
            continue;
        }
        // While the run goes on, the frame waits here until the reader has
        // taken enough of the output, and is replaced meanwhile by newer
        // ones. After the stop nothing newer comes: it goes out at once.
        int64_t unread = -1;
        while (g_running.load() && !w.closed.load() && !room_ahead_of_reader(w, unread))
            std::this_thread::sleep_for(reader_check_period);
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            std::swap(writing, w.waiting);
            w.waiting.full = false;
            w.waiting.bytes.clear();
            w.held = true;
        }
        writing.full = false;
        if (!w.closed.load()) {
            const std::span<const uint8_t> image(writing.bytes.data() + writing.offset, writing.length);
            SplicedRecord* const slot = splice_slot(w, unread);
            RecordParts parts = record_parts(writing.info, image, slot != nullptr);
            finish_record(w, writing, parts, slot);
        }
        release_output(w);
    }
}

void write_lines() {
    LineWriter& w = g_lines;
    std::string line;
    line.reserve(128);
    std::string lost_line;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.wake.wait(lock, [&] { return w.queue.count > 0 || w.queue.lost > 0 || w.closing; });
            if (pop_line(w.queue, line)) {
                // The queue drains with this line: say how many were given up
                // just before it, so that the line tavrik ends with stays the
                // last one written.
                if (w.queue.count == 0 && w.queue.lost > 0) {
                    lost_line = lost_lines_line(w.queue.lost) + "\n";
                    w.queue.lost = 0;
                }
            } else {
                if (w.queue.lost == 0) return;
                // Lines were given up after the last one went out.
                line = lost_lines_line(w.queue.lost) + "\n";
                w.queue.lost = 0;
            }
        }
        if (!lost_line.empty()) {
            write_line_whole(w.fd, lost_line);
            lost_line.clear();
        }
        write_line_whole(w.fd, line);
    }
}

}  // namespace

void start_output_writers(int record_fd, int line_fd) {
    if (g_started.exchange(true)) return;
    g_frames.fd = record_fd;
    g_frames.kind = output_kind(record_fd);
    // TAVRIK_RECORD_WRITEV (any value) writes records into a pipe with
    // writev, as into anything else: for comparison.
    g_frames.splice = g_frames.kind == OutputKind::pipe && std::getenv("TAVRIK_RECORD_WRITEV") == nullptr;
    // A socket is sent to without waiting (MSG_DONTWAIT), a pipe only when
    // its description is non-blocking (make_private_nonblocking_output):
    // only there may the event loop write a record itself.
    const int flags = ::fcntl(record_fd, F_GETFL);
    g_frames.write_here = g_frames.kind == OutputKind::socket ||
                          (g_frames.kind == OutputKind::pipe && flags >= 0 && (flags & O_NONBLOCK) != 0);
    g_frames.last_said = Clock::now() - std::chrono::seconds(1);
    g_lines.fd = line_fd;
    g_lines.thread = std::thread(write_lines);
    g_frames.thread = std::thread(write_records);
}

bool output_writers_started() { return g_started.load(); }

uint64_t begin_output_session() { return ++g_session; }

void queue_frame(std::vector<uint8_t>& buffer, std::span<const uint8_t> image, uint64_t session,
                 const FrameInfo* info) {
    FrameWriter& w = g_frames;
    if (w.write_here && write_record_here(w, buffer, image, session, info)) return;
    const auto offset = static_cast<size_t>(image.data() - buffer.data());
    uint64_t say = 0;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        // The frame replaced is one more lost before this one.
        const std::optional<FrameInfo> replaced = w.waiting.full ? w.waiting.info : std::nullopt;
        if (offer_frame(w.waiting, buffer, offset, image.size(), session)) ++w.dropped;
        w.waiting.info.reset();
        if (info != nullptr) w.waiting.info = replaced ? after_dropped(*info, *replaced) : *info;
        say = drop_count_due(w);
    }
    w.wake.notify_one();
    if (say != 0) log_line(slow_reader_drop_line(say));
}

bool queue_still(std::vector<uint8_t> records) {
    FrameWriter& w = g_frames;
    if (w.closed.load()) return false;
    if (!g_started.load()) {
        // No writer (a test of the device-free parts): written here.
        write_still_records(w, records);
        return !w.closed.load();
    }
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.stills.size() >= stills_waiting_max) return false;
        w.stills.push_back(std::move(records));
    }
    w.wake.notify_one();
    return true;
}

bool frame_output_closed() { return g_frames.closed.load(); }

void queue_line(std::string_view line) {
    {
        std::lock_guard<std::mutex> lock(g_lines.mutex);
        push_line(g_lines.queue, line);
    }
    g_lines.wake.notify_one();
}

bool finish_frame_output() {
    FrameWriter& w = g_frames;
    if (!w.thread.joinable()) return w.broken.load();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.closing = true;
    }
    w.wake.notify_one();
    w.thread.join();
    uint64_t say = 0;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.dropped != w.dropped_said) say = w.dropped_said = w.dropped;
    }
    if (say != 0) log_line(slow_reader_drop_line(say));
    return w.broken.load();
}

void finish_line_output() {
    LineWriter& w = g_lines;
    if (!w.thread.joinable()) return;
    // From here on a reader that takes nothing is waited for no longer than
    // the grace after the stop, whatever the way out.
    g_running.store(false);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.closing = true;
    }
    w.wake.notify_one();
    w.thread.join();
}
