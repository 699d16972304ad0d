// The video path end to end: tavrik streams from the emulated camera and the
// stand-in parent reads what the viewer would read. camsim's trace says what
// the camera sent ("frame" events with the CRC-32 of every image) and what
// happened on the bus (submits, discards, reaps, interface requests), so the
// records on standard output can be held against the camera's own frames and
// the transfers against the shutdown rules.
//
// Beyond the post-run checks every run gets (camera_checks.h), each run here
// holds the records to the camera's frames frame by frame (which had to
// arrive, which could not) and the frame counting lines to the records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_checks.h"
#include "harness.h"
#include "test_support.h"

namespace {

using e2e::Nanos;
using e2e::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string first_frame_line = "STATUS First MJPEG frame delivered to UI.";
const std::string delivered_prefix = "STATUS libusb MJPEG frames delivered: ";
const std::string clean_exit_line = "STATUS libusb helper exited cleanly.";
const std::string streaming_line =
    "STATUS Streaming started through libusb. Preview should be active; physical Zoom+/Zoom-/Photo are handled by "
    "helper.";
const std::string resubmit_gone_line = "ERROR resubmit video: LIBUSB_ERROR_NO_DEVICE";
const std::string broken_pipe_line = "ERROR cannot write frame record: Broken pipe";
const std::string transfer_line = "STATUS video transfer: ";
const std::string oversize_prefix = "STATUS Dropped oversized partial MJPEG buffer: ";

constexpr Nanos ms_ns = 1'000'000;

// --- trace fields ---------------------------------------------------------------

Nanos t_of(const json& event) { return event.value("t", Nanos{0}); }
std::uint64_t seq_of(const json& frame) { return frame.value("seq", std::uint64_t{0}); }
long urb_of(const json& event) { return event.value("urb", -1L); }
bool is_type(const json& event, const char* type) { return event.value("type", std::string()) == type; }
bool accepted(const json& submit) { return submit.contains("urb"); }  // only accepted submits get an id

bool is_ioctl(const json& event, const char* req) {
    return event.value("ev", std::string()) == "ioctl" && event.value("req", std::string()) == req;
}

std::vector<std::string> lines_of(const RunResult& r) { return e2e::texts(r.lines); }

long count_lines(const RunResult& r, const std::string& text) {
    const auto lines = lines_of(r);
    return std::count(lines.begin(), lines.end(), text);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// --- plans --------------------------------------------------------------------------

// A camera run at the given picture size. `scenario` holds only what the
// test changes; everything else is camsim's default camera.
e2e::RunPlan camera_plan(json scenario, int width = 1920, int height = 1080) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = {"--width", std::to_string(width), "--height", std::to_string(height)};
    return plan;
}

// --- what the reader must get -------------------------------------------------------

// What a frame the camera sent must look like on standard output.
enum class Arrival {
    intact,     // one record, byte for byte the camera's image
    lost,       // no record at all
    short_by,   // one record exactly `bytes` shorter than the image (a payload went missing)
    damaged,    // never intact: a mangled record or none
    unchecked,  // anything, including intact
};

struct Expect {
    Arrival arrival = Arrival::intact;
    std::uint32_t bytes = 0;
};

using Expectations = std::map<std::uint64_t, Expect>;  // by frame sequence number

// Frames with a fault the test did not describe (a frame whose last URB
// failed) cannot arrive intact; the rest must.
Expect default_expect(const json& frame) {
    if (frame.contains("faults") || frame.value("urb_status", 0) != 0) return {Arrival::damaged};
    return {};
}

const std::string dropped_prefix = "STATUS Dropped damaged MJPEG frames: ";
const std::string slow_reader_prefix = "STATUS Dropped MJPEG frames for a slow reader: ";

// The frames tavrik dropped for a reader that fell behind, by its last line
// saying so (a running total; the last one comes at the end of the run).
std::uint64_t slow_reader_dropped(const RunResult& r) {
    std::uint64_t dropped = 0;
    for (const e2e::Line& line : r.lines)
        if (line.text.rfind(slow_reader_prefix, 0) == 0)
            dropped = std::stoull(line.text.substr(slow_reader_prefix.size()));
    return dropped;
}

// Whether a frame from `from` on has this checksum.
bool crc_among(const std::vector<json>& frames, std::size_t from, std::uint32_t crc) {
    for (std::size_t k = from; k < frames.size(); ++k)
        if (*e2e::crc_field(frames[k]) == crc) return true;
    return false;
}

// Adds the frames camsim lost on the way to those it sent, in camsim's order.
void add_lost_frames(const RunResult& r, std::vector<json>& frames) {
    for (const json& lost : e2e::events(r.trace, "frame_lost")) {
        ASSERT_TRUE(e2e::crc_field(lost).has_value()) << lost.dump();
        frames.push_back(lost);
    }
    std::stable_sort(frames.begin(), frames.end(), [](const json& a, const json& b) { return seq_of(a) < seq_of(b); });
}

// camsim's frame events: each with its checksum, in order, of the size asked for.
void expect_frame_events_in_order(const std::vector<json>& frame_events, int width, int height) {
    for (std::size_t k = 0; k < frame_events.size(); ++k) {
        ASSERT_TRUE(e2e::crc_field(frame_events[k]).has_value()) << frame_events[k].dump();
        if (k > 0) {
            ASSERT_GT(seq_of(frame_events[k]), seq_of(frame_events[k - 1])) << "camsim reported frames out of order";
        }
        EXPECT_EQ(frame_events[k].value("width", 0), width) << frame_events[k].dump();
        EXPECT_EQ(frame_events[k].value("height", 0), height) << frame_events[k].dump();
    }
}

// Holds the records against the camera's frames, in order: each record is
// the next frame that was to arrive, byte for byte (CRC-32), and decodes at
// the committed size; frames between two records may only be missing when
// they were to be lost or damaged, or as many as tavrik says it dropped for
// a slow reader. Frames the camera finished (the URB with their last payload
// reaped) before `complete_before` must all have come.
//
// A record that is no frame byte for byte still carries the number camsim
// wrote into its first payload, which says whose it is: a frame that was to
// arrive damaged (or short) is held to its own record, never to a later
// frame's. Frames camsim reports lost on the way (`frame_lost`, or `gap`:
// payloads went out while the host had no transfer on the bus) must leave
// no record.
void expect_records_are_the_cameras_frames(const RunResult& r, int width, int height, Nanos complete_before,
                                           const Expectations& overrides = {}) {
    const auto frame_events = e2e::events(r.trace, "frame");
    expect_frame_events_in_order(frame_events, width, height);
    if (testing::Test::HasFatalFailure()) return;
    std::vector<json> frames = frame_events;
    add_lost_frames(r, frames);
    if (testing::Test::HasFatalFailure()) return;
    // A frame that lost payloads while the host fell behind (a slow machine)
    // leaves no record at all, whatever else was done to it: tavrik sees the
    // gap and drops it.
    const auto expect_of = [&](const json& frame) {
        if (frame.value("ev", std::string()) == "frame_lost" ||
            frame.value("faults", std::string()).find("gap") != std::string::npos)
            return Expect{Arrival::lost};
        const auto it = overrides.find(seq_of(frame));
        if (it == overrides.end()) return default_expect(frame);
        return it->second;
    };
    const auto crc_of = [](const json& frame) { return *e2e::crc_field(frame); };
    std::uint64_t slow_reader_drops = slow_reader_dropped(r);

    std::size_t next = 0;  // the first frame not yet accounted for
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const std::vector<std::uint8_t>& image = r.records[i].image;
        const std::uint32_t crc = test_support::crc32(image);
        const std::optional<std::uint64_t> number = e2e::camsim_frame_number(image);
        const auto intact_later = [&](std::size_t from) { return crc_among(frames, from, crc); };
        // Whether this record is the given frame's, whole or mangled.
        const auto record_of = [&](std::size_t k) {
            if (crc_of(frames[k]) == crc) return true;
            return number ? *number == seq_of(frames[k]) : !intact_later(k + 1);
        };
        const auto what = [&] {
            std::ostringstream out;
            out << "record " << i << " (" << image.size() << " bytes, crc32 " << crc << ", frame number "
                << (number ? std::to_string(*number) : std::string("none")) << ")";
            return out.str();
        };
        for (bool placed = false; !placed; ++next) {
            ASSERT_LT(next, frames.size()) << what() << " is no frame the camera sent after the previous record";
            const json& frame = frames[next];
            const Expect expect = expect_of(frame);
            const bool same = crc_of(frame) == crc;
            switch (expect.arrival) {
            case Arrival::intact: {
                // A frame tavrik says it dropped for a slow reader (a newer one
                // took its place before it went out) may be missing.
                if (!same && slow_reader_drops > 0 && intact_later(next + 1)) {
                    --slow_reader_drops;
                    break;
                }
                ASSERT_TRUE(same) << "frame " << frame.dump() << " did not arrive intact: the next record, " << what()
                                  << ", is " << (intact_later(next + 1) ? "a later frame" : "no frame the camera sent");
                const e2e::JpegInfo jpeg = e2e::decode_jpeg(image);
                EXPECT_TRUE(jpeg.ok) << what() << ": " << jpeg.error;
                EXPECT_EQ(jpeg.width, width) << what();
                EXPECT_EQ(jpeg.height, height) << what();
                placed = true;
                break;
            }
            case Arrival::short_by:
                ASSERT_FALSE(same) << "frame " << frame.dump() << " arrived intact";
                ASSERT_EQ(image.size() + expect.bytes, frame.value("bytes", std::size_t{0}))
                    << what() << " is not frame " << frame.dump() << " less " << expect.bytes << " bytes";
                placed = true;
                break;
            case Arrival::lost:
                ASSERT_FALSE(same) << "frame " << frame.dump() << " arrived although it cannot be complete";
                break;
            case Arrival::damaged:
                ASSERT_FALSE(same) << "frame " << frame.dump() << " arrived intact although it cannot be";
                placed = record_of(next);  // else the frame left no record and this is a later one
                break;
            case Arrival::unchecked:
                placed = record_of(next);
                break;
            }
        }
    }
    for (; next < frames.size(); ++next) {
        const json& frame = frames[next];
        const Arrival arrival = expect_of(frame).arrival;
        if (arrival == Arrival::intact && slow_reader_drops > 0) {
            --slow_reader_drops;
            continue;
        }
        if ((arrival == Arrival::intact || arrival == Arrival::short_by) && t_of(frame) < complete_before)
            ADD_FAILURE() << "frame " << frame.dump() << " was finished " << (complete_before - t_of(frame)) / ms_ns
                          << " ms before the cut-off but never arrived";
    }
}

