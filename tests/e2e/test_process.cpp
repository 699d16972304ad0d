// The process frame seen from outside, with no camera attached: what the
// real binary writes and exits with for each kind of ending before a camera
// is opened (the usage line, the version, an option error, the "cannot open"
// report with the identifiers as parsed). How each command line is parsed
// is the unit table's (tests/unit/test_options.cpp). These runs use the
// plain tavrik binary; the machine has no USB device, so every run that gets
// past the options stops at the open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::exited;

const std::string usage = "Usage: tavrik --vid 0x1b3f --pid 0x2002 --width 1920 --height 1080 --fps 30\n";

// With no USB device at all, the line before says so.
std::string cannot_open(const std::string& ids) {
    return "STATUS No USB devices are attached.\nERROR cannot open USB device " + ids + ". Check udev permissions.\n";
}

struct ProcessCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // all of standard output
    std::string err;  // all of standard error
    int status;
    // Standard output only begins with `out`: --help follows the usage line
    // with one line per option (their form is the unit table's).
    bool out_begins = false;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

const ProcessCase cases[] = {
    {"Help", {"--help"}, usage, "", 0, true},
    {"Version", {"--version"}, "tavrik " TAVRIK_VERSION "\n", "", 0},
    {"ReattachWithoutACamera", {"--reattach", "--serial", "CS0001"}, "", cannot_open("1b3f:2002"), 2},
    {"MissingValue", {"--width"}, "", "ERROR missing value for --width\n", 2},
    {"NoCameraDefaultIds", {}, "", cannot_open("1b3f:2002"), 2},
    {"IdsInLowerCaseHexWithoutLeadingZeros", {"--vid", "0x10", "--pid", "0xAB"}, "", cannot_open("10:ab"), 2},
    {"WholeStoredValueBeyond16Bits", {"--vid", "0x11b3f"}, "", cannot_open("11b3f:2002"), 2},
    {"HelpTakenAsValueIsNoHelp", {"--pid", "--help"}, "", "ERROR invalid value for --pid: --help\n", 2},
    {"JustBeyondSigned32Bits", {"--height", "2147483648"}, "", "ERROR invalid value for --height: 2147483648\n", 2},
    // A line longer than the line writer's stack buffer takes another road
    // to standard error; it still ends in its newline.
    {"LineLongerThanTheLineBuffer",
     {"--fps", std::string(600, 'x')},
     "",
     "ERROR invalid value for --fps: " + std::string(600, 'x') + "\n",
     2},
};

class ProcessFrame : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessFrame, WritesExactlyItsLinesAndStatus) {
    const ProcessCase& c = GetParam();
    e2e::RunPlan plan;
    plan.args = c.args;
    plan.timeout = std::chrono::seconds(20);
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, exited(c.status));
    const std::string out(r.stdout_bytes.begin(), r.stdout_bytes.end());
    EXPECT_EQ(c.out_begins ? out.substr(0, c.out.size()) : out, c.out);
    EXPECT_EQ(r.stderr_bytes, c.err);
}

INSTANTIATE_TEST_SUITE_P(Options, ProcessFrame, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

}  // namespace
