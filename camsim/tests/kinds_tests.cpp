// Unit tests of the kinds of camera camsim plays: real cameras' descriptor sets (copied from
// their published dumps into cameras/), configurations cut as the kernel cuts them, the built
// kinds (bulk, full speed, SuperSpeed, composite, UVC 1.0/1.5), probe lengths per
// VideoControl, and bulk payloads as URBs see them.
#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "camera.h"
#include "descriptors.h"
#include "device.h"
#include "scenario.h"

using namespace camsim;

namespace {

Bytes camera_file(const std::string& name) {
    std::string err;
    auto b = read_descriptor_file(std::string(CAMSIM_CAMERAS) + "/" + name, &err);
    EXPECT_TRUE(b) << err;
    return b ? *b : Bytes{};
}

DeviceModel real_camera(const std::string& name) {
    std::string err;
    auto m = parse_descriptors(camera_file(name + ".device.bin"), camera_file(name + ".config.bin"), &err);
    EXPECT_TRUE(m) << name << ": " << err;
    return m ? *m : DeviceModel{};
}

Scenario scenario(const std::vector<std::string>& sets = {}) {
    std::string err;
    auto s = load_scenario("", sets, &err);
    EXPECT_TRUE(s) << err;
    return s ? *s : Scenario{};
}

DeviceModel built(const Scenario& s) {
    std::string err;
    auto m = parse_descriptors(build_device_descriptor(s.camera), build_config_descriptor(s.camera), &err);
    EXPECT_TRUE(m) << err;
    if (!m) return {};
    m->speed = s.speed_given ? s.speed : default_speed(*m);
    return *m;
}

// "kind:FOURCC,kind:FOURCC" of a streaming interface's formats, in order.
std::string formats_of(const StreamingInterface& s) {
    std::string out;
    for (const FormatDescr& f : s.formats)
        out += (out.empty() ? "" : ",") + std::string(format_kind_name(f.kind)) + ":" + f.fourcc;
    return out;
}

// Every descriptor dump in cameras/.
constexpr const char* real_cameras[] = {"logitech_c270", "rockchip_dual", "tinyusb_dual",
                                        "zoom_q2n",      "elp_h264",      "trust_webcam"};

uint32_t widest(const DeviceModel& m, uint8_t vs) {
    uint32_t most = 0;
    for (const AltSetting& a : m.find_interface(vs)->alts)
        for (const EndpointDescr& e : a.endpoints) most = std::max(most, m.service_bytes(e));
    return most;
}

}  // namespace

