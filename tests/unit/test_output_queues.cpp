// What waits for the viewer: the waiting frame that a newer one replaces,
// the count of records still unread in the output, and the line queue that
// gives up status lines first when nobody reads standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "output_queues.h"
#include "shared_state.h"

namespace {

// A newer frame takes the place of one that has not begun to go out; the
// buffers are swapped, not copied, so the gathering side gets storage back
// (empty) and nothing is allocated once they have grown.
TEST(WaitingFrame, NewerFrameReplacesTheWaitingOneBySwappingStorage) {
    WaitingFrame slot;
    std::vector<uint8_t> gathering = {1, 2, 3, 4, 5};
    gathering.reserve(64);
    const uint8_t* first_storage = gathering.data();

    EXPECT_FALSE(offer_frame(slot, gathering, 1, 3, 7)) << "an empty slot drops nothing";
    EXPECT_TRUE(slot.full);
    EXPECT_EQ(slot.bytes.data(), first_storage);
    EXPECT_EQ(slot.offset, 1u);
    EXPECT_EQ(slot.length, 3u);
    EXPECT_EQ(slot.session, 7u);
    EXPECT_TRUE(gathering.empty());

    gathering.assign({9, 9});
    const uint8_t* second_storage = gathering.data();
    EXPECT_TRUE(offer_frame(slot, gathering, 0, 2, 8)) << "the waiting frame is dropped";
    EXPECT_EQ(slot.bytes, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(slot.bytes.data(), second_storage);
    EXPECT_TRUE(gathering.empty());
    EXPECT_EQ(gathering.data(), first_storage) << "the dropped frame's storage comes back for the next one";
    EXPECT_EQ(slow_reader_drop_line(3), "STATUS Dropped MJPEG frames for a slow reader: 3");
}

// How many of the last records the reader has not finished, from the
// output's unread bytes and the records' sizes (newest last).
TEST(RecordsUnread, CountsTheRecordsTheUnreadBytesReachInto) {
    struct Row {
        const char* what;
        int64_t unread;
        std::vector<size_t> sizes;
        int want;
    };
    const Row rows[] = {
        {"all read", 0, {100, 200}, 0},
        {"unknown", -1, {100, 200}, 0},
        {"inside the newest", 150, {100, 200}, 1},
        {"the newest exactly", 200, {100, 200}, 1},
        {"into the one before", 201, {100, 200}, 2},
        {"more than all of them (a socket's room)", 900, {100, 200}, 2},
        {"bytes but no record of ours", 10, {}, 1},
    };
    for (const Row& row : rows) EXPECT_EQ(records_unread(row.unread, row.sizes), row.want) << row.what;
}

LineQueue queue_of(size_t capacity, const std::vector<std::string>& lines) {
    LineQueue q(capacity);
    for (const std::string& line : lines) push_line(q, line + "\n");
    return q;
}

std::vector<std::string> drain(LineQueue& q) {
    std::vector<std::string> out;
    for (std::string line; pop_line(q, line);) out.push_back(line.substr(0, line.size() - 1));
    return out;
}

// A full queue gives up the oldest line of the least needed kind waiting,
// the new line included: status lines first, then raw zoom values, button
// events and errors only when nothing else is left.
TEST(LineQueue, FullQueueGivesUpTheOldestLeastNeededLine) {
    struct Row {
        const char* what;
        std::vector<std::string> pushed;  // into a queue of three
        std::vector<std::string> kept;
        uint64_t lost;
    };
    const Row rows[] = {
        {"room for all", {"STATUS a", "EVENT PHOTO"}, {"STATUS a", "EVENT PHOTO"}, 0},
        {"oldest status goes",
         {"STATUS a", "EVENT PHOTO", "STATUS b", "EVENT ZOOM_IN"},
         {"EVENT PHOTO", "STATUS b", "EVENT ZOOM_IN"},
         1},
        {"raw zoom before events",
         {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "ERROR x", "EVENT PHOTO"},
         {"EVENT ZOOM_IN", "ERROR x", "EVENT PHOTO"},
         1},
        {"a new status line goes itself when no older one waits",
         {"EVENT PHOTO", "EVENT PHOTO", "RAW ZOOM 32 00", "STATUS late"},
         {"EVENT PHOTO", "EVENT PHOTO", "RAW ZOOM 32 00"},
         1},
        {"events before errors, once nothing else is left",
         {"ERROR x", "EVENT PHOTO", "EVENT ZOOM_OUT", "ERROR y"},
         {"ERROR x", "EVENT ZOOM_OUT", "ERROR y"},
         1},
        {"a stream of status lines keeps the newest and the event",
         {"STATUS 1", "EVENT PHOTO", "STATUS 2", "STATUS 3", "STATUS 4", "STATUS 5"},
         {"EVENT PHOTO", "STATUS 4", "STATUS 5"},
         3},
    };
    for (const Row& row : rows) {
        LineQueue q = queue_of(3, row.pushed);
        EXPECT_EQ(q.lost, row.lost) << row.what;
        EXPECT_EQ(drain(q), row.kept) << row.what;
    }
    EXPECT_EQ(lost_lines_line(4), "STATUS Lines lost while standard error was not read: 4");
}

// Lines taken out and pushed again round the ring keep their order and
// their storage: the usual short line costs no allocation.
TEST(LineQueue, RingKeepsOrderAndStorage) {
    LineQueue q(8);
    std::string out;
    out.reserve(128);  // as the line writer's own
    for (int i = 0; i < 10; ++i) {
        push_line(q, "STATUS " + std::to_string(i) + "\n");
        if (i % 2 == 1) {
            ASSERT_TRUE(pop_line(q, out));
            EXPECT_EQ(out, "STATUS " + std::to_string(i / 2) + "\n");
        }
    }
    EXPECT_EQ(q.lost, 0u);
    for (const std::string& slot : q.slots) EXPECT_GE(slot.capacity(), 128u);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"STATUS 5", "STATUS 6", "STATUS 7", "STATUS 8", "STATUS 9"}));
}