// The first record brings the first-frame line, every 120th the count line;
// `delivered` is the number of records tavrik wrote in full.
void expect_frame_count_lines(const RunResult& r, std::size_t delivered) {
    EXPECT_EQ(count_lines(r, first_frame_line), delivered > 0 ? 1 : 0);
    std::vector<std::string> want, got;
    for (std::size_t n = 120; n <= delivered; n += 120) want.push_back(delivered_prefix + std::to_string(n));
    for (const auto& line : lines_of(r))
        if (starts_with(line, delivered_prefix)) got.push_back(line);
    EXPECT_EQ(got, want);
}

// Lines that only trouble on the bus or in the stream may bring.
void expect_no_trouble_lines(const RunResult& r) {
    for (const auto& line : lines_of(r)) {
        EXPECT_FALSE(starts_with(line, "ERROR")) << line;
        EXPECT_FALSE(starts_with(line, transfer_line)) << line;
        EXPECT_FALSE(starts_with(line, oversize_prefix)) << line;
        EXPECT_FALSE(starts_with(line, "STATUS libusb_handle_events: ")) << line;
    }
}

// --- the camera's side --------------------------------------------------------------

// Isochronous URBs the camera had accepted and not yet given back, just
// after the last isochronous submit before `before`. All eight transfers in
// circulation make this 8: each completion is resubmitted at once.
std::size_t iso_in_flight_after_last_submit(const std::vector<json>& trace, Nanos before) {
    std::set<long> in_flight;
    std::size_t at_last_submit = 0;
    for (const json& event : trace) {
        if (t_of(event) >= before) break;
        const std::string ev = event.value("ev", std::string());
        if (!is_type(event, "iso")) continue;
        if (ev == "submit" && accepted(event)) {
            in_flight.insert(urb_of(event));
            at_last_submit = in_flight.size();
        } else if (ev == "reap") {
            in_flight.erase(urb_of(event));
        }
    }
    return at_last_submit;
}

