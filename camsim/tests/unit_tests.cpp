// Unit tests of the camera's deciding functions: descriptors, negotiation, payloads, images,
// and the bus (pacing and bandwidth, driven with explicit times).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "bus.h"
#include "camera.h"
#include "descriptors.h"
#include "device.h"
#include "images.h"
#include "scenario.h"
#include "stream.h"
#include "testbed.h"

using namespace camsim;

namespace {

DeviceModel default_model(const DefaultCameraParams& p = {}) {
    std::string err;
    auto m = parse_descriptors(build_device_descriptor(p), build_config_descriptor(p), &err);
    EXPECT_TRUE(m) << err;
    return *m;
}

Scenario scenario(const std::vector<std::string>& sets = {}) {
    std::string err;
    auto s = load_scenario("", sets, &err);
    EXPECT_TRUE(s) << err;
    return *s;
}

}  // namespace

TEST(Descriptors, DefaultCameraParsesBackToWhatWasBuilt) {
    const DeviceModel m = default_model();
    EXPECT_EQ(m.vid, 0x1b3f);
    EXPECT_EQ(m.pid, 0x2002);
    EXPECT_EQ(m.vc_interface, 0);
    EXPECT_EQ(m.bcd_uvc, 0x0110);
    EXPECT_EQ(m.probe_length(), 34u);
    EXPECT_EQ(m.status_ep, 0x83);
    ASSERT_EQ(m.streaming.size(), 1u);
    const StreamingInterface& vs = m.streaming[0];
    EXPECT_EQ(vs.number, 1);
    EXPECT_EQ(vs.endpoint, 0x81);
    ASSERT_EQ(vs.formats.size(), 1u);
    EXPECT_EQ(vs.formats[0].kind, FormatKind::mjpeg);
    ASSERT_EQ(vs.formats[0].frames.size(), 3u);
    EXPECT_EQ(vs.formats[0].frames[2].width, 1920);
    EXPECT_EQ(vs.formats[0].frames[2].height, 1080);
    EXPECT_EQ(vs.formats[0].frames[2].max_frame_size, 1920u * 1080 * 2);
    const InterfaceDescr* i1 = m.find_interface(1);
    ASSERT_NE(i1, nullptr);
    ASSERT_EQ(i1->alts.size(), 6u);
    const uint32_t expect[] = {128, 512, 1024, 2 * 768, 3 * 1024};
    for (int a = 1; a <= 5; ++a)
        EXPECT_EQ(i1->alts[size_t(a)].endpoints.at(0).bytes_per_interval(), expect[a - 1]) << "alt " << a;
    ASSERT_NE(m.find_entity(5), nullptr);
    EXPECT_EQ(m.interface_of_endpoint(0x81), 1);
    EXPECT_EQ(m.interface_of_endpoint(0x83), 0);
}

TEST(Descriptors, Yuy2BeforeMjpegShiftsTheMjpegFormatIndex) {
    DefaultCameraParams p;
    p.yuy2_first = true;
    const DeviceModel m = default_model(p);
    ASSERT_EQ(m.streaming.at(0).formats.size(), 2u);
    EXPECT_EQ(m.streaming[0].formats[0].kind, FormatKind::uncompressed);
    EXPECT_EQ(m.streaming[0].formats[1].kind, FormatKind::mjpeg);
    EXPECT_EQ(m.streaming[0].formats[1].index, 2);
}

TEST(Descriptors, ABrokenHeaderIsRefused) {
    // Only what the kernel itself refuses: a device descriptor that is not one, and a
    // configuration whose first descriptor is not a configuration header (cut and garbage
    // cases that the kernel serves are in kinds_tests.cpp).
    const DefaultCameraParams p;
    const Bytes dev = build_device_descriptor(p);
    const Bytes cfg = build_config_descriptor(p);
    Bytes not_config = cfg;
    not_config[1] = 0x04;
    struct Row {
        const char* what;
        Bytes dev, cfg;
    };
    const Row rows[] = {{"short device descriptor", Bytes(dev.begin(), dev.begin() + 10), cfg},
                        {"not a configuration", dev, not_config},
                        {"header cut short", dev, Bytes(cfg.begin(), cfg.begin() + 5)}};
    for (const Row& r : rows) {
        std::string err;
        EXPECT_FALSE(parse_descriptors(r.dev, r.cfg, &err)) << r.what;
        EXPECT_FALSE(err.empty()) << r.what;
    }
}

