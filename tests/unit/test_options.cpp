/*
 * Checks how command-line words become options, a printed text or a failure, and which port path
 * texts are accepted. Each command line goes through Argv, which keeps the words alive while
 * parse_args reads them. Lines that run are compared option by option; lines that end the run go
 * through decide, which gathers the action, exit status and text. The tests share no state, and
 * each row is parsed afresh.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "device_select.h"
#include "options.h"

namespace {

// argv as parse_args sees it; the program name comes first.
struct Argv {
    std::vector<std::string> words;
    // These point into the strings of words, so words must not change once they are taken; a
    // copied Argv would still point at the original's strings.
    std::vector<char*> ptrs;
    // All words go in before the first pointer is taken: a growing vector moves its strings, and a
    // short string's characters may move with it.
    explicit Argv(std::initializer_list<std::string> args) : words{"tavrik"} {
        words.insert(words.end(), args);
        for (std::string& w : words) ptrs.push_back(w.data());
        // The null entry ends the list, as for a real main; argc comes from words and so does not
        // count it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

struct OptionsRow {
    const char* what;
    // Holds no strings of its own: the array behind it lives as long as the row in the table, so a
    // row must not be copied to outlive that table.
    std::initializer_list<std::string> args;
    Options expected;
};

// Starts from default Options and sets just the six numbers the table compares.
Options with(int32_t vid, int32_t pid, int32_t width, int32_t height, int32_t fps, int32_t zoom) {
    Options o;
    o.vid = vid;
    o.pid = pid;
    o.width = width;
    o.height = height;
    o.fps = fps;
    o.zoom_poll_ms = zoom;
    return o;
}

TEST(ParseArgs, TableOfCommandLines) {
    // A leading 0x means hexadecimal and a leading 0 octal: "010" gives 8, while "08" gives 0
    // because 8 is no octal digit. Digits count up to the first character that does not fit, so
    // "1280x720" gives 1280. An unknown word such as "--VID" does not take the next word with it;
    // the 5 is then skipped on its own.
    const OptionsRow rows[] = {
        {"no arguments keeps every default", {}, with(0x1b3f, 0x2002, 1920, 1080, 30, 40)},
        {"hex, decimal and octal",
         {"--vid", "0x1b3f", "--pid", "8194", "--fps", "010"},
         with(6975, 8194, 1920, 1080, 8, 40)},
        {"upper-case hex prefix and digits", {"--pid", "0XAB"}, with(0x1b3f, 0xab, 1920, 1080, 30, 40)},
        {"reading stops at the first non-digit",
         {"--fps", "30fps", "--width", "1280x720"},
         with(0x1b3f, 0x2002, 1280, 1080, 30, 40)},
        {"08 stops at the 8", {"--fps", "08"}, with(0x1b3f, 0x2002, 1920, 1080, 0, 40)},
        {"0x1e is thirty", {"--fps", "0x1e"}, with(0x1b3f, 0x2002, 1920, 1080, 30, 40)},
        {"later occurrence overwrites", {"--fps", "25", "--fps", "15"}, with(0x1b3f, 0x2002, 1920, 1080, 15, 40)},
        {"joined form, single dash, words and empty strings are skipped",
         {"--vid=0x2002", "-h", "camera", "", "--VID", "5"},
         with(0x1b3f, 0x2002, 1920, 1080, 30, 40)},
        {"negative and zero values are kept",
         {"--width", "-640", "--zoom-poll-ms", "0", "--height", " +720"},
         with(0x1b3f, 0x2002, -640, 720, 30, 0)},
        {"a dash-led value is still a value", {"--zoom-poll-ms", "-5"}, with(0x1b3f, 0x2002, 1920, 1080, 30, -5)},
        {"identifiers wider than 16 bits are stored whole",
         {"--vid", "0x11b3f"},
         with(0x11b3f, 0x2002, 1920, 1080, 30, 40)},
        {"the 32-bit limits",
         {"--width", "2147483647", "--height", "-2147483648"},
         with(0x1b3f, 0x2002, 2147483647, INT32_MIN, 30, 40)},
    };
    for (const OptionsRow& row : rows) {
        Argv a(row.args);
        const ParsedArgs parsed = parse_args(a.argc(), a.argv());
        // An assertion here ends the whole test, as the options of a line that does not run are
        // not worth comparing; the checks below report each wrong field and go on.
        ASSERT_EQ(parsed.action, ParsedArgs::Action::run) << row.what;
        const Options& got = parsed.options;
        EXPECT_EQ(got.vid, row.expected.vid) << row.what;
        EXPECT_EQ(got.pid, row.expected.pid) << row.what;
        EXPECT_EQ(got.width, row.expected.width) << row.what;
        EXPECT_EQ(got.height, row.expected.height) << row.what;
        EXPECT_EQ(got.fps, row.expected.fps) << row.what;
        EXPECT_EQ(got.zoom_poll_ms, row.expected.zoom_poll_ms) << row.what;
    }
}

TEST(ParseArgs, CameraChoiceOptions) {
    // The serial is one word with a space in it and must come back unsplit.
    Argv a({"--serial", "CS 0002", "--port", "1-1.3", "--reattach", "--fps", "15"});
    const Options got = parse_args(a.argc(), a.argv()).options;
    EXPECT_EQ(got.serial, "CS 0002");
    EXPECT_EQ(got.port, "1-1.3");
    EXPECT_TRUE(got.reattach);
    EXPECT_EQ(got.fps, 15);
    Argv none({});
    const Options defaults = parse_args(none.argc(), none.argv()).options;
    EXPECT_EQ(defaults.serial, "");
    EXPECT_EQ(defaults.port, "");
    EXPECT_FALSE(defaults.reattach);
    EXPECT_FALSE(defaults.wait);
    EXPECT_FALSE(defaults.list);
    EXPECT_FALSE(defaults.json);
    EXPECT_FALSE(defaults.frame_info);
    EXPECT_FALSE(defaults.still_on_photo);
    Argv flags({"--list", "--json", "--wait", "--frame-info", "--still-on-photo"});
    const Options set = parse_args(flags.argc(), flags.argv()).options;
    EXPECT_TRUE(set.list && set.json && set.wait && set.frame_info && set.still_on_photo);
}

TEST(PortPath, TextAndValidation) {
    const uint8_t ports[] = {1, 3, 12};
    // The last argument says how many ports to use: with 1, the 3 and the 12 are ignored.
    EXPECT_EQ(port_path_text(1, ports, 1), "1-1");
    EXPECT_EQ(port_path_text(2, ports, 3), "2-1.3.12");
    struct Row {
        const char* text;
        bool valid;
    };
    // The first number runs from 1 to 255, followed by a dash and one to seven non-zero ports
    // joined by dots. The whole text must fit, so a trailing dot, letter or space is refused.
    const Row rows[] = {
        {"1-1", true},
        {"1-1.3", true},
        {"12-4.1.2", true},
        {"255-255", true},
        {"1-1.2.3.4.5.6.7", true},
        {"1-1.2.3.4.5.6.7.1", false},
        {"1", false},
        {"1-", false},
        {"-1", false},
        {"1.1", false},
        {"1-1-2", false},
        {"1-1.", false},
        {"0-1", false},
        {"1-0", false},
        {"256-1", false},
        {"1-1.03x", false},
        {"", false},
        {"1-1 ", false},
    };
    for (const Row& row : rows) EXPECT_EQ(valid_port_path(row.text), row.valid) << row.text;
}

// What parse_args decided for a command line that does not run.
struct Decision {
    ParsedArgs::Action action;
    int status;
    std::string text;
};

Decision decide(std::initializer_list<std::string> args) {
    Argv a(args);
    const ParsedArgs parsed = parse_args(a.argc(), a.argv());
    return {parsed.action, parsed_args_exit_status(parsed), parsed.text};
}

// The text is a std::string because the expected usage and version are put together at run time.
struct ExitRow {
    std::initializer_list<std::string> args;
    ParsedArgs::Action action;
    int status;
    std::string text;
};

// The first line is the usage line viewers already know; one line follows for
// every option, indented, the option first.
TEST(ParseArgs, HelpIsTheUsageLineThenOneLinePerOption) {
    const Decision d = decide({"--help"});
    EXPECT_EQ(d.action, ParsedArgs::Action::print);
    EXPECT_EQ(d.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0; at < d.text.size();) {
        const size_t end = d.text.find('\n', at);
        // Must stop the test before the step below: npos + 1 wraps to 0, and the loop would start
        // over without end.
        ASSERT_NE(end, std::string::npos) << "the help ends without a newline";
        lines.push_back(d.text.substr(at, end - at));
        at = end + 1;
    }
    // In the order the help prints them; a new option needs its entry at the same place.
    const std::vector<std::string> options = {
        "--vid",  "--pid",  "--serial", "--port",     "--width",      "--height",         "--fps",  "--zoom-poll-ms",
        "--wait", "--list", "--json",   "--reattach", "--frame-info", "--still-on-photo", "--help", "--version"};
    // Guards the indexing below; the extra line is the usage line.
    ASSERT_EQ(lines.size(), options.size() + 1) << d.text;
    EXPECT_EQ(lines[0], "Usage: tavrik --vid 0x1b3f --pid 0x2002 --width 1920 --height 1080 --fps 30");
    for (size_t i = 0; i < options.size(); ++i) {
        // Searching backwards from position 0 can match only at the start of the line. The space
        // after the name keeps a longer option with the same beginning from passing.
        EXPECT_EQ(lines[i + 1].rfind("  " + options[i] + " ", 0), 0u) << lines[i + 1];
        EXPECT_LE(lines[i + 1].size(), 100u) << lines[i + 1];
    }
}

// Help, version and bad values end the run: the parser says how, and main
// writes the text and ends with the status (the process itself is the end-
// to-end table's, tests/e2e/test_process.cpp).
TEST(ParseArgs, DecidesHelpVersionAndBadValues) {
    using enum ParsedArgs::Action;
    // Taken from the parser itself, so the rows below check when the help is printed, and the test
    // above checks what it says.
    const std::string usage = decide({"--help"}).text;
    const std::string version = "tavrik " TAVRIK_VERSION "\n";
    // The first word that decides wins, reading from the left: "--help --vid" prints the help
    // although --vid has no value, but "--fps abc --help" fails. A numeric option takes the next
    // word as its value even if it is an option, so "--vid --pid" is an invalid value. Error texts
    // carry no newline, unlike the printed ones.
    const ExitRow rows[] = {
        {{"--help"}, print, 0, usage},
        {{"--height", "720", "--help"}, print, 0, usage},
        {{"--help", "--vid"}, print, 0, usage},
        {{"--version"}, print, 0, version},
        {{"--fps", "25", "--version", "--help"}, print, 0, version},
        {{"--width"}, fail, 2, "ERROR missing value for --width"},
        {{"--fps", "30", "--zoom-poll-ms"}, fail, 2, "ERROR missing value for --zoom-poll-ms"},
        {{"--fps", "abc"}, fail, 2, "ERROR invalid value for --fps: abc"},
        {{"--vid", "--pid"}, fail, 2, "ERROR invalid value for --vid: --pid"},
        {{"--width", "99999999999"}, fail, 2, "ERROR invalid value for --width: 99999999999"},
        {{"--height", "-2147483649"}, fail, 2, "ERROR invalid value for --height: -2147483649"},
        {{"--pid", ""}, fail, 2, "ERROR invalid value for --pid: "},
        {{"--fps", "abc", "--help"}, fail, 2, "ERROR invalid value for --fps: abc"},
        {{"--serial"}, fail, 2, "ERROR missing value for --serial"},
        {{"--port"}, fail, 2, "ERROR missing value for --port"},
        {{"--port", "1.1"}, fail, 2, "ERROR invalid value for --port: 1.1"},
    };
    for (const ExitRow& row : rows) {
        const Decision d = decide(row.args);
        std::string shown;
        // The rows have no description, so the joined words name the failing one.
        for (const std::string& a : row.args) shown += a + " ";
        EXPECT_EQ(d.action, row.action) << shown;
        EXPECT_EQ(d.status, row.status) << shown;
        EXPECT_EQ(d.text, row.text) << shown;
    }
}

}  // namespace