// Signals the program and notes when, on the trace's clock.
Nanos stop_with(e2e::Run& run, int signal) {
    const Nanos at = e2e::monotonic_now();
    EXPECT_TRUE(e2e::send_signal(run, signal)) << e2e::describe(run);
    return at;
}

// --- streaming at every size and packet size ----------------------------------------

struct StreamCase {
    const char* name;
    int width, height;
    std::vector<std::string> iso_packets;  // wMaxPacketSize of alts 1..n; empty: the camera's five
    int alt;                               // the one tavrik must take: the largest
    int bytes_per_microframe;
    int header;           // UVC payload header length the camera sends
    const char* idle;     // what the camera sends between images
    std::size_t records;  // how many to wait for before the stop
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase stream_cases[] = {
    // The default camera at its best: every alt, 3 x 1024 bytes per microframe;
    // long enough for the 120th-frame line.
    {"Full1080pAlt5", 1920, 1080, {}, 5, 3072, 12, "empty", 125},
    // The smallest alt: 128 bytes a microframe (tavrik asks for 512-byte
    // payloads, and the packets are the setting's 128 bytes, as a kernel
    // takes no larger ones). The camera cannot keep 30 fps and sends back to
    // back.
    {"VGAAlt1", 640, 480, {"0x0080"}, 1, 128, 12, "empty", 20},
    {"HD720Alt2TwoByteHeaders", 1280, 720, {"0x0080", "0x0200"}, 2, 512, 2, "empty", 20},
    {"Full1080pAlt3IdleHeaders", 1920, 1080, {"0x0080", "0x0200", "0x0400"}, 3, 1024, 12, "header", 20},
    // High bandwidth: two transactions of 768 bytes a microframe.
    {"VGAAlt4HighBandwidth", 640, 480, {"0x0080", "0x0200", "0x0400", "0x0B00"}, 4, 1536, 2, "header", 20},
};

class VideoStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(VideoStream, EveryFrameArrivesIntactInOrder) {
    const StreamCase& c = GetParam();
    json scenario = {{"stream", {{"header", c.header}, {"idle", c.idle}}}};
    if (!c.iso_packets.empty()) scenario["camera"]["iso_packets"] = c.iso_packets;
    e2e::Run run = e2e::start(camera_plan(scenario, c.width, c.height));

    ASSERT_TRUE(e2e::wait_for_records(run, c.records)) << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    expect_no_trouble_lines(r);
    expect_frame_count_lines(r, r.records.size());
    expect_records_are_the_cameras_frames(r, c.width, c.height, stop - 1000 * ms_ns);