TEST(Descriptors, HexText) {
    EXPECT_EQ(from_hex("12 01 0x00, 02"), (Bytes{0x12, 0x01, 0x00, 0x02}));
    EXPECT_EQ(from_hex("0a0B"), (Bytes{0x0a, 0x0b}));
    EXPECT_FALSE(from_hex("1 2"));
    EXPECT_FALSE(from_hex("zz"));
}

TEST(Negotiation, CameraAdjustsWhatWasProbed) {
    const DeviceModel m = default_model();
    struct Row {
        std::vector<std::string> sets;
        uint8_t frame;
        uint32_t interval_in;
        uint32_t interval_out;
        uint32_t payload_in;
        uint32_t payload_out;
    };
    const Row rows[] = {
        {{}, 3, 333333, 333333, 512, 3072},  // payload: the largest alt
        {{}, 1, 400000, 333333, 0, 3072},    // 25 fps: the nearest offered
        {{}, 1, 1000000, 666666, 0, 3072},
        {{"probe.interval=echo"}, 1, 400000, 400000, 0, 3072},
        {{"probe.payload=echo"}, 1, 333333, 333333, 1024, 1024},
        {{"probe.payload=echo"}, 1, 333333, 333333, 99999, 3072},  // more than any alt
        {{"probe.payload=fit"}, 1, 333333, 333333, 0, 512},        // 640x480 MJPEG fits 512 bytes
        {{"probe.payload=fit"}, 3, 333333, 333333, 0, 3072},
        {{"probe.payload=2000"}, 1, 333333, 333333, 0, 2000},
    };
    for (const Row& r : rows) {
        const Scenario s = scenario(r.sets);
        Camera cam;
        init_camera(cam, m, s);
        StreamParams p;
        p.format_index = 1;
        p.frame_index = r.frame;
        p.frame_interval = r.interval_in;
        p.max_payload_transfer_size = r.payload_in;
        uint8_t code = 0;
        auto n = negotiate(cam, 1, p, &code);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->frame_interval, r.interval_out) << "frame " << int(r.frame) << " interval " << r.interval_in;
        EXPECT_EQ(n->max_payload_transfer_size, r.payload_out) << "payload in " << r.payload_in;
        EXPECT_EQ(n->max_video_frame_size, m.streaming[0].formats[0].frames[r.frame - 1].max_frame_size);
    }
}

TEST(Negotiation, ProbeRequestsByLengthAndFault) {
    const DeviceModel m = default_model();
    struct Row {
        std::vector<std::string> sets;
        uint8_t request;
        uint16_t length;
        bool stall;
        size_t answered;
    };
    const Row rows[] = {
        {{}, 0x01, 34, false, 0},
        {{}, 0x01, 26, true, 0},
        {{}, 0x81, 34, false, 34},
        {{}, 0x81, 26, true, 0},
        {{}, 0x81, 40, false, 34},
        {{}, 0x85, 2, false, 2},
        {{}, 0x86, 1, false, 1},
        {{"faults.probe_set=stall34"}, 0x01, 34, true, 0},
        {{"faults.probe_set=stall34"}, 0x01, 26, false, 0},
        {{"faults.probe_set=stall"}, 0x01, 26, true, 0},
        {{"faults.probe_get=stall34"}, 0x81, 26, false, 26},
        {{"faults.probe_get_length=26"}, 0x81, 34, false, 26},
        {{"faults.probe_get_length=0"}, 0x81, 34, false, 0},
        {{"probe.accept_lengths=[26,34]"}, 0x01, 26, false, 0},
    };
    for (const Row& r : rows) {
        const Scenario s = scenario(r.sets);
        Camera cam;
        init_camera(cam, m, s);
        SetupPacket su{uint8_t(r.request & 0x80 ? 0xA1 : 0x21), r.request, 0x0100, 0x0001, r.length};
        Bytes out = pack_params(cam.vs[1].probe, r.length);
        ControlAnswer a = class_request(cam, su, out);
        const std::string row = (r.sets.empty() ? std::string("default") : r.sets[0]) + " request " +
                                std::to_string(r.request) + " length " + std::to_string(r.length);
        EXPECT_EQ(a.stall, r.stall) << row;
        EXPECT_EQ(a.data.size(), r.answered) << row;
        if (a.stall) {
            // The host may ask why: VC_REQUEST_ERROR_CODE_CONTROL reports a non-zero code.
            ControlAnswer why = class_request(cam, SetupPacket{0xA1, 0x81, 0x0200, 0x0000, 1}, {});
            ASSERT_EQ(why.data.size(), 1u) << row;
            EXPECT_NE(why.data[0], 0) << row;
        }
    }
}

