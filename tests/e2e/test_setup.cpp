// Device set-up against the emulated camera: the descriptor scan, taking the
// interfaces from the kernel driver and giving them back, the frame choice
// and the UVC probe/commit exchange. Each row of the tables below is one run
// of tavrik under camsim; the run is judged by tavrik's stderr lines, its
// exit status, the pictures it delivered and the requests the camera saw
// (camsim's trace).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "camera_checks.h"
#include "harness.h"

namespace {

using e2e::RunResult;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Trace = std::vector<json>;
using Match = std::function<bool(const json&)>;

// --- descriptors built by hand ----------------------------------------------
//
// USB 2.0 chapter 9 and UVC 1.1 chapter 3 layouts, little-endian. Only what
// the scan and camsim read is filled in; the rest is 0.

void add(Bytes& out, std::initializer_list<unsigned> bytes) {
    for (unsigned b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}
void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void add_le16(Bytes& out, unsigned v) { add(out, {v & 0xFF, (v >> 8) & 0xFF}); }
void add_le32(Bytes& out, std::uint32_t v) { add(out, {v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24}); }

constexpr unsigned bulk = 0x02, isochronous = 0x05 /* asynchronous */, interrupt = 0x03;

struct Endpoint {
    unsigned address;
    unsigned attributes;
    unsigned max_packet;  // wMaxPacketSize, transactions per microframe in bits 12-11
};

Bytes interface_descriptor(unsigned number, unsigned alt, std::size_t endpoints, unsigned cls, unsigned subclass) {
    Bytes d;
    add(d, {9, 0x04, number, alt, static_cast<unsigned>(endpoints), cls, subclass, 0, 0});
    return d;
}

Bytes endpoint_descriptor(const Endpoint& e) {
    Bytes d;
    add(d, {7, 0x05, e.address, e.attributes});
    add_le16(d, e.max_packet);
    add(d, {(e.attributes & 3) == interrupt ? 8u : (e.attributes & 3) == bulk ? 0u : 1u});
    return d;
}

// A VideoControl interface: the class-specific header (UVC 1.1, 48 MHz,
// one streaming interface) and, if given, the interrupt IN status endpoint.
Bytes video_control(unsigned number, unsigned streaming_number, const std::vector<Endpoint>& endpoints) {
    Bytes d = interface_descriptor(number, 0, endpoints.size(), 0x0E, 0x01);
    add(d, {13, 0x24, 0x01});
    add_le16(d, 0x0110);
    add_le16(d, 13);
    add_le32(d, 48000000);
    add(d, {1, streaming_number});
    for (const Endpoint& e : endpoints) add(d, endpoint_descriptor(e));
    return d;
}

Bytes mjpeg_format(unsigned index, unsigned frames) {
    Bytes d;
    add(d, {11, 0x24, 0x06, index, frames, 0, 1, 0, 0, 0, 0});
    return d;
}

// VS_FRAME_MJPEG with one discrete interval of 1/30 s.
Bytes mjpeg_frame(unsigned index, unsigned width, unsigned height) {
    Bytes d;
    add(d, {30, 0x24, 0x07, index, 0});
    add_le16(d, width);
    add_le16(d, height);
    add_le32(d, 0);                   // dwMinBitRate
    add_le32(d, 0);                   // dwMaxBitRate
    add_le32(d, width * height * 2);  // dwMaxVideoFrameBufferSize
    add_le32(d, 333333);              // dwDefaultFrameInterval
    add(d, {1});
    add_le32(d, 333333);
    return d;
}

// One MJPEG format with 640x480 (frame 1) and 320x240 (frame 2).
Bytes small_mjpeg_format() {
    Bytes d = mjpeg_format(1, 2);
    add(d, mjpeg_frame(1, 640, 480));
    add(d, mjpeg_frame(2, 320, 240));
    return d;
}

// A VideoStreaming interface: alternate setting 0 with the input header
// (video endpoint 0x81), the given format and frame descriptors and the
// endpoints `alt0`, then alternate settings 1, 2, ... with the endpoints of
// each entry of `later`.
Bytes video_streaming(unsigned number, const Bytes& formats, const std::vector<Endpoint>& alt0,
                      const std::vector<std::vector<Endpoint>>& later) {
    Bytes d = interface_descriptor(number, 0, alt0.size(), 0x0E, 0x02);
    add(d, {14, 0x24, 0x01, 1});
    add_le16(d, static_cast<unsigned>(14 + formats.size()));
    add(d, {0x81, 0, 3, 0, 0, 0, 1, 0});
    add(d, formats);
    for (const Endpoint& e : alt0) add(d, endpoint_descriptor(e));
    for (std::size_t a = 0; a < later.size(); ++a) {
        add(d, interface_descriptor(number, static_cast<unsigned>(a + 1), later[a].size(), 0x0E, 0x02));
        for (const Endpoint& e : later[a]) add(d, endpoint_descriptor(e));
    }
    return d;
}

// bNumInterfaces is given separately: libusb parses only that many.
Bytes configuration(unsigned interfaces, const Bytes& body) {
    Bytes d;
    add(d, {9, 0x02});
    add_le16(d, static_cast<unsigned>(9 + body.size()));
    add(d, {interfaces, 1, 0, 0x80, 250});
    add(d, body);
    return d;
}

Bytes vendor_interface(unsigned number) { return interface_descriptor(number, 0, 0, 0xFF, 0x00); }

const Endpoint status_ep_83{0x83, interrupt, 16};

// camsim's own device descriptor (1b3f:2002, high speed, IAD classes) with
// bNumConfigurations as given.
Bytes device_descriptor(unsigned configurations) {
    Bytes d;
    add(d, {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x3F, 0x1B, 0x02, 0x20, 0x00, 0x01, 1, 2, 3, configurations});
    return d;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The 48-byte UVC 1.5 probe block as tavrik must send it, as hex (a shorter
// request sends its first 34 or 26 bytes): bmHint 1
// (keep the interval), format and frame index, interval, largest frame,
// payload size, everything else 0.
struct Probe {
    unsigned format = 1;
    unsigned frame = 3;
    std::uint32_t interval = 333333;
    std::uint32_t max_frame_size = 1920 * 1080 * 2;
    std::uint32_t payload = 3072;
};

std::string probe_block_hex(const Probe& p) {
    Bytes b;
    add_le16(b, 1);
    add(b, {p.format, p.frame});
    add_le32(b, p.interval);
    add(b, Bytes(10, 0));  // wKeyFrameRate .. wDelay
    add_le32(b, p.max_frame_size);
    add_le32(b, p.payload);
    add(b, Bytes(8, 0));   // dwClockFrequency .. bMaxVersion
    add(b, Bytes(14, 0));  // UVC 1.5: bUsage .. bmLayoutPerStream
    return hex(b);
}

// --- trace look-ups -----------------------------------------------------------

constexpr std::size_t none = static_cast<std::size_t>(-1);

std::size_t first_index(const Trace& t, const Match& m) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (m(t[i])) return i;
    return none;
}

std::size_t last_index(const Trace& t, const Match& m) {
    for (std::size_t i = t.size(); i-- > 0;)
        if (m(t[i])) return i;
    return none;
}

std::size_t count(const Trace& t, const Match& m) {
    std::size_t n = 0;
    for (const json& e : t) n += m(e) ? 1 : 0;
    return n;
}

// A usbfs request on interface `intf` (any interface for -1).
Match request(const std::string& req, int intf = -1) {
    return [=](const json& e) {
        return e.value("ev", "") == "ioctl" && e.value("req", "") == req && (intf < 0 || e.value("if", -2) == intf);
    };
}

// IOCTL DISCONNECT (detach the kernel driver) or CONNECT (bind it again).
Match driver_request(const std::string& code, int intf) {
    return [=](const json& e) { return request("IOCTL", intf)(e) && e.value("code", "") == code; };
}

Match succeeded(const Match& m) {
    return [=](const json& e) { return m(e) && e.value("result", -1) >= 0; };
}

Match set_interface(int intf, bool to_alt0) {
    return [=](const json& e) { return request("SETINTERFACE", intf)(e) && (e.value("alt", -1) == 0) == to_alt0; };
}

Match control(const std::string& name) {
    return [=](const json& e) { return e.value("ev", "") == "control" && e.value("name", "") == name; };
}

bool is_stream_control(const json& e) {
    const std::string name = e.value("name", "");
    return e.value("ev", "") == "control" && (name.rfind("VS_PROBE ", 0) == 0 || name.rfind("VS_COMMIT ", 0) == 0);
}

std::vector<json> matching(const Trace& t, const Match& m) {
    std::vector<json> out;
    for (const json& e : t)
        if (m(e)) out.push_back(e);
    return out;
}

std::vector<int> lengths(const std::vector<json>& controls) {
    std::vector<int> out;
    out.reserve(controls.size());
    for (const json& c : controls) out.push_back(c.value("wLength", -1));
    return out;
}

// --- real cameras ---------------------------------------------------------------

// One of the descriptor files of tests/cameras (NAME.config.bin, NAME.device.bin).
Bytes camera_file(const std::string& name) {
    std::ifstream in(std::string(TAVRIK_CAMERAS_DIR) + "/" + name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("cannot read camera file " + name);
    return bytes;
}

// The interfaces of another function stay with the kernel: no request of
// any kind names them.
std::function<void(const RunResult&)> untouched(const std::vector<int>& interfaces) {
    return [=](const RunResult& r) {
        for (int intf : interfaces) {
            EXPECT_EQ(count(r.trace,
                            [&](const json& e) { return e.value("ev", "") == "ioctl" && e.value("if", -1) == intf; }),
                      0u)
                << "interface " << intf << " was asked about, detached or claimed";
        }
    };
}

// The status transfer goes to the VideoControl interface's interrupt
// endpoint `ep`, with a buffer of `len` bytes (its wMaxPacketSize) when given.
std::function<void(const RunResult&)> status_transfer_on(int ep, int len = 0) {
    return [=](const RunResult& r) {
        const json* status =
            e2e::first_event(r.trace, "submit", [](const json& e) { return e.value("type", "") == "int"; });
        ASSERT_NE(status, nullptr) << "no status transfer";
        EXPECT_EQ(status->value("ep", 0), ep) << "not the status endpoint of the VideoControl interface taken";
        if (len != 0) {
            EXPECT_EQ(status->value("len", 0), len) << "status buffer not sized by the endpoint's wMaxPacketSize";
        }
    };
}

// Eight transfers of `type` ("iso" or "bulk") on endpoint `ep`, each `len`
// bytes long, submitted before anything else happens on the endpoint. libusb
// cuts a bulk transfer into URBs of 16 KiB at most (the node offers bulk
// continuation, not scatter-gather), so the first eight transfers' URBs add
// up to eight times `len`.
std::function<void(const RunResult&)> transfers_of(std::string type, int ep, int len) {
    return [=](const RunResult& r) {
        const std::vector<json> submits = matching(r.trace, [&](const json& e) {
            return e.value("ev", "") == "submit" && e.value("type", "") == type && e.value("result", -1) == 0;
        });
        const std::size_t urbs_per_transfer = type == "bulk" ? std::size_t(len + 16383) / 16384 : 1;
        ASSERT_GE(submits.size(), 8 * urbs_per_transfer);
        long long first_eight = 0;
        for (std::size_t i = 0; i < submits.size(); ++i) {
            const json& submit = submits[i];
            EXPECT_EQ(submit.value("ep", 0), ep) << submit.dump();
            if (type == "iso") {
                EXPECT_EQ(submit.value("len", 0), len) << submit.dump();
                EXPECT_EQ(submit.value("packets", 0), 32) << submit.dump();
            } else {
                EXPECT_LE(submit.value("len", 0), 16384) << submit.dump();
                if (i < 8 * urbs_per_transfer) first_eight += submit.value("len", 0);
            }
        }
        if (type == "bulk") {
            EXPECT_EQ(first_eight, 8LL * len) << "the first eight bulk transfers are not " << len << " bytes each";
        }
    };
}

// The zoom buttons' control (GET_CUR of selector 2 of unit 5) is read
// through VideoControl interface `vc_if`, and each read goes out; with -1 it
// is never read at all (the camera has no such control).
std::function<void(const RunResult&)> zoom_read_through(int vc_if) {
    return [=](const RunResult& r) {
        const std::vector<json> reads = matching(r.trace, [](const json& e) {
            return e.value("ev", "") == "submit" && e.value("type", "") == "ctrl" &&
                   e.value("setup", "").rfind("a1810002", 0) == 0;
        });
        if (vc_if < 0) {
            EXPECT_TRUE(reads.empty()) << "a camera without the zoom control was asked for it: "
                                       << reads.front().dump();
            return;
        }
        EXPECT_FALSE(reads.empty()) << "the zoom control was never read";
        char index[16];
        std::snprintf(index, sizeof index, "%02x05", static_cast<unsigned>(vc_if) & 0xFF);
        for (const json& read : reads) {
            EXPECT_EQ(read.value("setup", "").substr(8, 4), index)
                << "not through interface " << vc_if << ": " << read.dump();
            EXPECT_EQ(read.value("result", -1), 0) << read.dump();
        }
    };
}

std::function<void(const RunResult&)> photo_reported(bool reported) {
    return [=](const RunResult& r) {
        const std::vector<std::string> lines = e2e::texts(r.lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "EVENT PHOTO"), reported ? 1 : 0);
    };
}

std::function<void(const RunResult&)> both(const std::function<void(const RunResult&)>& a,
                                           const std::function<void(const RunResult&)>& b) {
    return [=](const RunResult& r) {
        a(r);
        b(r);
    };
}

// --- the scenarios --------------------------------------------------------------

struct Row {
    std::string name;
    std::string moment;             // a failure: when it strikes (docs/faults.md: scan, claim, negotiation, submission)
    std::string scenario;           // camsim scenario JSON; empty: the default camera
    std::vector<std::string> args;  // tavrik's command line
    Bytes config;                   // served instead of camsim's own descriptors when not empty
    Bytes device;
    int status = 0;  // 0: streams until SIGTERM; otherwise fails by itself with it
    // status 0: the first lines (everything up to the commit line, all from
    // the main thread before anything else runs) and the last ones; a failing
    // run: `head` is the whole of stderr.
    std::vector<std::string> head;
    std::vector<std::string> tail;
    int vc_if = 0;
    int vs_if = 1;
    Probe probe;  // what every probe SET_CUR attempt carries
    // wLength of each request, in order (the 34-byte block, the 26-byte retry).
    std::vector<int> probe_sets;
    std::vector<int> probe_gets;
    std::vector<int> commits;
    int alt = 5;       // the alternate setting selected after a commit
    int width = 1920;  // size of the pictures delivered (status 0)
    int height = 1080;
    std::function<void(const RunResult&)> check;  // what else the row is about
    bool bulk = false;                            // streams over bulk: no alternate setting, a halt cleared at the stop
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string exclusive_default =
    "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=5 video_ep=0x81 status_ep=0x83";
const std::string commit_default =
    "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=3072 alt=5 ep=0x81";
const std::string agreed_default = "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=3072";
const std::string detached0 = "STATUS Detached kernel driver from interface 0";
const std::string detached1 = "STATUS Detached kernel driver from interface 1";
const std::string reattached0 = "STATUS Reattached kernel driver to interface 0";
const std::string reattached1 = "STATUS Reattached kernel driver to interface 1";
const std::string photo_enabled = "STATUS Photo interrupt endpoint enabled: 0x83";
const std::string clean_exit = "STATUS libusb helper exited cleanly.";
const std::string negotiation_failed = "ERROR UVC stream negotiation failed";
const std::string no_endpoints = "ERROR Could not find UVC VideoControl/VideoStreaming isochronous endpoints";

void expect_no_setup_request(const RunResult& r) {
    for (const char* req :
         {"GETDRIVER", "IOCTL", "CLAIMINTERFACE", "RELEASEINTERFACE", "SETINTERFACE", "implicit_claim"})
        EXPECT_EQ(count(r.trace, request(req)), 0u) << req;
    EXPECT_EQ(count(r.trace, [](const json& e) { return e.value("ev", "") == "submit"; }), 0u);
}

void expect_no_set_interface(const RunResult& r) { EXPECT_EQ(count(r.trace, request("SETINTERFACE")), 0u); }

// The tables name only the fields a row sets; the others keep their
// defaults, which gcc's -Wextra would report for designated initializers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

std::vector<Row> streaming_rows() {
    return {
        // 1920x1080 is frame 3 of MJPEG format 1; the widest isochronous
        // setting is alt 5 (3 x 1024 bytes per microframe). The camera is UVC
        // 1.1: it is never sent the 48-byte block, which would show among the
        // probe lengths whether it stalled it or not.
        {.name = "DefaultCamera",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34}},

        // No exact match: 1248x1200 lies as far above 1280x720 in area as
        // below 1920x1080 (576000 pixels), and the earlier frame wins. A
        // camera without a status endpoint ends the exclusive-mode line in 0.
        {.name = "NearestAreaTieAt15FpsWithoutStatusEndpoint",
         .scenario = R"({"camera": {"status_endpoint": false}})",
         .args = {"--width", "1248", "--height", "1200", "--fps", "15"},
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=5 video_ep=0x81 status_ep=0x0", detached0,
                  detached1, "STATUS UVC commit: format=1 frame=2 1280x720 interval=666666 payload=3072 alt=5 ep=0x81",
                  "STATUS Camera agreed: 1280x720 interval=666666 max_frame=1843200 payload=3072"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 1, .frame = 2, .interval = 666666, .max_frame_size = 1280 * 720 * 2},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .width = 1280,
         .height = 720,
         .check =
             [](const RunResult& r) {
                 EXPECT_EQ(count(r.trace, [](const json& e) { return e.value("type", "") == "int"; }), 0u)
                     << "an interrupt transfer without a status endpoint";
             }},

        // An uncompressed format listed first makes MJPEG format 2. No driver
        // bound at the start: nothing to detach, but the driver is loaded, so
        // the attach at the end succeeds and says so.
        {.name = "Yuy2FirstAndNoDriverBound",
         .scenario = R"({"camera": {"yuy2": true}, "kernel": {"bound": "none"}})",
         .head = {exclusive_default,
                  "STATUS UVC commit: format=2 frame=3 1920x1080 interval=333333 payload=3072 alt=5 ep=0x81",
                  agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 2},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check = [](const RunResult& r) { EXPECT_EQ(count(r.trace, driver_request("DISCONNECT", -1)), 0u); }},

        // As Linux's uvcvideo: the driver of interface 0 holds the streaming
        // interface too. Detaching 0 frees both, so 1 has nothing to detach;
        // at the end the attach of 1 finds no driver for a streaming
        // interface alone (silent), the attach of 0 binds both.
        {.name = "VideoControlDriverHoldsStreaming",
         .scenario = R"({"kernel": {"binding": "vc-claims-streaming"}})",
         .head = {exclusive_default, detached0, commit_default, agreed_default},
         .tail = {reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check =
             [](const RunResult& r) {
                 EXPECT_EQ(count(r.trace, driver_request("DISCONNECT", 1)), 0u);
                 EXPECT_EQ(count(r.trace, succeeded(request("CLAIMINTERFACE", 1))), 1u);
                 EXPECT_EQ(count(r.trace, driver_request("CONNECT", 1)), 1u) << "the attach of 1 was not tried";
             }},

        // A camera that stalls the 34-byte block on both probe requests: the
        // SET_CUR is repeated once with 26 bytes, silently; the read-back
        // and the commit go out at those 26 bytes.
        {.name = "ProbeFallsBackTo26Bytes",
         .scenario = R"({"faults": {"probe_set": "stall34", "probe_get": "stall34"}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34, 26},
         .probe_gets = {26},
         .commits = {26}},
        // Only the read-back stalls at 34 bytes: it alone steps down.
        {.name = "ProbeReadBackFallsBackTo26Bytes",
         .scenario = R"({"faults": {"probe_get": "stall34"}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34, 26},
         .commits = {26}},
        // Cameras that take the probe only at a shorter length than their
        // UVC version implies: the read-back and the commit go out at the
        // length the probe went through, never at the longer one again.
        {.name = "Uvc15CameraTakingOnly34Bytes",
         .scenario = R"({"camera": {"bcd_uvc": "0x0150"}, "probe": {"accept_lengths": [34]}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {48, 34},
         .probe_gets = {34},
         .commits = {34}},
        {.name = "Uvc11CameraTakingOnly26Bytes",
         .scenario = R"({"probe": {"accept_lengths": [26]}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34, 26},
         .probe_gets = {26},
         .commits = {26}},

        // GET_CUR asked for 34 bytes answers 26: the commit sends those 26.
        {.name = "GetCurAnswers26Bytes",
         .scenario = R"({"probe": {"accept_lengths": [26, 34]}, "faults": {"probe_get_length": 26}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {26}},

        // GET_CUR succeeds with no byte: the commit sends the 26 bytes of the
        // still zeroed buffer, which this camera takes as its default format
        // and frame (640x480); the commit line keeps the selected values.
        // Also: no driver loaded at all, so no detach and no re-attach line.
        {.name = "GetCurAnswersNothingAndNoDriverLoaded",
         .scenario = R"({"probe": {"accept_lengths": [26, 34]}, "faults": {"probe_get_length": 0},
                        "kernel": {"bound": "none", "loaded": false}})",
         .head = {exclusive_default, commit_default,
                  // Nothing answered: the size asked for, and zeros.
                  "STATUS Camera agreed: 1920x1080 interval=0 max_frame=0 payload=0"},
         .tail = {clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {26},
         .width = 640,
         .height = 480,
         .check =
             [](const RunResult& r) {
                 const json* commit = e2e::first_event(r.trace, "control", control("VS_COMMIT SET_CUR"));
                 ASSERT_NE(commit, nullptr);
                 EXPECT_EQ(commit->value("out", ""), std::string(52, '0'));
             }},

        // The camera answers the probe with its own interval and payload
        // size: that answer, not the probe, is committed and streamed; the
        // commit line keeps the selected values, the agreed line says what
        // the camera answered. 1024 bytes a microframe fit alt 3 exactly:
        // the narrowest setting that carries them, not the widest.
        {.name = "CameraAdjustsIntervalAndPayload",
         .scenario = R"({"camera": {"intervals": [400000]}, "probe": {"payload": 1024, "interval": "nearest"}})",
         .head = {exclusive_default, detached0, detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=3072 alt=3 ep=0x81",
                  "STATUS Camera agreed: 1920x1080 interval=400000 max_frame=4147200 payload=1024"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .alt = 3,
         .check =
             [](const RunResult& r) {
                 const json* set = e2e::first_event(r.trace, "control", control("VS_PROBE SET_CUR"));
                 const json* get = e2e::first_event(r.trace, "control", control("VS_PROBE GET_CUR"));
                 ASSERT_TRUE(set && get);
                 EXPECT_NE(get->value("in", ""), set->value("out", "")) << "the camera did not adjust the probe";
                 const json* on =
                     e2e::first_event(r.trace, "stream", [](const json& e) { return e.value("state", "") == "on"; });
                 ASSERT_NE(on, nullptr);
                 EXPECT_EQ(on->value("interval", 0), 400000) << on->dump();
                 EXPECT_EQ(on->value("payload", 0), 1024) << on->dump();
                 for (const json& submit :
                      e2e::events(r.trace, "submit", [](const json& e) { return e.value("type", "") == "iso"; }))
                     EXPECT_EQ(submit.value("len", 0), 32 * 1024) << "packets not sized to alt 3\n" << submit.dump();
             }},

        // A payload between two settings takes the wider one (1536 bytes for
        // 1100); 0 takes the widest (as one larger than every setting does:
        // the unit table of choose_iso_alt).
        {.name = "PayloadBetweenSettingsTakesTheWiderOne",
         .scenario = R"({"probe": {"payload": 1100}})",
         .head = {exclusive_default, detached0, detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=3072 alt=4 ep=0x81",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=1100"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .alt = 4},
        {.name = "PayloadZeroTakesTheWidest",
         .scenario = R"({"probe": {"payload": 0}})",
         .head = {exclusive_default, detached0, detached1, commit_default,
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=0"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34}},

        // A UVC 1.5 camera takes only its 48-byte block and stalls 34 and
        // 26: the 48 bytes are tried first, so nothing stalls at all. (A UVC
        // 1.1 camera is never sent them: DefaultCamera's probe lengths.)
        {.name = "Uvc15CameraTakes48Bytes",
         .scenario = R"({"camera": {"bcd_uvc": "0x0150"}})",
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default},
         .tail = {reattached1, reattached0, clean_exit},
         .probe_sets = {48},
         .probe_gets = {48},
         .commits = {48}},
        // A hand-built camera: a vendor interface 0, VideoControl 1 with a
        // 64-byte status endpoint, VideoStreaming 2. A frame descriptor before
        // any MJPEG format (not listed), alternate setting 1 offers a wide
        // isochronous OUT and interrupt IN endpoint (never candidates) beside
        // 1024 bytes, settings 2 and 3 tie at 3 x 1024 bytes: the first wins.
        // The interface numbers reach the lines and the requests: a press
        // comes from streaming interface 2; there is no zoom control to read
        // (and interface 0, the vendor's, is never asked for it).
        {.name = "HandBuiltCameraOnInterfaces1And2",
         .scenario = R"({"events": [{"at": 0, "from": "open", "kind": "press"}]})",
         .config =
             [] {
                 Bytes formats = mjpeg_frame(1, 1920, 1080);
                 add(formats, small_mjpeg_format());
                 Bytes body = vendor_interface(0);
                 add(body, video_control(1, 2, {{0x83, interrupt, 64}}));
                 add(body, video_streaming(
                               2, formats, {},
                               {{{0x02, isochronous, 0x1400}, {0x84, interrupt, 0x1400}, {0x81, isochronous, 0x0400}},
                                {{0x81, isochronous, 0x1400}},
                                {{0x81, isochronous, 0x1400}}}));
                 return configuration(3, body);
             }(),
         .head = {"STATUS libusb exclusive mode; VC if=1 VS if=2 alt=2 video_ep=0x81 status_ep=0x83",
                  "STATUS Detached kernel driver from interface 1", "STATUS Detached kernel driver from interface 2",
                  "STATUS UVC commit: format=1 frame=1 640x480 interval=333333 payload=3072 alt=2 ep=0x81",
                  "STATUS Camera agreed: 640x480 interval=333333 max_frame=614400 payload=3072"},
         .tail = {"STATUS Reattached kernel driver to interface 2", "STATUS Reattached kernel driver to interface 1",
                  clean_exit},
         .vc_if = 1,
         .vs_if = 2,
         .probe = {.format = 1, .frame = 1, .max_frame_size = 640 * 480 * 2},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .alt = 2,
         .width = 640,
         .height = 480,
         .check = both(both(status_transfer_on(0x83, 64), untouched({0})),
                       both(zoom_read_through(-1), photo_reported(true)))},

        // Real cameras' descriptors, served by camsim. A composite device
        // with two video functions: the MJPEG one (VC 0, VS 1, status
        // endpoint 0x81) is taken; the H.265 function (VC 2, VS 3), the
        // serial and the audio functions stay with the kernel.
        {.name = "RealCompositeTakesItsMjpegFunction",
         .args = {"--vid", "0x2207", "--pid", "0x0018"},
         .config = camera_file("rockchip_dual.config.bin"),
         .device = camera_file("rockchip_dual.device.bin"),
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=1 video_ep=0x82 status_ep=0x81", detached0,
                  detached1, "STATUS UVC commit: format=1 frame=1 720x1280 interval=333333 payload=2048 alt=1 ep=0x82",
                  "STATUS Camera agreed: 720x1280 interval=333333 max_frame=1843200 payload=2048"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 1, .frame = 1, .max_frame_size = 720 * 1280 * 2, .payload = 2048},
         .probe_sets = {34, 26},
         .probe_gets = {26},  // read back at the length the probe went through
         .commits = {26},
         .alt = 1,
         .width = 720,
         .height = 1280,
         .check = both(untouched({2, 3, 4, 5, 6, 7, 8}), status_transfer_on(0x81))},
        // One VideoControl owning an MJPEG and an H.264 streaming interface:
        // VS 2 is never touched. UVC 1.0, so the probe falls back to 26 bytes.
        {.name = "RealOneControlTwoStreamsTakesTheMjpegOne",
         .args = {"--vid", "0x32e4", "--pid", "0x9422"},
         .config = camera_file("elp_h264.config.bin"),
         .device = camera_file("elp_h264.device.bin"),
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=6 video_ep=0x81 status_ep=0x83", detached0,
                  detached1, "STATUS UVC commit: format=1 frame=1 1920x1080 interval=333333 payload=3072 alt=6 ep=0x81",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147789 payload=3072"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 1, .frame = 1, .max_frame_size = 4147789},
         .probe_sets = {34, 26},
         .probe_gets = {26},  // read back at the length the probe went through
         .commits = {26},
         .alt = 6,
         .check = untouched({2, 3, 4})},
        // UVC 1.0, MJPEG as format 2 behind YUY2, eleven settings up to
        // 3 x 1020 bytes, status endpoint 0x87, an audio function beside.
        {.name = "RealUvc10CameraWithMjpegSecond",
         .args = {"--vid", "0x046d", "--pid", "0x0825", "--width", "1280", "--height", "720"},
         .config = camera_file("logitech_c270.config.bin"),
         .device = camera_file("logitech_c270.device.bin"),
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=11 video_ep=0x81 status_ep=0x87", detached0,
                  detached1,
                  "STATUS UVC commit: format=2 frame=18 1280x720 interval=333333 payload=3060 alt=11 ep=0x81",
                  "STATUS Camera agreed: 1280x720 interval=333333 max_frame=1843200 payload=3060"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 2, .frame = 18, .max_frame_size = 1280 * 720 * 2, .payload = 3060},
         .probe_sets = {34, 26},
         .probe_gets = {26},  // read back at the length the probe went through
         .commits = {26},
         .alt = 11,
         .width = 1280,
         .height = 720,
         .check = untouched({2, 3})},

        // camsim's composite kind with the MJPEG function second: VC 2 (its
        // status endpoint 0x84) and VS 3; the H.264 function's VC 0 and VS 1
        // are never asked about, detached or claimed, nor read the zoom
        // control of: it is read through VC 2.
        {.name = "CompositeWithMjpegInTheSecondFunction",
         .scenario =
             R"({"camera": {"functions": [{"formats": ["h264"]}, {"formats": ["mjpeg"], "status_endpoint": true}]}})",
         .head = {"STATUS libusb exclusive mode; VC if=2 VS if=3 alt=5 video_ep=0x82 status_ep=0x84",
                  "STATUS Detached kernel driver from interface 2", "STATUS Detached kernel driver from interface 3",
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=3072 alt=5 ep=0x82",
                  agreed_default},
         .tail = {"STATUS Reattached kernel driver to interface 3", "STATUS Reattached kernel driver to interface 2",
                  clean_exit},
         .vc_if = 2,
         .vs_if = 3,
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check = both(both(untouched({0, 1}), status_transfer_on(0x84)), zoom_read_through(2))},

        // Bulk cameras: eight bulk transfers of the payload size the camera
        // answered, each one payload; no alternate setting; the halt cleared
        // at the stop. camsim's bulk kind, then two real ones.
        // 16000 bytes: a payload that ends in a short packet.
        {.name = "BulkCamera",
         .scenario = R"({"camera": {"kind": "bulk"}, "probe": {"payload": 16000}})",
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x83 bulk", detached0,
                  detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=0 alt=0 ep=0x81 bulk",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=16000"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.payload = 0},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check = transfers_of("bulk", 0x81, 16000),
         .bulk = true},
        // A bulk camera that echoes the proposed payload size: 0 is proposed,
        // its own choice, and it answers its largest (16000 bytes) rather
        // than one 512-byte packet per payload.
        {.name = "BulkCameraEchoingTheProposal",
         .scenario = R"({"camera": {"kind": "bulk"}, "probe": {"payload": "echo"}})",
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x83 bulk", detached0,
                  detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=0 alt=0 ep=0x81 bulk",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=16000"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.payload = 0},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check = transfers_of("bulk", 0x81, 16000),
         .bulk = true},
        // UVC 1.5 (48-byte probe), two bulk functions without status
        // endpoints, both MJPEG: the first; VC 2 and VS 3 stay untouched.
        {.name = "RealUvc15BulkComposite",
         .scenario = R"({"probe": {"payload": 32768}})",
         .args = {"--vid", "0x303a", "--pid", "0x8000"},
         .config = camera_file("tinyusb_dual.config.bin"),
         .device = camera_file("tinyusb_dual.device.bin"),
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x0 bulk", detached0,
                  detached1, "STATUS UVC commit: format=1 frame=1 480x270 interval=333333 payload=0 alt=0 ep=0x81 bulk",
                  "STATUS Camera agreed: 480x270 interval=500000 max_frame=259200 payload=32768"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 1, .frame = 1, .max_frame_size = 259200, .payload = 0},
         .probe_sets = {48},
         .probe_gets = {48},
         .commits = {48},
         .width = 480,
         .height = 270,
         .check = both(untouched({2, 3}), transfers_of("bulk", 0x81, 32768)),
         .bulk = true},
        // Bulk only, no status endpoint, and a vendor interface whose
        // class-specific descriptors look like video ones: left alone.
        {.name = "RealBulkCamera",
         .scenario = R"({"probe": {"payload": 32768}})",
         .args = {"--vid", "0x1686", "--pid", "0x036c", "--width", "1280", "--height", "720"},
         .config = camera_file("zoom_q2n.config.bin"),
         .device = camera_file("zoom_q2n.device.bin"),
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x0 bulk", detached0,
                  detached1,
                  "STATUS UVC commit: format=1 frame=2 1280x720 interval=333333 payload=0 alt=0 ep=0x81 bulk",
                  "STATUS Camera agreed: 1280x720 interval=333333 max_frame=614400 payload=32768"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.format = 1, .frame = 2, .max_frame_size = 614400, .payload = 0},
         .probe_sets = {34, 26},
         .probe_gets = {26},  // read back at the length the probe went through
         .commits = {26},
         .width = 1280,
         .height = 720,
         .check = both(untouched({2}), transfers_of("bulk", 0x81, 32768)),
         .bulk = true},

        // SuperSpeed: every setting's wMaxPacketSize is 1024; the companions
        // say 1024, 4096, 16384 and 49152 bytes per service interval, and the
        // packets are sized from them.
        {.name = "SuperSpeedWidest",
         .scenario = R"({"camera": {"speed": 5000}})",
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=4 video_ep=0x81 status_ep=0x83", detached0,
                  detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=49152 alt=4 ep=0x81",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=49152"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.payload = 49152},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .alt = 4,
         .check = transfers_of("iso", 0x81, 32 * 49152)},
        {.name = "SuperSpeedNarrowerSettingForTheAgreedPayload",
         .scenario = R"({"camera": {"speed": 5000}, "probe": {"payload": 16384}})",
         .head = {"STATUS libusb exclusive mode; VC if=0 VS if=1 alt=4 video_ep=0x81 status_ep=0x83", detached0,
                  detached1,
                  "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=49152 alt=3 ep=0x81",
                  "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=16384"},
         .tail = {reattached1, reattached0, clean_exit},
         .probe = {.payload = 49152},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .alt = 3,
         .check = transfers_of("iso", 0x81, 32 * 16384)},
    };
}