    // The largest alt (the camera answers the payload of the largest), and
    // eight transfers of 32 packets of its size, kept in circulation until
    // the stop.
    const json* on = e2e::first_event(r.trace, "stream", [](const json& e) { return e.value("state", "") == "on"; });
    ASSERT_TRUE(on);
    EXPECT_EQ(on->value("alt", -1), c.alt) << on->dump();
    const auto iso = e2e::events(r.trace, "submit", [](const json& e) { return is_type(e, "iso"); });
    ASSERT_FALSE(iso.empty());
    for (const json& submit : iso) {
        EXPECT_EQ(submit.value("packets", 0), 32) << submit.dump();
        EXPECT_EQ(submit.value("len", 0), 32 * c.bytes_per_microframe) << submit.dump();
    }
    EXPECT_EQ(iso_in_flight_after_last_submit(r.trace, stop), 8u);
    e2e::expect_stopped_on_the_bus(r, {stop});
}

INSTANTIATE_TEST_SUITE_P(VideoSizes, VideoStream, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// --- payloads the camera got wrong ----------------------------------------------------

// One run, one fault per frame, each a few frames apart so that the frames
// around it show the stream recovered. 1080p: the oversize limit is then
// three times the frame size rather than the 3 MiB floor.
TEST(VideoPayloadFaults, EachFrameFaultGivesTheReaderWhatItMust) {
    struct FrameFault {
        std::uint64_t seq;
        std::vector<const char*> kinds;
        Expect expect;
    };
    // 3072-byte payloads with 12-byte headers: 3060 image bytes a payload.
    constexpr std::uint32_t payload_bytes = 3072 - 12;
    const std::vector<FrameFault> faults = {
        // ERR in mid-frame: what was gathered goes, the rest has no start of image.
        {3, {"err"}, {Arrival::lost}},
        // Ended by the next frame's FID change instead.
        {6, {"no_eof"}, {Arrival::intact}},
        {9, {"no_fid_toggle"}, {Arrival::intact}},
        // The EOF comes in a payload of its own, only a header: it ends the frame.
        {12, {"header_only_eof"}, {Arrival::intact}},
        // The payload with the impossible header is skipped, and only it.
        {15, {"bogus_header"}, {Arrival::short_by, payload_bytes}},
        // Half an image, then EOF: no end-of-image marker, no record.
        {18, {"truncate"}, {Arrival::lost}},
        // Neither FID toggle nor EOF: each ended by the next start of image
        // (the last by the FID change of frame 24).
        {21, {"no_eof", "no_fid_toggle"}, {Arrival::intact}},
        {22, {"no_eof", "no_fid_toggle"}, {Arrival::intact}},
        {23, {"no_eof", "no_fid_toggle"}, {Arrival::intact}},
    };
    // From this frame on the camera sends filler for ever, never ending it.
    constexpr std::uint64_t endless_seq = 30;
    json list = json::array({{{"from", endless_seq}, {"kind", "endless"}}});
    Expectations expectations;
    for (const auto& fault : faults) {
        for (const char* kind : fault.kinds) list.push_back({{"from", fault.seq}, {"kind", kind}});
        expectations[fault.seq] = fault.expect;
    }
    // A frame that ends only where the next one shows up (no EOF) can take
    // in part of a later one when the next
    // frame lost payloads on the way (fault `gap`, or `frame_lost`: the host
    // fell behind): then it is not expected whole.
    const auto ends_at_the_next_frame = [&](std::uint64_t seq) {
        for (const auto& fault : faults)
            if (fault.seq == seq)
                for (const char* kind : fault.kinds)
                    if (std::string(kind) == "no_eof") return true;
        return false;
    };
    e2e::RunPlan plan = camera_plan({{"faults", {{"frames", list}}}});
    // A faulted frame may reach the reader mangled (short by a payload, or
    // run on into the next); expect_records_are_the_cameras_frames holds
    // each to what it must become.
    plan.waive.damaged_records = -1;
    e2e::Run run = e2e::start(plan);

    // 3 x 1920 x 1080 x 2 = 12441600 bytes; whole payloads pile up to the
    // first size above it.
    const std::uint64_t limit = 3ull * 1920 * 1080 * 2;
    const std::string oversize_line =
        oversize_prefix + std::to_string((limit / payload_bytes + 1) * payload_bytes) + " bytes";
    int dropped = 0;
    ASSERT_TRUE(e2e::wait_for_line(run, [&](const e2e::Line& l) { return l.text == oversize_line && ++dropped == 2; }))
        << "waiting for two lines \"" << oversize_line << "\"\n"
        << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    // While streaming, the only trouble worth a line is the runaway frame
    // (the same line each time: gathering starts afresh); the other faults
    // pass without a word.
    const auto lines = lines_of(r);
    const auto streaming = std::find(lines.begin(), lines.end(), streaming_line);
    ASSERT_NE(streaming, lines.end());
    for (auto line = streaming + 1; line != lines.end() && !starts_with(*line, "STATUS Reattached"); ++line)
        EXPECT_TRUE(*line == first_frame_line || *line == oversize_line || starts_with(*line, "RAW ZOOM ") ||
                    starts_with(*line, dropped_prefix) || starts_with(*line, slow_reader_prefix))
            << "unexpected line while streaming: " << *line;
    expect_frame_count_lines(r, r.records.size());
    std::set<std::uint64_t> lost_on_the_way;
    for (const json& frame : e2e::events(r.trace, "frame_lost")) lost_on_the_way.insert(seq_of(frame));
    for (const json& frame : e2e::events(r.trace, "frame"))
        if (frame.value("faults", std::string()).find("gap") != std::string::npos)
            lost_on_the_way.insert(seq_of(frame));
    for (const auto& fault : faults)
        if (ends_at_the_next_frame(fault.seq) && lost_on_the_way.contains(fault.seq + 1))
            expectations[fault.seq] = {Arrival::unchecked};
    expect_records_are_the_cameras_frames(r, 1920, 1080, stop, expectations);
    // Each faulty frame was sent: a frame event, or a frame_lost one when it
    // went out while the host had fallen behind.
    for (const auto& fault : faults)
        EXPECT_TRUE(e2e::first_event(r.trace, "frame", [&](const json& e) { return seq_of(e) == fault.seq; }) ||
                    lost_on_the_way.contains(fault.seq))
            << "camsim did not send frame " << fault.seq;
    EXPECT_EQ(e2e::first_event(r.trace, "frame", [&](const json& e) { return seq_of(e) >= endless_seq; }), nullptr)
        << "the endless frame ended after all";
    e2e::expect_stopped_on_the_bus(r, {stop});
}

// A camera that ends every frame with a payload that is only a header (its
// EOF): each frame goes out when that payload comes, not when the next frame
// begins. At 2 frames a second the stop comes 300 ms after the second
// record, before a third frame is due: the frame sent last must be there.
TEST(VideoPayloadFaults, HeaderOnlyEndOfFrameEndsTheFrameAtOnce) {
    e2e::RunPlan plan =
        camera_plan({{"camera", {{"intervals", {5000000}}}},
                     {"faults", {{"frames", {{{"from", 0}, {"count", -1}, {"kind", "header_only_eof"}}}}}}},
                    640, 480);
    plan.args.insert(plan.args.end(), {"--fps", "2"});
    plan.waive.damaged_records = -1;  // every frame carries the fault; each is held to arriving whole below
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 2)) << e2e::describe(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Nanos stop = stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    Expectations whole;
    for (const json& frame : e2e::events(r.trace, "frame")) whole[seq_of(frame)] = {Arrival::intact};
    ASSERT_GE(whole.size(), 2u);
    expect_records_are_the_cameras_frames(r, 640, 480, stop - 200 * ms_ns, whole);
}

// --- transfers the bus got wrong ------------------------------------------------------

// 640x480 on the 128-byte alt: the camera cannot keep up and sends without a
// pause, so every packet of every URB carries image data and a fault in a
// URB always hits a frame: the first one whose last payload came in that URB
// or later.
TEST(VideoTransferFaults, BadPacketsAndTransfersAreSkippedAndTheStreamGoesOn) {
    constexpr int overflow_n = 100, error_packet_n = 150, error_urb_n = 200, hang_n = 250;
    const json urbs = json::array({
        // A packet flagged with babble keeps its bytes; they must not be used.
        {{"n", overflow_n}, {"packet", 0}, {"status", "EOVERFLOW"}},
        {{"n", error_packet_n}, {"packet", 0}, {"status", "EPROTO"}},
        // The whole URB fails: libusb calls that a transfer error.
        {{"n", error_urb_n}, {"status", "EPROTO"}},
        // Never completed: libusb's 1000 ms timeout takes it back.
        {{"n", hang_n}, {"hang", true}},
    });
    e2e::RunPlan plan =
        camera_plan({{"camera", {{"iso_packets", {"0x0080"}}}}, {"faults", {{"urbs", urbs}}}}, 640, 480);
    // expect_records_are_the_cameras_frames holds each frame the faults
    // touched to what it may become.
    plan.waive.damaged_records = -1;
    e2e::Run run = e2e::start(plan);

    ASSERT_TRUE(e2e::wait_for_line(run, transfer_line + "LIBUSB_TRANSFER_TIMED_OUT")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << "no frames after the timeout\n"
                                                                           << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    // Packet errors are silent but for the count of the frames dropped for
    // them; each failed transfer is one line.
    std::vector<std::string> transfer_lines;
    int drop_lines = 0;
    for (const auto& line : lines_of(r)) {
        if (starts_with(line, transfer_line)) transfer_lines.push_back(line);
        if (starts_with(line, "STATUS Dropped damaged MJPEG frames: ")) ++drop_lines;
        EXPECT_FALSE(starts_with(line, "ERROR")) << line;
    }
    EXPECT_GE(drop_lines, 1);
    EXPECT_EQ(transfer_lines, (std::vector<std::string>{transfer_line + "LIBUSB_TRANSFER_ERROR",
                                                        transfer_line + "LIBUSB_TRANSFER_TIMED_OUT"}));

    const auto submit_n = [&](int n) {
        const json* submit = e2e::first_event(r.trace, "submit",
                                              [n](const json& e) { return is_type(e, "iso") && e.value("n", 0) == n; });
        EXPECT_TRUE(submit) << "no isochronous submit " << n;
        return submit ? *submit : json();
    };
    const auto frames = e2e::events(r.trace, "frame");
    // The frame that holds packet 0 of the URB, and the one after it.
    const auto frames_hit = [&](const json& submit) {
        std::vector<std::uint64_t> hit;
        for (const json& frame : frames)
            if (urb_of(frame) >= urb_of(submit) && hit.size() < 2) hit.push_back(seq_of(frame));
        EXPECT_TRUE(!frames.empty() && urb_of(frames.front()) < urb_of(submit))
            << "the camera's first image came after URB " << submit.dump();
        EXPECT_EQ(hit.size(), 2u);
        return hit;
    };
    Expectations expectations;
    for (int n : {overflow_n, error_packet_n}) {
        const json submit = submit_n(n);
        const json* reap =
            e2e::first_event(r.trace, "reap", [&](const json& e) { return urb_of(e) == urb_of(submit); });
        ASSERT_TRUE(reap);
        EXPECT_EQ(reap->value("status", -1), 0) << reap->dump();
        EXPECT_EQ(reap->value("packet_errors", 0), 1) << reap->dump();
        // The frame lost a packet's bytes: dropped, not written with a hole.
        expectations[frames_hit(submit).front()] = {Arrival::lost};
    }
    {
        // Not a packet of the failed URB is looked at. A frame that ended in
        // it lost its end; one that went through it lost its middle; the next
        // frame may or may not have started in it.
        const json submit = submit_n(error_urb_n);
        const auto hit = frames_hit(submit);
        expectations[hit.front()] = {Arrival::lost};
        if (hit.size() > 1) expectations[hit[1]] = {Arrival::unchecked};
    }
    {
        // Nor are those of the hung one, taken back by libusb a second
        // later: the frame being gathered then cannot be trusted. (The
        // camera put nothing into that URB, so it may well be whole.)
        const json hung_submit = submit_n(hang_n);
        const json* back =
            e2e::first_event(r.trace, "reap", [&](const json& e) { return urb_of(e) == urb_of(hung_submit); });
        ASSERT_TRUE(back) << "the hung URB never came back";
        const json* gathered = e2e::first_event(r.trace, "frame", [&](const json& e) { return t_of(e) > t_of(*back); });
        if (gathered) expectations[seq_of(*gathered)] = {Arrival::unchecked};
    }
    expect_records_are_the_cameras_frames(r, 640, 480, stop - 1000 * ms_ns, expectations);
    expect_frame_count_lines(r, r.records.size());

    // The hung URB is taken back after the transfer timeout, then the
    // transfer circulates again: eight in flight right up to the stop.
    const json hung = submit_n(hang_n);
    EXPECT_TRUE(hung.value("hang", false)) << hung.dump();
    const json* discard =
        e2e::first_event(r.trace, "discard", [&](const json& e) { return urb_of(e) == urb_of(hung); });
    ASSERT_TRUE(discard) << "the hung URB was never taken back";
    // libusb starts the timeout when the program submits, which the camera
    // sees only later (the request travels through umockdev's socket; on a
    // loaded machine that takes a while). The program resubmits from the
    // completion handler of the URB reaped just before: its timeout started
    // after that reap.
    const json* reaped_before = nullptr;
    for (const json& e : r.trace) {
        if (t_of(e) >= t_of(hung)) break;
        if (e.value("ev", std::string()) == "reap" && is_type(e, "iso")) reaped_before = &e;
    }
    ASSERT_TRUE(reaped_before) << "no isochronous reap before " << hung.dump();
    EXPECT_GE(t_of(*discard) - t_of(*reaped_before), 1000 * ms_ns - ms_ns / 2)
        << "taken back before the 1000 ms timeout: " << discard->dump();
    EXPECT_LT(t_of(*discard), stop);
    EXPECT_EQ(iso_in_flight_after_last_submit(r.trace, stop), 8u) << "a transfer fell out of circulation";
    e2e::expect_stopped_on_the_bus(r, {stop});
}

// --- the reader ------------------------------------------------------------------------

// The process below us that runs tavrik (under camsim it is a child of
// camsim's, or deeper).
std::optional<pid_t> tavrik_below_us() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path wanted = fs::canonical(e2e::tavrik_binary(), ec);
    const auto parent_of = [](pid_t pid) -> pid_t {
        const std::string text = e2e::read_small_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        return ppid;
    };
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(entry.path() / "exe", ec) != wanted || ec) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == getpid()) return pid;
    }
    return std::nullopt;
}