// faults.commit_stall_from: the commits before the N-th go through, that one and every later
// one stall with "wrong state" and leave the running commit as it was.
TEST(Negotiation, CommitStallFromTheNthOn) {
    const DeviceModel m = default_model();
    const Scenario s = scenario({"faults.commit_stall_from=2"});
    Camera cam;
    init_camera(cam, m, s);
    const SetupPacket commit{0x21, 0x01, 0x0200, 1, 34};
    const SetupPacket why{0xA1, 0x81, 0x0200, 0x0000, 1};
    StreamParams p = cam.vs[1].probe;
    EXPECT_FALSE(class_request(cam, commit, pack_params(p, 34)).stall);
    ASSERT_TRUE(cam.vs[1].commit);
    const uint8_t first_frame = cam.vs[1].commit->frame_index;
    p.frame_index = first_frame == 1 ? 2 : 1;
    for (int n = 2; n <= 3; ++n) {
        EXPECT_TRUE(class_request(cam, commit, pack_params(p, 34)).stall) << "commit " << n;
        EXPECT_EQ(class_request(cam, why, {}).data, Bytes{0x02}) << "commit " << n;
        EXPECT_EQ(cam.vs[1].commit->frame_index, first_frame) << "commit " << n;
    }
    std::string err;
    EXPECT_FALSE(load_scenario("", {"faults.commit_stall_from=-1"}, &err)) << "a negative number is refused";
    EXPECT_NE(err.find("commit_stall_from"), std::string::npos) << err;
}

TEST(Negotiation, CommitStallAndZoomControl) {
    const DeviceModel m = default_model();
    Scenario s = scenario({"faults.commit=stall"});
    Camera cam;
    init_camera(cam, m, s);
    EXPECT_TRUE(class_request(cam, SetupPacket{0x21, 0x01, 0x0200, 1, 34}, pack_params(cam.vs[1].probe, 34)).stall);
    EXPECT_FALSE(cam.vs[1].commit);
    s = scenario({"zoom=33 00"});
    init_camera(cam, m, s);
    const SetupPacket zoom{0xA1, 0x81, 0x0200, 0x0500, 2};
    EXPECT_EQ(class_request(cam, zoom, {}).data, (Bytes{0x33, 0x00}));
    cam.zoom_fault = "stall";
    EXPECT_TRUE(class_request(cam, zoom, {}).stall);
    cam.zoom_fault = "timeout";
    EXPECT_TRUE(class_request(cam, zoom, {}).hang);
    EXPECT_TRUE(class_request(cam, SetupPacket{0xA1, 0x81, 0x0300, 0x0500, 2}, {}).stall);  // selector 3 does not exist
    EXPECT_TRUE(class_request(cam, SetupPacket{0xA1, 0x81, 0x0200, 0x0900, 2}, {}).stall);  // nor entity 9
}

