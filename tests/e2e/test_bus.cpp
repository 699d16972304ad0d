// Two cameras on one high-speed bus, each streamed by its own tavrik, both
// started together under one camsim (a small shell script runs the two and
// stops each with SIGTERM after a few seconds). A high-speed bus carries at
// most 6000 periodic bytes a microframe: two cameras on their widest
// setting (3 x 1024 bytes) do not fit, two that ask for 1024 bytes do, as
// long as each takes the narrowest setting that carries what it asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "record_stream.h"

namespace {

using e2e::RunResult;
using nlohmann::json;

struct CameraRun {
    int status = -1;
    std::vector<std::string> lines;
    std::vector<tavrik_records::Record> records;
    bool stream_ok = false;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

CameraRun read_camera_run(const std::filesystem::path& dir, const std::string& name, int status) {
    CameraRun run;
    run.status = status;
    run.lines = split(read_text(dir / (name + ".err")));
    const std::string out = read_text(dir / (name + ".vscp"));
    tavrik_records::RecordParser parser;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    run.stream_ok = tavrik_records::feed(parser, {bytes, out.size()}, run.records) && tavrik_records::finish(parser);
    return run;
}

// Runs two tavriks against cameras 1b3f:2002 (port 1-1) and 1b3f:2003
// (port 1-2) for `seconds` each.
struct BusRun {
    RunResult result;
    CameraRun first, second;
};

BusRun run_two(const json& scenario, int seconds) {
    const e2e::ScratchDir scratch("tavrik-bus");
    const std::filesystem::path dir = scratch.path;
    // The second starts once the first streams (or has ended): two libusb
    // contexts starting in the same instant under umockdev's preload now
    // and then fail their udev monitor (libusb_init: LIBUSB_ERROR_OTHER),
    // which no real system does. It also makes the second the one that
    // asks for bandwidth last.
    std::ofstream(dir / "two.sh")
        << "t=$1; d=$2; s=$3\n"
           "timeout --preserve-status -s TERM $s \"$t\" --pid 0x2002 --width 640 --height 480 "
           ">\"$d/a.vscp\" 2>\"$d/a.err\" & a=$!\n"
           "n=0; while [ $n -lt 400 ] && kill -0 $a 2>/dev/null && "
           "! grep -q '^STATUS Streaming started' \"$d/a.err\"; do sleep 0.05; n=$((n+1)); done\n"
           "timeout --preserve-status -s TERM $s \"$t\" --pid 0x2003 --width 640 --height 480 "
           ">\"$d/b.vscp\" 2>\"$d/b.err\" & b=$!\n"
           "wait $a; ra=$?; wait $b; rb=$?\n"
           "echo \"$ra $rb\" >\"$d/status\"\n";
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.program = "/bin/sh";
    plan.args = {(dir / "two.sh").string(), e2e::tavrik_binary(), dir.string(), std::to_string(seconds)};
    plan.scenario = scenario;
    BusRun bus;
    bus.result = e2e::run_to_completion(plan);
    int a = -1, b = -1;
    std::istringstream(read_text(dir / "status")) >> a >> b;
    bus.first = read_camera_run(dir, "a", a);
    bus.second = read_camera_run(dir, "b", b);
    return bus;
}

json two_cameras(const json& probe) {
    return {{"probe", probe},
            {"devices", json::array({json::object(), {{"camera", {{"pid", "0x2003"}}}, {"probe", probe}}})}};
}

// The port of the device an event is about; empty for the run's own events.
std::string port_of(const json& e) {
    const auto it = e.find("port");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  | " + l + "\n";
    return s;
}

bool has_line(const CameraRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// Every record is a picture the camera on `port` sent, byte for byte.
void expect_records_from(const RunResult& r, const CameraRun& run, const std::string& port) {
    std::set<std::uint32_t> sent;
    std::set<std::uint64_t> damaged;
    for (const json& e : r.trace) {
        if (port_of(e) != port) continue;
        const std::string ev = e.value("ev", "");
        if (ev == "frame" && !e.contains("faults")) {
            if (const auto crc = e2e::crc_field(e)) sent.insert(*crc);
        } else if (ev == "frame" || ev == "frame_lost") {
            damaged.insert(e.value("seq", std::uint64_t{0}));
        }
    }
    EXPECT_TRUE(run.stream_ok) << port;
    EXPECT_GE(run.records.size(), 3u) << port << "\n" << joined(run.lines);
    for (std::size_t i = 0; i < run.records.size(); ++i) {
        const auto number = e2e::camsim_frame_number(run.records[i].image);
        if (number && damaged.contains(*number)) continue;
        EXPECT_TRUE(sent.count(e2e::crc32(run.records[i].image))) << port << " record " << i << " is no frame it sent";
    }
}

// Each camera's node closed with nothing claimed and its drivers bound again.
void expect_both_handed_back(const RunResult& r) {
    ASSERT_TRUE(r.trace_error.empty()) << r.trace_error;
    for (const std::string port : {"1-1", "1-2"}) {
        const json* start = e2e::first_event(r.trace, "start", [&](const json& e) { return port_of(e) == port; });
        const json* end = e2e::first_event(r.trace, "end", [&](const json& e) { return port_of(e) == port; });
        if (start == nullptr || end == nullptr) {
            ADD_FAILURE() << "no start/end event for " << port;
            continue;
        }
        EXPECT_EQ(end->value("claimed", json()), json::array()) << port << " " << end->dump();
        EXPECT_EQ(end->value("in_flight", json()), json::array()) << port << " " << end->dump();
        const json bound_at_start = start->value("bound", json::object());
        const json bound_at_end = end->value("bound", json::object());
        for (const auto& [intf, bound] : bound_at_start.items())
            if (bound.is_boolean() && bound.get<bool>()) {
                EXPECT_TRUE(bound_at_end.value(intf, false)) << port << " interface " << intf;
            }
    }
}

const std::string narrow_commit =
    "STATUS UVC commit: format=1 frame=1 640x480 interval=333333 payload=3072 alt=3 ep=0x81";
const std::string narrow_agreed = "STATUS Camera agreed: 640x480 interval=333333 max_frame=614400 payload=1024";
const std::string no_bandwidth = "ERROR set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)";

TEST(TwoCamerasOnOneBus, BothStreamWhenEachTakesTheSettingItAskedFor) {
    const BusRun bus = run_two(two_cameras({{"payload", 1024}}), 4);
    EXPECT_EQ(bus.result.exit, e2e::exited(0)) << e2e::describe(bus.result);
    for (const auto& [run, port] : {std::pair{&bus.first, "1-1"}, std::pair{&bus.second, "1-2"}}) {
        EXPECT_EQ(run->status, 0) << port << "\n" << joined(run->lines) << e2e::describe(bus.result);
        EXPECT_TRUE(has_line(*run, narrow_commit)) << port << "\n" << joined(run->lines);
        EXPECT_TRUE(has_line(*run, narrow_agreed)) << port << "\n" << joined(run->lines);
        EXPECT_FALSE(has_line(*run, no_bandwidth)) << port;
        expect_records_from(bus.result, *run, port);
    }
    expect_both_handed_back(bus.result);
}

// Both ask for the widest setting: the second finds no room, says so and
// ends with status 3, the camera handed back; the first streams.
TEST(TwoCamerasOnOneBus, TheSecondOnTheWidestSettingIsToldThereIsNoBandwidth) {
    const BusRun bus = run_two(two_cameras({{"payload", "max"}}), 3);
    const CameraRun& refused = bus.second;
    const CameraRun& streamed = bus.first;
    EXPECT_EQ(refused.status, 3) << joined(bus.first.lines) << joined(bus.second.lines) << e2e::describe(bus.result);
    EXPECT_EQ(streamed.status, 0) << joined(streamed.lines);
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_TRUE(has_line(refused, no_bandwidth)) << joined(refused.lines);
    EXPECT_EQ(refused.lines.back(), "STATUS Reattached kernel driver to interface 0") << joined(refused.lines);
    EXPECT_TRUE(refused.records.empty());
    expect_records_from(bus.result, streamed, "1-1");
    expect_both_handed_back(bus.result);
}

}  // namespace