// The `n`th isochronous submit fails with `errno_name`: the submits stop at
// it, and the stop cancels the status transfer and the n - 1 video transfers
// that were accepted.
Row submit_failure(std::string name, int n, std::string errno_name, const std::string& libusb_name) {
    return {.name = std::move(name),
            .moment = "submission",
            .scenario = json{{"faults", {{"urbs", json::array({{{"n", n}, {"submit", errno_name}}})}}}}.dump(),
            .status = 3,
            .head = {exclusive_default, detached0, detached1, commit_default, agreed_default, photo_enabled,
                     "ERROR submit iso failed: " + libusb_name, reattached1, reattached0},
            .probe_sets = {34},
            .probe_gets = {34},
            .commits = {34},
            .check = [=](const RunResult& r) {
                const std::vector<json> iso = matching(r.trace, [](const json& e) {
                    return e.value("ev", "") == "submit" && e.value("type", "") == "iso";
                });
                ASSERT_EQ(iso.size(), static_cast<std::size_t>(n)) << "submits stop at the failed one";
                const json& failed = iso.back();
                EXPECT_FALSE(failed.contains("urb")) << failed.dump();
                EXPECT_EQ(failed.value("errno", ""), errno_name) << failed.dump();
                EXPECT_EQ(count(r.trace, [](const json& e) { return e.value("ev", "") == "discard"; }),
                          static_cast<std::size_t>(n))
                    << "the status transfer and the accepted video ones";
                e2e::expect_stopped_on_the_bus(r, {failed.value("t", e2e::Nanos{0}), /*alt0=*/false});
            }};
}

