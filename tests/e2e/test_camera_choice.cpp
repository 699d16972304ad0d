// Which camera tavrik opens, seen from outside: --serial and --port pick the
// camera, a value that fits none says why before the "cannot open" line, and
// --reattach gives a camera back to its kernel driver after a tavrik that
// was killed with SIGKILL could not.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "camera_checks.h"
#include "harness.h"

namespace {

using nlohmann::json;


// How many requests of a kind the camera saw on an interface.
size_t ioctl_count(const e2e::RunResult& r, const std::string& req, int intf) {
    return e2e::events(r.trace, "ioctl",
                       [&](const json& e) { return e.value("req", "") == req && e.value("if", -1) == intf; })
        .size();
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> args;
    std::string why;  // the STATUS line before "cannot open"; empty: the camera streams
    std::string ids = "1b3f:2002";
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

const ChoiceCase choice_cases[] = {
    {"SerialOfTheCamera", {"--serial", "CS0001"}, ""},
    {"PortOfTheCamera", {"--port", "1-1"}, ""},
    {"SerialAndPortTogether", {"--port", "1-1", "--serial", "CS0001"}, ""},
    {"SerialOfNoCamera",
     {"--serial", "CS0009"},
     "STATUS No USB device 1b3f:2002 with serial number CS0009 is attached."},
    {"PortOfNoCamera", {"--port", "1-2"}, "STATUS No USB device 1b3f:2002 is attached at port 1-2."},
    {"RightPortWrongSerial",
     {"--port", "1-1", "--serial", "X"},
     "STATUS No USB device 1b3f:2002 with serial number X is attached at port 1-1."},
    {"IdsOfNoCamera", {"--pid", "0x2003"}, "STATUS No USB device 1b3f:2003 is attached.", "1b3f:2003"},
};

class CameraChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CameraChoice, OpensOnlyTheCameraAskedForOrSaysWhyNot) {
    const ChoiceCase& c = GetParam();
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = c.args;
    plan.args.insert(plan.args.end(), {"--width", "640", "--height", "480"});
    e2e::Run run = e2e::start(plan);
    if (c.why.empty()) {
        ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
        ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    }
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    if (c.why.empty()) {
        EXPECT_EQ(r.exit, e2e::exited(0));
        EXPECT_GE(r.records.size(), 5u);
        EXPECT_EQ(ioctl_count(r, "CLAIMINTERFACE", 1), 1u);
    } else {
        EXPECT_EQ(r.exit, e2e::exited(2));
        const std::string cannot_open = "ERROR cannot open USB device " + c.ids + ". Check udev permissions.";
        EXPECT_EQ(e2e::texts(r.lines), (std::vector<std::string>{c.why, cannot_open}));
        EXPECT_TRUE(r.records.empty());
        // Reading the serial number is all it may have done.
        EXPECT_EQ(ioctl_count(r, "IOCTL", 0) + ioctl_count(r, "IOCTL", 1), 0u);
        EXPECT_EQ(ioctl_count(r, "CLAIMINTERFACE", 0) + ioctl_count(r, "CLAIMINTERFACE", 1), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, CameraChoice, ::testing::ValuesIn(choice_cases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

struct ListCase {
    const char* name;
    std::vector<std::string> args;
    bool listed;  // whether the default camera fits the filter
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase list_cases[] = {
    {"Everything", {}, true},
    {"OtherDefaultIdsDoNotFilter", {"--width", "640"}, true},
    {"ByIds", {"--vid", "0x1b3f", "--pid", "0x2002"}, true},
    {"ByOtherVendor", {"--vid", "0x046d"}, false},
    {"BySerial", {"--serial", "CS0001"}, true},
    {"ByOtherSerial", {"--serial", "CS0002"}, false},
    {"ByPort", {"--port", "1-1"}, true},
    {"ByOtherPort", {"--port", "1-1.3"}, false},
};

class CameraListing : public ::testing::TestWithParam<ListCase> {};

// The viewer fills its menus from --list: the camera and every MJPEG size it
// offers with its rates, and nothing taken from the kernel driver.
TEST_P(CameraListing, ListsTheCamerasThatFitAndClaimsNothing) {
    const ListCase& c = GetParam();
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--list"};
    plan.args.insert(plan.args.end(), c.args.begin(), c.args.end());
    plan.waive.record_stream = "--list writes text";
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.stderr_bytes, "");
    // Each listed case keeps the default ids, so the camera is the one tavrik
    // opens with the same options, and marked.
    const std::string listed = c.listed ? "camera 1-1 1b3f:2002 serial=CS0001 \"Camsim UVC Camera\" selected\n"
                                          "  mjpeg 640x480 30 15\n"
                                          "  mjpeg 1280x720 30 15\n"
                                          "  mjpeg 1920x1080 30 15\n"
                                        : "";
    EXPECT_EQ(std::string(r.stdout_bytes.begin(), r.stdout_bytes.end()), listed);
    for (const char* req : {"IOCTL", "CLAIMINTERFACE", "SETINTERFACE"})
        EXPECT_EQ(ioctl_count(r, req, 0) + ioctl_count(r, req, 1), 0u) << req;
}

INSTANTIATE_TEST_SUITE_P(Filters, CameraListing, ::testing::ValuesIn(list_cases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// A viewer had to kill tavrik with SIGKILL while it streamed: the kernel
// released the claims when the process died, but nobody asked it to bind the
// video driver again, so the camera is dead for every other program.
// `tavrik --reattach` is what the viewer runs next.
class Reattach : public ::testing::TestWithParam<std::string> {};

TEST_P(Reattach, AfterSigkillBindsTheDriverToEveryInterfaceAgain) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = json{{"kernel", {{"binding", GetParam()}}}};
    plan.program = "/bin/sh";
    // The first tavrik streams until it has delivered a frame, then dies of
    // SIGKILL; its lines go to a file so that standard error carries only
    // the second one's.
    plan.args = {"-c",
                 "t=\"$1\"; \"$t\" --width 640 --height 480 >/dev/null 2>\"$TMPDIR/first.err\" & pid=$!; "
                 "n=0; until grep -q 'First MJPEG frame' \"$TMPDIR/first.err\"; do "
                 "  n=$((n+1)); [ $n -gt 400 ] && break; sleep 0.05; done; "
                 "{ kill -9 $pid; wait $pid; } 2>/dev/null; exec \"$t\" --reattach",
                 "sh", e2e::tavrik_binary()};
    e2e::ScratchDir tmp("reattach");
    plan.env = {"TMPDIR=" + tmp.path};
    plan.waive.camera_handed_back = "the first tavrik is killed with its transfers in flight; the test checks the end";
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    std::vector<std::string> expected;
    if (GetParam() == "per-interface")
        expected = {"STATUS Reattached kernel driver to interface 0", "STATUS Reattached kernel driver to interface 1"};
    else  // the driver of the VideoControl interface takes the streaming interface along
        expected = {"STATUS Reattached kernel driver to interface 0"};
    // umockdev in camsim may complain about the killed client's connection
    // on the same standard error: only tavrik's own lines count.
    std::vector<std::string> tavrik_lines;
    for (const std::string& line : e2e::texts(r.lines))
        if (line.rfind("STATUS ", 0) == 0 || line.rfind("ERROR ", 0) == 0) tavrik_lines.push_back(line);
    EXPECT_EQ(tavrik_lines, expected);
    // Two clients: the killed tavrik, which left with its transfers in
    // flight and both interfaces unbound, and the --reattach run.
    EXPECT_EQ(e2e::events(r.trace, "open").size(), 2u);
    const json* killed = e2e::first_event(r.trace, "close");
    ASSERT_NE(killed, nullptr);
    EXPECT_NE(killed->value("in_flight", json::array()), json::array()) << "the first tavrik was not streaming";
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->value("bound", json()), (json{{"0", true}, {"1", true}})) << end->dump();
    EXPECT_EQ(end->value("claimed", json()), json::array()) << end->dump();
    EXPECT_EQ(end->value("clients_open", -1), 0) << end->dump();
}

INSTANTIATE_TEST_SUITE_P(Bindings, Reattach, ::testing::Values("per-interface", "vc-claims-streaming"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "per-interface" ? std::string("PerInterface")
                                                                  : std::string("VcClaimsStreaming");
                         });

}  // namespace

// --- two cameras of the same model -------------------------------------------

namespace {

// Requests of a kind the camera at `port` saw, on any interface.
size_t requests_at(const e2e::RunResult& r, const std::string& port, const std::string& req) {
    return e2e::events(
               r.trace, "ioctl",
               [&](const json& e) { return e.value("port", json()) == json(port) && e.value("req", "") == req; })
        .size();
}

size_t iso_submits_at(const e2e::RunResult& r, const std::string& port) {
    return e2e::events(
               r.trace, "submit",
               [&](const json& e) { return e.value("port", json()) == json(port) && e.value("type", "") == "iso"; })
        .size();
}

// Two 1b3f:2002 cameras: CS0001 at 1-1 and CS0002 at 1-2.
const json two_cameras = {{"devices", json::array({json::object(), json::object()})}};

struct TwoCase {
    const char* name;
    std::vector<std::string> args;
    std::string streams_at;  // empty: nothing opens
    std::string why;
};

void PrintTo(const TwoCase& c, std::ostream* os) { *os << c.name; }

const TwoCase two_cases[] = {
    // Without a choice the first that libusb lists, as before there was one.
    {"OneWithoutChoice", {}, "*", ""},
    {"SecondBySerial", {"--serial", "CS0002"}, "1-2", ""},
    {"SecondByPort", {"--port", "1-2"}, "1-2", ""},
    {"FirstBySerialAndPort", {"--serial", "CS0001", "--port", "1-1"}, "1-1", ""},
    {"SerialAndPortOfDifferentCameras",
     {"--serial", "CS0002", "--port", "1-1"},
     "",
     "STATUS No USB device 1b3f:2002 with serial number CS0002 is attached at port 1-1."},
    {"SerialOfNeither",
     {"--serial", "CS0003"},
     "",
     "STATUS No USB device 1b3f:2002 with serial number CS0003 is attached."},
    {"PortOfNeither", {"--port", "1-3"}, "", "STATUS No USB device 1b3f:2002 is attached at port 1-3."},
};

class TwoCameras : public ::testing::TestWithParam<TwoCase> {};

TEST_P(TwoCameras, OnlyTheChosenOneIsClaimedAndStreamed) {
    const TwoCase& c = GetParam();
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = two_cameras;
    plan.args = c.args;
    plan.args.insert(plan.args.end(), {"--width", "640", "--height", "480"});
    e2e::Run run = e2e::start(plan);
    if (!c.streams_at.empty()) {
        ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
        ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    }
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    std::string streamed = c.streams_at;
    if (streamed == "*") streamed = iso_submits_at(r, "1-1") > 0 ? "1-1" : "1-2";
    for (const std::string port : {"1-1", "1-2"}) {
        const bool chosen = port == streamed;
        // Opening the other camera to read its serial number is all that
        // may happen to it.
        EXPECT_EQ(requests_at(r, port, "CLAIMINTERFACE"), chosen ? 2u : 0u) << port;
        EXPECT_EQ(requests_at(r, port, "IOCTL"), chosen ? 4u : 0u) << port << ": detach and attach";
        EXPECT_EQ(iso_submits_at(r, port) > 0, chosen) << port;
    }
    // --list with the same options marks the camera this run streamed from,
    // and no other (none when nothing opens).
    e2e::RunPlan listing;
    listing.under_camsim = true;
    listing.scenario = two_cameras;
    listing.args = plan.args;
    listing.args.emplace_back("--list");
    listing.waive.record_stream = "--list writes text";
    const e2e::RunResult listed = e2e::run_to_completion(listing);
    EXPECT_EQ(listed.exit, e2e::exited(0));
    std::vector<std::string> marked;
    std::istringstream text(std::string(listed.stdout_bytes.begin(), listed.stdout_bytes.end()));
    for (std::string line; std::getline(text, line);)
        if (line.size() > 9 && line.compare(line.size() - 9, 9, " selected") == 0) marked.push_back(line.substr(7, 3));
    EXPECT_EQ(marked, streamed.empty() ? std::vector<std::string>{} : std::vector<std::string>{streamed});
    if (c.streams_at.empty()) {
        EXPECT_EQ(r.exit, e2e::exited(2));
        EXPECT_EQ(e2e::texts(r.lines),
                  (std::vector<std::string>{c.why, "ERROR cannot open USB device 1b3f:2002. Check udev permissions."}));
    } else {
        EXPECT_EQ(r.exit, e2e::exited(0));
        EXPECT_GE(r.records.size(), 5u);
        // The records are the chosen camera's pictures.
        std::vector<std::span<const std::uint8_t>> images;
        for (const e2e::Record& record : r.records) images.emplace_back(record.image);
        e2e::expect_camera_frames(r.trace, images, streamed);
    }
}

INSTANTIATE_TEST_SUITE_P(Choice, TwoCameras, ::testing::ValuesIn(two_cases),
                         [](const ::testing::TestParamInfo<TwoCase>& info) { return info.param.name; });

TEST(TwoCamerasListing, BothWithTheirSerialsPortsAndModesClaimingNothing) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = two_cameras;
    plan.scenario["devices"][1]["camera"] = {{"sizes", {"320x240", "1280x720"}}, {"intervals", {400000, 1000000}}};
    plan.args = {"--list"};
    plan.waive.record_stream = "--list writes text";
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    // Which of the two tavrik opens is libusb's order (the TwoCameras cases
    // check the mark against a run); exactly one is marked.
    std::string text(r.stdout_bytes.begin(), r.stdout_bytes.end());
    const size_t mark = text.find(" selected\n");
    ASSERT_NE(mark, std::string::npos) << text;
    const std::string selected_port = text.substr(text.rfind("camera ", mark) + 7, 3);
    text.erase(mark, 9);
    EXPECT_EQ(text.find(" selected"), std::string::npos) << text;
    EXPECT_EQ(text,
              "camera 1-1 1b3f:2002 serial=CS0001 \"Camsim UVC Camera\"\n"
              "  mjpeg 640x480 30 15\n"
              "  mjpeg 1280x720 30 15\n"
              "  mjpeg 1920x1080 30 15\n"
              "camera 1-2 1b3f:2002 serial=CS0002 \"Camsim UVC Camera\"\n"
              "  mjpeg 320x240 25 10\n"
              "  mjpeg 1280x720 25 10\n");
    for (const std::string port : {"1-1", "1-2"})
        for (const char* req : {"IOCTL", "CLAIMINTERFACE", "SETINTERFACE"})
            EXPECT_EQ(requests_at(r, port, req), 0u) << port << " " << req;

    // The same listing for programs: one JSON document, the same mark.
    plan.args.emplace_back("--json");
    const e2e::RunResult j = e2e::run_to_completion(plan);
    EXPECT_EQ(j.exit, e2e::exited(0));
    EXPECT_EQ(j.stderr_bytes, "");
    const json modes_1 = json::parse(R"([{"width": 640, "height": 480, "rates": [30, 15], "range": null},
                                          {"width": 1280, "height": 720, "rates": [30, 15], "range": null},
                                          {"width": 1920, "height": 1080, "rates": [30, 15], "range": null}])");
    const json modes_2 = json::parse(R"([{"width": 320, "height": 240, "rates": [25, 10], "range": null},
                                          {"width": 1280, "height": 720, "rates": [25, 10], "range": null}])");
    auto camera = [&](const std::string& port, const std::string& serial, const json& modes) {
        return json{{"port", port},
                    {"vid", "1b3f"},
                    {"pid", "2002"},
                    {"serial", serial},
                    {"product", "Camsim UVC Camera"},
                    {"can_open", true},
                    {"open_error", nullptr},
                    {"selected", port == selected_port},
                    {"modes", modes}};
    };
    const json expected = {{"cameras", {camera("1-1", "CS0001", modes_1), camera("1-2", "CS0002", modes_2)}}};
    EXPECT_EQ(json::parse(std::string(j.stdout_bytes.begin(), j.stdout_bytes.end())), expected);
}

}  // namespace
