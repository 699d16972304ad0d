// Video path: payload reassembly (packets in, finished frames out), the
// finishing of a frame (records and lines out), the record cut, the record
// writer, the delivered-frame counter and what the completion handler does
// with the packets of a completed transfer. Records go to a pipe of the
// test's own (RecordOutput::fd, or the writer's descriptor), never to
// the test process's standard output.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "output.h"
#include "shared_state.h"
#include "slow_pipe.h"
#include "test_seams.h"
#include "test_support.h"
#include "video_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t bit_fid = 0x01;
constexpr uint8_t bit_eof = 0x02;
constexpr uint8_t bit_sti = 0x20;
constexpr uint8_t bit_err = 0x40;

const std::string first_frame_line = "STATUS First MJPEG frame delivered to UI.";

std::string dropped_line(int n) { return "STATUS Dropped damaged MJPEG frames: " + std::to_string(n); }

// ---- byte builders ----

// A JPEG-shaped run of `size` bytes: start-of-image, an APP0 marker,
// filler, end-of-image.
Bytes jpeg(size_t size, uint8_t fill) {
    Bytes b(size, fill);
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[2] = 0xFF;
    b[3] = 0xE0;
    b[size - 2] = 0xFF;
    b[size - 1] = 0xD9;
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}
Bytes slice(const Bytes& b, size_t from) { return slice(b, from, b.size()); }

struct Packet {
    int status = 0;
    Bytes bytes;
};

// One UVC payload: header (length byte, flag byte, zero-filled time fields)
// followed by `data`.
Packet payload(uint8_t flags, const Bytes& data, uint8_t header_length = 2) {
    Bytes b(header_length, 0);
    b[0] = header_length;
    b[1] = flags;
    b.insert(b.end(), data.begin(), data.end());
    return {0, b};
}

Packet raw(Bytes bytes, int status = 0) { return {status, std::move(bytes)}; }

// ---- where the records and lines go ----

// A pipe whose read end a thread drains. Records go to its write end
// (RecordOutput::fd, or the descriptor a writer is given). Assertions
// about the bytes belong after finish().
struct DrainedPipe {
    int write_fd = -1;
    int read_fd = -1;
    std::thread reader;
    std::string data;

    void start(int pipe_size = 0, bool non_blocking = false, size_t read_chunk = 65536) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        if (pipe_size > 0) {
            ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, pipe_size), pipe_size);
        }
        if (non_blocking) {
            ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        }
        read_fd = p[0];
        write_fd = p[1];
        reader = std::thread([this, read_chunk] {
            std::vector<char> buf(read_chunk);
            for (;;) {
                const ssize_t n = ::read(read_fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                data.append(buf.data(), static_cast<size_t>(n));
            }
        });
    }

    // Closes the write end (the reader then sees end of file) and returns
    // what came through.
    std::string finish() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
        if (reader.joinable()) reader.join();
        if (read_fd >= 0) ::close(read_fd);
        read_fd = -1;
        return data;
    }

    ~DrainedPipe() { finish(); }
};

// Lines go to standard error: pointed at a DrainedPipe until finish().
struct StderrCapture {
    DrainedPipe pipe;
    int saved = -1;

    StderrCapture() {
        pipe.start();
        saved = ::dup(STDERR_FILENO);
        ::dup2(pipe.write_fd, STDERR_FILENO);
    }
    std::string finish() {
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);  // drops a write end before the pipe's own closes
            ::close(saved);
            saved = -1;
        }
        return pipe.finish();
    }
    ~StderrCapture() { finish(); }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << text.substr(from);
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

// Splits the record descriptor's bytes into the images of back-to-back
// records; anything that is not a whole record is a failure.
std::vector<Bytes> parse_records(const std::string& out) {
    const test_support::RecordRead read = test_support::read_records(out, test_support::Images::any);
    if (read.error) ADD_FAILURE() << read.error->message;
    std::vector<Bytes> images;
    for (const tavrik_records::Record& record : read.records) images.push_back(record.image);
    return images;
}

// A frame as reassembly handed it to its caller.
struct Finished {
    Bytes bytes;
    bool damaged = false;
    bool operator==(const Finished&) const = default;
};
void PrintTo(const Finished& f, std::ostream* os) {
    *os << (f.damaged ? "damaged " : "") << f.bytes.size() << " bytes";
}
Finished damaged(const Bytes& bytes) { return {bytes, true}; }

// Hands the packets to reassembly as its caller on the completion handler's
// path does, but keeps every finished frame instead of writing it.
std::vector<Finished> reassemble(Connection& connection, const std::vector<Packet>& packets) {
    SharedState& state = connection.state;
    std::vector<Finished> frames;
    for (const Packet& p : packets) {
        for (;;) {
            const PayloadResult r =
                handle_video_payload(connection, p.status, static_cast<uint32_t>(p.bytes.size()), p.bytes.data());
            if (r.finished) {
                frames.push_back({state.frame_buffer, connection.damage.frame_damaged});
                start_next_frame(connection);
            }
            if (!r.again) break;
        }
    }
    return frames;
}

// The packets through the completion handler's path, reassembly and records.
void take(Connection& connection, const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
        take_video_packet(connection, p.status, static_cast<uint32_t>(p.bytes.size()), p.bytes.data());
    }
}

// What `fn` wrote: the images of the records on connection.output.fd, and the
// lines on standard error.
struct Output {
    std::vector<Bytes> images;
    std::vector<std::string> lines;
};

template <typename Fn>
Output run_output(Connection& connection, Fn fn) {
    DrainedPipe records;
    records.start();
    connection.output.fd = records.write_fd;
    StderrCapture err;
    fn();
    Output out;
    out.lines = split_lines(err.finish());
    out.images = parse_records(records.finish());
    return out;
}

struct VideoPathTest : ::testing::Test {
    void TearDown() override {
        g_running.store(true);
        forget_output_stop();
    }
};

// ---- reassembly: packets in, finished frames out ----

struct ReassemblyCase {
    std::string name;
    std::vector<Packet> packets;
    std::vector<Finished> frames;
};
void PrintTo(const ReassemblyCase& row, std::ostream* os) { *os << row.name; }

const Bytes image_a = jpeg(120, 0x11);
const Bytes image_b = jpeg(150, 0x22);
const Bytes image_c = jpeg(130, 0x33);