TEST(RealCameras, ParseAsTheirDumpsDescribeThem) {
    struct Row {
        const char* camera;
        size_t functions;
        uint8_t vs;
        uint8_t ep;
        bool bulk;
        uint16_t bcd_uvc;
        size_t probe_length;
        uint8_t status_ep;  // of the function that lists the interface
        const char* formats;
        uint32_t widest;  // bytes per microframe of the widest alt, or the bulk packet
    };
    const Row rows[] = {
        {"logitech_c270", 1, 1, 0x81, false, 0x0100, 26, 0x87, "uncompressed:YUY2,mjpeg:MJPG", 3 * 1020},
        {"rockchip_dual", 2, 1, 0x82, false, 0x0100, 26, 0x81, "mjpeg:MJPG", 2 * 1024},
        {"rockchip_dual", 2, 3, 0x84, false, 0x0100, 26, 0x83, "frame_based:H265", 2 * 1024},
        {"tinyusb_dual", 2, 1, 0x81, true, 0x0150, 48, 0, "mjpeg:MJPG", 512},
        {"tinyusb_dual", 2, 3, 0x82, true, 0x0150, 48, 0, "mjpeg:MJPG", 512},
        {"zoom_q2n", 1, 1, 0x81, true, 0x0100, 26, 0, "mjpeg:MJPG", 512},
        {"elp_h264", 1, 1, 0x81, false, 0x0100, 26, 0x83, "mjpeg:MJPG,uncompressed:YUY2", 3 * 1024},
        {"elp_h264", 1, 2, 0x82, false, 0x0100, 26, 0x83, "frame_based:H264", 3 * 1024},
        {"trust_webcam", 1, 1, 0x81, false, 0x0100, 26, 0x83, "uncompressed:YUY2", 3 * 1024},
    };
    for (const Row& r : rows) {
        const DeviceModel m = real_camera(r.camera);
        const std::string at = std::string(r.camera) + " interface " + std::to_string(r.vs);
        EXPECT_EQ(m.config_descriptor, camera_file(std::string(r.camera) + ".config.bin")) << at << ": served whole";
        EXPECT_TRUE(m.notes.empty()) << at;
        EXPECT_EQ(m.speed, high_speed) << at;
        EXPECT_EQ(m.functions.size(), r.functions) << at;
        const StreamingInterface* s = m.find_streaming(r.vs);
        ASSERT_NE(s, nullptr) << at;
        EXPECT_EQ(s->endpoint, r.ep) << at;
        EXPECT_EQ(s->bulk, r.bulk) << at;
        EXPECT_EQ(s->bcd_uvc, r.bcd_uvc) << at;
        EXPECT_EQ(m.probe_length(r.vs), r.probe_length) << at;
        const VideoFunction* f = m.function_of(r.vs);
        ASSERT_NE(f, nullptr) << at;
        EXPECT_EQ(f->status_ep, r.status_ep) << at;
        EXPECT_EQ(formats_of(*s), r.formats) << at;
        EXPECT_EQ(r.bulk ? s->bulk_max_packet : widest(m, r.vs), r.widest) << at;
    }
    // zoom_q2n's vendor interface uses class-specific type 0x24 too: not a video function.
    const DeviceModel zoom = real_camera("zoom_q2n");
    EXPECT_EQ(zoom.role_of(2), UvcRole::none);
    // tinyusb_dual puts its class-specific descriptors before the endpoint, so they are the
    // interface's; logitech_c270 has frames listed by continuous ranges and many intervals.
    EXPECT_FALSE(real_camera("tinyusb_dual").find_interface(1)->alts[0].extra.empty());
}

TEST(RealCameras, ClassSpecificDescriptorsAfterTheEndpointAreReadThere) {
    // zoom_q2n with its bulk endpoint moved before the streaming interface's class-specific
    // descriptors, as some cameras place it: libusb hands them over as the endpoint's extra
    // bytes, and camsim (as uvcvideo) reads the formats there.
    const Bytes dev = camera_file("zoom_q2n.device.bin");
    const Bytes cfg = camera_file("zoom_q2n.config.bin");
    size_t vs = 0, ep = 0;
    for (size_t p = 0; p < cfg.size(); p += cfg[p]) {
        if (cfg[p + 1] == 0x04 && cfg[p + 2] == 1 && !vs) vs = p;
        if (cfg[p + 1] == 0x05 && vs && !ep) ep = p;
    }
    ASSERT_TRUE(vs && ep);
    Bytes moved(cfg.begin(), cfg.begin() + long(vs + 9));
    moved.insert(moved.end(), cfg.begin() + long(ep), cfg.begin() + long(ep + 7));
    moved.insert(moved.end(), cfg.begin() + long(vs + 9), cfg.begin() + long(ep));
    moved.insert(moved.end(), cfg.begin() + long(ep + 7), cfg.end());
    ASSERT_EQ(moved.size(), cfg.size());
    auto m = parse_descriptors(dev, moved, nullptr);
    ASSERT_TRUE(m);
    const AltSetting& a0 = m->find_interface(1)->alts.at(0);
    EXPECT_TRUE(a0.extra.empty());
    EXPECT_FALSE(a0.endpoints.at(0).extra.empty());
    const StreamingInterface* s = m->find_streaming(1);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->bulk);
    EXPECT_EQ(s->endpoint, 0x81);
    EXPECT_EQ(formats_of(*s), "mjpeg:MJPG");
    EXPECT_EQ(s->formats.at(0).frames.size(), 2u);
}

