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
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "camera_checks.h"
#include "harness.h"
#include "record_stream.h"
#include "test_support.h"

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
    test_support::RecordRead read = test_support::read_record_file(dir / (name + ".vscp"));
    run.records = std::move(read.records);
    run.stream_ok = !read.error;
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

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  | " + l + "\n";
    return s;
}

bool has_line(const CameraRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// Every record is a picture the camera on `port` sent, byte for byte, in
// order. (The run's post-run checks hand both cameras back.)
void expect_records_from(const RunResult& r, const CameraRun& run, const std::string& port) {
    EXPECT_TRUE(run.stream_ok) << port;
    EXPECT_GE(run.records.size(), 3u) << port << "\n" << joined(run.lines);
    std::vector<std::span<const std::uint8_t>> images;
    for (const tavrik_records::Record& record : run.records) images.emplace_back(record.image);
    SCOPED_TRACE("the camera at " + port);
    e2e::expect_camera_frames(r.trace, images, port);
}

const std::string narrow_commit =
    "STATUS UVC commit: format=1 frame=1 640x480 interval=333333 payload=3072 alt=3 ep=0x81";
const std::string narrow_agreed = "STATUS Camera agreed: 640x480 interval=333333 max_frame=614400 payload=1024";
const std::string no_bandwidth = "ERROR set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)";

TEST(TwoCamerasOnOneBus, BothStreamWhenEachTakesTheSettingItAskedFor) {
    const BusRun bus = run_two(two_cameras({{"payload", 1024}}), 4);
    SCOPED_TRACE(e2e::describe(bus.result));
    EXPECT_EQ(bus.result.exit, e2e::exited(0));
    for (const auto& [run, port] : {std::pair{&bus.first, "1-1"}, std::pair{&bus.second, "1-2"}}) {
        EXPECT_EQ(run->status, 0) << port << "\n" << joined(run->lines);
        EXPECT_TRUE(has_line(*run, narrow_commit)) << port << "\n" << joined(run->lines);
        EXPECT_TRUE(has_line(*run, narrow_agreed)) << port << "\n" << joined(run->lines);
        EXPECT_FALSE(has_line(*run, no_bandwidth)) << port;
        expect_records_from(bus.result, *run, port);
    }
}

// Both ask for the widest setting: the second finds no room, says so and
// ends with status 3, the camera handed back; the first streams.
TEST(TwoCamerasOnOneBus, TheSecondOnTheWidestSettingIsToldThereIsNoBandwidth) {
    const BusRun bus = run_two(two_cameras({{"payload", "max"}}), 3);
    SCOPED_TRACE(e2e::describe(bus.result));
    const CameraRun& refused = bus.second;
    const CameraRun& streamed = bus.first;
    EXPECT_EQ(refused.status, 3) << joined(bus.first.lines) << joined(bus.second.lines);
    EXPECT_EQ(streamed.status, 0) << joined(streamed.lines);
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_TRUE(has_line(refused, no_bandwidth)) << joined(refused.lines);
    EXPECT_EQ(refused.lines.back(), "STATUS Reattached kernel driver to interface 0") << joined(refused.lines);
    EXPECT_TRUE(refused.records.empty());
    expect_records_from(bus.result, streamed, "1-1");
}

}  // namespace