namespace {

// A 64x48 MJPEG stream at 30 fps with its images encoded, started at microframe 0.
void start_small_stream(VideoStream& v, const Scenario& s) {
    v.width = 64;
    v.height = 48;
    v.interval = 333333;
    v.ring = start_ring(64, 48, true, 2, 80);
    v.ring->encoder.join();
    stream_start(v, s, 0);
}

// Runs the video engine over enough microframes for `frames` images and returns the packets.
std::vector<Bytes> run_stream(const Scenario& s, int frames, std::vector<SentFrame>& done, uint32_t cap = 3072) {
    VideoStream v;
    start_small_stream(v, s);
    std::vector<Bytes> out;
    Bytes buf(cap);
    for (uint64_t mf = 0; done.size() < size_t(frames) && mf < 100000; ++mf) {
        const size_t n = stream_packet(v, s, mf, 0, cap, buf.data(), done);
        out.emplace_back(buf.begin(), buf.begin() + long(n));
    }
    return out;
}

}  // namespace

TEST(Stream, FramesArePacedAndMarked) {
    const Scenario s = scenario();
    std::vector<SentFrame> done;
    const std::vector<Bytes> pkts = run_stream(s, 3, done, 300);
    ASSERT_EQ(done.size(), 3u);
    // One image per interval: 333333 x 100 ns = 266.7 microframes.
    EXPECT_NEAR(double(done[2].first_mf - done[1].first_mf), 266.7, 1.0);
    // The EOF and FID marks of each frame: the first row of Stream.FrameFaults.
    for (const Bytes& p : pkts) {
        if (p.empty()) continue;
        ASSERT_EQ(p[0], 12);
        EXPECT_EQ(p[1] & 0x8C, 0x8C);  // EOH, SCR, PTS
        EXPECT_LE(p.size(), 300u);
    }
    EXPECT_NE(done[0].crc, done[1].crc);  // the sequence number differs in the COM marker
}

// The device clock: 48 MHz off the host's by the drift, wrapping at 32 bits as the header
// carries it; before its origin it counts back, wrapped the same way.
TEST(Stream, DeviceClockRunsAtItsOwnRate) {
    struct Row {
        double ppm;
        int64_t after_ns;
        uint32_t ticks;
    } rows[] = {
        {0, 1000000000, 48000000},
        {35, 1000000000, 48001680},
        {-80, 1000000000, 47996160},
        {35, 100000000000, uint32_t(4800168000ull % 4294967296ull)},  // wrapped
        {35, -1000000, uint32_t(-48002)},  // 1 ms before the origin: -48001.68 ticks, rounded down
        {0, 125000, 6000},                 // one microframe
    };
    for (const Row& r : rows) {
        const DeviceClock c{48000000, r.ppm, 1000};
        EXPECT_EQ(device_clock_at(c, 1000 + r.after_ns), r.ticks) << r.ppm << " ppm after " << r.after_ns << " ns";
    }
}

// Every payload of a frame carries the PTS of its capture; the SCR clock is the device clock
// at the payload's microframe, its SOF the bus frame number; a 2-byte header has neither.
TEST(Stream, HeadersCarryTheDeviceClock) {
    Scenario s = scenario();
    VideoStream v;
    v.clock = DeviceClock{30000000, 50, 0};
    start_small_stream(v, s);
    Bytes buf(300);
    std::vector<SentFrame> done;
    std::vector<uint32_t> pts_seen;
    for (uint64_t mf = 0; done.size() < 2 && mf < 100000; ++mf) {
        const size_t before = done.size();
        const size_t n = stream_packet(v, s, mf, 0, 300, buf.data(), done);
        if (n == 0) continue;
        ASSERT_EQ(buf[0], 12);
        uint32_t pts = 0, stc = 0;
        std::memcpy(&pts, &buf[2], 4);
        std::memcpy(&stc, &buf[6], 4);
        EXPECT_EQ(stc, device_clock_at(v.clock, int64_t(mf) * 125000));
        EXPECT_EQ(buf[10] | buf[11] << 8, int((mf / 8) & 0x7ff));
        pts_seen.push_back(pts);
        if (done.size() > before) {
            const SentFrame& f = done.back();
            EXPECT_EQ(f.pts, device_clock_at(v.clock, f.capture_ns));
            EXPECT_EQ(f.capture_ns, int64_t(f.first_mf) * 125000);
            EXPECT_EQ(f.last_payload_ns, int64_t(f.last_mf + 1) * 125000);
            for (uint32_t p : pts_seen) EXPECT_EQ(p, f.pts);
            pts_seen.clear();
        }
    }
    ASSERT_EQ(done.size(), 2u);
    s.header_length = 2;
    VideoStream bare;
    start_small_stream(bare, s);
    done.clear();
    for (uint64_t mf = 0; done.empty() && mf < 100000; ++mf)
        if (stream_packet(bare, s, mf, 0, 300, buf.data(), done)) {
            EXPECT_EQ(buf[0], 2);
            EXPECT_EQ(buf[1] & 0x0C, 0);  // no PTS, no SCR
        }
}