// Makes the running program's standard output non-blocking. O_NONBLOCK
// belongs to the open file description, which the write end of our pipe is
// only in the program's hands: pidfd_getfd gives us that very description.
// An empty result means it worked; otherwise why not.
std::string make_stdout_nonblocking(pid_t pid) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::string("pidfd_open: ") + std::strerror(errno);
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, STDOUT_FILENO, 0));
    const int err = errno;
    close(pidfd);
    if (fd < 0) return std::string("pidfd_getfd: ") + std::strerror(err);
    const int flags = fcntl(fd, F_GETFL);
    const bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    close(fd);
    return ok ? std::string() : std::string("fcntl: ") + std::strerror(errno);
}

struct PauseCase {
    const char* name;
    bool nonblocking;  // the program's standard output made non-blocking
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class VideoReaderPause : public ::testing::TestWithParam<PauseCase> {};

// The viewer stops reading for two seconds. tavrik does not wait for it:
// the transfers go on, the frames the reader cannot take are dropped (a newer
// one replaces the one waiting) and counted in their own line, and once the
// reader is back it gets the newest frames at once: whole records only, each
// a frame the camera sent, in order, and no error. Whether the output was
// handed over blocking or not makes no difference.
TEST_P(VideoReaderPause, StalledReaderGetsOnlyWholeCameraFramesAndTheStreamResumes) {
    e2e::RunPlan plan = camera_plan({});
    plan.stdout_pipe_size = 4096;  // a page: a record never fits whole
    e2e::Run run = e2e::start(plan);

    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    if (GetParam().nonblocking) {
        const auto pid = tavrik_below_us();
        ASSERT_TRUE(pid.has_value()) << "cannot find the program's process";
        const std::string why = make_stdout_nonblocking(*pid);
        if (!why.empty()) GTEST_SKIP() << "cannot reach the program's standard output: " << why;
    }
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    const Nanos paused = e2e::monotonic_now();
    e2e::pause_reading(run, 2000ms);
    const std::size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 20)) << "no new frames after the pause\n" << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    expect_no_trouble_lines(r);
    expect_frame_count_lines(r, r.records.size());
    expect_records_are_the_cameras_frames(r, 1920, 1080, stop - 1000 * ms_ns);

    // The transfers went round all through the pause (some 500 in two
    // seconds; a loaded machine may manage fewer, never none).
    const auto submits_in_pause = e2e::events(r.trace, "submit", [&](const json& e) {
        return is_type(e, "iso") && accepted(e) && t_of(e) > paused + 200 * ms_ns && t_of(e) < paused + 1800 * ms_ns;
    });
    EXPECT_GE(submits_in_pause.size(), 50u) << "the stalled reader held the transfers up";
    // The frames the reader missed were counted: about two seconds' worth.
    EXPECT_GE(slow_reader_dropped(r), 10u);
    // Frames sent after the pause arrive: of the twenty records read after
    // it, only the two waiting at its end can be older.
    std::size_t after = 0;
    for (const auto& record : r.records) {
        const std::optional<std::uint64_t> number = e2e::camsim_frame_number(record.image);
        const json* frame =
            number ? e2e::first_event(r.trace, "frame", [&](const json& e) { return seq_of(e) == *number; }) : nullptr;
        if (frame && t_of(*frame) > paused + 2000 * ms_ns) ++after;
    }
    EXPECT_GE(after, 10u);
    EXPECT_EQ(iso_in_flight_after_last_submit(r.trace, stop), 8u) << "a transfer fell out of circulation";
    e2e::expect_stopped_on_the_bus(r, {stop});
}

