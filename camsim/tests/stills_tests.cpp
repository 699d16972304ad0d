// Still image capture: the still frame descriptors as built and as a real camera serves
// them, and the still probe, commit and trigger controls request by request.
#include <gtest/gtest.h>

#include "camera.h"
#include "descriptors.h"
#include "images.h"
#include "scenario.h"
#include "stills.h"

using namespace camsim;

namespace {

DeviceModel model_of(const DefaultCameraParams& p) {
    std::string err;
    auto m = parse_descriptors(build_device_descriptor(p), build_config_descriptor(p), &err);
    EXPECT_TRUE(m) << err;
    return m.value_or(DeviceModel{});
}

DefaultCameraParams still_camera(uint8_t method) {
    DefaultCameraParams p;
    p.still_method = method;
    p.still_sizes = {{2592, 1944}, {640, 480}};
    return p;
}

}  // namespace

TEST(Stills, DescriptorsGiveMethodSizesAndEndpoint) {
    for (const uint8_t method : {2, 3}) {
        const DeviceModel m = model_of(still_camera(method));
        ASSERT_EQ(m.streaming.size(), 1u);
        const StreamingInterface& vs = m.streaming[0];
        EXPECT_EQ(vs.still_method, method);
        EXPECT_EQ(vs.endpoint, 0x81);
        EXPECT_FALSE(vs.bulk);
        ASSERT_EQ(vs.formats[0].still_sizes.size(), 2u);
        EXPECT_EQ(vs.formats[0].still_sizes[0].width, 2592);
        EXPECT_EQ(vs.formats[0].still_sizes[1].height, 480);
        EXPECT_EQ(vs.formats[0].still_compressions, Bytes{1});
        EXPECT_EQ(vs.formats[0].frames.size(), 3u);  // the video frames are untouched
        // Method 3: the bulk still endpoint is in every alt setting; method 2 has none.
        EXPECT_EQ(vs.formats[0].still_endpoint, method == 3 ? 0x82 : 0);
        for (const AltSetting& a : m.find_interface(1)->alts)
            EXPECT_EQ(m.find_endpoint(1, a.alt, 0x82) != nullptr, method == 3) << "alt " << int(a.alt);
    }
    // The default camera's: method 2 at the video sizes; still_method 0: none.
    const DeviceModel plain = model_of(DefaultCameraParams{});
    EXPECT_EQ(plain.streaming[0].still_method, 2);
    ASSERT_EQ(plain.streaming[0].formats[0].still_sizes.size(), 3u);
    EXPECT_EQ(plain.streaming[0].formats[0].still_sizes[2].width, 1920);
    EXPECT_EQ(plain.streaming[0].formats[0].still_endpoint, 0);
    DefaultCameraParams none;
    none.still_method = 0;
    EXPECT_TRUE(model_of(none).streaming[0].formats[0].still_sizes.empty());
    // A real camera's (method 2, five sizes after its YUY2 frames, no compression).
    std::string err;
    const auto dev = read_descriptor_file(std::string(CAMSIM_CAMERAS) + "/trust_webcam.device.bin", &err);
    const auto cfg = read_descriptor_file(std::string(CAMSIM_CAMERAS) + "/trust_webcam.config.bin", &err);
    ASSERT_TRUE(dev && cfg) << err;
    const auto real = parse_descriptors(*dev, *cfg, &err);
    ASSERT_TRUE(real) << err;
    EXPECT_EQ(real->streaming[0].still_method, 2);
    const FormatDescr& f = real->streaming[0].formats[0];
    ASSERT_EQ(f.still_sizes.size(), 5u);
    EXPECT_EQ(f.still_sizes[1].width, 352);
    EXPECT_EQ(f.still_sizes[4].height, 120);
    EXPECT_TRUE(f.still_compressions.empty());
}