TEST(Stream, FrameFaults) {
    struct Row {
        const char* kind;
        int eofs;
        int err_payloads;
        int header_only_eofs;
        int fid_changes;
    };
    // Each fault on the second of three frames; "" is none: three EOFs, FID toggling between frames.
    const Row rows[] = {{"", 3, 0, 0, 2},
                        {"err", 3, 1, 0, 2},
                        {"no_eof", 2, 0, 0, 2},
                        {"header_only_eof", 3, 0, 1, 2},
                        {"no_fid_toggle", 3, 0, 0, 1}};
    for (const Row& r : rows) {
        const Scenario s =
            *r.kind ? scenario({std::string(R"(faults.frames=[{"from":1,"kind":")") + r.kind + "\"}]"}) : scenario();
        std::vector<SentFrame> done;
        const std::vector<Bytes> pkts = run_stream(s, 3, done, 300);
        int eofs = 0, errs = 0, hdr_eof = 0, fid_changes = 0, last_fid = -1;
        for (const Bytes& p : pkts) {
            if (p.empty()) continue;
            eofs += (p[1] & 0x02) != 0;
            errs += (p[1] & 0x40) != 0;
            hdr_eof += (p[1] & 0x02) && p.size() == 12;
            if (last_fid >= 0 && (p[1] & 1) != last_fid) ++fid_changes;
            last_fid = p[1] & 1;
        }
        EXPECT_EQ(eofs, r.eofs) << r.kind;
        EXPECT_EQ(errs, r.err_payloads) << r.kind;
        EXPECT_EQ(hdr_eof, r.header_only_eofs) << r.kind;
        EXPECT_EQ(fid_changes, r.fid_changes) << r.kind;
        ASSERT_EQ(done.size(), 3u) << r.kind;
        EXPECT_EQ(done[1].faults, r.kind);
        EXPECT_TRUE(done[0].faults.empty());
    }
}

// A noise frame goes out as packets of seeded noise, header included, the
// same in every run; the frames around it are untouched.
TEST(Stream, RandomFrameIsRepeatableNoiseBetweenCleanFrames) {
    const Scenario s = scenario({R"(faults.frames=[{"from":1,"kind":"random"}])"});
    const Scenario clean = scenario({});
    std::vector<SentFrame> done, done_again, done_clean;
    const std::vector<Bytes> pkts = run_stream(s, 3, done, 300);
    const std::vector<Bytes> again = run_stream(s, 3, done_again, 300);
    const std::vector<Bytes> reference = run_stream(clean, 3, done_clean, 300);
    EXPECT_EQ(pkts, again);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1].faults, "random");
    EXPECT_TRUE(done[0].faults.empty() && done[2].faults.empty());
    ASSERT_EQ(pkts.size(), reference.size());
    int differing = 0, odd_headers = 0;
    for (std::size_t i = 0; i < pkts.size(); ++i) {
        if (pkts[i] == reference[i]) continue;
        ++differing;
        ASSERT_EQ(pkts[i].size(), reference[i].size()) << "packet " << i;
        odd_headers += pkts[i][0] != reference[i][0];
    }
    // Frame 1 alone is noise: every payload of it differs, header bytes too.
    EXPECT_EQ(differing, static_cast<int>(done[1].payloads));
    EXPECT_GT(odd_headers, differing / 2);
}