// The claim of interface 0 failed with no driver detached: nothing more was
// asked of the kernel or the camera.
void claim_failed_without_a_detach(const RunResult& r) {
    EXPECT_EQ(count(r.trace, driver_request("DISCONNECT", -1)), 0u);
    EXPECT_EQ(count(r.trace, request("CLAIMINTERFACE", 1)), 0u);
    EXPECT_EQ(count(r.trace, is_stream_control), 0u);
}

std::vector<Row> failing_rows() {
    return {
        // Another process holds the streaming interface: the VideoControl
        // interface, detached and claimed already, is given back; the
        // streaming one, never claimed and still held, gets no line.
        {.name = "StreamingInterfaceHeldElsewhere",
         .moment = "claim",
         .scenario = R"({"faults": {"claim_busy": [1]}})",
         .status = 3,
         .head = {exclusive_default, detached0, "ERROR claim interface failed: LIBUSB_ERROR_BUSY", reattached0},
         .check =
             [](const RunResult& r) {
                 EXPECT_EQ(count(r.trace, succeeded(request("CLAIMINTERFACE", 0))), 1u);
                 EXPECT_EQ(count(r.trace, request("CLAIMINTERFACE", 1)), 1u);
                 EXPECT_EQ(count(r.trace, succeeded(request("CLAIMINTERFACE", 1))), 0u);
                 // Its release cannot succeed; the attach is tried anyway.
                 EXPECT_EQ(count(r.trace, driver_request("CONNECT", 1)), 1u);
                 EXPECT_EQ(count(r.trace, is_stream_control), 0u);
                 expect_no_set_interface(r);
             }},

        // The VideoControl interface held elsewhere: libusb reports no kernel
        // driver for it (usbfs is none), the claim fails and the streaming
        // interface is never touched.
        {.name = "ControlInterfaceHeldElsewhere",
         .moment = "claim",
         .scenario = R"({"faults": {"claim_busy": [0]}})",
         .status = 3,
         .head = {exclusive_default, "ERROR claim interface failed: LIBUSB_ERROR_BUSY"},
         .check = claim_failed_without_a_detach},

        // The kernel refuses the detach: reported, the claim is tried anyway
        // and fails against the driver that is still bound.
        {.name = "DetachRefused",
         .moment = "claim",
         .scenario = R"({"faults": {"detach": "EPERM"}})",
         .status = 3,
         .head = {exclusive_default, "STATUS detach interface 0: LIBUSB_ERROR_OTHER",
                  "ERROR claim interface failed: LIBUSB_ERROR_BUSY"},
         .check =
             [](const RunResult& r) {
                 const std::size_t detach = first_index(r.trace, driver_request("DISCONNECT", 0));
                 const std::size_t claim = first_index(r.trace, request("CLAIMINTERFACE", 0));
                 ASSERT_NE(detach, none);
                 ASSERT_NE(claim, none) << "no claim after the failed detach";
                 EXPECT_EQ(r.trace[detach].value("errno", ""), "EPERM");
                 EXPECT_EQ(r.trace[claim].value("errno", ""), "EBUSY");
                 EXPECT_EQ(count(r.trace, request("CLAIMINTERFACE", 1)), 0u);
             }},

        // The kernel cannot say which driver is bound: tavrik detaches
        // nothing, the claim meets the bound driver and fails, and the
        // camera is left exactly as it was.
        {.name = "DriverQueryFails",
         .moment = "claim",
         .scenario = R"({"faults": {"getdriver": "EIO"}})",
         .status = 3,
         .head = {exclusive_default, "ERROR claim interface failed: LIBUSB_ERROR_BUSY"},
         .check = claim_failed_without_a_detach},

        {.name = "ProbeSetCurStalls",
         .moment = "negotiation",
         .scenario = R"({"faults": {"probe_set": "stall"}})",
         .status = 3,
         .head = {exclusive_default, detached0, detached1, "ERROR VS_PROBE SET_CUR failed: LIBUSB_ERROR_PIPE",
                  negotiation_failed, reattached1, reattached0},
         .probe_sets = {34, 26},
         .check = expect_no_set_interface},

        {.name = "ProbeGetCurStalls",
         .moment = "negotiation",
         .scenario = R"({"faults": {"probe_get": "stall"}})",
         .status = 3,
         .head = {exclusive_default, detached0, detached1, "ERROR VS_PROBE GET_CUR failed: LIBUSB_ERROR_PIPE",
                  negotiation_failed, reattached1, reattached0},
         .probe_sets = {34},
         .probe_gets = {34, 26},
         .check = expect_no_set_interface},

        // Rejected once, not retried.
        {.name = "CommitStalls",
         .moment = "negotiation",
         .scenario = R"({"faults": {"commit": "stall"}})",
         .status = 3,
         .head = {exclusive_default, detached0, detached1, "ERROR VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE",
                  negotiation_failed, reattached1, reattached0},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check = expect_no_set_interface},

        // The kernel refuses the setting for lack of bus bandwidth (ENOSPC,
        // which libusb 1.0.26 reports as OTHER like any other refusal): the
        // line says so.
        {.name = "AltSettingWithoutBandwidth",
         .moment = "negotiation",
         .scenario = R"({"faults": {"set_interface": "ENOSPC"}})",
         .status = 3,
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default,
                  "ERROR set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)", reattached1,
                  reattached0},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34}},
        // The camera stalls SET_INTERFACE, which libusb reports as OTHER.
        {.name = "AltSettingRefused",
         .moment = "negotiation",
         .scenario = R"({"faults": {"set_interface": "EPIPE"}})",
         .status = 3,
         .head = {exclusive_default, detached0, detached1, commit_default, agreed_default,
                  "ERROR set alt setting failed: LIBUSB_ERROR_OTHER", reattached1, reattached0},
         .probe_sets = {34},
         .probe_gets = {34},
         .commits = {34},
         .check =
             [](const RunResult& r) {
                 const json* alt = e2e::first_event(r.trace, "ioctl", set_interface(1, false));
                 ASSERT_NE(alt, nullptr);
                 EXPECT_EQ(alt->value("errno", ""), "EPIPE") << alt->dump();
             }},

        // A video transfer the kernel refuses at start-up (libusb's name for
        // the errno in the line): the status transfer and the video
        // transfers already on the bus are cancelled and drained, the
        // interfaces go back without the alternate-setting-0 request.
        submit_failure("FirstTransferSubmitRefused", 1, "EINVAL", "LIBUSB_ERROR_INVALID_PARAM"),
        submit_failure("FifthTransferSubmitFails", 5, "ENOMEM", "LIBUSB_ERROR_IO"),
        submit_failure("EighthTransferSubmitFindsNoDevice", 8, "ENODEV", "LIBUSB_ERROR_NO_DEVICE"),
    };
}