INSTANTIATE_TEST_SUITE_P(VideoOutput, VideoReaderPause,
                         ::testing::Values(PauseCase{"Blocking", false}, PauseCase{"NonBlocking", true}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

void one_page_stdout(e2e::Run& run);

// A viewer that stops reading, asks for the stop and waits for the exit
// without reading again (its reading thread is already gone). tavrik, with
// a record under way, hands the camera back at once, gives the reader a
// second after the stop, then gives up instead of waiting forever. Whether
// it ends inside a record (status 3 and its line) or between two (normal
// end) depends on where the pipe filled up; the exit status says which.
TEST(VideoOutputUnread, ReaderGoneQuietAtTheStopDoesNotHoldTheCamera) {
    e2e::RunPlan plan = camera_plan({});
    plan.waive.record_stream = "the stop may cut the record under way short; the test checks where";
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    // A page of pipe: the record under way cannot go out whole, and fills it.
    one_page_stdout(run);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    e2e::pause_reading(run);
    ASSERT_TRUE(e2e::wait_for_full_stdout_pipe(run)) << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 15s);
    const Nanos exited = e2e::monotonic_now();
    ASSERT_TRUE(exit.has_value()) << "still waiting for the reader 15 s after the stop\n" << e2e::describe(run);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    const std::string cut_line = "ERROR cannot write frame record: standard output not read within 1 s of the stop";
    const std::string dropped_line = "STATUS Frames after the stop dropped: standard output not read within 1 s.";
    if (r.exit == e2e::exited(3)) {
        EXPECT_EQ(count_lines(r, cut_line), 1);
        EXPECT_EQ(count_lines(r, clean_exit_line), 0);
        // Whole records, then the one that was cut short.
        ASSERT_TRUE(r.stream_error.has_value());
        const std::uint64_t whole = r.records.empty() ? 0 : r.records.back().offset + 8 + r.records.back().image.size();
        EXPECT_EQ(r.stream_error->offset, whole) << r.stream_error->message;
    } else {
        EXPECT_EQ(r.exit, e2e::exited(0));
        EXPECT_EQ(count_lines(r, dropped_line), 1);
        EXPECT_EQ(r.lines.back().text, clean_exit_line);
        EXPECT_TRUE(e2e::is_record_stream(r));
    }
    for (const auto& record : r.records) EXPECT_TRUE(e2e::decode_jpeg(record.image).ok);
    RecordProperty("stop_to_exit_ms", static_cast<int>((exited - stop) / ms_ns));
}

// --- frames that lost bytes on the bus ----------------------------------------------------


// The frames (sent whole, or lost on the way) that a fault in the URB with id
// `urb` may have taken bytes from: a frame spans the URBs from the one that
// carried the previous frame's end to the one that carried its own.
std::set<std::uint64_t> frames_a_urb_may_touch(const std::vector<json>& frames_in_order, long urb) {
    std::set<std::uint64_t> touched;
    long previous_end = -1;
    for (const json& frame : frames_in_order) {
        const long end =
            frame.value("ev", std::string()) == "frame_lost" ? frame.value("before_urb", -1L) : urb_of(frame);
        if (end < 0) continue;
        if (previous_end <= urb && urb <= end) touched.insert(seq_of(frame));
        previous_end = end;
    }
    return touched;
}

// Ten seconds of 1080p with packets and whole transfers failing, inside
// frames and between them. Every record is a frame exactly as the camera
// sent it and decodes cleanly: a frame that lost bytes is dropped, never
// written with a hole, and the drops are counted in a line at most once a
// second. Failures between frames cost nothing.
TEST(VideoDamagedFrames, FramesThatLostBytesAreDroppedAndCounted) {
    json urbs = json::array({
        // The audit's own reproduction: packet 10 of two transfers in a row.
        {{"n", 40}, {"packet", 10}, {"status", "EPROTO"}},
        {{"n", 41}, {"packet", 10}, {"status", "EPROTO"}},
    });
    // Then every 29th transfer for six seconds (250 a second; a loaded
    // machine that falls behind submits fewer): one packet, at a slot that
    // moves round the transfer, failing (EPROTO) or flagged with babble
    // (EOVERFLOW, its bytes kept but not to be trusted); every 97th fails
    // whole.
    constexpr int last_faulted = 1500;
    std::set<int> faulted = {40, 41};
    for (int n = 60; n <= last_faulted; n += 29) {
        urbs.push_back({{"n", n}, {"packet", n % 32}, {"status", n % 2 ? "EPROTO" : "EOVERFLOW"}});
        faulted.insert(n);
    }
    int whole = 0;
    for (int n = 100; n <= last_faulted; n += 97) {
        if (faulted.contains(n)) continue;
        urbs.push_back({{"n", n}, {"status", "EPROTO"}});
        faulted.insert(n);
        ++whole;
    }
    e2e::RunPlan plan = camera_plan({{"faults", {{"urbs", urbs}}}});
    plan.camsim_args = {"--seconds", "10"};
    const RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, clean_exit_line);

    // Every record is byte for byte a frame the camera sent (a post-run
    // check), and a clean JPEG; also when the host fell behind on a loaded
    // machine and lost payloads without any packet failing: tavrik sees the
    // gap in the transfers' timing and drops that frame too.
    std::set<std::uint32_t> sent;
    for (const json& frame : e2e::events(r.trace, "frame")) sent.insert(*e2e::crc_field(frame));
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const auto& image = r.records[i].image;
        EXPECT_TRUE(sent.contains(test_support::crc32(image))) << "record " << i << " is no frame the camera sent";
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(image);
        EXPECT_TRUE(jpeg.ok) << "record " << i << ": " << jpeg.error;
    }

    // The frames the faults may have damaged, from the trace.
    std::vector<json> frames = e2e::events(r.trace, "frame");
    for (const json& lost : e2e::events(r.trace, "frame_lost")) frames.push_back(lost);
    std::stable_sort(frames.begin(), frames.end(), [](const json& a, const json& b) { return seq_of(a) < seq_of(b); });
    std::set<std::uint64_t> touched;
    for (int n : faulted) {
        const json* submit = e2e::first_event(r.trace, "submit",
                                              [n](const json& e) { return is_type(e, "iso") && e.value("n", 0) == n; });
        ASSERT_TRUE(submit && accepted(*submit)) << "no isochronous submit " << n;
        const json* reap =
            e2e::first_event(r.trace, "reap", [&](const json& e) { return urb_of(e) == urb_of(*submit); });
        ASSERT_TRUE(reap) << "URB " << submit->dump() << " never reaped";
        EXPECT_TRUE(reap->value("status", 0) != 0 || reap->value("packet_errors", 0) == 1) << reap->dump();
        for (std::uint64_t seq : frames_a_urb_may_touch(frames, urb_of(*submit))) touched.insert(seq);
    }
    Expectations expectations;
    for (std::uint64_t seq : touched) expectations[seq] = {Arrival::unchecked};
    // The frames nothing happened to arrive, all of them.
    expect_records_are_the_cameras_frames(r, 1920, 1080, 0, expectations);
    expect_frame_count_lines(r, r.records.size());

    // The drop lines: a running total, rising, at least a second apart; the
    // last one at least 1 and at most the frames the faults could touch.
    std::vector<const e2e::Line*> drops;
    int transfer_errors = 0;
    for (const e2e::Line& line : r.lines) {
        if (starts_with(line.text, dropped_prefix)) drops.push_back(&line);
        if (line.text == transfer_line + "LIBUSB_TRANSFER_ERROR") ++transfer_errors;
        EXPECT_FALSE(starts_with(line.text, "ERROR")) << line.text;
    }
    EXPECT_EQ(transfer_errors, whole) << "one line per failed transfer";
    ASSERT_FALSE(drops.empty()) << "no frame was dropped as damaged";
    std::uint64_t last = 0;
    Nanos closest = 0;  // as read here; the reader's delays can only bunch them up
    for (std::size_t i = 0; i < drops.size(); ++i) {
        const std::uint64_t total = std::stoull(drops[i]->text.substr(dropped_prefix.size()));
        EXPECT_GT(total, last) << drops[i]->text;
        last = total;
        if (i > 0 && (closest == 0 || drops[i]->t - drops[i - 1]->t < closest)) closest = drops[i]->t - drops[i - 1]->t;
    }
    RecordProperty("closest_drop_lines_ms", static_cast<int>(closest / ms_ns));
    EXPECT_GE(last, 1u);
    EXPECT_LE(last, touched.size()) << "more frames dropped than the faults could damage";
    RecordProperty("dropped_damaged", static_cast<int>(last));
    RecordProperty("frames_touched", static_cast<int>(touched.size()));
}