TEST(Images, SequenceNumberAndCrc) {
    size_t off = 0;
    Bytes img = encode_test_jpeg(160, 120, 3, 80, &off);
    ASSERT_GT(off, 0u);
    stamp_sequence(img, off, true, 4711);
    EXPECT_EQ(read_sequence(img.data(), img.size()), 4711);
    ASSERT_GE(img.size(), 4u);
    EXPECT_EQ(img[0], 0xFF);
    EXPECT_EQ(img[1], 0xD8);
    EXPECT_EQ(img[img.size() - 2], 0xFF);
    EXPECT_EQ(img[img.size() - 1], 0xD9);
    const char* check = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

TEST(Scenario, ErrorsNameTheField) {
    struct Row {
        const char* json;
        const char* mentions;
    };
    const Row rows[] = {{R"({"camra":{}})", "camra"},
                        {R"({"faults":{"probe_set":"sometimes"}})", "faults.probe_set"},
                        {R"({"events":[{"at":1,"kind":"explode"}]})", "events[].kind"},
                        {R"({"faults":{"urbs":[{"n":1,"status":"ENOPE"}]}})", "ENOPE"},
                        {R"({"zoom":"3"})", "zoom"},
                        {R"({"faults":{"vs_control_delay_ms":-5}})", "faults.vs_control_delay_ms"},
                        {R"({"faults":{"frames":[{"kind":"static"}]}})", "faults.frames"},
                        {R"({"events":[{"at":1,"kind":"status_fail"}]})", "errno"},
                        {R"({"port":"2-1"})", "port"},
                        {R"({"devices":[{},{"port":"1-1"}]})", "two devices at port 1-1"},
                        {R"({"devices":[{},{"port":"1-1.2"}]})", "hub in front of 1-1.2"},
                        {R"({"devices":[{},{"camera":{"vidd":1}}]})", "devices[1]: camera"},
                        {R"({"events":[{"at":1,"kind":"unplug","device":1}]})", "no device 1"}};
    for (const Row& r : rows) {
        std::string err;
        EXPECT_FALSE(load_scenario(r.json, {}, &err)) << r.json;
        EXPECT_NE(err.find(r.mentions), std::string::npos) << r.json << " -> " << err;
    }
    std::string err;
    auto s = load_scenario(R"({"events":[{"at":1,"kind":"click","hold":0.2}]})",
                           {"kernel.bound=none", "faults.detach=EPERM"}, &err);
    ASSERT_TRUE(s) << err;
    EXPECT_TRUE(s->bound_given);
    EXPECT_TRUE(s->bound.empty());
    EXPECT_EQ(s->detach_errno, EPERM);
    ASSERT_EQ(s->events.size(), 2u);
    EXPECT_EQ(s->events[1].kind, EventKind::release);
    EXPECT_DOUBLE_EQ(s->events[1].at, 1.2);
}

TEST(Stream, MicroframesNoTransferCoveredAreLost) {
    const Scenario s = scenario();
    VideoStream v;
    start_small_stream(v, s);
    std::vector<SentFrame> done, lost;
    Bytes buf(100);
    // The first transfer starts the sensor at its own microframe, not at the commit's.
    stream_catch_up(v, s, 1000, 0, 100, lost);
    EXPECT_TRUE(lost.empty());
    uint64_t mf = 1000;
    for (; mf < 1010; ++mf) stream_packet(v, s, mf, 0, 100, buf.data(), done);
    ASSERT_TRUE(v.in_frame);
    EXPECT_EQ(v.cur.first_mf, 1000u);
    // A gap of a second: the frame in progress and the ones after it went out into nothing.
    stream_catch_up(v, s, mf + 8000, 0, 100, lost);
    ASSERT_GE(lost.size(), 20u);
    EXPECT_EQ(lost.front().seq, 0u);
    EXPECT_NE(lost.front().faults.find("gap"), std::string::npos);
    for (size_t i = 1; i < lost.size(); ++i) EXPECT_EQ(lost[i].seq, lost[i - 1].seq + 1);
    EXPECT_TRUE(done.empty());
}

// `devices`: the top level is device 0; --set reaches device N through its index; events go
// to the device they name; each device has its port, serial and own timeline.
TEST(Scenario, DevicesAndTheirTimelines) {
    std::string err;
    auto d =
        load_devices(R"({"camera":{"speed":480},"events":[{"at":1,"kind":"unplug"},{"at":2,"kind":"replug","device":1}],
                              "devices":[{"serial":"A1"},{"events":[{"at":3,"kind":"press"}]}]})",
                     {"devices.1.serial=CS0002", "devices.2.port=1-3.4", "faults.commit=stall"}, &err);
    ASSERT_TRUE(d) << err;
    ASSERT_EQ(d->size(), 3u);
    EXPECT_EQ((*d)[0].port, "1-1");
    EXPECT_EQ((*d)[0].serial, "A1");
    EXPECT_TRUE((*d)[0].commit_stall);
    ASSERT_EQ((*d)[0].events.size(), 1u);
    EXPECT_EQ((*d)[0].events[0].kind, EventKind::unplug);
    EXPECT_EQ((*d)[1].port, "1-2");
    EXPECT_EQ((*d)[1].serial, "CS0002");
    EXPECT_FALSE((*d)[1].commit_stall) << "a device entry starts from the defaults, not from the top level";
    ASSERT_EQ((*d)[1].events.size(), 2u);
    EXPECT_EQ((*d)[1].events[0].kind, EventKind::replug);
    EXPECT_EQ((*d)[1].events[1].kind, EventKind::press);
    EXPECT_EQ((*d)[2].port, "1-3.4");
    EXPECT_EQ((*d)[2].serial, "CS0003");
    EXPECT_TRUE((*d)[2].events.empty());
    auto one = load_devices("", {}, &err);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    EXPECT_EQ(sysfs_path_of_port("1-1.3"), "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3");
    EXPECT_TRUE(valid_port("1-2.31.4"));
    for (const char* bad : {"1-", "1-0", "1-32", "1-1.", "1-a", "2-1", "1-1..2"}) EXPECT_FALSE(valid_port(bad)) << bad;
}