TEST(RealCameras, EveryCutOfEveryDumpIsKeptAsTheKernelKeepsIt) {
    for (const char* name : real_cameras) {
        const Bytes dev = camera_file(std::string(name) + ".device.bin");
        const Bytes cfg = camera_file(std::string(name) + ".config.bin");
        // The ends of whole descriptors.
        std::vector<size_t> ends;
        for (size_t p = 0; p < cfg.size(); p += cfg[p]) ends.push_back(p + cfg[p]);
        for (size_t n = 9; n <= cfg.size(); ++n) {
            // The device sent n bytes though its wTotalLength promised them all.
            const Bytes cut(cfg.begin(), cfg.begin() + long(n));
            std::string err;
            auto m = parse_descriptors(dev, cut, &err);
            ASSERT_TRUE(m) << name << " cut at " << n << ": " << err;
            size_t keep = 0;
            for (size_t e : ends)
                if (e <= n) keep = e;
            EXPECT_EQ(m->config_descriptor.size(), keep) << name << " cut at " << n;
            EXPECT_EQ(m->notes.empty(), n == cfg.size()) << name << " cut at " << n;
        }
    }
}

TEST(RealCameras, GarbageIsCutNotRead) {
    // Seeded corruption of every dump: whatever the bytes say, the parser keeps within them
    // (the memory checkers see any read past the end) and serves at most what it was given.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (const char* name : real_cameras) {
        const Bytes dev = camera_file(std::string(name) + ".device.bin");
        const Bytes cfg = camera_file(std::string(name) + ".config.bin");
        for (int round = 0; round < 200; ++round) {
            Bytes b = cfg;
            for (int k = 0; k < 1 + round % 8; ++k) b[2 + next() % (b.size() - 2)] = uint8_t(next());
            auto m = parse_descriptors(dev, b, nullptr);
            if (!m) continue;
            EXPECT_LE(m->config_descriptor.size(), b.size()) << name << " round " << round;
            for (const StreamingInterface& s : m->streaming) EXPECT_LE(s.probe_length(), 48u) << name;
        }
    }
}

TEST(Descriptors, CutAsTheKernelCuts) {
    const Scenario sc = scenario();
    const Bytes dev = build_device_descriptor(sc.camera);
    const Bytes cfg = build_config_descriptor(sc.camera);
    std::vector<size_t> starts;
    for (size_t p = 0; p < cfg.size(); p += cfg[p]) starts.push_back(p);
    const size_t mid = starts[starts.size() / 2];
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = cfg;
        b[at] = v;
        return b;
    };
    auto total = [&](Bytes b, size_t t) {
        b[2] = uint8_t(t);
        b[3] = uint8_t(t >> 8);
        return b;
    };
    Bytes trailing = total(cfg, cfg.size() + 1);
    trailing.push_back(0x07);
    Bytes no_vc = cfg;
    no_vc[9 + 8 + 6] = 0x7f;  // interface 0's subclass: no longer VideoControl
    struct Row {
        const char* what;
        Bytes cfg;
        size_t served;
        bool noted;
        size_t functions;
    };
    const Row rows[] = {
        {"as built", cfg, cfg.size(), false, 1},
        {"wTotalLength past the bytes", total(cfg, cfg.size() + 100), cfg.size(), true, 1},
        {"wTotalLength short of the bytes, in a descriptor", total(cfg, cfg.size() - 3), starts.back(), true, 1},
        {"bLength 0 in the middle", with(mid, 0), mid, true, 1},
        {"bLength 1 in the middle", with(mid, 1), mid, true, 1},
        {"bLength past the end", with(starts.back(), 200), starts.back(), true, 1},
        {"a lone trailing byte", trailing, cfg.size(), true, 1},
        {"no VideoControl interface", no_vc, cfg.size(), false, 0},
    };
    for (const Row& r : rows) {
        std::string err;
        auto m = parse_descriptors(dev, r.cfg, &err);
        ASSERT_TRUE(m) << r.what << ": " << err;
        EXPECT_EQ(m->config_descriptor.size(), r.served) << r.what;
        EXPECT_EQ(Bytes(m->config_descriptor.begin(), m->config_descriptor.end()),
                  Bytes(r.cfg.begin(), r.cfg.begin() + long(r.served)))
            << r.what;
        EXPECT_EQ(!m->notes.empty(), r.noted) << r.what;
        EXPECT_EQ(m->functions.size(), r.functions) << r.what;
    }
    // A camera without VideoControl still has its streaming interface, owned by nobody, and
    // the camera answers no class request to interface 0.
    auto m = parse_descriptors(dev, no_vc, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vc_interface, -1);
    EXPECT_EQ(m->role_of(0), UvcRole::none);
    Camera cam;
    init_camera(cam, *m, sc);
    EXPECT_TRUE(class_request(cam, SetupPacket{0xA1, 0x81, 0x0200, 0x0000, 1}, {}).stall);
}