// --- a slow reader at the stop ------------------------------------------------------------

// Shrinks our end of the stdout pipe to one page (tavrik widened it), so
// that a record has to wait for the reader page by page. A pipe does not
// shrink below what it holds; the harness drains it, so a few tries do.
void one_page_stdout(e2e::Run& run) {
    for (int i = 0; i < 200 && !e2e::set_stdout_pipe_size(run, 4096); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(e2e::set_stdout_pipe_size(run, 4096)) << "cannot shrink the stdout pipe";
}

// The viewer is told to stop while tavrik waits near the start of a record,
// and keeps reading, slowly: 4 KiB every 100 ms, so that the rest of the
// 1080p record (over 200 KiB) takes seconds to get through. The grace counts
// from the reader's last progress, so the record is finished and the run
// ends normally.
TEST(VideoOutputSlowReaderAtStop, ARecordStillBeingTakenIsFinished) {
    e2e::Run run = e2e::start(camera_plan({}));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    one_page_stdout(run);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    ASSERT_TRUE(e2e::pause_reading_at_record_start(run)) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_full_stdout_pipe(run)) << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    e2e::read_slowly(run, 4096, std::chrono::milliseconds(100));
    e2e::resume_reading(run);
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 30s);
    const Nanos exited = e2e::monotonic_now();
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    expect_no_trouble_lines(r);
    expect_frame_count_lines(r, r.records.size());
    for (const auto& line : lines_of(r)) EXPECT_FALSE(starts_with(line, "STATUS Frames after the stop")) << line;
    // The record under way was more than a second's worth of the reader's
    // pace: the stop really waited for it.
    RecordProperty("stop_to_exit_ms", static_cast<int>((exited - stop) / ms_ns));
    EXPECT_GT(exited - stop, 1000 * ms_ns) << "the record under way went out at once: was tavrik held up at all?";
    expect_records_are_the_cameras_frames(r, 1920, 1080, 0);
}

// --- a completion handler on the zoom thread at the stop --------------------------------