// Isochronous URBs on the microframe timeline, given the time: back to back on a busy
// endpoint, from the next microframe on an idle one, one packet per service interval, and
// each endpoint of each device on its own.
TEST(Bus, IsochronousUrbsFollowTheMicroframeTimeline) {
    Bus b;
    b.t0 = 1000000;
    const int64_t t = b.t0 + 10 * microframe_ns + 5;  // inside microframe 10
    IsoSlot a = bus_schedule_iso(b, 0, 0x81, 32, 1, false, t);
    EXPECT_EQ(a.start_mf, 11u);
    EXPECT_EQ(a.due_ns, b.t0 + 43 * microframe_ns);
    IsoSlot c = bus_schedule_iso(b, 0, 0x81, 32, 1, false, t);
    EXPECT_EQ(c.start_mf, 43u) << "the next URB follows the previous one";
    IsoSlot other = bus_schedule_iso(b, 1, 0x81, 8, 4, false, t);
    EXPECT_EQ(other.start_mf, 11u) << "another device's endpoint has its own schedule";
    EXPECT_EQ(other.due_ns, b.t0 + (11 + 32) * microframe_ns) << "8 packets, one every 4 microframes";
    IsoSlot hung = bus_schedule_iso(b, 0, 0x81, 32, 1, true, t);
    EXPECT_EQ(hung.start_mf, 75u);
    EXPECT_EQ(bus_schedule_iso(b, 0, 0x81, 1, 1, false, t).start_mf, 75u) << "a URB never completed takes no time";
    // Late: the endpoint ran dry; the next URB starts at the next microframe.
    const int64_t late = b.t0 + 500 * microframe_ns;
    EXPECT_EQ(bus_schedule_iso(b, 0, 0x81, 32, 1, false, late).start_mf, 501u);
    bus_forget_endpoint(b, 0, 0x81);
    EXPECT_EQ(bus_schedule_iso(b, 0, 0x81, 32, 1, false, t).start_mf, 11u);
}