// Cameras whose descriptors do not do: the scan fails before anything is
// asked of the kernel or the camera, so nothing is claimed or released.
std::vector<Row> scan_failure_rows() {
    const Bytes vc = video_control(0, 1, {status_ep_83});
    auto camera = [&](const std::vector<Endpoint>& alt0, const std::vector<std::vector<Endpoint>>& later) {
        Bytes body = vc;
        add(body, video_streaming(1, small_mjpeg_format(), alt0, later));
        return configuration(2, body);
    };
    auto row = [](std::string name, Bytes config, Bytes device, std::string line) {
        return Row{.name = std::move(name),
                   .moment = "scan",
                   .config = std::move(config),
                   .device = std::move(device),
                   .status = 3,
                   .head = {std::move(line)},
                   .check = expect_no_setup_request};
    };
    return {
        // camsim's camera with no alternate setting but 0 on its streaming
        // interface.
        Row{.name = "ScanFindsNoIsochronousEndpoint",
            .moment = "scan",
            .scenario = R"({"camera": {"iso_packets": []}})",
            .status = 3,
            .head = {no_endpoints},
            .check = expect_no_setup_request},
        row("VideoControlOnly", configuration(1, vc), {}, no_endpoints),
        // A bulk endpoint streams only from the first (the only) setting.
        row("BulkOnlyInALaterSetting", camera({}, {{{0x81, bulk, 512}}}), {}, no_endpoints),
        row("SingleAltSetting", camera({{0x81, isochronous, 0x1400}}, {}), {}, no_endpoints),
        row("NoIsochronousInEndpoint", camera({}, {{{0x01, isochronous, 0x1400}}, {{0x82, interrupt, 64}}}), {},
            no_endpoints),
        // camsim serves only configurations with a VideoControl interface.
        // libusb parses as many interfaces as bNumInterfaces counts, so one
        // that counts a vendor interface alone, with the VideoControl
        // interface after it, is to tavrik a device without UVC interfaces.
        row(
            "NoUvcInterface",
            [&] {
                Bytes body = vendor_interface(0);
                add(body, video_control(1, 2, {status_ep_83}));
                return configuration(1, body);
            }(),
            {}, no_endpoints),
        // Real descriptors of a camera that offers YUY2 only: refused
        // before anything is asked of the kernel or the camera.
        Row{.name = "RealCameraWithoutMjpeg",
            .moment = "scan",
            .args = {"--vid", "0x0c45", "--pid", "0x6340"},
            .config = camera_file("trust_webcam.config.bin"),
            .device = camera_file("trust_webcam.device.bin"),
            .status = 3,
            .head = {"ERROR camera offers no MJPEG format"},
            .check = expect_no_setup_request},
        // Isochronous settings of 0 and 2 bytes a microframe: no payload
        // header and data fit, the widest is named.
        row("EndpointTooNarrowForAPayload", camera({}, {{{0x81, isochronous, 0}}, {{0x82, isochronous, 2}}}), {},
            "ERROR streaming endpoint 0x82 carries 2 bytes per service interval, too few for a payload header and "
            "data"),
        // A device descriptor that announces no configuration: libusb has no
        // active configuration descriptor to give.
        row("NoConfigurationDescriptor", {}, device_descriptor(0), "ERROR libusb_get_active_config_descriptor failed"),
    };
}