// The still controls in the order a host uses them; each row a request and what the camera
// does (its answer, or a stall and the request error code it then reports).
TEST(Stills, ProbeCommitAndTriggerRequests) {
    constexpr uint8_t GET = 0xA1, SET = 0x21;
    constexpr uint16_t PROBE = 0x0300, COMMIT = 0x0400, TRIGGER = 0x0500;
    struct Row {
        uint8_t method;  // the camera's still method (a new camera when it changes)
        bool streaming;
        uint8_t type, request;
        uint16_t selector, length;
        const char* out;  // hex, SET_CUR data
        const char* in;   // hex answer; nullptr: stalls
        uint8_t code;     // request error code after it
        uint8_t trigger;  // what a trigger SET_CUR asks of the device layer
    } rows[] = {
        {0, false, GET, 0x85, PROBE, 2, "", nullptr, 6, 0},  // no still method: no such control
        {2, false, GET, 0x85, PROBE, 2, "", "0b00", 0, 0},
        {2, false, GET, 0x86, PROBE, 1, "", "03", 0, 0},
        {2, false, GET, 0x87, PROBE, 11, "", "01010100c69900000c0000", 0, 0},  // 2592x1944, 3072-byte payload
        {2, false, GET, 0x82, PROBE, 11, "", "01010100c69900000c0000", 0, 0},
        {2, false, GET, 0x83, PROBE, 11, "", "01020100600900000c0000", 0, 0},       // the last size, 640x480
        {2, false, GET, 0x84, PROBE, 11, "", nullptr, 7, 0},                        // no GET_RES
        {2, false, SET, 0x01, PROBE, 11, "0103010000000000000000", nullptr, 4, 0},  // no third size
        {2, false, SET, 0x01, PROBE, 11, "0201010000000000000000", nullptr, 4, 0},  // no format 2
        {2, false, SET, 0x01, PROBE, 10, "01020100000000000000", nullptr, 7, 0},    // a short block
        {2, false, SET, 0x01, TRIGGER, 1, "01", nullptr, 2, 0},                     // nothing committed
        {2, false, SET, 0x01, PROBE, 11, "0102000000000000000000", "", 0, 0},       // compression 0: the first
        {2, false, GET, 0x81, PROBE, 11, "", "01020100600900000c0000", 0, 0},
        {2, false, GET, 0x81, COMMIT, 11, "", "01020100600900000c0000", 0, 0},  // no commit yet: the probe
        {2, false, SET, 0x01, COMMIT, 11, "01020100600900000c0000", "", 0, 0},
        {2, false, SET, 0x01, TRIGGER, 1, "01", nullptr, 2, 0},  // method 2 needs a video stream
        {2, true, SET, 0x01, TRIGGER, 1, "02", nullptr, 4, 0},   // no still endpoint
        {2, true, SET, 0x01, TRIGGER, 1, "01", "", 0, 1},
        {2, true, GET, 0x81, TRIGGER, 1, "", "01", 0, 0},
        {2, true, SET, 0x01, TRIGGER, 1, "01", nullptr, 2, 0},  // one is still on its way
        {2, true, SET, 0x01, TRIGGER, 1, "03", "", 0, 3},       // abort it
        {2, true, GET, 0x81, TRIGGER, 1, "", "00", 0, 0},
        {2, true, SET, 0x01, TRIGGER, 1, "04", nullptr, 4, 0},
        {3, false, SET, 0x01, COMMIT, 11, "0101010000000000000000", "", 0, 0},
        {3, false, GET, 0x81, COMMIT, 11, "", "01010100c69900803e0000", 0, 0},  // a 16000-byte bulk payload
        {3, false, SET, 0x01, TRIGGER, 1, "01", nullptr, 4, 0},                 // method 3 takes value 2
        {3, false, SET, 0x01, TRIGGER, 1, "02", "", 0, 2},                      // needs no video stream
    };
    const Scenario sc;
    int method = -1;
    DeviceModel m;
    Camera cam;
    for (const Row& r : rows) {
        if (r.method != method) {
            method = r.method;
            m = model_of(still_camera(r.method));
            cam = Camera{};
            init_camera(cam, m, sc);
        }
        cam.vs[1].streaming = r.streaming;
        const Bytes out = *from_hex(r.out);
        const ControlAnswer a = class_request(cam, SetupPacket{r.type, r.request, r.selector, 1, r.length}, out);
        SCOPED_TRACE(a.what + " " + r.out);
        EXPECT_EQ(a.stall, r.in == nullptr);
        if (r.in) {
            EXPECT_EQ(to_hex(a.data), r.in);
        }
        EXPECT_EQ(cam.request_error, r.code);
        EXPECT_EQ(a.still_trigger, r.trigger);
    }
}

namespace {

std::shared_ptr<ImageRing> encoded_ring(uint16_t w, uint16_t h, int slots) {
    std::shared_ptr<ImageRing> r = start_ring(w, h, ImageKind::mjpeg, slots, 80);
    r->encoder.join();
    return r;
}

PendingStill still_of(uint64_t number, uint64_t not_before_mf) {
    PendingStill st;
    st.ring = encoded_ring(48, 32, 1);
    st.meta.seq = number;
    st.meta.still = true;
    st.meta.still_method = 2;
    st.not_before_mf = not_before_mf;
    return st;
}

}  // namespace