TEST(BuiltKinds, TheDescriptorsSayWhatKindTheCameraIs) {
    struct Row {
        std::vector<std::string> sets;
        uint16_t bcd_usb;
        int speed;
        size_t functions;
        bool bulk;
        uint32_t widest;  // of streaming interface 1: bytes per service interval, or the bulk packet
        bool companions;
        size_t probe_length;
        const char* formats;
    };
    const Row rows[] = {
        {{}, 0x0200, 480, 1, false, 3072, false, 34, "mjpeg:MJPG"},
        {{"camera.kind=bulk"}, 0x0200, 480, 1, true, 512, false, 34, "mjpeg:MJPG"},
        {{"camera.speed=12"}, 0x0110, 12, 1, false, 1023, false, 34, "mjpeg:MJPG"},
        {{"camera.speed=12", "camera.transfer=bulk"}, 0x0110, 12, 1, true, 64, false, 34, "mjpeg:MJPG"},
        {{"camera.speed=5000"}, 0x0300, 5000, 1, false, 49152, true, 34, "mjpeg:MJPG"},
        {{"camera.speed=5000", "camera.kind=bulk"}, 0x0300, 5000, 1, true, 1024, true, 34, "mjpeg:MJPG"},
        {{"camera.kind=composite"}, 0x0200, 480, 2, false, 3072, false, 34, "mjpeg:MJPG"},
        {{"camera.bcd_uvc=0x0150"}, 0x0200, 480, 1, false, 3072, false, 48, "mjpeg:MJPG"},
        {{"camera.bcd_uvc=0x0100"}, 0x0200, 480, 1, false, 3072, false, 26, "mjpeg:MJPG"},
        {{"camera.formats=[\"yuy2\"]"}, 0x0200, 480, 1, false, 3072, false, 34, "uncompressed:YUY2"},
        {{"camera.formats=[\"h265\"]"}, 0x0200, 480, 1, false, 3072, false, 34, "frame_based:H265"},
        {{"camera.formats=[\"h264_uvc15\"]", "camera.bcd_uvc=0x0150"},
         0x0200,
         480,
         1,
         false,
         3072,
         false,
         48,
         "h264:H264"},
    };
    for (const Row& r : rows) {
        const std::string at = r.sets.empty() ? "default" : r.sets[0] + (r.sets.size() > 1 ? " " + r.sets[1] : "");
        const DeviceModel m = built(scenario(r.sets));
        EXPECT_EQ(m.bcd_usb, r.bcd_usb) << at;
        EXPECT_EQ(m.speed, r.speed) << at;
        EXPECT_EQ(m.functions.size(), r.functions) << at;
        const StreamingInterface* s = m.find_streaming(1);
        ASSERT_NE(s, nullptr) << at;
        EXPECT_EQ(s->bulk, r.bulk) << at;
        EXPECT_EQ(r.bulk ? s->bulk_max_packet : widest(m, 1), r.widest) << at;
        EXPECT_EQ(m.has_companions, r.companions) << at;
        EXPECT_EQ(!m.bos.empty(), r.companions) << at;
        EXPECT_EQ(m.probe_length(1), r.probe_length) << at;
        EXPECT_EQ(formats_of(*s), r.formats) << at;
        if (r.bulk) {
            EXPECT_EQ(m.find_interface(1)->alts.size(), 1u) << at << ": bulk has no alt settings";
        }
        for (const AltSetting& a : m.find_interface(1)->alts)
            for (const EndpointDescr& e : a.endpoints) {
                EXPECT_EQ(e.companion, r.companions) << at;
                if (r.speed == full_speed) {
                    EXPECT_LE(e.packet_size(), r.bulk ? 64 : 1023) << at;
                }
            }
    }
    // SuperSpeed alt settings: bMaxBurst and Mult shaped to the bytes per service interval.
    const DeviceModel ss = built(scenario({"camera.speed=5000"}));
    const EndpointDescr& top = ss.find_interface(1)->alts.back().endpoints.at(0);
    EXPECT_EQ(top.packet_size(), 1024);
    EXPECT_EQ(top.max_burst, 15);
    EXPECT_EQ(top.ss_attributes & 3, 2);
    EXPECT_EQ(top.ss_bytes_per_interval, 49152);
    // The composite: a second video function with its own VideoControl, status endpoint and
    // an H.264-only streaming interface, then audio (isochronous microphone) and HID.
    const DeviceModel c = built(scenario({"camera.kind=composite"}));
    ASSERT_EQ(c.functions.size(), 2u);
    EXPECT_EQ(c.functions[1].vc_interface, 2);
    EXPECT_NE(c.functions[1].status_ep, 0);
    EXPECT_NE(c.functions[1].status_ep, c.functions[0].status_ep);
    ASSERT_NE(c.find_streaming(3), nullptr);
    EXPECT_EQ(formats_of(*c.find_streaming(3)), "frame_based:H264");
    EXPECT_FALSE(c.find_streaming(3)->offers(FormatKind::mjpeg));
    EXPECT_EQ(c.find_streaming(3)->vc_interface, 2);
    std::vector<uint8_t> classes;
    for (const InterfaceDescr& i : c.interfaces) classes.push_back(i.alts.at(0).cls);
    EXPECT_EQ(classes, (std::vector<uint8_t>{0x0E, 0x0E, 0x0E, 0x0E, 0x01, 0x01, 0x03}));
}