// On a socket (a Node or Electron parent's socketpair) every send is
// non-blocking on its own: a full socket is waited out in write_whole, and
// the description shared with the parent stays blocking.
TEST(SocketOutput, SendsDoNotBlockAndTheSharedDescriptionKeepsItsFlags) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(output_kind(sv[0]), OutputKind::socket);
    EXPECT_FALSE(make_private_nonblocking_output(sv[0])) << "a socket cannot be reopened";
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // Far more than the socket holds: the write has to wait for the reader.
    std::vector<uint8_t> big(1 << 20, 0x5a);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[65536];
        while (got.size() < big.size()) {
            const ssize_t n = ::read(sv[1], buf, sizeof(buf));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    iovec iov{big.data(), big.size()};
    size_t written = 0;
    EXPECT_EQ(write_whole(sv[0], &iov, 1, &written), 0);
    reader.join();
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(got, big);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(unread_output_bytes(sv[0], OutputKind::socket), 0) << "everything was read";
    ::close(sv[0]);
    ::close(sv[1]);
}

// A buffer whose record went into the pipe by vmsplice is free again only
// once the pipe's unread bytes show the reader past the record's end.
TEST(SplicedRecords, ASlotIsFreeOnlyOnceTheReaderIsPastItsRecord) {
    struct Case {
        const char* what;
        int64_t unread;
        size_t expected_slot;  // spliced_records_capacity: none
    };
    // Slots 0 to 2 hold records ending at 100, 300 and 600 of the 600 bytes
    // put into the pipe so far; slot 3 holds a record the reader finished.
    const Case cases[] = {
        {"all read", 0, 0},
        {"inside the first record", 550, 3},
        {"exactly at the first record's end", 500, 0},
        {"unread not known", -1, 3},
        {"more unread than was put (others write there too)", 900, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplicedRecords records;
        records.put = 600;
        records.slots[0] = {{}, 100, true};
        records.slots[1] = {{}, 300, true};
        records.slots[2] = {{}, 600, true};
        records.slots[3] = {{}, 50, false};
        SplicedRecord* slot = free_spliced_slot(records, c.unread);
        const size_t got =
            slot == nullptr ? spliced_records_capacity : static_cast<size_t>(slot - records.slots.data());
        EXPECT_EQ(got, c.expected_slot);
    }
    SplicedRecords full;
    full.put = 10;
    for (SplicedRecord& slot : full.slots) slot = {{}, 10, true};
    EXPECT_EQ(free_spliced_slot(full, 1), nullptr) << "every record still has a byte in the pipe";
    EXPECT_NE(free_spliced_slot(full, 0), nullptr);
}

// The whole record writer on a pipe, the way tavrik runs it, with a reader
// that takes its time: the frames are gathered into the buffers the writer
// hands back, at once and at full speed, and after the stop every frame goes
// out without waiting. A buffer given back while the pipe still referred to
// its pages would show the reader bytes of a later frame inside a record.
// The writer runs in a child process: it is the process's one writer.
TEST(RecordWriter, SlowReaderNeverSeesASplicedFrameChange) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    constexpr size_t frame_bytes = size_t{150} * 1024;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(p[0]);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        start_output_writers(p[1], null_fd);
        const uint64_t session = begin_output_session();
        std::vector<uint8_t> buffer;
        // Every frame a JPEG of its own byte value; each goes out at once
        // after the stop, while the reader still has earlier ones to read.
        for (int k = 0; k < 400; ++k) {
            if (k == 300) g_running.store(false);
            buffer.assign(frame_bytes, static_cast<uint8_t>(1 + k % 200));
            const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0};
            std::memcpy(buffer.data(), start, sizeof(start));
            buffer[frame_bytes - 2] = 0xFF;
            buffer[frame_bytes - 1] = 0xD9;
            queue_frame(buffer, std::span<const uint8_t>(buffer), session);
            std::this_thread::sleep_for(std::chrono::milliseconds(k < 300 ? 2 : 5));
        }
        const bool broken = finish_frame_output();
        ::_exit(broken ? 2 : splice_refused() ? 3 : 0);
    }
    ::close(p[1]);
    std::vector<uint8_t> got;
    uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::read(p[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the stream broke; 3: vmsplice was refused, nothing was spliced";

    size_t records = 0;
    size_t changed = 0;
    size_t at = 0;
    while (at + 8 <= got.size()) {
        ASSERT_EQ(std::memcmp(&got[at], "VSCP", 4), 0) << "at byte " << at;
        const uint32_t length =
            got[at + 4] | got[at + 5] << 8 | got[at + 6] << 16 | static_cast<uint32_t>(got[at + 7]) << 24;
        ASSERT_EQ(length, frame_bytes);
        ASSERT_LE(at + 8 + length, got.size()) << "the stream ends inside a record";
        const uint8_t* image = &got[at + 8];
        const uint8_t value = image[4];
        for (size_t i = 4; i + 2 < length; ++i)
            if (image[i] != value) {
                ++changed;
                break;
            }
        ++records;
        at += 8 + length;
    }
    EXPECT_EQ(at, got.size());
    EXPECT_GT(records, 20u) << "the reader should have got a good part of the frames";
    EXPECT_EQ(changed, 0u) << "records whose bytes changed under the reader, of " << records;
}

}  // namespace