#pragma GCC diagnostic pop

// --- the checks every run gets -------------------------------------------------

void expect_lines(const RunResult& r, const Row& row) {
    const std::vector<std::string> lines = e2e::texts(r.lines);
    if (row.status != 0) {
        EXPECT_EQ(lines, row.head);
        return;
    }
    ASSERT_GE(lines.size(), row.head.size() + row.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(row.head.size())), row.head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(row.tail.size()), lines.end()), row.tail);
    // Between them only the streaming lines: no failure, no second set-up
    // line, no kernel driver line.
    for (std::size_t i = row.head.size(); i + row.tail.size() < lines.size(); ++i) {
        for (std::string_view prefix : {"ERROR", "STATUS Detached", "STATUS detach", "STATUS Reattached",
                                        "STATUS UVC commit", "STATUS libusb exclusive"})
            EXPECT_NE(lines[i].rfind(prefix, 0), 0u) << "line " << i;
    }
}

// The order of the requests: each driver detached before its interface is
// claimed, VideoControl claimed before VideoStreaming, the probe/commit
// exchange after both claims and before the streaming alternate setting,
// which is only asked for after a successful commit; at the end alternate
// setting 0 (normal stop only) before the releases, VideoStreaming released
// before VideoControl, and every interface claimed is released.
void expect_requests_in_order(const RunResult& r, const Row& row) {
    const Trace& t = r.trace;
    const std::size_t vc_claim = first_index(t, request("CLAIMINTERFACE", row.vc_if));
    const std::size_t vs_claim = first_index(t, request("CLAIMINTERFACE", row.vs_if));
    for (int intf : {row.vc_if, row.vs_if}) {
        const std::size_t detach = last_index(t, driver_request("DISCONNECT", intf));
        const std::size_t claim = first_index(t, request("CLAIMINTERFACE", intf));
        if (detach != none) {
            EXPECT_LT(detach, claim) << "interface " << intf << " detached after its claim";
        }
        const std::size_t claimed = first_index(t, succeeded(request("CLAIMINTERFACE", intf)));
        const std::size_t released = last_index(t, succeeded(request("RELEASEINTERFACE", intf)));
        if (claimed != none) {
            EXPECT_TRUE(released != none && released > claimed)
                << "interface " << intf << " claimed and never released";
        }
    }
    if (vs_claim != none) {
        EXPECT_LT(vc_claim, vs_claim) << "VideoStreaming claimed before VideoControl";
    }

    const std::size_t first_uvc = first_index(t, is_stream_control);
    const std::size_t last_uvc = last_index(t, is_stream_control);
    if (first_uvc != none) {
        EXPECT_LT(vc_claim, first_uvc) << "negotiation before the claims";
        EXPECT_LT(vs_claim, first_uvc) << "negotiation before the claims";
    }
    for (const json& c : matching(t, is_stream_control)) {
        EXPECT_EQ(c.value("wIndex", -1), row.vs_if) << c.dump();
    }

    const std::size_t committed =
        first_index(t, [](const json& e) { return control("VS_COMMIT SET_CUR")(e) && e.value("status", "") == "ok"; });
    const std::vector<json> streaming_alts = matching(t, set_interface(row.vs_if, false));
    const std::size_t vs_release = last_index(t, request("RELEASEINTERFACE", row.vs_if));
    const std::size_t vc_release = last_index(t, request("RELEASEINTERFACE", row.vc_if));
    if (vs_release != none && vc_release != none) {
        EXPECT_LT(vs_release, vc_release) << "VideoControl released first";
    }
    if (row.bulk) {
        // No alternate setting at all; the stop clears the endpoint's halt
        // once the transfers are cancelled, before the interface goes back.
        EXPECT_EQ(count(t, request("SETINTERFACE")), 0u);
        const std::size_t cleared = last_index(t, request("CLEAR_HALT"));
        if (row.status == 0) {
            ASSERT_NE(cleared, none) << "no halt cleared at the stop";
            EXPECT_GT(cleared, last_index(t, [](const json& e) { return e.value("ev", "") == "discard"; }))
                << "halt cleared before the cancellations";
            EXPECT_LT(cleared, vs_release) << "halt cleared after the release";
        }
        return;
    }
    if (committed == none) {
        EXPECT_TRUE(streaming_alts.empty()) << "alternate setting selected without a commit";
    } else {
        ASSERT_EQ(streaming_alts.size(), 1u);
        EXPECT_EQ(streaming_alts[0].value("alt", -1), row.alt);
        EXPECT_LT(last_uvc, first_index(t, set_interface(row.vs_if, false)))
            << "probe/commit after the alternate setting";
    }
    EXPECT_EQ(count(t, [&](const json& e) { return request("SETINTERFACE")(e) && e.value("if", -1) != row.vs_if; }), 0u)
        << "alternate setting requested on another interface";

    if (row.status == 0) {
        const std::size_t alt0 = last_index(t, set_interface(row.vs_if, true));
        ASSERT_NE(alt0, none) << "no alternate setting 0 on the normal stop";
        EXPECT_LT(alt0, vs_release) << "alternate setting 0 after the release";
    } else {
        // The error path releases without it (the release's own return to
        // alternate setting 0 is the kernel's, not a request).
        EXPECT_EQ(count(t, set_interface(row.vs_if, true)), 0u);
    }
}