TEST(BuiltKinds, ProbeLengthFollowsTheVideoControlThatOwnsTheInterface) {
    const Scenario sc = scenario();
    struct Row {
        const char* camera;
        uint8_t vs;
        uint16_t length;
        bool stall;
    };
    const Row rows[] = {
        {"tinyusb_dual", 3, 48, false},  {"tinyusb_dual", 3, 34, true},  {"tinyusb_dual", 3, 26, true},
        {"logitech_c270", 1, 26, false}, {"logitech_c270", 1, 34, true}, {"logitech_c270", 1, 48, true},
        {"rockchip_dual", 3, 26, false}, {"rockchip_dual", 3, 34, true},
    };
    for (const Row& r : rows) {
        const DeviceModel m = real_camera(r.camera);
        Camera cam;
        init_camera(cam, m, sc);
        const Bytes block = pack_params(cam.vs[r.vs].probe, r.length);
        const ControlAnswer a = class_request(cam, SetupPacket{0x21, 0x01, 0x0100, r.vs, r.length}, block);
        EXPECT_EQ(a.stall, r.stall) << r.camera << " interface " << int(r.vs) << " length " << r.length;
    }
    // The two functions of rockchip_dual answer for their own entities: each VideoControl
    // reports its own request error code after a stall there.
    const DeviceModel m = real_camera("rockchip_dual");
    Camera cam;
    init_camera(cam, m, sc);
    EXPECT_FALSE(class_request(cam, SetupPacket{0xA1, 0x81, 0x0200, 0x0002, 1}, {}).stall);
    EXPECT_TRUE(class_request(cam, SetupPacket{0xA1, 0x81, 0x0200, 0x0001, 1}, {}).stall);  // a streaming interface
}

namespace {

// A bulk camera (kernel drivers unbound) with a committed 640x480 MJPEG stream, driven by
// plain device operations on a bus of our own: what usbfs would do for a libusb host.
struct BulkRig {
    Bus bus;
    Device d;
    Client c;
    unsigned long next_addr = 0x1000;
    int64_t now = 1000000;

