// Photo button packets and debounce, zoom value text and the zoom poll
// sequence logic, driven without a camera and with time passed in.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

#include "buttons.h"
#include "camera_behaviours.h"
#include "connection.h"
#include "shared_state.h"
#include "zoom_read.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// An arbitrary monotonic origin, well away from zero.
const SteadyTime t0 = SteadyTime{} + 1000h;

// ---- Photo button ----

struct PhotoPacketRow {
    const char* name;
    int status;
    int actual_length;
    std::vector<uint8_t> bytes;  // the buffer content, at least 4 bytes
    bool press;
    int32_t vs_if = 1;  // the streaming interface streamed from
};
void PrintTo(const PhotoPacketRow& row, std::ostream* os) { *os << row.name; }

class PhotoPacket : public ::testing::TestWithParam<PhotoPacketRow> {};

TEST_P(PhotoPacket, RecognisesOnlyTheStreamingButtonPress) {
    const PhotoPacketRow& row = GetParam();
    EXPECT_EQ(is_photo_press(row.status, row.actual_length, row.bytes.data(), row.vs_if), row.press);
}

const std::vector<uint8_t> press_bytes = {0x02, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Packets, PhotoPacket,
    ::testing::Values(
        PhotoPacketRow{"press", LIBUSB_TRANSFER_COMPLETED, 4, press_bytes, true},
        PhotoPacketRow{"press_with_extra_byte", LIBUSB_TRANSFER_COMPLETED, 5, {0x02, 0x01, 0x00, 0x01, 0x05}, true},
        PhotoPacketRow{"press_in_full_packet", LIBUSB_TRANSFER_COMPLETED, 16, press_bytes, true},
        PhotoPacketRow{"release", LIBUSB_TRANSFER_COMPLETED, 4, {0x02, 0x01, 0x00, 0x00}, false},
        PhotoPacketRow{"other_stream_interface", LIBUSB_TRANSFER_COMPLETED, 4, {0x02, 0x02, 0x00, 0x01}, false},
        // A camera streamed from interface 3 (a composite device's second
        // function) reports its presses as 3's, not 1's.
        PhotoPacketRow{"press_of_stream_3", LIBUSB_TRANSFER_COMPLETED, 4, {0x02, 0x03, 0x00, 0x01}, true, 3},
        PhotoPacketRow{"stream_1_while_streaming_3", LIBUSB_TRANSFER_COMPLETED, 4, press_bytes, false, 3},
        PhotoPacketRow{"videocontrol_originator", LIBUSB_TRANSFER_COMPLETED, 4, {0x01, 0x01, 0x00, 0x01}, false},
        PhotoPacketRow{"stream_error_event", LIBUSB_TRANSFER_COMPLETED, 4, {0x02, 0x01, 0x01, 0x01}, false},
        // The buffer is reused across resubmissions, so a short packet can sit
        // in front of a stale press: only the received bytes count.
        PhotoPacketRow{"three_bytes_over_stale_press", LIBUSB_TRANSFER_COMPLETED, 3, press_bytes, false},
        PhotoPacketRow{"empty_over_stale_press", LIBUSB_TRANSFER_COMPLETED, 0, press_bytes, false},
        PhotoPacketRow{"error", LIBUSB_TRANSFER_ERROR, 4, press_bytes, false},
        PhotoPacketRow{"timed_out", LIBUSB_TRANSFER_TIMED_OUT, 4, press_bytes, false},
        PhotoPacketRow{"cancelled", LIBUSB_TRANSFER_CANCELLED, 4, press_bytes, false},
        PhotoPacketRow{"stall", LIBUSB_TRANSFER_STALL, 4, press_bytes, false},
        PhotoPacketRow{"no_device", LIBUSB_TRANSFER_NO_DEVICE, 4, press_bytes, false},
        PhotoPacketRow{"overflow", LIBUSB_TRANSFER_OVERFLOW, 4, press_bytes, false}),
    [](const ::testing::TestParamInfo<PhotoPacketRow>& info) { return std::string(info.param.name); });

// ---- Zoom control in the descriptors ----