// Every probe SET_CUR attempt carries the probe block (its first 26 bytes on
// the retry); the requests have the UVC codes; the commit sends back what
// the last GET_CUR answered, as many bytes as it answered (26 for none).
void expect_negotiation(const RunResult& r, const Row& row) {
    const std::vector<json> sets = matching(r.trace, control("VS_PROBE SET_CUR"));
    const std::vector<json> gets = matching(r.trace, control("VS_PROBE GET_CUR"));
    const std::vector<json> commits = matching(r.trace, control("VS_COMMIT SET_CUR"));
    EXPECT_EQ(lengths(sets), row.probe_sets) << "probe SET_CUR wLengths";
    EXPECT_EQ(lengths(gets), row.probe_gets) << "probe GET_CUR wLengths";
    EXPECT_EQ(lengths(commits), row.commits) << "commit wLengths";

    const std::string block = probe_block_hex(row.probe);
    for (const json& c : sets) {
        EXPECT_EQ(c.value("bmRequestType", 0), 0x21) << c.dump();
        EXPECT_EQ(c.value("bRequest", 0), 0x01) << c.dump();
        EXPECT_EQ(c.value("wValue", 0), 0x0100) << c.dump();
        EXPECT_EQ(c.value("out", ""), block.substr(0, 2 * std::size_t(c.value("wLength", 0)))) << c.dump();
    }
    for (const json& c : gets) {
        EXPECT_EQ(c.value("bmRequestType", 0), 0xA1) << c.dump();
        EXPECT_EQ(c.value("bRequest", 0), 0x81) << c.dump();
        EXPECT_EQ(c.value("wValue", 0), 0x0100) << c.dump();
    }
    if (commits.empty()) return;
    const json& commit = commits.front();
    EXPECT_EQ(commit.value("bmRequestType", 0), 0x21) << commit.dump();
    EXPECT_EQ(commit.value("bRequest", 0), 0x01) << commit.dump();
    EXPECT_EQ(commit.value("wValue", 0), 0x0200) << commit.dump();
    const std::size_t last_get = last_index(
        r.trace, [](const json& e) { return control("VS_PROBE GET_CUR")(e) && e.value("status", "") == "ok"; });
    ASSERT_NE(last_get, none) << "commit without a successful GET_CUR";
    const std::string answer = r.trace[last_get].value("in", "");
    const std::size_t answered = answer.size() / 2;
    EXPECT_EQ(std::size_t(commit.value("wLength", 0)), answered == 0 ? 26u : answered) << commit.dump();
    std::string expected = answer;
    expected.resize(2 * std::size_t(commit.value("wLength", 0)), '0');
    EXPECT_EQ(commit.value("out", ""), expected) << "the commit is not the camera's GET_CUR answer";
}