    explicit BulkRig(std::vector<std::string> sets) {
        sets.emplace_back("camera.kind=bulk");
        sets.emplace_back("kernel.bound=none");
        const Scenario sc = scenario(sets);
        const DeviceModel m = built(sc);
        device_init(d, sc, m, nullptr, &bus, 0);
        device_client_opened(d, &c, now);
        // Commit the default format and frame (the camera's own probe answer).
        Bytes buf{0x21, 0x01, 0x00, 0x02, 0x01, 0x00, 34, 0};
        const Bytes block = pack_params(d.cam.vs[1].probe, 34);
        buf.insert(buf.end(), block.begin(), block.end());
        auto u = std::make_unique<Urb>();
        u->addr = next_addr++;
        u->client = &c;
        u->type = UrbType::control;
        u->buffer_length = uint32_t(buf.size());
        nlohmann::json j;
        Bytes answer;
        EXPECT_EQ(device_submit_control(d, &c, std::move(u), true, buf.data(), j, now, &answer).result, 0);
        // The images are encoded in a thread of their own.
        for (int i = 0; i < 500 && d.streams[1].ring && d.streams[1].ring->ready.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tick(1000000);
    }
    ~BulkRig() {
        for (auto& [k, u] : d.urbs) bus_forget_urb(bus, u.get());
    }
    void tick(int64_t dt) {
        now += dt;
        device_tick(d, now);
    }
    // Submits a bulk IN URB on the video endpoint; returns it (nullptr if refused, errno in *err).
    Urb* submit(uint32_t length, unsigned flags, int* err = nullptr) {
        auto u = std::make_unique<Urb>();
        u->addr = next_addr++;
        u->client = &c;
        u->type = UrbType::bulk;
        u->ep = 0x81;
        u->buffer_length = length;
        u->flags = flags;
        u->submitted_ns = now;
        const unsigned long addr = u->addr;
        nlohmann::json j;
        const Reply r = device_submit(d, &c, std::move(u), true, j, now);
        if (err) *err = r.result < 0 ? r.err : 0;
        if (r.result < 0) return nullptr;
        device_tick(d, now);
        return d.urbs.at({&c, addr}).get();
    }
    // Runs the bus until u has completed (at most a second).
    void until(const Urb* u) {
        for (int i = 0; i < 10000 && !u->completed; ++i) tick(100000);
    }
};

}  // namespace

TEST(BulkPipe, APayloadIsOneTransferEndedByAShortOrZeroLengthPacket) {
    // A payload that is not a whole number of 512-byte packets ends with a short packet: the
    // URB completes with what came, -EREMOTEIO when the host said SHORT_NOT_OK, and the
    // transfer's continuation URB is unlinked (-ECONNRESET).
    {
        BulkRig r({"probe.payload=1000"});
        Urb* a = r.submit(16384, USBDEVFS_URB_SHORT_NOT_OK);
        Urb* b = r.submit(16384, USBDEVFS_URB_BULK_CONTINUATION);
        r.until(a);
        r.until(b);
        EXPECT_EQ(a->actual, 1000u);
        EXPECT_EQ(a->status, -EREMOTEIO);
        EXPECT_EQ(a->payload.at(0), 12);  // a payload header starts the transfer
        EXPECT_EQ(b->status, -ECONNRESET);
        EXPECT_EQ(b->actual, 0u);
        // Two packets on a high-speed bus at 8 packets a microframe.
        EXPECT_EQ(a->due_ns - a->submitted_ns, 2 * microframe_ns / 8);
        // Once that URB has completed, a continuation of its transfer is refused.
        int err = 0;
        EXPECT_EQ(r.submit(16384, USBDEVFS_URB_BULK_CONTINUATION, &err), nullptr);
        EXPECT_EQ(err, EREMOTEIO);
        // A new transfer takes the next payload; without SHORT_NOT_OK a short end is no error.
        Urb* c = r.submit(1000, 0);
        r.until(c);
        EXPECT_EQ(c->status, 0);
        EXPECT_EQ(c->actual, 1000u);
    }
    // A payload of whole packets is ended by a zero-length packet: in the same URB when it
    // has room, else as the next URB's only packet.
    {
        BulkRig r({"probe.payload=1024"});
        Urb* a = r.submit(16384, USBDEVFS_URB_SHORT_NOT_OK);
        r.until(a);
        EXPECT_EQ(a->actual, 1024u);
        EXPECT_EQ(a->status, -EREMOTEIO);
        EXPECT_EQ(a->due_ns - a->submitted_ns, 3 * microframe_ns / 8);  // two packets and the zero-length one
        Urb* full = r.submit(1024, USBDEVFS_URB_SHORT_NOT_OK);
        r.until(full);
        EXPECT_EQ(full->actual, 1024u);
        EXPECT_EQ(full->status, 0);
        Urb* zlp = r.submit(1024, USBDEVFS_URB_SHORT_NOT_OK);
        r.until(zlp);
        EXPECT_EQ(zlp->actual, 0u);
        EXPECT_EQ(zlp->status, -EREMOTEIO);
    }
    // A payload longer than a URB (libusb's 16 KiB pieces) runs on in the continuation.
    {
        BulkRig r({"probe.payload=20000"});
        Urb* a = r.submit(16384, USBDEVFS_URB_SHORT_NOT_OK);
        Urb* b = r.submit(16384, USBDEVFS_URB_BULK_CONTINUATION);
        r.until(b);
        EXPECT_EQ(a->status, 0);
        EXPECT_EQ(a->actual, 16384u);
        EXPECT_EQ(b->status, 0);
        EXPECT_GT(b->actual, 0u);
        EXPECT_LE(a->actual + b->actual, 20000u);
    }
}

TEST(BulkPipe, TheStreamRunsFromTheCommitUntilTheHostStopsIt) {
    BulkRig r({});
    EXPECT_TRUE(r.d.streams[1].active);  // no alt setting to select
    Urb* a = r.submit(16000, 0);
    r.until(a);
    EXPECT_GT(a->actual, 0u);
    // CLEAR_FEATURE(ENDPOINT_HALT) through usbfs's CLEAR_HALT: uvcvideo's stream off.
    EXPECT_EQ(device_clear_halt(r.d, 0x81, true).result, 0);
    EXPECT_FALSE(r.d.streams[1].active);
    Urb* b = r.submit(16000, 0);
    r.tick(200000000);
    EXPECT_FALSE(b->completed);  // the camera sends nothing until the next commit
}

TEST(IsoLimits, PacketsNoLongerThanTheEndpointCarriesAtFullAndSuperSpeed) {
    // usbfs refuses a packet above 98304 bytes (EINVAL); usb_submit_urb one above the
    // endpoint's bytes per service interval (EMSGSIZE).
    struct Row {
        const char* speed;
        unsigned alt;
        uint32_t packet;
        int err;
    };
    const Row rows[] = {
        {"5000", 1, 1024, 0}, {"5000", 1, 1025, EMSGSIZE}, {"5000", 4, 49152, 0},    {"5000", 4, 98305, EINVAL},
        {"12", 4, 1023, 0},   {"12", 4, 1024, EMSGSIZE},   {"12", 1, 129, EMSGSIZE},
    };
    for (const Row& r : rows) {
        Bus bus;
        Device d;
        Client c;
        const Scenario sc = scenario({std::string("camera.speed=") + r.speed, "kernel.bound=none"});
        device_init(d, sc, built(sc), nullptr, &bus, 0);
        device_client_opened(d, &c, 1000);
        ASSERT_EQ(device_setinterface(d, &c, 1, r.alt, 1000).result, 0) << r.speed << " alt " << r.alt;
        auto u = std::make_unique<Urb>();
        u->addr = 0x1000;
        u->client = &c;
        u->type = UrbType::iso;
        u->ep = 0x81;
        u->pkt_len.assign(4, r.packet);
        u->buffer_length = 4 * r.packet;
        nlohmann::json j;
        const Reply rep = device_submit(d, &c, std::move(u), true, j, 1000);
        EXPECT_EQ(rep.result < 0 ? rep.err : 0, r.err) << r.speed << " alt " << r.alt << " packet " << r.packet;
        for (auto& [k, urb] : d.urbs) bus_forget_urb(bus, urb.get());
    }
}
