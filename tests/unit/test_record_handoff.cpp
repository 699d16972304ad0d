// Frame records that the event loop puts into the output itself when nothing
// else waits, and the ones it only begins, which the record writer finishes:
// a reader that stops inside a record gets it whole and then the newest
// frame, a reader that goes away ends the stream once, and info records and
// stills keep their places. Each test runs the writers in a child process:
// they are the process's one pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame_info.h"
#include "output_queues.h"
#include "shared_state.h"

namespace {

constexpr size_t big_frame = size_t{300} * 1024;  // more than the pipe below holds
constexpr int record_pipe_bytes = 128 * 1024;     // wide enough for vmsplice

// A JPEG of `size` bytes, every byte between its markers `value`.
void fill_frame(std::vector<uint8_t>& buffer, size_t size, uint8_t value) {
    buffer.assign(size, value);
    const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0};
    std::memcpy(buffer.data(), start, sizeof(start));
    buffer[size - 2] = 0xFF;
    buffer[size - 1] = 0xD9;
}

struct Record {
    std::string type;
    std::vector<uint8_t> data;
};

// The records of a stream; fails the test on a torn one.
std::vector<Record> parse_records(const std::string& bytes) {
    std::vector<Record> records;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint32_t length = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
        if (at + 8 + length > bytes.size()) break;
        records.push_back({bytes.substr(at, 4), std::vector<uint8_t>(p + 8, p + 8 + length)});
        at += 8 + length;
    }
    EXPECT_EQ(at, bytes.size()) << "the stream ends inside a record";
    return records;
}

// The byte every image byte of a frame record is, or 0 when they differ
// (the frame's buffer changed under the reader).
uint8_t frame_value(const Record& r) {
    if (r.data.size() < 8) return 0;
    const uint8_t value = r.data[4];
    for (size_t i = 4; i + 2 < r.data.size(); ++i)
        if (r.data[i] != value) return 0;
    return value;
}