std::vector<ReassemblyCase> reassembly_cases() {
    const Bytes& a = image_a;
    const Bytes& b = image_b;
    const Bytes& c = image_c;
    std::vector<ReassemblyCase> rows = {
        {"EofFinishesOnePacketFrame", {payload(bit_fid | bit_eof, a)}, {{a}}},
        {"EofFinishesSplitFrame",
         {payload(0, slice(a, 0, 50)), payload(0, slice(a, 50, 100)), payload(bit_eof, slice(a, 100))},
         {{a}}},
        {"LongHeaderSkippedWhole", {payload(bit_eof, a, 12)}, {{a}}},
        // 3-byte packets carry one byte each; here they carry the two bytes
        // of the end-of-image marker.
        {"ThreeBytePacketsAddOneByteEach",
         {payload(0, slice(a, 0, 118)), raw({2, 0, 0xFF}), raw({2, bit_eof, 0xD9})},
         {{a}}},
        // Many cameras end a frame with a payload that is only a header (2
        // to 12 bytes) carrying EOF: it ends the frame then and there. One
        // after the frame already ended ends nothing more.
        {"HeaderOnlyEofFinishesFrame",
         {payload(0, slice(a, 0, 60)), payload(0, slice(a, 60)), raw({2, bit_eof}), raw({2, bit_eof}),
          payload(bit_fid, slice(b, 0, 70)), payload(bit_fid, slice(b, 70)),
          raw({12, bit_fid | bit_eof, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
         {{a}, {b}}},
        // A header-only payload whose FID toggled ends the frame before it.
        {"HeaderOnlyFidToggleFinishesFrame",
         {payload(0, a), raw({2, bit_fid}), payload(bit_fid | bit_eof, b)},
         {{a}, {b}}},
        // The payload after the toggle does not begin with a start-of-image
        // marker, so only the FID change can end the first frame.
        {"FidToggleFinishesFrame",
         {payload(0, a), payload(bit_fid, cat({Bytes{0x00}, slice(b, 0, 75)})),
          payload(bit_fid | bit_eof, slice(b, 75))},
         {{a}, {cat({Bytes{0x00}, b})}}},
        // A still between two video frames: the STI bit turning on or off
        // ends the frame before it, even from a camera that keeps its FID.
        {"StillBitTurnFinishesFrame",
         {payload(0, a), payload(bit_sti, cat({Bytes{0x00}, slice(b, 0, 75)})),
          payload(bit_sti | bit_eof, slice(b, 75)), payload(0, cat({Bytes{0x00}, c})), payload(bit_eof, {})},
         {{a}, {cat({Bytes{0x00}, b})}, {cat({Bytes{0x00}, c})}}},
        // One payload that toggles FID and carries EOF ends two frames: the
        // one before it, and its own.
        {"FidToggleWithEofFinishesTwoFrames", {payload(0, a), payload(bit_fid | bit_eof, b)}, {{a}, {b}}},
        {"StartOfImageFinishesFramesWithoutFidOrEof", {payload(0, a), payload(0, b), payload(0, c)}, {{a}, {b}}},
        {"StartOfImageMidFrameFinishesFrame",
         {payload(0, slice(a, 0, 60)), payload(0, slice(a, 60)), payload(0, slice(b, 0, 80)),
          payload(bit_eof, slice(b, 80))},
         {{a}, {b}}},
        // Only a payload that begins with the marker starts a new image.
        {"StartOfImageInsidePayloadDoesNotSplit",
         {payload(0, cat({slice(a, 0, 60), Bytes{0x00}})), payload(0, cat({Bytes{0x00}, b})),
          payload(bit_eof, Bytes{0x00})},
         {{cat({slice(a, 0, 60), Bytes{0x00, 0x00}, b, Bytes{0x00}})}}},
        // The frame in progress goes; the rest of it is gathered and
        // finished at its EOF, without its start (finish_frame refuses it).
        {"ErrMidFrameDiscardsFrameInProgress",
         {payload(0, slice(a, 0, 50)), payload(bit_err, slice(a, 50, 80)), payload(bit_eof, slice(a, 80)),
          payload(bit_fid | bit_eof, b)},
         {{slice(a, 80)}, {b}}},
        // ERR wins over EOF: even a whole image in that payload is dropped.
        {"ErrWithEofFinishesNothing",
         {payload(0, slice(c, 0, 50)), payload(bit_err | bit_eof, a), payload(bit_eof, b)},
         {{b}}},
        // A packet that failed inside a frame took part of it along: the
        // frame is finished damaged at its end; the next one is whole.
        {"FailedPacketInsideFrameDamagesIt",
         {payload(0, slice(b, 0, 70)), raw(payload(0, Bytes(30, 0x5A)).bytes, LIBUSB_TRANSFER_ERROR),
          payload(bit_eof, slice(b, 70)), payload(bit_fid | bit_eof, c)},
         {damaged(b), {c}}},
        // Between two frames (after an end of frame) there is nothing to
        // damage, even if the failed packet says EOF itself.
        {"FailedPacketBetweenFramesDamagesNothing",
         {payload(bit_eof, a), raw(payload(bit_eof, c).bytes, LIBUSB_TRANSFER_ERROR), payload(bit_fid | bit_eof, b)},
         {{a}, {b}}},
        // The first payload lost: the rest, without its start of image, is
        // finished undamaged (and refused by finish_frame without counting).
        {"FailedFirstPayloadLeavesTheRestUndamaged",
         {raw(payload(0, slice(b, 0, 70)).bytes, LIBUSB_TRANSFER_OVERFLOW), payload(bit_eof, slice(b, 70)),
          payload(bit_fid | bit_eof, c)},
         {{slice(b, 70)}, {c}}},
        // Damage goes with the bytes it was in: an ERR payload empties the
        // buffer, and the frame after it is whole.
        {"ErrAfterFailedPacketStartsAfresh",
         {payload(0, slice(a, 0, 50)), raw(payload(0, Bytes(10, 1)).bytes, LIBUSB_TRANSFER_ERROR),
          payload(bit_err, Bytes(10, 2)), payload(bit_fid | bit_eof, b)},
         {{b}}},
        {"EveryFrameAFailedPacketHitIsDamaged",
         {payload(0, slice(a, 0, 50)), raw({2, 0, 1}, LIBUSB_TRANSFER_ERROR), payload(bit_eof, slice(a, 50)),
          payload(bit_fid, slice(b, 0, 50)), raw({2, 0, 1}, LIBUSB_TRANSFER_ERROR),
          payload(bit_fid | bit_eof, slice(b, 50))},
         {damaged(a), damaged(b)}},
    };

    // Packets that must be ignored. Each carries a whole image with EOF, so
    // any that slipped through would show as an extra frame; the frame
    // after them must come out alone and intact.
    const std::vector<std::pair<std::string, Packet>> ignored = {
        {"HeaderLengthZero", raw(cat({Bytes{0, bit_eof}, a}))},
        {"HeaderLengthOne", raw(cat({Bytes{1, bit_eof}, a}))},
        {"HeaderLengthEqualsPacket", raw(cat({Bytes{122, bit_eof}, a}))},
        // Header-only payloads beyond the 12 bytes UVC defines, or shorter
        // than their own two fixed bytes: no end of frame.
        {"HeaderOnlyOfThirteenBytes", raw({13, bit_eof, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"HeaderOnlyLengthOne", raw({1, bit_eof})},
        {"HeaderOnlyClaimingMoreThanThePacket", raw({3, bit_eof})},
        {"HeaderLengthBeyondPacket", raw(cat({Bytes{200, bit_eof}, a}))},
        {"EmptyPacket", raw({})},
        {"OneBytePacket", raw({2})},
    };
    for (const auto& [name, packet] : ignored) {
        rows.push_back(
            {"Ignores" + name, {payload(0, slice(b, 0, 70)), packet, payload(bit_eof, slice(b, 70))}, {{b}}});
    }
    return rows;
}

struct PayloadReassembly : VideoPathTest, ::testing::WithParamInterface<ReassemblyCase> {};

// Reassembly only gathers and hands back: it writes no record and no line.
TEST_P(PayloadReassembly, PacketsGiveFinishedFrames) {
    const ReassemblyCase& row = GetParam();
    Connection connection;
    SharedState& state = connection.state;
    StderrCapture err;
    const std::vector<Finished> frames = reassemble(connection, row.packets);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(frames, row.frames);
    EXPECT_EQ(state.frames_delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PayloadReassembly, ::testing::ValuesIn(reassembly_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- finishing a frame: records and lines out ----

struct FinishCase {
    std::string name;
    std::vector<Finished> frames;
    std::vector<Bytes> images;
    std::vector<std::string> lines;
};
void PrintTo(const FinishCase& row, std::ostream* os) { *os << row.name; }

std::vector<FinishCase> finish_cases() {
    const Bytes& a = image_a;
    const Bytes& b = image_b;
    const Bytes& c = image_c;
    return {
        {"WholeFrameGivesItsCutImage", {{cat({Bytes(7, 0), a, Bytes(5, 0)})}}, {a}, {first_frame_line}},
        {"FramesWithoutWholeImageRefusedSilently",
         {{jpeg(99, 0x44)}, {Bytes(200, 0)}, {slice(a, 0, 110)}, {slice(a, 80)}},
         {},
         {}},
        {"DamagedFrameDroppedAndCounted", {damaged(b), {c}}, {c}, {dropped_line(1), first_frame_line}},
        // A frame without an image is refused whole or damaged: not counted.
        {"DamagedFrameWithoutImageNotCounted", {damaged(slice(b, 70)), {c}}, {c}, {first_frame_line}},
        // A second drop within the second is counted but not yet reported.
        {"DropsInOneSecondGiveOneLine", {damaged(a), damaged(b)}, {}, {dropped_line(1)}},
    };
}

struct FrameFinish : VideoPathTest, ::testing::WithParamInterface<FinishCase> {};

TEST_P(FrameFinish, FramesGiveRecordsAndLines) {
    const FinishCase& row = GetParam();
    Connection connection;
    SharedState& state = connection.state;
    const Output out = run_output(connection, [&] {
        for (const Finished& f : row.frames) {
            state.frame_buffer = f.bytes;
            connection.damage.frame_damaged = f.damaged;
            finish_frame(connection);
            EXPECT_TRUE(state.frame_buffer.empty());
            EXPECT_FALSE(connection.damage.frame_damaged);
        }
    });
    EXPECT_EQ(out.images, row.images);
    EXPECT_EQ(out.lines, row.lines);
    EXPECT_EQ(state.frames_delivered, row.images.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameFinish, ::testing::ValuesIn(finish_cases()),
                         [](const auto& info) { return info.param.name; });

// The running total goes out at the first frame end a second after the
// last line, whether that frame is whole or damaged too.
TEST_F(VideoPathTest, DamagedDropTotalReportedAgainAfterASecond) {
    Connection connection;
    SharedState& state = connection.state;
    auto finish = [&](const Bytes& frame, bool damaged) {
        state.frame_buffer = frame;
        connection.damage.frame_damaged = damaged;
        finish_frame(connection);
    };
    const Output out = run_output(connection, [&] {
        finish(image_a, true);
        finish(image_b, true);
        connection.damage.last_report -= std::chrono::seconds(1);
        finish(image_c, false);
    });
    EXPECT_EQ(out.images, std::vector<Bytes>{image_c});
    EXPECT_EQ(out.lines, (std::vector<std::string>{dropped_line(1), first_frame_line, dropped_line(2)}));
    EXPECT_EQ(state.frames_delivered, 1u);
}

// The completion handler's path joins the two: each frame reassembly
// finishes goes out before the payload that ended it is gathered, two for
// one payload included, and damage reaches the record writer.
TEST_F(VideoPathTest, TakenPacketsGiveTheRecordsOfTheirFrames) {
    Connection connection;
    SharedState& state = connection.state;
    const Output out = run_output(connection, [&] {
        take(connection, {payload(0, image_a), payload(bit_fid | bit_eof, image_b), payload(0, slice(image_c, 0, 70)),
                          raw({2, 0, 1}, LIBUSB_TRANSFER_ERROR), payload(bit_eof, slice(image_c, 70)),
                          payload(bit_fid | bit_eof, image_a)});
    });
    EXPECT_EQ(out.images, (std::vector<Bytes>{image_a, image_b, image_a}));
    EXPECT_EQ(out.lines, (std::vector<std::string>{first_frame_line, dropped_line(1)}));
    EXPECT_EQ(state.frames_delivered, 3u);
    EXPECT_TRUE(state.frame_buffer.empty());
}

// A still the camera sends between two video frames is never a video
// record: it goes to the still under way, whole or with its damage, and is
// passed over when none is. A camera without a still method has the next
// whole video frame taken as the still, and that frame stays in the video.
TEST_F(VideoPathTest, StillFramesGoToTheStillAndNeverToTheVideo) {
    struct Row {
        const char* name;
        StillSource awaiting;
        std::vector<Packet> packets;
        std::vector<Bytes> records;
        bool arrived;
        Bytes still;
        bool damaged;
    };
    const Bytes& a = image_a;
    const Bytes& b = image_b;
    const Bytes& c = image_c;
    const std::vector<Row> rows = {
        {"StiFrameIsTheStill",
         StillSource::sti_frame,
         {payload(bit_eof, a), payload(bit_fid | bit_sti | bit_eof, b), payload(bit_eof, c)},
         {a, c},
         true,
         b,
         false},
        {"StiFrameNobodyAskedForIsPassedOver",
         StillSource::nothing,
         {payload(bit_eof, a), payload(bit_fid | bit_sti | bit_eof, b), payload(bit_eof, c)},
         {a, c},
         false,
         {},
         false},
        {"StiFrameThatLostBytesArrivesDamaged",
         StillSource::sti_frame,
         {payload(bit_eof, a), payload(bit_fid | bit_sti, slice(b, 0, 70)), raw({2, bit_sti, 1}, LIBUSB_TRANSFER_ERROR),
          payload(bit_fid | bit_sti | bit_eof, slice(b, 70)), payload(bit_eof, c)},
         {a, c},
         true,
         b,
         true},
        {"NextWholeVideoFrameIsTheStill",
         StillSource::video_frame,
         {payload(0, slice(a, 0, 70)), raw({2, 0, 1}, LIBUSB_TRANSFER_ERROR), payload(bit_eof, slice(a, 70)),
          payload(bit_fid | bit_eof, b), payload(bit_eof, c)},
         {b, c},
         true,
         b,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Connection connection;
        StillCapture& still = connection.still;
        still.awaiting = row.awaiting;
        still.wants_video_frame.store(row.awaiting == StillSource::video_frame);
        const Output out = run_output(connection, [&] { take(connection, row.packets); });
        EXPECT_EQ(out.images, row.records);
        EXPECT_EQ(still.arrived, row.arrived);
        EXPECT_EQ(still.image, row.still);
        EXPECT_EQ(still.damaged, row.damaged);
        EXPECT_EQ(connection.damage.dropped, row.awaiting == StillSource::video_frame ? 1u : 0u)
            << "only the damaged video frame counts: a still is none";
    }
}

// ---- the oversize limit ----

// The limit's formula where gathering it for real would take too long: a
// camera's word on its frame size is capped by the frame's pixels and by
// the ceiling, and nothing wraps on the way.
TEST(PayloadOversize, LimitIsCappedByThePixelsAndTheCeiling) {
    const uint64_t mib = 1048576;
    struct {
        uint32_t max_frame_size;
        int32_t width, height;
        uint64_t limit;
    } rows[] = {
        {4147200, 1920, 1080, 3ull * 4147200},         // the camera's word within the pixels' bound
        {UINT32_MAX, 1920, 1080, 6ull * 1920 * 1080},  // 0xFFFFFFFF: the pixels decide
        {UINT32_MAX, 0, 0, oversize_ceiling},          // size unknown: the ceiling
        {UINT32_MAX, 65535, 65535, oversize_ceiling},  // pixels past 32 bits: the ceiling, no wrap
        {UINT32_MAX, 160, 120, 3 * mib},               // a small frame keeps the 3 MiB floor
        {0, 160, 120, 3 * mib},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(oversize_limit(row.max_frame_size, row.width, row.height), row.limit)
            << row.max_frame_size << " at " << row.width << "x" << row.height;
    }
}

struct OversizeCase {
    std::string name;
    uint32_t max_frame_size;
    int32_t width, height;
    size_t gathered;  // buffer size after the last append
    bool eof_on_last;
    bool dropped;
};
void PrintTo(const OversizeCase& row, std::ostream* os) { *os << row.name; }

struct PayloadOversizeRows : VideoPathTest, ::testing::WithParamInterface<OversizeCase> {};

TEST_P(PayloadOversizeRows, GatherPastLimitDropsWithLine) {
    const OversizeCase& row = GetParam();
    Connection connection;
    SharedState& state = connection.state;
    state.max_frame_size = row.max_frame_size;
    state.width = row.width;
    state.height = row.height;

    // The gathered bytes arrive in pieces of up to 1 MiB; the frame's
    // image is closed by a final two-byte payload unless EOF came earlier.
    const Bytes frame = jpeg(row.gathered + 2, 0x55);
    std::vector<Packet> packets;
    for (size_t at = 0; at < row.gathered; at += 1048576) {
        const size_t to = std::min(row.gathered, at + 1048576);
        const bool last = to == row.gathered;
        packets.push_back(payload(last && row.eof_on_last ? bit_eof : 0,
                                  slice(frame, at, last && row.eof_on_last ? frame.size() : to)));
    }
    size_t size_after = 0;
    std::vector<Finished> frames;
    StderrCapture err;
    frames = reassemble(connection, packets);
    size_after = state.frame_buffer.size();
    if (!row.eof_on_last) {
        const std::vector<Finished> last = reassemble(connection, {payload(bit_eof, slice(frame, row.gathered))});
        frames.insert(frames.end(), last.begin(), last.end());
    }
    const std::vector<std::string> lines = split_lines(err.finish());

    if (row.dropped) {
        EXPECT_EQ(size_after, 0u);
        // What is left of the frame has no start of image.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(find_jpeg_image(frames[0].bytes).empty());
        EXPECT_EQ(lines, std::vector<std::string>{"STATUS Dropped oversized partial MJPEG buffer: " +
                                                  std::to_string(row.gathered) + " bytes"});
    } else {
        EXPECT_EQ(size_after, row.eof_on_last ? 0u : row.gathered);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0] == Finished{frame});
        EXPECT_TRUE(lines.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PayloadOversizeRows,
    ::testing::Values(OversizeCase{"NoMaxFrameAtLimit", 0, 0, 0, 3145728, false, false},
                      OversizeCase{"NoMaxFrameOneBytePast", 0, 0, 0, 3145729, false, true},
                      OversizeCase{"SmallMaxFrameOneBytePast", 1048575, 0, 0, 3145729, false, true},
                      OversizeCase{"LargeMaxFramePastThreeMiB", 2097152, 0, 0, 3145729, false, false},
                      OversizeCase{"LargeMaxFrameAtLimit", 2097152, 0, 0, 6291456, false, false},
                      OversizeCase{"LargeMaxFrameOneBytePast", 2097152, 0, 0, 6291457, false, true},
                      OversizeCase{"EofPastLimitStillFinished", 0, 0, 0, 3145728 + 1000, true, false},
                      // A camera that claims 4 GiB frames at 1280x720: the frame's
                      // pixels bound it (6 bytes each) instead.
                      OversizeCase{"HugeMaxFrameAtThePixelsLimit", UINT32_MAX, 1280, 720, 5529600, false, false},
                      OversizeCase{"HugeMaxFramePastThePixelsLimit", UINT32_MAX, 1280, 720, 5529601, false, true}),
    [](const auto& info) { return info.param.name; });

// ---- the record cut ----

struct CutCase {
    std::string name;
    Bytes buffer;
    size_t offset;
    size_t length;  // 0: no image
};
void PrintTo(const CutCase& row, std::ostream* os) { *os << row.name; }

Bytes zeros_with(size_t size, size_t at, const Bytes& inner) {
    Bytes b(size, 0);
    std::copy(inner.begin(), inner.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

std::vector<CutCase> cut_cases() {
    const Bytes thumbnail_image =
        cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1}, Bytes(40, 0x11), jpeg(30, 0x22), Bytes(40, 0x11), Bytes{0xFF, 0xD9}});
    // A start of image followed by `after`, filler, an end of image.
    auto starting = [](const Bytes& after) { return cat({Bytes{0xFF, 0xD8}, after, Bytes(100, 0x11), {0xFF, 0xD9}}); };
    return {
        {"NinetyNineBytesRefused", jpeg(99, 0x11), 0, 0},
        {"HundredBytesWhole", jpeg(100, 0x11), 0, 100},
        {"SixByteImageInZeros", zeros_with(100, 20, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9}), 20, 6},
        // What follows the start of image must be a marker: noise that
        // happens to begin FF D8 is no picture.
        {"StartOfImageFollowedByData", starting({0x11, 0x22}), 0, 0},
        {"StartOfImageFollowedByStuffedZero", starting({0xFF, 0x00}), 0, 0},
        {"StartOfImageFollowedByRestartMarker", starting({0xFF, 0xD3}), 0, 0},
        {"StartOfImageFollowedByAnotherStart", starting({0xFF, 0xD8}), 0, 0},
        {"StartOfImageFollowedByReservedCode", starting({0xFF, 0x02}), 0, 0},
        {"EndOfImageRightAfterStart", zeros_with(100, 20, {0xFF, 0xD8, 0xFF, 0xD9}), 0, 0},
        {"QuantisationTableAfterStart", starting({0xFF, 0xDB}), 0, 106},
        {"FillBytesBeforeTheMarker", starting({0xFF, 0xFF, 0xFF, 0xC4}), 0, 108},
        {"CommentAfterStart", starting({0xFF, 0xFE}), 0, 106},
        {"LeadingAndTrailingBytesLeftOut", cat({Bytes(10, 0), jpeg(100, 0x11), Bytes(10, 0)}), 10, 100},
        {"TwoImagesGiveOneSpan", cat({jpeg(100, 0x11), jpeg(100, 0x22)}), 0, 200},
        {"EmbeddedEndOfImageKeptInside", thumbnail_image, 0, thumbnail_image.size()},
        {"EndOfImageOnlyBeforeStart", cat({Bytes{0xFF, 0xD9}, Bytes(100, 0), Bytes{0xFF, 0xD8, 0x00}}), 0, 0},
        {"DoubleFfBeforeStart", cat({Bytes{0xFF}, jpeg(100, 0x11)}), 1, 100},
        {"NoStartOfImage", cat({Bytes(100, 0), Bytes{0xFF, 0xD9}}), 0, 0},
        {"NoEndOfImage", cat({Bytes{0xFF, 0xD8, 0xFF, 0xE0}, Bytes(100, 0)}), 0, 0},
        {"StartOfImageAtVeryEnd", cat({Bytes(100, 0), Bytes{0xFF, 0xD8}}), 0, 0},
    };
}

struct RecordCut : ::testing::TestWithParam<CutCase> {};

TEST_P(RecordCut, FindsImageSpan) {
    const CutCase& row = GetParam();
    const std::span<const uint8_t> image = find_jpeg_image(row.buffer);
    if (row.length == 0) {
        EXPECT_TRUE(image.empty()) << "found " << image.size() << " bytes at " << (image.data() - row.buffer.data());
    } else {
        EXPECT_EQ(image.data() - row.buffer.data(), static_cast<std::ptrdiff_t>(row.offset));
        EXPECT_EQ(image.size(), row.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordCut, ::testing::ValuesIn(cut_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the record writer ----

TEST(RecordWriter, HeaderIsMagicAndLittleEndianLength) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const Bytes image = jpeg(300, 0x66);
    ASSERT_EQ(write_frame_record(p[1], image), 0);
    ::close(p[1]);
    Bytes got(400);
    size_t n = 0;
    for (ssize_t r; (r = ::read(p[0], got.data() + n, got.size() - n)) > 0;) n += static_cast<size_t>(r);
    ::close(p[0]);
    got.resize(n);
    EXPECT_EQ(slice(got, 0, 8), (Bytes{'V', 'S', 'C', 'P', 0x2C, 0x01, 0x00, 0x00}));
    EXPECT_EQ(slice(got, 8), image);
}

TEST(RecordWriter, EmitWritesOnlyTheCutImage) {
    const Bytes image = jpeg(100, 0x11);
    const Bytes framed = cat({Bytes(7, 0), image, Bytes(5, 0)});
    DrainedPipe out;
    out.start();
    StderrCapture err;
    const bool written = emit_mjpeg_frame_from_buffer(framed, out.write_fd);
    const bool short_written = emit_mjpeg_frame_from_buffer(jpeg(99, 0x11), out.write_fd);
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(written);
    EXPECT_FALSE(short_written);
    EXPECT_EQ(parse_records(out.finish()), std::vector<Bytes>{image});
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// A reader much slower than the writer behind a one-page pipe, and a stream
// of signals that interrupt the blocked writes (no SA_RESTART): every write
// is cut short or fails with EINTR many times, and the records must still
// arrive whole.
TEST(RecordWriter, SignalsAndPartialWritesKeepRecordsWhole) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signals_seen.store(0);

    std::vector<Bytes> sent;
    std::vector<int> results;
    DrainedPipe out;
    out.start(4096, false, 512);
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 4 || (signals_seen.load() < 20 && i < 200); ++i) {
        sent.push_back(jpeg(200000 + static_cast<size_t>(i), static_cast<uint8_t>(0x10 + i % 0x40)));
        results.push_back(write_frame_record(out.write_fd, sent.back()));
    }
    done.store(true);
    signaller.join();
    const std::string text = out.finish();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_EQ(results, std::vector<int>(sent.size(), 0));
    EXPECT_TRUE(parse_records(text) == sent);
}

TEST(RecordWriter, NonBlockingOutputGetsWholeRecords) {
    std::vector<Bytes> sent;
    std::vector<int> results;
    DrainedPipe out;
    out.start(4096, true, 512);
    for (int i = 0; i < 8; ++i) {
        sent.push_back(jpeg(65536 + 777 * static_cast<size_t>(i), static_cast<uint8_t>(0x20 + i)));
        results.push_back(write_frame_record(out.write_fd, sent.back()));
    }
    const std::string text = out.finish();
    EXPECT_EQ(results, std::vector<int>(sent.size(), 0));
    EXPECT_TRUE(parse_records(text) == sent);
}

// ---- a broken output ends the stream ----

struct OutputFailureCase {
    std::string name;
    int (*open_output)();
    std::string line;
};
void PrintTo(const OutputFailureCase& row, std::ostream* os) { *os << row.name; }

int broken_pipe() {
    int p[2];
    if (::pipe(p) != 0) return -1;
    ::close(p[0]);
    return p[1];
}

int full_device() { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }

struct VideoOutputFailure : VideoPathTest, ::testing::WithParamInterface<OutputFailureCase> {
    void SetUp() override { previous_sigpipe = ::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        ::signal(SIGPIPE, previous_sigpipe);
        VideoPathTest::TearDown();
    }
    sighandler_t previous_sigpipe = SIG_DFL;
};

TEST_P(VideoOutputFailure, OneLineStopsRunAndLaterFramesStayUnwritten) {
    const OutputFailureCase& row = GetParam();
    const int bad = row.open_output();
    ASSERT_GE(bad, 0);
    Connection connection;
    SharedState& state = connection.state;
    StderrCapture err;
    const bool emitted = emit_mjpeg_frame_from_buffer(image_a, bad);
    connection.output.fd = bad;
    take(connection, {payload(bit_eof, image_a), payload(bit_fid | bit_eof, image_b)});

    // Output works again, but the stream is over: nothing more is written.
    DrainedPipe out;
    out.start();
    connection.output.fd = out.write_fd;
    take(connection, {payload(bit_eof, image_c)});
    const std::string out_text = out.finish();
    const std::string err_text = err.finish();
    ::close(bad);

    EXPECT_FALSE(emitted);
    EXPECT_EQ(split_lines(err_text), std::vector<std::string>{row.line});
    EXPECT_TRUE(connection.output.failed.load());
    EXPECT_FALSE(g_running.load());
    EXPECT_EQ(state.frames_delivered, 0u);
    EXPECT_TRUE(state.frame_buffer.empty());
    EXPECT_TRUE(out_text.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VideoOutputFailure,
    ::testing::Values(OutputFailureCase{"ReaderGone", broken_pipe, "ERROR cannot write frame record: Broken pipe"},
                      OutputFailureCase{"DeviceFull", full_device,
                                        "ERROR cannot write frame record: No space left on device"}),
    [](const auto& info) { return info.param.name; });

// ---- a reader that stops reading when the stop comes ----

struct SlowReaderCase {
    std::string name;
    bool stopped;              // the stop has been asked for before the write
    int read_after_ms;         // when the reader starts taking bytes; -1: never
    int result;                // what write_frame_record returns
    size_t chunk = 4096;       // the reader takes this much ...
    int period_ms = 0;         // ... this often (0: as fast as it can)
    int stop_seen_ago_ms = 0;  // output first waited after the stop this long ago
    size_t image_size = 20000;
};
void PrintTo(const SlowReaderCase& row, std::ostream* os) { *os << row.name; }

struct RecordWriterSlowReader : VideoPathTest, ::testing::WithParamInterface<SlowReaderCase> {};

// While the run goes on, a reader may take as long as it likes; after the
// stop it has the grace period, and a record it leaves waiting past that is
// given up, with what went out of it reported.
TEST_P(RecordWriterSlowReader, WaitsWhileRunningAndGivesUpAfterTheStop) {
    const SlowReaderCase& row = GetParam();
    g_running.store(!row.stopped);
    if (row.stop_seen_ago_ms > 0)
        set_output_stop_seen(std::chrono::steady_clock::now() - std::chrono::milliseconds(row.stop_seen_ago_ms));
    const Bytes image = jpeg(row.image_size, 0x5A);
    SlowPipe pipe;
    pipe.start(0, row.read_after_ms, row.chunk, row.period_ms);
    size_t written = 0;
    const int result = write_frame_record(pipe.write_fd, image, &written);
    const std::string got = pipe.finish();

    EXPECT_EQ(result, row.result) << std::strerror(result);
    if (row.result == 0) {
        EXPECT_EQ(written, image.size() + 8);
        EXPECT_TRUE(parse_records(got) == std::vector<Bytes>{image});
    } else {
        // The pipe took its page and no more.
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, image.size() + 8);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordWriterSlowReader,
    ::testing::Values(SlowReaderCase{"RunningReaderSlowerThanTheGrace", false, output_stop_grace_ms + 500, 0},
                      SlowReaderCase{"StoppedReaderWithinTheGrace", true, output_stop_grace_ms / 4, 0},
                      SlowReaderCase{"StoppedReaderThatNeverReads", true, -1, ETIMEDOUT},
                      // 512 bytes every 200 ms: the one-page pipe takes more
                      // only after 1.6 s, but the reader never rests for the
                      // grace period, so the record is finished.
                      SlowReaderCase{"StoppedReaderSlowButSteady", true, 0, 0, 512, 200, 0, 8000},
                      // ... unless the overall bound after the stop runs out.
                      SlowReaderCase{"StoppedReaderSteadyPastTheBound", true, 0, ETIME, 512, 200,
                                     output_stop_bound_ms - 500, 8000}),
    [](const auto& info) { return info.param.name; });

struct UnreadAfterStopCase {
    std::string name;
    size_t fill;  // bytes already waiting in the one-page pipe
    std::string line;
    bool failed;  // the stream ends inside a record: status 3 for the run
};
void PrintTo(const UnreadAfterStopCase& row, std::ostream* os) { *os << row.name; }

struct VideoUnreadAfterStop : VideoPathTest, ::testing::WithParamInterface<UnreadAfterStopCase> {};

// The stop has been asked for and the reader takes nothing more. A record
// cut short by that is a failure of the run; one that never started is only
// a frame lost after the stop. Either way, one line, and no later frame is
// attempted (each would wait out the grace period again).
TEST_P(VideoUnreadAfterStop, OneLineAndNoLaterRecords) {
    const UnreadAfterStopCase& row = GetParam();
    g_running.store(false);
    Connection connection;
    SharedState& state = connection.state;
    SlowPipe pipe;
    pipe.start(row.fill, -1);
    connection.output.fd = pipe.write_fd;
    StderrCapture err;
    take(connection, {payload(bit_eof, jpeg(10000, 0x11)), payload(bit_fid | bit_eof, image_b)});
    const std::string err_text = err.finish();
    pipe.finish();

    EXPECT_EQ(split_lines(err_text), std::vector<std::string>{row.line});
    EXPECT_EQ(connection.output.failed.load(), row.failed);
    EXPECT_EQ(connection.output.stopped.load(), !row.failed);
    EXPECT_EQ(state.frames_delivered, 0u);
    EXPECT_TRUE(state.frame_buffer.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VideoUnreadAfterStop,
    ::testing::Values(
        // A record of more than a page: the half-full pipe takes part of it.
        UnreadAfterStopCase{"RecordCutShort", 2048,
                            "ERROR cannot write frame record: standard output not read within 1 s of the stop", true},
        UnreadAfterStopCase{"RecordNeverStarted", 4096,
                            "STATUS Frames after the stop dropped: standard output not read within 1 s.", false}),
    [](const auto& info) { return info.param.name; });

// ---- counting delivered frames ----

TEST(RecordCounter, FirstAndEveryHundredTwentiethFrameReported) {
    Connection connection;
    SharedState& state = connection.state;
    StderrCapture err;
    for (int i = 0; i < 360; ++i) maybe_report_frame_status(connection);
    const std::string text = err.finish();
    EXPECT_EQ(split_lines(text),
              (std::vector<std::string>{first_frame_line, "STATUS libusb MJPEG frames delivered: 120",
                                        "STATUS libusb MJPEG frames delivered: 240",
                                        "STATUS libusb MJPEG frames delivered: 360"}));
    EXPECT_EQ(state.frames_delivered, 360u);
}

// ---- the completion handler ----

// A completed transfer of three 256-byte packet slots, as libusb hands it
// over: each packet at its fixed slot, `actual_length` bytes received.
struct TransferFixture {
    static constexpr int slot = 256;
    unsigned char buffer[3 * slot] = {};
    libusb_transfer* transfer = nullptr;

    TransferFixture(Connection& connection, const std::vector<Packet>& packets) {
        transfer = libusb_alloc_transfer(3);
        libusb_fill_iso_transfer(transfer, nullptr, 0x81, buffer, sizeof(buffer), 3, video_callback, &connection, 1000);
        libusb_set_iso_packet_lengths(transfer, slot);
        transfer->status = LIBUSB_TRANSFER_COMPLETED;
        for (int i = 0; i < 3; ++i) {
            const Packet& p = packets[static_cast<size_t>(i)];
            std::copy(p.bytes.begin(), p.bytes.end(), buffer + static_cast<std::ptrdiff_t>(i) * slot);
            transfer->iso_packet_desc[i].actual_length = static_cast<unsigned int>(p.bytes.size());
            transfer->iso_packet_desc[i].status = static_cast<libusb_transfer_status>(p.status);
        }
    }
    ~TransferFixture() { libusb_free_transfer(transfer); }
};

struct VideoCallback : VideoPathTest {};

TEST_F(VideoCallback, StoppedRunLeavesCompletedTransferUnread) {
    Connection connection;
    SharedState& state = connection.state;
    TransferFixture t(connection, {payload(bit_fid | bit_eof, image_a), payload(0, image_b), raw({})});
    g_running.store(false);
    const Output out = run_output(connection, [&] { video_callback(t.transfer); });
    EXPECT_TRUE(out.images.empty());
    EXPECT_TRUE(out.lines.empty());
    EXPECT_EQ(state.last_fid, -1);
    EXPECT_TRUE(state.frame_buffer.empty());
}

// Packet 0 finishes a frame whose write fails, which stops the run: the
// remaining packets are still handled (packet 1 failed and is skipped,
// packet 2 read from its own slot), but the transfer is not submitted again
// (this transfer has no device; a resubmission would abort in libusb).
TEST_F(VideoCallback, PacketsReadFromTheirSlotsAndNoResubmitAfterStop) {
    auto previous_sigpipe = ::signal(SIGPIPE, SIG_IGN);
    Connection connection;
    SharedState& state = connection.state;
    // Neither of the later payloads begins with a start-of-image marker, so
    // a wrongly used packet 1 would stay in the buffer ahead of packet 2.
    const Bytes tail = slice(image_b, 10, 100);
    TransferFixture t(connection,
                      {payload(bit_eof, image_a), raw(payload(bit_fid, Bytes(100, 0x77)).bytes, LIBUSB_TRANSFER_ERROR),
                       payload(bit_fid, tail)});
    const int bad = broken_pipe();
    ASSERT_GE(bad, 0);
    connection.output.fd = bad;
    StderrCapture err;
    video_callback(t.transfer);
    ::close(bad);
    const std::string text = err.finish();
    ::signal(SIGPIPE, previous_sigpipe);

    EXPECT_EQ(split_lines(text), std::vector<std::string>{"ERROR cannot write frame record: Broken pipe"});
    EXPECT_FALSE(g_running.load());
    EXPECT_EQ(state.frame_buffer, tail);
    EXPECT_EQ(state.last_fid, 1);
}

// A bulk camera's transfer is one payload of `actual_length` bytes: its
// header is stripped and its EOF finishes the frame. The write of that
// frame fails, which stops the run, so the transfer (which has no device)
// is not submitted again.
TEST_F(VideoCallback, BulkTransferIsOnePayload) {
    auto previous_sigpipe = ::signal(SIGPIPE, SIG_IGN);
    Connection connection;
    SharedState& state = connection.state;
    unsigned char buffer[4096] = {};
    const Bytes bytes = payload(bit_fid | bit_eof, image_a, 12).bytes;
    std::copy(bytes.begin(), bytes.end(), buffer);
    // What lies past the received bytes is never looked at: another
    // payload header there would start a second frame.
    const Bytes after = payload(0, image_b).bytes;
    std::copy(after.begin(), after.end(), buffer + bytes.size());
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(transfer, nullptr, 0x81, buffer, sizeof(buffer), video_callback, &connection, 0);
    transfer->status = LIBUSB_TRANSFER_COMPLETED;
    transfer->actual_length = static_cast<int>(bytes.size());

    const int bad = broken_pipe();
    ASSERT_GE(bad, 0);
    connection.output.fd = bad;
    StderrCapture err;
    video_callback(transfer);
    ::close(bad);
    const std::string text = err.finish();
    ::signal(SIGPIPE, previous_sigpipe);
    libusb_free_transfer(transfer);

    EXPECT_EQ(split_lines(text), std::vector<std::string>{"ERROR cannot write frame record: Broken pipe"});
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(state.frame_buffer.empty());
    EXPECT_EQ(state.last_fid, 1);
}

}  // namespace

// The picture stopped: one line 5 s after the last record, none more until a
// record starts a new stretch.
TEST(NoPictureWatch, OncePerStretchWithoutRecords) {
    const int64_t s = 1'000'000'000;
    int64_t reported_for = -1;
    const int64_t start = 100 * s;  // streaming began, no record yet
    EXPECT_FALSE(no_picture_due(start + 4 * s, start, reported_for));
    EXPECT_TRUE(no_picture_due(start + 5 * s, start, reported_for));
    EXPECT_FALSE(no_picture_due(start + 6 * s, start, reported_for));
    EXPECT_FALSE(no_picture_due(start + 60 * s, start, reported_for));
    const int64_t record = start + 61 * s;  // frames came back
    EXPECT_FALSE(no_picture_due(record + 1 * s, record, reported_for));
    EXPECT_TRUE(no_picture_due(record + 5 * s + 1, record, reported_for));
    EXPECT_FALSE(no_picture_due(record + 9 * s, record, reported_for));
}

// ---- memory running out inside the completion handler ----

// On the thread that sets it, allocations of at least this many bytes fail
// (0: none do), as they do once memory runs out in the middle of a frame.
// Other threads (the pipe readers) allocate as usual. ThreadSanitizer's
// static runtime defines operator new itself, so there the test is skipped.
#if defined(__SANITIZE_THREAD__)
#define TAVRIK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIK_TEST_TSAN 1
#endif
#endif

thread_local size_t fail_allocations_from = 0;

#ifndef TAVRIK_TEST_TSAN

// The replacements pair malloc with free themselves; the compiler, seeing
// free() of what operator new returned, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (fail_allocations_from != 0 && size >= fail_allocations_from) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

// The frame being gathered needs more room than there is: the exception
// stays inside the handler (libusb's C code cannot unwind), the frame is
// dropped with a line and its storage given back, and the next frame is
// gathered and written as usual.
TEST(VideoHandlerMemory, AllocationFailureCostsTheFrameAndStaysInside) {
#ifdef TAVRIK_TEST_TSAN
    GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
    Connection connection;
    SharedState& state = connection.state;
    DrainedPipe records;
    records.start();
    connection.output.fd = records.write_fd;
    state.frame_buffer.assign(1000, 0x11);  // a frame under way, its room exactly full
    state.frame_buffer.shrink_to_fit();
    state.last_fid = 0;

    unsigned char buffer[4096] = {};
    const Bytes more = payload(0, Bytes(3000, 0x22), 12).bytes;
    std::copy(more.begin(), more.end(), buffer);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(transfer, nullptr, 0x81, buffer, sizeof(buffer), video_callback, &connection, 0);
    transfer->status = LIBUSB_TRANSFER_COMPLETED;
    transfer->actual_length = static_cast<int>(more.size());

    StderrCapture err;
    fail_allocations_from = 2048;
    EXPECT_NO_THROW(take_video_transfer(connection, *transfer));
    fail_allocations_from = 0;
    EXPECT_TRUE(state.frame_buffer.empty());
    EXPECT_EQ(state.frame_buffer.capacity(), 0u);

    // The stream goes on: the next frame is whole.
    const Bytes image(jpeg(500, 0x33));
    const Bytes next = payload(bit_fid | bit_eof, image, 12).bytes;
    std::copy(next.begin(), next.end(), buffer);
    transfer->actual_length = static_cast<int>(next.size());
    take_video_transfer(connection, *transfer);
    libusb_free_transfer(transfer);
    const std::vector<std::string> lines = split_lines(err.finish());
    const std::string out = records.finish();

    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR video transfer handler, MJPEG frame dropped: std::bad_alloc",
                                               first_frame_line}));
    EXPECT_EQ(out.size(), 8 + image.size());
}