// The stream works: records of whole JPEG pictures of the size the camera
// streams. A record of a frame the scenario damages on purpose cannot decode
// and is not looked at; it must still be a frame the camera sent,
// recognised by its frame number. A frame that lost payloads while the host
// fell behind (fault `gap`) never becomes a record, so it is looked at like
// any other.
void expect_pictures(const RunResult& r, const Row& row) {
    EXPECT_GE(r.records.size(), 3u);
    std::set<std::uint64_t> sent_damaged;
    for (const json& frame : matching(r.trace, [](const json& e) {
             const std::string faults = e.value("faults", std::string());
             return e.value("ev", "") == "frame" && !faults.empty() && faults != "gap";
         }))
        sent_damaged.insert(frame.value("seq", std::uint64_t{0}));
    std::size_t looked_at = 0;
    for (std::size_t i = 0; i < r.records.size() && looked_at < 3; ++i) {
        const std::optional<std::uint64_t> number = e2e::camsim_frame_number(r.records[i].image);
        EXPECT_TRUE(number.has_value()) << "record " << i << " holds no frame number of camsim's";
        if (number && sent_damaged.contains(*number)) continue;
        ++looked_at;
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
        EXPECT_TRUE(jpeg.ok) << "record " << i << ": " << jpeg.error;
        EXPECT_EQ(jpeg.width, row.width) << "record " << i;
        EXPECT_EQ(jpeg.height, row.height) << "record " << i;
    }
}

