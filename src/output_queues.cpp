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

struct FrameWriter {
    int fd = STDOUT_FILENO;
    OutputKind kind = OutputKind::other;
    bool splice = false;  // records go into a pipe by vmsplice
    std::mutex mutex;
    std::condition_variable wake;
    WaitingFrame waiting;                     // guarded by mutex
    std::deque<std::vector<uint8_t>> stills;  // guarded by mutex: still records, oldest first
    bool closing = false;                     // guarded by mutex
    uint64_t dropped = 0;                     // guarded by mutex: frames replaced before they went out
    uint64_t dropped_said = 0;                // guarded by mutex: the count in the last drop line
    Clock::time_point last_said;              // guarded by mutex
    std::atomic<bool> closed{false};          // the output failed or was given up: nothing more goes out
    std::atomic<bool> broken{false};          // ... and the stream is not a whole record stream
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

// Whether one more record may go out: fewer than frames_ahead_of_reader - 1
// of those written are still unread, the one waiting here being the last.
// Also when the reader has gone (the bytes it left stay unread for ever):
// the write then fails and says so.
// `unread` receives the output's unread bytes as they were seen (-1 when not
// looked at or not known).
bool room_ahead_of_reader(const FrameWriter& w, std::span<const size_t> recent, int64_t& unread) {
    unread = unread_output_bytes(w.fd, w.kind);
    if (unread < 0) return true;  // nothing to go by: write, as a file would take it
    if (records_unread(unread, recent) < frames_ahead_of_reader - 1) return true;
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

// A frame's record (and its info record before it, with --frame-info) by
// writev, whole.
int unspliced_record(int fd, const std::optional<FrameInfo>& info, std::span<const uint8_t> image, size_t& written) {
    return info ? write_info_and_frame_records(fd, *info, image, &written) : write_frame_record(fd, image, &written);
}

// Puts one whole record into the pipe `fd`, the image's whole pages by
// vmsplice and the rest (the header with the image's bytes before its first
// page boundary, and those after its last one) by writev. A pipe holds a
// page of a vmsplice in a slot of its own, which nothing is added to later;
// written bytes fill a slot up. Split like this a record takes the pipe's
// slots as densely as a writev would: the next record's header fills up the
// slot of this one's tail. Returns and reports like write_frame_record;
// `spliced` tells whether pages of the image went into the pipe.
int splice_record(int fd, const std::optional<FrameInfo>& info, std::span<const uint8_t> image, size_t& written,
                  bool& spliced) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    written = 0;
    spliced = false;
    const auto at = reinterpret_cast<uintptr_t>(image.data());
    const size_t head = std::min<size_t>(image.size(), (page - at % page) % page);
    const size_t pages = (image.size() - head) / page * page;
    if (pages == 0) return unspliced_record(fd, info, image, written);
    std::array<uint8_t, 8> header = record_header(static_cast<uint32_t>(image.size()));
    // With --frame-info the frame's info record goes ahead of its header, in
    // the same first write.
    std::array<uint8_t, 8 + frame_info_size> info_record{};
    if (info) info_record = frame_info_record_bytes(*info);
    auto* bytes = const_cast<uint8_t*>(image.data());
    iovec first[3] = {
        {info_record.data(), info ? info_record.size() : 0}, {header.data(), header.size()}, {bytes, head}};
    iovec middle[1] = {{bytes + head, pages}};
    iovec last[1] = {{bytes + head + pages, image.size() - head - pages}};
    size_t part = 0;
    int err =
        info ? write_whole(fd, first, head > 0 ? 3 : 2, &part) : write_whole(fd, first + 1, head > 0 ? 2 : 1, &part);
    written += part;
    if (err != 0) return err;
    spliced = true;
    err = splice_whole(fd, middle, 1, &part);
    written += part;
    if (err != 0 || last[0].iov_len == 0) return err;
    err = write_whole(fd, last, 1, &part);
    written += part;
    return err;
}

// Writes the record of `writing`'s image: into a pipe partly by vmsplice
// where a slot is free, the frame's buffer then staying in that slot and
// `writing` taking the slot's free one in exchange; otherwise by writev.
// `unread` is the pipe's unread bytes if just seen, or -1.
int put_record(FrameWriter& w, WaitingFrame& writing, int64_t unread, size_t& written) {
    const std::span<const uint8_t> image(writing.bytes.data() + writing.offset, writing.length);
    // A narrow pipe holds a few pages, which vmsplice fills by the page
    // rather than by the byte (a reader that goes by the unread bytes would
    // never see it full). The viewer may narrow it at any time: looked at
    // for every record.
    if (!w.splice) return unspliced_record(w.fd, writing.info, image, written);
    SplicedRecords& records = spliced_records();
    SplicedRecord* slot = nullptr;
    if (!splice_refused() && ::fcntl(w.fd, F_GETPIPE_SZ) >= min_splice_pipe_bytes) {
        if (unread < 0) unread = unread_output_bytes(w.fd, w.kind);
        slot = free_spliced_slot(records, unread);
    }
    if (slot == nullptr) {
        // Every byte in the pipe counts, spliced or not, for the place where
        // a spliced record ends.
        const int err = unspliced_record(w.fd, writing.info, image, written);
        records.put += written;
        return err;
    }
    bool spliced = false;
    const int err = splice_record(w.fd, writing.info, image, written, spliced);
    records.put += written;
    if (!spliced) return err;
    // Even a record cut short may have pages in the pipe. Swapping the
    // vectors moves no byte: the pages the pipe refers to now belong to the
    // slot.
    slot->end_at = records.put;
    slot->in_pipe = true;
    slot->bytes.swap(writing.bytes);
    return err;
}

// Writes a still's records whole; a failure ends the output as a frame's does.
void write_still_records(FrameWriter& w, std::vector<uint8_t>& records) {
    iovec piece{records.data(), records.size()};
    size_t written = 0;
    const int err = write_whole(w.fd, &piece, 1, &written);
    // Its bytes stand in the pipe before the next spliced record's: they
    // count for where that record ends.
    spliced_records().put += written;
    if (err == 0) return;
    const RecordLoss loss = record_loss(err, written);
    w.broken.store(loss.broken);
    w.closed.store(true);
    log_line(loss.line);
    if (loss.ends_run) {
        g_running.store(false);
        wake_event_loop();
    }
}

void write_records() {
    FrameWriter& w = g_frames;
    WaitingFrame writing;
    std::vector<uint8_t> still;
    // The sizes of the last records written, newest last.
    std::array<size_t, frames_ahead_of_reader> recent{};
    size_t recent_count = 0;
    uint64_t session = 0;
    uint64_t delivered = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.wake.wait(lock, [&] { return w.waiting.full || !w.stills.empty() || w.closing; });
            if (!w.stills.empty()) {
                still.swap(w.stills.front());
                w.stills.pop_front();
            } else if (!w.waiting.full) {
                return;
            }
        }
        if (!still.empty()) {
            // A still is not waited with: no newer one replaces it, so it goes
            // out as soon as the output takes it.
            if (!w.closed.load()) write_still_records(w, still);
            still.clear();
            continue;
        }
        // While the run goes on, the frame waits here until the reader has
        // taken enough of the output, and is replaced meanwhile by newer
        // ones. After the stop nothing newer comes: it goes out at once.
        const std::span<const size_t> sizes(recent.data(), recent_count);
        int64_t unread = -1;
        while (g_running.load() && !w.closed.load() && !room_ahead_of_reader(w, sizes, unread))
            std::this_thread::sleep_for(reader_check_period);
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            std::swap(writing, w.waiting);
            w.waiting.full = false;
            w.waiting.bytes.clear();
        }
        writing.full = false;
        if (w.closed.load()) continue;
        size_t written = 0;
        const int err = put_record(w, writing, unread, written);
        if (err != 0) {
            const RecordLoss loss = record_loss(err, written);
            w.broken.store(loss.broken);
            w.closed.store(true);
            log_line(loss.line);
            if (loss.ends_run) {
                g_running.store(false);
                wake_event_loop();
            }
            continue;
        }
        if (recent_count == recent.size()) {
            std::rotate(recent.begin(), recent.begin() + 1, recent.end());
            --recent_count;
        }
        recent[recent_count++] = written;
        if (writing.session != session) {
            session = writing.session;
            delivered = 0;
        }
        const std::string line = frame_status_line(++delivered);
        if (!line.empty()) log_line(line);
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
    const auto offset = static_cast<size_t>(image.data() - buffer.data());
    uint64_t say = 0;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        // The frame replaced is one more lost before this one.
        const std::optional<FrameInfo> replaced = w.waiting.full ? w.waiting.info : std::nullopt;
        if (offer_frame(w.waiting, buffer, offset, image.size(), session)) ++w.dropped;
        w.waiting.info.reset();
        if (info != nullptr) w.waiting.info = replaced ? after_dropped(*info, *replaced) : *info;
        const Clock::time_point now = Clock::now();
        if (w.dropped != w.dropped_said && damaged_drop_report_due(now, w.last_said)) {
            w.dropped_said = w.dropped;
            w.last_said = now;
            say = w.dropped;
        }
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