// Method 2: a still goes out between video frames as soon as it may, never in a microframe
// before the trigger's (transfers are filled when they complete), as a frame of its own (its
// own FID, STI in every payload header, EOF on its last), marked as a still; video goes on
// after it.
TEST(Stills, StillGoesOutBetweenVideoFrames) {
    const Scenario s;
    VideoStream v;
    v.width = 64;
    v.height = 48;
    v.ring = encoded_ring(64, 48, 2);
    stream_start(v, s, 0);
    v.stills.push_back(still_of(7, 20));  // asked for in microframe 19, after frame 0 went out
    Bytes buf(200);
    std::vector<SentFrame> done;
    Bytes still_bytes;
    int last_fid = -1, fid_changes = 0;
    bool in_still = false;
    for (uint64_t mf = 0; done.size() < 3 && mf < 100000; ++mf) {
        const size_t before = done.size();
        const size_t n = stream_packet(v, s, mf, 0, 200, buf.data(), done);
        if (n == 0) continue;
        const bool sti = buf[1] & 0x20;
        if (sti && !in_still) {
            ASSERT_EQ(done.size(), 1u) << "the still comes between the first two video frames";
            EXPECT_EQ(mf, 20u);
        }
        in_still = sti;
        if (sti) still_bytes.insert(still_bytes.end(), buf.begin() + 12, buf.begin() + long(n));
        if ((buf[1] & 1) != last_fid) ++fid_changes;
        last_fid = buf[1] & 1;
        if (done.size() > before) {
            EXPECT_EQ(buf[1] & 0x02, 0x02);  // EOF on each frame's last payload
        }
    }
    ASSERT_EQ(done.size(), 3u);
    EXPECT_FALSE(done[0].still);
    EXPECT_TRUE(done[1].still);
    EXPECT_EQ(done[1].seq, 7u);
    EXPECT_EQ(done[1].width, 0);  // the device layer gives it its size; the engine keeps it
    EXPECT_FALSE(done[2].still);
    EXPECT_EQ(done[2].seq, 1u);  // the video frames' numbering is not the stills'
    EXPECT_EQ(fid_changes, 3);   // video, still, video: each with its own FID
    EXPECT_EQ(done[1].crc, crc32(still_bytes.data(), still_bytes.size()));
    EXPECT_EQ(read_still_number(still_bytes.data(), still_bytes.size()), 7);
    EXPECT_EQ(read_sequence(still_bytes.data(), still_bytes.size()), -1);
}

// Method 3: the still endpoint's payloads, each at most the transfer's size with a 12-byte
// header (STI, PTS, SCR), EOF on the last; the next still has the other FID.
TEST(Stills, StillEndpointPayloads) {
    StillPipe p;
    p.still = still_of(0, 0);
    p.still.meta.pts = 1234;
    p.active = true;
    const DeviceClock clock{48000000, 0, 0};
    Bytes buf(512);
    std::vector<SentFrame> done;
    Bytes image;
    uint64_t mf = 10;
    for (; done.empty() && mf < 10000; ++mf) {
        const size_t n = still_pipe_payload(p, clock, mf, 0, 512, buf.data(), done);
        ASSERT_GT(n, 12u);
        ASSERT_LE(n, 512u);
        EXPECT_EQ(buf[0], 12);
        EXPECT_EQ(buf[1] & 0xAD, 0xAC);  // EOH, STI, SCR, PTS; FID 0
        EXPECT_EQ((buf[1] & 0x02) != 0, !done.empty());
        EXPECT_EQ(get32(&buf[2]), 1234u);
        EXPECT_EQ(get32(&buf[6]), device_clock_at(clock, int64_t(mf) * 125000));
        image.insert(image.end(), buf.begin() + 12, buf.begin() + long(n));
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_GT(done[0].payloads, 1);
    EXPECT_EQ(read_still_number(image.data(), image.size()), 0);
    EXPECT_EQ(still_pipe_payload(p, clock, mf, 0, 512, buf.data(), done), 0u);  // nothing more to send
    p.still = still_of(1, 0);
    p.active = true;
    ASSERT_GT(still_pipe_payload(p, clock, mf, 0, 512, buf.data(), done), 12u);
    EXPECT_EQ(buf[1] & 0x01, 1);
}