// Writes a descriptor file into the run's folder; returns its path.
std::string write_hex(const e2e::ScratchDir& scratch, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path path = std::filesystem::path(scratch.path) / name;
    std::ofstream(path) << hex(bytes) << "\n";
    return path.string();
}

class SetupRun : public ::testing::TestWithParam<Row> {};

TEST_P(SetupRun, LinesStatusAndRequests) {
    const Row& row = GetParam();
    const e2e::ScratchDir scratch("tavrik-setup");
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = row.args;
    if (!row.scenario.empty()) plan.scenario = json::parse(row.scenario);
    if (!row.config.empty())
        plan.camsim_args.insert(plan.camsim_args.end(),
                                {"--config-descriptor", write_hex(scratch, "config.hex", row.config)});
    if (!row.device.empty())
        plan.camsim_args.insert(plan.camsim_args.end(),
                                {"--device-descriptor", write_hex(scratch, "device.hex", row.device)});

    e2e::Run run = e2e::start(plan);
    if (row.status == 0) {
        EXPECT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
        EXPECT_TRUE(e2e::send_signal(run, SIGTERM)) << e2e::describe(run);
    } else if (!e2e::wait_for_exit(run)) {
        ADD_FAILURE() << "still running, expected to fail by itself\n" << e2e::describe(run);
        e2e::send_signal(run, SIGTERM);
    }
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(row.status));
    expect_lines(r, row);
    expect_requests_in_order(r, row);
    expect_negotiation(r, row);
    if (row.status == 0) expect_pictures(r, row);
    if (row.check) row.check(r);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(SetupStreams, SetupRun, ::testing::ValuesIn(streaming_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(SetupFailures, SetupRun, ::testing::ValuesIn(failing_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(SetupScanFailures, SetupRun, ::testing::ValuesIn(scan_failure_rows()), row_name);

// docs/faults.md lists the set-up failures for viewer developers: one row
// per row of the two failure tables here (the scan's first), in the same
// order, with the same moment and exit status.
TEST(SetupFailuresDoc, TheDocumentedTableIsThisTable) {
    std::vector<Row> rows = scan_failure_rows();
    for (Row& row : failing_rows()) rows.push_back(std::move(row));
    const std::vector<std::vector<std::string>> documented = e2e::doc_table(TAVRIK_FAULTS_DOC, "Set-up failures");
    ASSERT_EQ(documented.size(), rows.size()) << "rows in docs/faults.md and in the tables";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(documented[i].size(), 6u) << rows[i].name;
        EXPECT_EQ(documented[i][0], rows[i].name) << "row " << i;
        EXPECT_EQ(documented[i][2], rows[i].moment) << rows[i].name;
        EXPECT_EQ(e2e::documented_statuses(documented[i][4]), std::vector<int>{rows[i].status}) << rows[i].name;
    }
}

}  // namespace