std::string read_all(int fd) {
    std::string got;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// Waits up to 20 s for one byte on `fd`: the child got there.
bool child_reached(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&pfd, 1, 20'000) == 1 && ::read(fd, &c, 1) == 1;
}

// The record pipe (non-blocking write end, as the program makes it), the
// line pipe and a pipe each way between the test and the child.
struct Child {
    int records[2] = {-1, -1};
    int lines[2] = {-1, -1};
    int to_test[2] = {-1, -1};
    int to_child[2] = {-1, -1};
    pid_t pid = -1;

    // Runs `body` in the child with the writers started; its return value
    // is the exit status.
    void start(const std::function<int()>& body) {
        for (int* p : {records, lines, to_test, to_child}) ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ASSERT_GE(::fcntl(records[1], F_SETPIPE_SZ, record_pipe_bytes), record_pipe_bytes);
        ASSERT_EQ(::fcntl(records[1], F_SETFL, O_NONBLOCK), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            ::close(records[0]);
            ::close(lines[0]);
            ::close(to_test[0]);
            ::close(to_child[1]);
            start_output_writers(records[1], lines[1]);
            ::_exit(body());
        }
        ::close(records[1]);
        ::close(lines[1]);
        ::close(to_test[1]);
        ::close(to_child[0]);
    }
    // Closes the record pipe's read end (when the reader is not to be gone
    // already), waits for the child: its exit status and its lines.
    int finish(std::string& line_text) {
        line_text = read_all(lines[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        for (int fd : {records[0], lines[0], to_test[0], to_child[1]})
            if (fd >= 0) ::close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

void tell(int fd, char c) { ASSERT_EQ(::write(fd, &c, 1), 1); }

// The child's end of the stream: the stop, what waits written with the
// grace after it, the lines flushed. Exit status 2 when the stream broke.
int stop_and_finish() {
    g_running.store(false);
    const bool broken = finish_frame_output();
    finish_line_output();
    return broken ? 2 : 0;
}

size_t count_lines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++n;
    return n;
}

// The first frame is bigger than the pipe: it goes in only in part while the
// reader does not read, the rest waiting on the record writer; every later
// frame, queued meanwhile without the caller ever waiting for the reader,
// replaces the one waiting. Once the reader reads it gets the first frame
// whole and unchanged, then only newer ones, the newest last, and the drop
// lines count the rest. A still queued meanwhile goes out right after the
// record under way.
TEST(RecordHandoff, AReaderThatStopsMidRecordGetsItWholeThenTheNewest) {
    constexpr int frames = 24;
    Child child;
    child.start([&] {
        const uint64_t session = begin_output_session();
        std::vector<uint8_t> buffer;
        for (int k = 0; k < frames; ++k) {
            fill_frame(buffer, big_frame, static_cast<uint8_t>(1 + k));
            queue_frame(buffer, std::span<const uint8_t>(buffer), session);
            // A still queued while the first record is half out goes after it.
            if (k == 0 && !queue_still({'V', 'S', 'S', 'T', 1, 0, 0, 0, 0})) return 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        // Every frame was handed over while nobody read.
        char c = 'q';
        if (::write(child.to_test[1], &c, 1) != 1) return 1;
        return stop_and_finish();
    });
    ASSERT_TRUE(child_reached(child.to_test[0])) << "queueing a frame waited for the reader";
    const std::string stream = read_all(child.records[0]);
    std::string lines;
    EXPECT_EQ(child.finish(lines), 0) << "2: the stream broke; 5: the still was refused";

    std::vector<Record> records = parse_records(stream);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[1].type, "VSST") << "the still must follow the record under way";
    records.erase(records.begin() + 1);
    ASSERT_GE(records.size(), 2u);
    ASSERT_LT(records.size(), static_cast<size_t>(frames)) << "a reader that did not read got every frame";
    int last = 0;
    for (const Record& r : records) {
        ASSERT_EQ(r.type, "VSCP");
        ASSERT_EQ(r.data.size(), big_frame);
        const int value = frame_value(r);
        ASSERT_NE(value, 0) << "a record's bytes changed under the reader, after frame " << last;
        EXPECT_GT(value, last) << "frames out of order";
        last = value;
    }
    EXPECT_EQ(frame_value(records.front()), 1) << "the record begun first must go out first, whole";
    EXPECT_EQ(last, frames) << "the newest frame must be the last one out";
    const std::string said = "STATUS Dropped MJPEG frames for a slow reader: ";
    const size_t at = lines.rfind(said);
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(std::stoul(lines.substr(at + said.size())), frames - records.size()) << lines;
    EXPECT_EQ(count_lines(lines, "STATUS First MJPEG frame delivered"), 1u) << lines;
}

// A reader that goes away, before a frame or inside one the record writer is
// finishing: the stream ends broken, said once, and the run stops, right
// away when the write on the event loop is the one that finds it gone.
TEST(RecordHandoff, AReaderThatGoesAwayEndsTheStreamOnce) {
    struct Case {
        const char* name;
        bool inside_a_record;
    };
    for (const Case& c : {Case{"before a frame", false}, Case{"inside a record", true}}) {
        SCOPED_TRACE(c.name);
        Child child;
        child.start([&] {
            const uint64_t session = begin_output_session();
            std::vector<uint8_t> buffer;
            char go = 0;
            if (!c.inside_a_record && ::read(child.to_child[0], &go, 1) != 1) return 1;
            fill_frame(buffer, big_frame, 1);
            queue_frame(buffer, std::span<const uint8_t>(buffer), session);
            // Told apart by the stop: the event loop's own write stops the
            // run at once; a record begun is the record writer's to fail.
            const bool stopped_at_once = !g_running.load();
            char c2 = stopped_at_once ? 's' : 'r';
            if (::write(child.to_test[1], &c2, 1) != 1) return 1;
            for (int i = 0; i < 2000 && !frame_output_closed(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!frame_output_closed()) return 4;
            // Nothing more goes out, and nothing waits for anyone.
            fill_frame(buffer, big_frame, 2);
            queue_frame(buffer, std::span<const uint8_t>(buffer), session);
            const int status = stop_and_finish();
            return status == 2 ? (stopped_at_once ? 10 : 11) : status;
        });
        if (!c.inside_a_record) {
            ::close(child.records[0]);
            tell(child.to_child[1], 'g');
        }
        pollfd pfd{child.to_test[0], POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20'000), 1);
        char seen = 0;
        ASSERT_EQ(::read(child.to_test[0], &seen, 1), 1);
        if (c.inside_a_record) {
            EXPECT_EQ(seen, 'r') << "the record is bigger than the pipe: the writer has the rest";
            char part[8192];
            EXPECT_GT(::read(child.records[0], part, sizeof(part)), 0);
            ::close(child.records[0]);
        } else {
            EXPECT_EQ(seen, 's');
        }
        child.records[0] = -1;
        std::string lines;
        EXPECT_EQ(child.finish(lines), c.inside_a_record ? 11 : 10) << "4: the output never closed; 0: not broken";
        EXPECT_EQ(count_lines(lines, "ERROR cannot write frame record: Broken pipe"), 1u) << lines;
    }
}

// With --frame-info every frame record has its info record just before it,
// and stills queued between frames stay between them: after every frame
// queued before them that went out, before every frame queued after them.
TEST(RecordHandoff, InfoRecordsAndStillsKeepTheirPlaces) {
    constexpr int frames = 12;
    constexpr size_t frame_bytes = size_t{40} * 1024;
    Child child;
    child.start([&] {
        const uint64_t session = begin_output_session();
        std::vector<uint8_t> buffer;
        for (int k = 0; k < frames; ++k) {
            fill_frame(buffer, frame_bytes, static_cast<uint8_t>(1 + k));
            FrameInfo info;
            info.sequence = static_cast<uint64_t>(k);
            queue_frame(buffer, std::span<const uint8_t>(buffer), session, &info);
            if (k % 3 == 1) {
                // A still's record: its data the number of the frame before it.
                std::vector<uint8_t> still = {'V', 'S', 'S', 'T', 1, 0, 0, 0, static_cast<uint8_t>(k)};
                if (!queue_still(std::move(still))) return 5;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return stop_and_finish();
    });
    const std::string stream = read_all(child.records[0]);
    std::string lines;
    ASSERT_EQ(child.finish(lines), 0) << "2: the stream broke; 5: a still was refused";

    const std::vector<Record> records = parse_records(stream);
    std::vector<int> stills;
    int frames_out = 0;
    int last_frame = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.type == "VSST") {
            ASSERT_EQ(r.data.size(), 1u);
            stills.push_back(r.data[0]);
            continue;
        }
        ASSERT_EQ(r.type, "VSFI") << "record " << i;
        ASSERT_LT(i + 1, records.size());
        const std::optional<FrameInfo> info = decode_frame_info(records[i].data);
        ASSERT_TRUE(info.has_value());
        const Record& frame = records[++i];
        ASSERT_EQ(frame.type, "VSCP") << "an info record without its frame right after it";
        const int k = frame_value(frame) - 1;
        ASSERT_GE(k, 0);
        EXPECT_EQ(info->sequence, static_cast<uint64_t>(k));
        EXPECT_GT(k, last_frame);
        // A frame queued after a still goes out after it.
        EXPECT_TRUE(stills.empty() || k >= stills.back())
            << "frame " << k << " went out before a still queued ahead of it";
        last_frame = k;
        ++frames_out;
    }
    EXPECT_EQ(stills, (std::vector<int>{1, 4, 7, 10}));
    EXPECT_EQ(last_frame, frames - 1);
    EXPECT_GE(frames_out, frames / 2);
}

}  // namespace