// tavrik's main loop is kept from handling events (a preloaded fixture), so
// every completion handler runs on the zoom thread; the viewer stops reading
// and asks for the stop. The cancelled transfers come back through the zoom
// thread's event handling while the record writer waits out the grace
// period; they are freed only then: the camera is handed back with nothing
// in flight, and a sanitizer build sees no use of freed memory.
TEST(VideoStopWithHandlerOnZoomThread, NoTransferIsFreedBeforeLibusbGivesItBack) {
    e2e::RunPlan plan = camera_plan({}, 640, 480);
    plan.env = {std::string("LD_PRELOAD=") + HOLD_EVENT_LOOP_LIBRARY};
    plan.waive.record_stream = "the stop may cut the record under way short (status 3)";
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    one_page_stdout(run);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
    e2e::pause_reading(run);
    ASSERT_TRUE(e2e::wait_for_full_stdout_pipe(run)) << e2e::describe(run);
    const Nanos stop = stop_with(run, SIGTERM);
    // Not reading again before the exit: the handler has to give up.
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 20s);
    const Nanos exited = e2e::monotonic_now();
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "still running 20 s after the stop";
    ASSERT_FALSE(exit->signaled || exit->code > 128) << "crashed";
    // Ended inside a record (status 3, its line) or between two (0).
    const std::string cut_line = "ERROR cannot write frame record: standard output not read within 1 s of the stop";
    const std::string dropped_line = "STATUS Frames after the stop dropped: standard output not read within 1 s.";
    if (*exit == e2e::exited(3)) {
        EXPECT_EQ(count_lines(r, cut_line), 1);
    } else {
        EXPECT_EQ(*exit, e2e::exited(0));
        EXPECT_EQ(count_lines(r, dropped_line), 1);
    }
    for (const auto& line : lines_of(r)) EXPECT_FALSE(starts_with(line, "STATUS Transfers not given back")) << line;
    // Every URB on the bus at the stop was discarded and reaped before the
    // streaming interface went back, none was left in flight at the close.
    const json* release_1 = e2e::first_event(
        r.trace, "ioctl", [](const json& e) { return is_ioctl(e, "RELEASEINTERFACE") && e.value("if", -1) == 1; });
    ASSERT_TRUE(release_1);
    for (const json& submit : e2e::events(r.trace, "submit", [&](const json& e) {
             return (is_type(e, "iso") || is_type(e, "int")) && accepted(e) && t_of(e) < stop;
         })) {
        const json* reap =
            e2e::first_event(r.trace, "reap", [&](const json& e) { return urb_of(e) == urb_of(submit); });
        EXPECT_TRUE(reap && t_of(*reap) < t_of(*release_1))
            << "URB never given back before the release: " << submit.dump();
    }
    RecordProperty("stop_to_exit_ms", static_cast<int>((exited - stop) / ms_ns));
}

// --- closed standard descriptors ------------------------------------------------------------

struct ClosedCase {
    const char* name;
    int fd;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class VideoClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

// Started with one of its standard descriptors closed, tavrik puts /dev/null
// there before anything else can land on it (libusb's event descriptor,
// say): a closed standard output swallows the frames like /dev/null and the
// run goes on, the buttons and the lines as usual.
TEST_P(VideoClosedDescriptor, ClosedDescriptorIsDevNullAndTheRunGoesOn) {
    const ClosedCase& c = GetParam();
    e2e::RunPlan plan = camera_plan({{"events", json::array({{{"at", 0.5}, {"kind", "press"}}})}}, 640, 480);
    plan.closed_fds = {c.fd};
    e2e::Run run = e2e::start(plan);
    if (c.fd == STDERR_FILENO) {
        ASSERT_TRUE(e2e::wait_for_records(run, 30)) << e2e::describe(run);
    } else {
        int delivered = 0;
        ASSERT_TRUE(e2e::wait_for_line(run, "EVENT PHOTO")) << e2e::describe(run);
        ASSERT_TRUE(e2e::wait_for_line(run, [&](const e2e::Line& l) {
            return starts_with(l.text, delivered_prefix) && ++delivered == 1;
        })) << e2e::describe(run);
    }
    const auto pid = tavrik_below_us();
    ASSERT_TRUE(pid.has_value()) << "cannot find the program's process";
    std::error_code ec;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(c.fd), ec);
    EXPECT_EQ(target.string(), "/dev/null") << ec.message();
    stop_with(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    if (c.fd == STDERR_FILENO) {
        EXPECT_TRUE(r.lines.empty());
        expect_records_are_the_cameras_frames(r, 640, 480, 0);
    } else {
        EXPECT_EQ(r.lines.back().text, clean_exit_line);
        expect_no_trouble_lines(r);
    }
    if (c.fd == STDOUT_FILENO) {
        EXPECT_TRUE(r.stdout_bytes.empty());
    }
    if (c.fd == STDIN_FILENO) expect_records_are_the_cameras_frames(r, 640, 480, 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, VideoClosedDescriptor,
                         ::testing::Values(ClosedCase{"Stdin", STDIN_FILENO}, ClosedCase{"Stdout", STDOUT_FILENO},
                                           ClosedCase{"Stderr", STDERR_FILENO}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

// --- a viewer that stops reading standard error ------------------------------------------

// The viewer stops reading standard error, whose pipe is full, and asks for
// the stop. The stop's lines cannot go out; tavrik waits for them no longer
// than the grace and exits, handing the camera back. (A blocking standard
// error would hold the stop for ever: the write restarts after the signal.)
TEST(VideoStderrUnread, StopEndsThoughStandardErrorIsFullAndUnread) {
    e2e::Run run = e2e::start(camera_plan({}, 640, 480));
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    const auto pid = tavrik_below_us();
    ASSERT_TRUE(pid.has_value()) << "cannot find the program's process";
    e2e::pause_stderr_reading(run);
    // Fill the pipe through a description of our own (non-blocking, so that
    // the filling stops when it is full; tavrik's own flags stay as they are).
    const std::string path = "/proc/" + std::to_string(*pid) + "/fd/2";
    const int fill = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0) << path << ": " << std::strerror(errno);
    const std::string filler = "FILLER\n";
    std::size_t filled = 0;
    for (ssize_t n; (n = write(fill, filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
    const int fill_errno = errno;
    close(fill);
    ASSERT_EQ(fill_errno, EAGAIN) << std::strerror(fill_errno);
    const Nanos stop = stop_with(run, SIGTERM);
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 15s);
    const Nanos exited = e2e::monotonic_now();
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "the stop hung on a full standard error";
    EXPECT_EQ(*exit, e2e::exited(0));
    RecordProperty("stderr_filled_bytes", static_cast<int>(filled));
    RecordProperty("stop_to_exit_ms", static_cast<int>((exited - stop) / ms_ns));
}

}  // namespace