// The periodic budget of a high-speed microframe (6000 of its 7500 bytes), between two
// cameras: each reserves its status endpoint (16 bytes) from the start; one may take 3 x 1024
// bytes, the second then not, but 2 x 768 still fits; alt 0 and unplug release.
TEST(Bus, PeriodicBandwidthIsSharedByTheDevicesOfTheBus) {
    Bus b;
    const DeviceModel m = default_model();
    const Scenario s = scenario({"kernel.bound=none"});
    Device one, two;
    device_init(one, s, m, nullptr, &b, 0);
    device_init(two, s, m, nullptr, &b, 1);
    Client c1, c2;
    auto sync = [&] {
        bus_reserve(b, 0, device_periodic_bytes(one));
        bus_reserve(b, 1, device_periodic_bytes(two));
    };
    sync();
    EXPECT_EQ(device_periodic_bytes(one), 16u);
    EXPECT_EQ(device_setinterface(one, &c1, 1, 5, 0).result, 0);
    sync();
    EXPECT_EQ(device_periodic_bytes(one), 16u + 3072u);
    const Reply no = device_setinterface(two, &c2, 1, 5, 0);
    EXPECT_EQ(no.result, -1);
    EXPECT_EQ(no.err, ENOSPC);
    EXPECT_EQ(two.ifs[1].alt, 0) << "a refused alt setting changes nothing";
    EXPECT_EQ(device_setinterface(two, &c2, 1, 4, 0).result, 0) << "16 + 3072 + 16 + 1536 fits in 6000";
    sync();
    EXPECT_EQ(device_setinterface(two, &c2, 1, 5, 0).err, ENOSPC);
    EXPECT_EQ(device_setinterface(one, &c1, 1, 0, 0).result, 0);
    sync();
    EXPECT_EQ(device_setinterface(two, &c2, 1, 5, 0).result, 0) << "alt 0 released the first camera's bandwidth";
    sync();
    EXPECT_EQ(device_setinterface(one, &c1, 1, 5, 0).err, ENOSPC);
    two.gone = true;
    sync();
    EXPECT_EQ(device_setinterface(one, &c1, 1, 5, 0).result, 0) << "an unplugged device reserves nothing";
}

// The uevent libudev monitors take: header (prefix, magic and hashes in network order,
// sizes in host order) and the properties, NUL-separated, ACTION first.
TEST(Testbed, UeventMessageInLibudevMonitorFormat) {
    const auto m = uevent_message("add", "/devices/x/1-1", "usb", "usb_device", {"DEVNAME=/dev/bus/usb/001/003"}, 7);
    ASSERT_GE(m.size(), 40u);
    EXPECT_EQ(std::memcmp(m.data(), "libudev", 8), 0);
    uint32_t h[8];
    std::memcpy(h, m.data() + 8, sizeof h);
    EXPECT_EQ(ntohl(h[0]), 0xfeedcafeu);
    EXPECT_EQ(h[1], 40u);
    EXPECT_EQ(h[2], 40u);
    const std::string props(m.begin() + 40, m.end());
    EXPECT_EQ(h[3], props.size());
    static const char want[] =
        "ACTION=add\0DEVPATH=/devices/x/1-1\0SUBSYSTEM=usb\0SEQNUM=7\0DEVNAME=/dev/bus/usb/001/003";
    EXPECT_EQ(props, std::string(want, sizeof want));  // with the last NUL
    // The subsystem and devtype hashes of udevd's monitor filter (MurmurHash2 of the value).
    EXPECT_NE(h[4], 0u);
    EXPECT_NE(h[4], h[5]);
}
