// Still image capture: the still frame descriptors as built and as a real camera serves
// them, and the still probe, commit and trigger controls request by request.
#include <gtest/gtest.h>

#include "camera.h"
#include "descriptors.h"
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
    // The default camera has none.
    const DeviceModel plain = model_of(DefaultCameraParams{});
    EXPECT_EQ(plain.streaming[0].still_method, 0);
    EXPECT_TRUE(plain.streaming[0].formats[0].still_sizes.empty());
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