// A VC_EXTENSION_UNIT: unit `id`, 16 GUID bytes, one control, `pins` source
// ids, bControlSize and the bmControls bytes given, iExtension.
std::vector<uint8_t> extension_unit(uint8_t id, const std::vector<uint8_t>& controls, uint8_t pins = 1) {
    std::vector<uint8_t> d = {0, 0x24, 0x06, id};
    d.insert(d.end(), 16, 0xAB);
    d.push_back(1);
    d.push_back(pins);
    d.insert(d.end(), pins, 2);
    d.push_back(static_cast<uint8_t>(controls.size()));
    d.insert(d.end(), controls.begin(), controls.end());
    d.push_back(0);
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

TEST(ZoomControl, ListedOnlyAsSelectorTwoOfExtensionUnitFive) {
    const std::vector<uint8_t> header = {13, 0x24, 0x01, 0x10, 0x01, 13, 0, 0, 0x6C, 0xDC, 0x02, 1, 1};
    const std::vector<uint8_t> processing_unit_5 = {11, 0x24, 0x05, 5, 1, 0, 0, 2, 0x02, 0, 0};
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<uint8_t> cut = cat({header, extension_unit(5, {0x02})});
    cut.pop_back();
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool listed;
    } rows[] = {
        {"unit_5_selector_2", cat({header, extension_unit(5, {0x02})}), true},
        {"among_other_controls_and_pins", cat({header, extension_unit(5, {0xFF, 0x01}, 3)}), true},
        {"after_another_unit", cat({header, extension_unit(4, {0x02}), extension_unit(5, {0x03})}), true},
        {"unit_5_other_selectors", cat({header, extension_unit(5, {0xFD, 0xFF})}), false},
        {"unit_5_no_controls", cat({header, extension_unit(5, {})}), false},
        {"selector_2_of_unit_4", cat({header, extension_unit(4, {0x02})}), false},
        {"processing_unit_5", cat({header, processing_unit_5}), false},
        {"no_units", header, false},
        {"unit_5_cut_short", cut, false},
        {"nothing", {}, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lists_zoom_control(row.bytes.data(), row.bytes.size()), row.listed) << row.name;
    // Read through the interface taken: entity in the high byte.
    EXPECT_EQ(zoom_request_index(0), 0x0500);
    EXPECT_EQ(zoom_request_index(2), 0x0502);
}

struct PhotoDebounceRow {
    const char* name;
    std::vector<nanoseconds> presses;  // offsets from the first press
    std::vector<bool> reported;
};
void PrintTo(const PhotoDebounceRow& row, std::ostream* os) { *os << row.name; }

class PhotoDebounce : public ::testing::TestWithParam<PhotoDebounceRow> {};

TEST_P(PhotoDebounce, ReportsPressesOutsideTheWindowOfTheLastReportedOne) {
    const PhotoDebounceRow& row = GetParam();
    // The stamp starts one second in the past, as in a fresh SharedState.
    SteadyTime last = t0 - 1s;
    std::vector<bool> reported;
    for (nanoseconds offset : row.presses) {
        const SteadyTime before = last;
        const bool r = photo_press_reported(t0 + offset, last);
        reported.push_back(r);
        EXPECT_EQ(last, r ? t0 + offset : before) << "only a reported press moves the stamp";
    }
    EXPECT_EQ(reported, row.reported);
}

INSTANTIATE_TEST_SUITE_P(Sequences, PhotoDebounce,
                         ::testing::Values(
                             // The second press is dropped and does not extend the window, so the
                             // third counts from the first.
                             PhotoDebounceRow{"at_0_100_300_ms", {0ns, 100ms, 300ms}, {true, false, true}},
                             PhotoDebounceRow{"half_ms_short_then_251", {0ns, 250'500us, 251ms}, {true, false, true}},
                             PhotoDebounceRow{"one_ns_short", {0ns, 250'999'999ns}, {true, false}},
                             PhotoDebounceRow{"exactly_251_ms", {0ns, 251ms}, {true, true}},
                             PhotoDebounceRow{"same_instant", {0ns, 0ns}, {true, false}}),
                         [](const ::testing::TestParamInfo<PhotoDebounceRow>& info) {
                             return std::string(info.param.name);
                         });

// Restores the run flag after a test that needs a stopped run.
struct RunFlagGuard {
    bool saved = g_running.load();
    ~RunFlagGuard() { g_running.store(saved); }
};

// The completion handler on a stopped run: it must read the received length
// and the buffer of the transfer, write "EVENT PHOTO" once per reported
// press, and not resubmit once the run is stopped (this transfer has no device
// handle, so a resubmission would crash the test).
TEST(PhotoButton, CallbackReportsDebouncedPressesAndStaysIdleWhenStopped) {
    RunFlagGuard guard;
    g_running.store(false);

    Connection connection;
    SharedState& state = connection.state;
    state.vs_if = 1;  // the presses come from streaming interface 1
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    ASSERT_NE(transfer, nullptr);
    std::vector<uint8_t> buffer = press_bytes;
    transfer->buffer = buffer.data();
    transfer->length = static_cast<int>(buffer.size());
    transfer->user_data = &connection;
    transfer->status = LIBUSB_TRANSFER_COMPLETED;

    // A short packet over the stale press bytes is not a press.
    const SteadyTime initial = state.last_photo_event;
    transfer->actual_length = 3;
    testing::internal::CaptureStderr();
    photo_callback(transfer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.last_photo_event, initial);

    // A press, then the same press again at once: one line.
    transfer->actual_length = 4;
    const SteadyTime before = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    photo_callback(transfer);
    photo_callback(transfer);
    const std::string out = testing::internal::GetCapturedStderr();
    const SteadyTime after = std::chrono::steady_clock::now();
    EXPECT_EQ(out, "EVENT PHOTO\n");
    EXPECT_GE(state.last_photo_event, before);
    EXPECT_LE(state.last_photo_event, after);

    transfer->buffer = nullptr;
    libusb_free_transfer(transfer);
}

// ---- Zoom buttons ----

TEST(ZoomValueText, TwoUpperCaseDigitsPerByteOnlyForATwoByteRead) {
    struct Row {
        int result;
        uint8_t bytes[2];
        const char* text;
    };
    const std::vector<Row> rows = {
        {2, {0x33, 0x00}, "33 00"}, {2, {0x0A, 0xFF}, "0A FF"}, {2, {0x00, 0x00}, "00 00"},
        {2, {0xAB, 0xCD}, "AB CD"}, {2, {0x80, 0x09}, "80 09"}, {1, {0x33, 0x00}, ""},
        {0, {0x33, 0x00}, ""},      {3, {0x33, 0x00}, ""},      {LIBUSB_ERROR_PIPE, {0x33, 0x00}, ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(zoom_value_text(row.result, row.bytes), row.text) << "result " << row.result;
    }
}

struct ZoomRead {
    nanoseconds at;  // offset of the read from the first one
    int result;      // what the control read returned
    uint8_t b0, b1;  // the buffer afterwards
};

ZoomRead ok(nanoseconds at, uint8_t b0, uint8_t b1) { return {at, 2, b0, b1}; }

struct ZoomSequenceRow {
    const char* name;
    std::vector<ZoomRead> reads;
    std::vector<std::string> lines;
};
void PrintTo(const ZoomSequenceRow& row, std::ostream* os) { *os << row.name; }

class ZoomSequence : public ::testing::TestWithParam<ZoomSequenceRow> {};

TEST_P(ZoomSequence, WritesChangesAndDebouncedZoomEvents) {
    const ZoomSequenceRow& row = GetParam();
    std::string remembered;
    SteadyTime last = t0 - 1s;  // as in a fresh SharedState
    std::vector<std::string> lines;
    for (const ZoomRead& read : row.reads) {
        const uint8_t bytes[2] = {read.b0, read.b1};
        for (std::string& line : zoom_poll_step(remembered, last, t0 + read.at, read.result, bytes)) {
            lines.push_back(std::move(line));
        }
    }
    EXPECT_EQ(lines, row.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ZoomSequence,
    ::testing::Values(
        ZoomSequenceRow{"first_read_zoom_in", {ok(0ms, 0x33, 0x00)}, {"RAW ZOOM 33 00", "EVENT ZOOM_IN"}},
        ZoomSequenceRow{"first_read_zoom_out", {ok(0ms, 0x32, 0x00)}, {"RAW ZOOM 32 00", "EVENT ZOOM_OUT"}},
        ZoomSequenceRow{"held_button_one_event",
                        {ok(0ms, 0, 0), ok(40ms, 0x33, 0), ok(80ms, 0x33, 0), ok(120ms, 0x33, 0), ok(160ms, 0, 0)},
                        {"RAW ZOOM 00 00", "RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 00 00"}},
        ZoomSequenceRow{"in_then_out_shares_window",
                        {ok(0ms, 0x33, 0), ok(100ms, 0x32, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 32 00"}},
        ZoomSequenceRow{"out_then_in_shares_window",
                        {ok(0ms, 0x32, 0), ok(100ms, 0x33, 0)},
                        {"RAW ZOOM 32 00", "EVENT ZOOM_OUT", "RAW ZOOM 33 00"}},
        ZoomSequenceRow{"second_press_200_ms_later_lost",
                        {ok(0ms, 0x33, 0), ok(100ms, 0, 0), ok(200ms, 0x33, 0), ok(600ms, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 00 00", "RAW ZOOM 33 00"}},
        ZoomSequenceRow{"second_press_300_ms_later",
                        {ok(0ms, 0x33, 0), ok(100ms, 0, 0), ok(300ms, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 00 00", "RAW ZOOM 33 00", "EVENT ZOOM_IN"}},
        // Whole milliseconds count: 299.999999 ms is still 299.
        ZoomSequenceRow{"second_press_just_under_300_ms",
                        {ok(0ms, 0x33, 0), ok(100ms, 0, 0), ok(299'999'999ns, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 00 00", "RAW ZOOM 33 00"}},
        // The held-back zoom-out does not move the stamp.
        ZoomSequenceRow{"dropped_event_keeps_stamp",
                        {ok(0ms, 0x33, 0), ok(100ms, 0x32, 0), ok(350ms, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 32 00", "RAW ZOOM 33 00", "EVENT ZOOM_IN"}},
        ZoomSequenceRow{"other_values_raw_only",
                        {ok(0ms, 0x31, 0), ok(400ms, 0x33, 0x01), ok(800ms, 0x32, 0x01)},
                        {"RAW ZOOM 31 00", "RAW ZOOM 33 01", "RAW ZOOM 32 01"}},
        ZoomSequenceRow{"upper_case_hex", {ok(0ms, 0x0A, 0xFF)}, {"RAW ZOOM 0A FF"}},
        // Failed and short reads change nothing, whatever the buffer holds.
        ZoomSequenceRow{"failed_read_keeps_value",
                        {ok(0ms, 0x33, 0), {40ms, LIBUSB_ERROR_PIPE, 0, 0}, ok(80ms, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN"}},
        ZoomSequenceRow{"short_reads_keep_value",
                        {ok(0ms, 0x33, 0),
                         {40ms, 1, 0x32, 0},
                         {80ms, 0, 0, 0},
                         {120ms, LIBUSB_ERROR_TIMEOUT, 0, 0},
                         ok(500ms, 0x33, 0)},
                        {"RAW ZOOM 33 00", "EVENT ZOOM_IN"}},
        ZoomSequenceRow{
            "only_failures", {{0ms, LIBUSB_ERROR_PIPE, 0, 0}, {40ms, LIBUSB_ERROR_NO_DEVICE, 0x33, 0}}, {}}),
    [](const ::testing::TestParamInfo<ZoomSequenceRow>& info) { return std::string(info.param.name); });

// The pause between zoom reads as a run shows it (the 10 ms floor at
// --zoom-poll-ms 0, 20 and 40 ms, 1500 ms as seconds and milliseconds) is
// checked end to end by the zoom tests in tests/e2e/test_buttons.cpp. What
// no run can show: a negative period gets the floor too, and the largest one
// is still a valid nanosleep argument.
TEST(ZoomSleep, NegativePeriodsGetTheFloorAndTheLargestStaysValid) {
    struct Row {
        int32_t poll_ms;
        time_t sec;
        long nsec;
    };
    const std::vector<Row> rows = {
        {-5, 0, 10'000'000},
        {INT32_MIN, 0, 10'000'000},
        {INT32_MAX, 2147483, 647'000'000},
    };
    for (const Row& row : rows) {
        const timespec ts = zoom_sleep_timespec(row.poll_ms);
        EXPECT_EQ(ts.tv_sec, row.sec) << row.poll_ms;
        EXPECT_EQ(ts.tv_nsec, row.nsec) << row.poll_ms;
    }
}

// The zoom read completes as a transfer, but the poll step takes what
// libusb_control_transfer would have returned. A cancellation is the read's
// own timeout only when the zoom thread cancelled it for that; the teardown's
// cancel is no timeout. A cancel that came too late (the answer was in)
// leaves a completed read with its bytes.
TEST(ZoomRead, CompletionsBecomeWhatTheSynchronousCallReturns) {
    struct Row {
        int status;
        int actual_length;
        bool cancelled_for_timeout;
        int result;
    };
    const std::vector<Row> rows = {
        {LIBUSB_TRANSFER_COMPLETED, 2, false, 2},
        {LIBUSB_TRANSFER_COMPLETED, 2, true, 2},
        {LIBUSB_TRANSFER_COMPLETED, 1, false, 1},
        {LIBUSB_TRANSFER_COMPLETED, 0, false, 0},
        {LIBUSB_TRANSFER_CANCELLED, 0, true, LIBUSB_ERROR_TIMEOUT},
        {LIBUSB_TRANSFER_CANCELLED, 0, false, LIBUSB_ERROR_IO},
        {LIBUSB_TRANSFER_TIMED_OUT, 0, false, LIBUSB_ERROR_TIMEOUT},
        {LIBUSB_TRANSFER_STALL, 0, false, LIBUSB_ERROR_PIPE},
        {LIBUSB_TRANSFER_NO_DEVICE, 0, true, LIBUSB_ERROR_NO_DEVICE},
        {LIBUSB_TRANSFER_OVERFLOW, 0, false, LIBUSB_ERROR_OVERFLOW},
        {LIBUSB_TRANSFER_ERROR, 0, false, LIBUSB_ERROR_IO},
        {99, 0, false, LIBUSB_ERROR_OTHER},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(control_read_result(row.status, row.actual_length, row.cancelled_for_timeout), row.result)
            << "status " << row.status << " length " << row.actual_length << " timeout " << row.cancelled_for_timeout;
    }
    // What the poll step makes of them: only the whole two-byte answer is a value.
    const uint8_t bytes[2] = {0x33, 0x00};
    std::string remembered;
    SteadyTime last = t0 - 1s;
    EXPECT_TRUE(
        zoom_poll_step(remembered, last, t0, control_read_result(LIBUSB_TRANSFER_CANCELLED, 2, true), bytes).empty());
    EXPECT_EQ(zoom_poll_step(remembered, last, t0, control_read_result(LIBUSB_TRANSFER_COMPLETED, 2, true), bytes),
              (std::vector<std::string>{"RAW ZOOM 33 00", "EVENT ZOOM_IN"}));
}

// ---- the status endpoint's health ----

using namespace std::chrono_literals;

// What the handler and the event loop do, step by step, for an endpoint that
// fails a few times, is halted, fails on, and comes back.
TEST(StatusEndpointHealth, ARunOfFailuresParksTheTransferAndRetriesSlowly) {
    StatusEndpointHealth h;
    const SteadyTime t0 = std::chrono::steady_clock::now();
    std::string line;
    bool clear = false;

    // A stray failure or two: straight back, no line.
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_STALL, t0, line));
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_ERROR, t0, line));
    EXPECT_EQ(line, "");
    // Cancellations and a vanished device are not the endpoint's failures.
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_CANCELLED, t0, line));
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_NO_DEVICE, t0, line));
    EXPECT_EQ(h.failures, 2);
    // The third in a row: the line, parked, the first retry due at once,
    // with the halt cleared first.
    EXPECT_FALSE(status_completion_step(h, LIBUSB_TRANSFER_STALL, t0, line));
    EXPECT_EQ(line, "STATUS Photo button endpoint stopped working: LIBUSB_TRANSFER_STALL");
    EXPECT_TRUE(status_retry_due(h, t0, clear));
    EXPECT_TRUE(clear);
    EXPECT_FALSE(status_retry_due(h, t0, clear)) << "one retry per park";
    // It fails again: parked for the pause, no new line, no second clear.
    EXPECT_FALSE(status_completion_step(h, LIBUSB_TRANSFER_STALL, t0 + 1ms, line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(status_retry_due(h, t0 + 1ms + std::chrono::milliseconds(status_retry_pause_ms) - 1ms, clear));
    EXPECT_TRUE(status_retry_due(h, t0 + 1ms + std::chrono::milliseconds(status_retry_pause_ms), clear));
    EXPECT_FALSE(clear);
    // The retry has not failed for a while: not yet...
    const SteadyTime tr = t0 + 1ms + std::chrono::milliseconds(status_retry_pause_ms);
    EXPECT_FALSE(status_trial_passed(h, tr + std::chrono::milliseconds(status_trial_ms) - 1ms));
    // ... then it counts as working, and the health starts afresh.
    EXPECT_TRUE(status_trial_passed(h, tr + std::chrono::milliseconds(status_trial_ms)));
    EXPECT_FALSE(h.down);
    EXPECT_EQ(h.failures, 0);
    EXPECT_FALSE(status_trial_passed(h, tr + 10s)) << "the second line once";
}

// A press that comes back on a retry says the endpoint works before the
// trial is over; a failure during the trial ends it.
TEST(StatusEndpointHealth, ACompletionEndsTheRunAndAFailureEndsTheTrial) {
    StatusEndpointHealth h;
    const SteadyTime t0 = std::chrono::steady_clock::now();
    std::string line;
    bool clear = false;
    for (int i = 0; i < status_failures_before_retry; ++i) status_completion_step(h, LIBUSB_TRANSFER_ERROR, t0, line);
    ASSERT_TRUE(h.down);
    ASSERT_TRUE(status_retry_due(h, t0, clear));
    EXPECT_FALSE(status_completion_step(h, LIBUSB_TRANSFER_ERROR, t0 + 500ms, line));
    EXPECT_FALSE(status_trial_passed(h, t0 + 5s)) << "a failed retry is no trial";
    ASSERT_TRUE(status_retry_due(h, t0 + 1s, clear));
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_COMPLETED, t0 + 1100ms, line));
    EXPECT_EQ(line, "STATUS Photo button endpoint working again.");
    EXPECT_FALSE(h.down);
    EXPECT_TRUE(status_completion_step(h, LIBUSB_TRANSFER_COMPLETED, t0 + 1200ms, line));
    EXPECT_EQ(line, "");
    // A new run of failures clears the halt again.
    for (int i = 0; i < status_failures_before_retry; ++i)
        status_completion_step(h, LIBUSB_TRANSFER_STALL, t0 + 2s, line);
    ASSERT_TRUE(status_retry_due(h, t0 + 2s, clear));
    EXPECT_TRUE(clear);
}

}  // namespace

// The zoom read goes only to a camera whose descriptors list the control;
// the start-of-image split is made for every camera, whatever its ids.
TEST(CameraBehaviours, ChosenByWhatTheCameraLists) {
    struct Row {
        const char* name;
        CameraKind camera;
        bool zoom, split;
    };
    const Row rows[] = {
        {"zoom_unit_listed", {0x1b3f, 0x2002, true}, true, true},
        {"same_ids_without_the_unit", {0x1b3f, 0x2002, false}, false, true},
        {"other_camera_with_the_unit", {0x046d, 0x0825, true}, true, true},
        {"other_camera", {0x046d, 0x0825, false}, false, true},
    };
    for (const Row& row : rows) {
        const uint32_t b = camera_behaviours(row.camera);
        EXPECT_EQ(has_behaviour(b, Behaviour::zoom_buttons), row.zoom) << row.name;
        EXPECT_EQ(has_behaviour(b, Behaviour::split_at_start_of_image), row.split) << row.name;
    }
    for (const BehaviourRow& row : camera_behaviour_table()) {
        EXPECT_NE(std::string(row.for_what), "");
        EXPECT_NE(row.behaviours, 0u) << row.for_what;
    }
}
