// The command reader over a table of inputs, each also fed in every split
// and byte by byte, and the exact reply and error texts viewers parse.
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_reader.h"
#include "command_replies.h"
#include "output_queues.h"
#include "stills.h"
#include "uvc_controls.h"

namespace {

// Gives two lowercase digits for each byte, high half first, so 0x33 0x00 becomes "3300" and an
// empty vector an empty string. The expected lines of xu set are compared with this form, whatever
// case the command was typed in.
std::string hex(const std::vector<uint8_t>& data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s += DIGITS[b >> 4];
        s += DIGITS[b & 0x0F];
    }
    return s;
}

// A result as one comparable line: the command in a normal form, or the
// error line as it is.
std::string describe(const CommandResult& r) {
    // An error passes through whole, so the tables below compare its complete text and not just
    // the fact that something failed.
    if (const auto* e = std::get_if<CommandError>(&r)) return e->line;
    const Command& c = std::get<Command>(r);
    // There is no default case: a kind that gets no case here falls out of the switch and comes
    // back as "?", which matches none of the expected lines, so a new command cannot pass
    // unnoticed.
    switch (c.kind) {
    case CommandKind::controls:
        return "controls";
    case CommandKind::get:
        return "get " + c.name;
    case CommandKind::set:
        return "set " + c.name + " " + std::to_string(c.value);
    case CommandKind::mode:
        // The rate is printed as the parser keeps it, in hundredths of a frame per second: "15"
        // shows as 1500 and "29.97" as 2997. Whole numbers keep the comparison free of rounding.
        return "mode " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.fps_centi);
    case CommandKind::xu_get:
        return "xu get " + std::to_string(c.unit) + " " + std::to_string(c.selector) + " " + std::to_string(c.length);
    case CommandKind::xu_set:
        // The length in brackets comes from its own field and not from the size of the data, so
        // "3300 (2)" checks that the parser filled in both and that they agree.
        return "xu set " + std::to_string(c.unit) + " " + std::to_string(c.selector) + " " + hex(c.data) + " (" +
               std::to_string(c.length) + ")";
    case CommandKind::still:
        // A width of 0 stands for a still without a size. It cannot be mistaken for a typed size,
        // as the table has "still 0x0" refused with an error.
        return c.width == 0 ? "still" : "still " + std::to_string(c.width) + "x" + std::to_string(c.height);
    }
    return "?";
}

// Feeds one input to a fresh reader in pieces and returns every result as a line. The cuts are
// offsets into the input and must rise and stay within it: each piece runs from the last cut to
// the next, and a cut lower than the one before would make the unsigned length wrap. Cuts {3, 5}
// on 8 bytes give pieces of 3, 2 and 3 bytes.
std::vector<std::string> read_in_pieces(std::string_view input, const std::vector<size_t>& cuts) {
    CommandReader reader;
    std::vector<CommandResult> out;
    size_t from = 0;
    for (size_t cut : cuts) {
        read_commands(reader, input.substr(from, cut - from), out);
        from = cut;
    }
    // The rest after the last cut; with no cuts this is the whole input in one call.
    read_commands(reader, input.substr(from), out);
    // Ends the input, which is what turns a last line without a newline into a result. Without
    // this call the case "get gain" would give nothing.
    finish_commands(reader, out);
    std::vector<std::string> lines;
    lines.reserve(out.size());
    for (const CommandResult& r : out) lines.push_back(describe(r));
    return lines;
}

using Lines = std::vector<std::string>;

// One input and the lines it must give, in order. The input is a std::string and not a C string
// because one case holds a zero byte, which would end a C string early.
struct ReaderCase {
    const char* what;
    std::string input;
    Lines expected;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// ReaderCase. A failing case is then named by its description instead of being dumped as raw
// bytes, which for the longest input would be over 12000 of them.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

// Both long strings must stay defined above the table that uses them: objects in one source file
// are initialised in the order they are written, and the table would otherwise be built from
// strings that do not exist yet.
const std::string LONG_OK(COMMAND_LINE_MAX - 4, 'a');   // with "get " exactly the limit
const std::string LONG_BAD(COMMAND_LINE_MAX - 3, 'a');  // one byte over

// Serves two tests: the reader must give these lines, and the README may show them. Some rows rest
// on exact sizes. The binary row passes its length because of the zero byte, and its 24 bytes stop
// before the last newline, so its "get gain" comes from the end of input. The row at the limit
// ends in CRLF: 4096 bytes of command and a carriage return are still accepted, so the carriage
// return does not count. A line with two bad bytes gives one error, naming the first.
const ReaderCase READER_CASES[] = {
    {"every command",
     "controls\nget brightness\nset brightness -10\nmode 640x480 15\nxu get 5 2 2\nxu set 5 0x02 3300\n",
     {"controls", "get brightness", "set brightness -10", "mode 640x480 1500", "xu get 5 2 2", "xu set 5 2 3300 (2)"}},
    {"blanks, tabs, CRLF and blank lines",
     "  set\tgain   0x10 \r\n\n \t \r\nmode 1920x1080 29.97\n",
     {"set gain 16", "mode 1920x1080 2997"}},
    {"a last line without newline", "get gain", {"get gain"}},
    {"numbers: sign, hex, int64 limits",
     "set a +7\nset a -0x10\nset a 9223372036854775807\nset a -9223372036854775808\n",
     {"set a 7", "set a -16", "set a 9223372036854775807", "set a -9223372036854775808"}},
    {"not a number",
     "set a abc\nset a 9223372036854775808\nset a 10x\nset a --1\nset a 0x\n",
     {"ERROR VALUE of set must be a whole number: abc",
      "ERROR VALUE of set must be a whole number: 9223372036854775808",
      "ERROR VALUE of set must be a whole number: 10x", "ERROR VALUE of set must be a whole number: --1",
      "ERROR VALUE of set must be a whole number: 0x"}},
    {"missing and extra arguments",
     "get\nset gain\ncontrols all\nget a b\nxu\nxu get 5 2\nxu set 5 2 33 00\n",
     {"ERROR missing argument: get NAME", "ERROR missing argument: set NAME VALUE",
      "ERROR too many arguments: controls", "ERROR too many arguments: get NAME",
      "ERROR missing argument: xu get UNIT SELECTOR LENGTH or xu set UNIT SELECTOR HEXBYTES",
      "ERROR missing argument: xu get UNIT SELECTOR LENGTH",
      "ERROR too many arguments: xu set UNIT SELECTOR HEXBYTES"}},
    {"unknown commands",
     "GET gain\nxu put 5 2 1\nfrobnicate\n",
     {"ERROR unknown command: GET (commands: controls, get, set, mode, xu get, xu set, still)",
      "ERROR unknown command: xu put (commands: controls, get, set, mode, xu get, xu set, still)",
      "ERROR unknown command: frobnicate (commands: controls, get, set, mode, xu get, xu set, still)"}},
    {"bad modes",
     "mode 640*480 15\nmode 0x480 15\nmode 640x65536 15\nmode 640x480 0\nmode 640x480 7.555\nmode 640x480 30.\n",
     {"ERROR WIDTHxHEIGHT of mode must be a size such as 640x480 (each 1 to 65535): 640*480",
      "ERROR WIDTHxHEIGHT of mode must be a size such as 640x480 (each 1 to 65535): 0x480",
      "ERROR WIDTHxHEIGHT of mode must be a size such as 640x480 (each 1 to 65535): 640x65536",
      "ERROR FPS of mode must be a rate above 0 such as 30 or 29.97: 0",
      "ERROR FPS of mode must be a rate above 0 such as 30 or 29.97: 7.555",
      "ERROR FPS of mode must be a rate above 0 such as 30 or 29.97: 30."}},
    {"stills: the largest, or a size",
     "still\n still \t2592x1944\r\nstill 2592x1944 now\nstill 2592*1944\nstill 0x0\nstill 640x\n",
     {"still", "still 2592x1944", "ERROR too many arguments: still or still WIDTHxHEIGHT",
      "ERROR WIDTHxHEIGHT of still must be a size such as 640x480 (each 1 to 65535): 2592*1944",
      "ERROR WIDTHxHEIGHT of still must be a size such as 640x480 (each 1 to 65535): 0x0",
      "ERROR WIDTHxHEIGHT of still must be a size such as 640x480 (each 1 to 65535): 640x"}},
    {"bad extension-unit requests",
     "xu get 0 2 2\nxu get 5 256 2\nxu get 5 2 2049\nxu set 5 2 330\nxu set 5 2 zz\n",
     {"ERROR UNIT of xu get must be a unit id from 1 to 255: 0",
      "ERROR SELECTOR of xu get must be a selector from 1 to 255: 256",
      "ERROR LENGTH of xu get must be a length from 1 to 2048: 2049",
      "ERROR HEXBYTES of xu set must be 1 to 2048 bytes as pairs of hex digits such as 3300: 330",
      "ERROR HEXBYTES of xu set must be 1 to 2048 bytes as pairs of hex digits such as 3300: zz"}},
    {"a binary byte: one error, the rest of its line dropped",
     std::string("get ga\0in more\x01\nget gain\n", 24),
     {"ERROR command line holds a byte that is not text (0x00), ignored", "get gain"}},
    {"bytes above ASCII and a bare carriage return",
     "get g\xc3\xa9\nget a\rb\nget gain\n",
     {"ERROR command line holds a byte that is not text (0xc3), ignored",
      "ERROR command line holds a byte that is not text (0x0d), ignored", "get gain"}},
    {"a line at the limit", "get " + LONG_OK + "\r\n", {"get " + LONG_OK}},
    {"a line past the limit, then a good one",
     "get " + LONG_BAD + "\nget gain\n",
     {"ERROR command line longer than 4096 bytes, ignored", "get gain"}},
    {"a very long line gives one error",
     std::string(3 * COMMAND_LINE_MAX, 'x') + "\ncontrols\n",
     {"ERROR command line longer than 4096 bytes, ignored", "controls"}},
    {"an echoed word is cut",
     "set a " + std::string(100, '9') + "\n",
     {"ERROR VALUE of set must be a whole number: " + std::string(ECHO_MAX, '9') + "..."}},
};

// Adds nothing to the base class; it exists so that the test below can take a ReaderCase as its
// parameter.
class CommandReaderCases : public testing::TestWithParam<ReaderCase> {};

// The uncut run sets the baseline, then the same bytes arrive in other pieces. A reader that loses
// or repeats its state between calls, say in the middle of a word, between CR and LF or while
// dropping a bad line, fails at the cut that shows it.
TEST_P(CommandReaderCases, GivesTheSameResultsHoweverTheBytesArrive) {
    const ReaderCase& c = GetParam();
    EXPECT_EQ(read_in_pieces(c.input, {}), c.expected);
    // Every cut into two pieces (every 97th on the long inputs) and one byte
    // at a time.
    const size_t stride = c.input.size() > 200 ? 97 : 1;
    // Cuts at 0 and at the full size are left out, as they would only add an empty piece. The
    // wider step keeps the long inputs affordable, since each cut reads the whole input again:
    // 12298 bytes take 127 runs instead of 12297. The assertion stops at the first bad cut, so one
    // fault does not print thousands of failures.
    for (size_t cut = 1; cut < c.input.size(); cut += stride) {
        ASSERT_EQ(read_in_pieces(c.input, {cut}), c.expected) << "cut at " << cut;
    }
    // Every offset from 1 to size - 1 is a cut, which makes each piece exactly one byte long.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_in_pieces(c.input, every), c.expected) << "byte by byte";
}

// Each row becomes a test of its own, numbered by its place in the table, so one failing row does
// not hide the others and a new row needs no change here.
INSTANTIATE_TEST_SUITE_P(Inputs, CommandReaderCases, testing::ValuesIn(READER_CASES));

// The input ends while the reader is still dropping the rest of a bad line. The end must clear
// that state, or "controls", read afterwards by the same reader, would be swallowed as part of the
// old line. It must not report the dropped line a second time either, hence exactly two results.
TEST(CommandReader, AnErrorMidLineAtTheEndOfInputLeavesNothingBehind) {
    CommandReader reader;
    std::vector<CommandResult> out;
    read_commands(reader, std::string_view("set a \x7f tail", 12), out);
    finish_commands(reader, out);
    read_commands(reader, "controls\n", out);
    // An assertion and not an expectation, because the next lines index the results.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(describe(out[0]), "ERROR command line holds a byte that is not text (0x7f), ignored");
    EXPECT_EQ(describe(out[1]), "controls");
}

// --- reply texts -------------------------------------------------------------

// Each reply function's text for one input: what it gave, what it must give.
std::vector<std::pair<std::string, std::string>> reply_rows() {
    // The results are dereferenced without a check, so the names used here must be ones the
    // mapping table holds.
    const ControlMapping& brightness = *find_control_mapping("brightness");
    const ControlMapping& ae = *find_control_mapping("auto_exposure");
    const ControlMapping& exposure = *find_control_mapping("exposure_time_absolute");
    // The second member is the current value and the last one names the automatic control that
    // makes this one inactive; a null pointer there leaves "inactive=" out of the line.
    ControlListing b{&brightness, 10, {}, nullptr};
    // In the order minimum, maximum, step, default and menu, as the line "min=-64 max=64 step=1
    // default=0" shows.
    b.range = {-64, 64, 1, 0, {}};
    // The range is built from raw answers in the order minimum, maximum, resolution, default. For
    // this control the resolution is a bitmap of the modes offered: 0x09 is 0x01 and 0x08, which
    // become the menu entries 1 and 3, and the default 0x08 becomes 3.
    ControlListing a{&ae, 3, control_range(ae, UVC_1_0, {{}, {}, {0x09}, {0x08}}), nullptr};
    // A value the camera did not give is printed as "value=-", so the field is still there for a
    // viewer to parse.
    ControlListing e{&exposure, std::nullopt, {1, 10000, 1, 166, {}}, "auto_exposure"};
    // No answers at all are passed in, and the menu still has its entries 0 to 2: they come from
    // the mapping and the UVC version, not from the camera.
    const ControlRange plf = control_range(*find_control_mapping("power_line_frequency"), UVC_1_1, {});
    const uint8_t xu[] = {0x33, 0x00, 0xAB};

    ControlListing b0 = b;
    b0.value = 0;
    ControlListing e166 = e;
    e166.value = 166;
    // In each pair the text given comes first and the text wanted second; the README test reads
    // the second. Rates are in hundredths and lose their trailing zeros: 1500 prints as 15, 750 as
    // 7.5 and 5 as 0.05. The still timeout and the limit of waiting stills enter through their
    // constants but are spelled out in the wanted texts, so changing either constant fails here
    // until the texts follow.
    return {
        {control_line(b0), "CONTROL brightness integer value=0 min=-64 max=64 step=1 default=0"},
        {control_line(e166),
         "CONTROL exposure_time_absolute integer value=166 min=1 max=10000 step=1 default=166 inactive=auto_exposure"},
        {controls_end_line(3), "CONTROLS END 3"},
        {mode_failed_error(640, 480, 1500, "REASON", 1920, 1080, 3000),
         "ERROR mode 640x480 15 failed: REASON; streaming on at 1920x1080 30"},
        {control_line(b), "CONTROL brightness integer value=10 min=-64 max=64 step=1 default=0"},
        {control_line(a),
         "CONTROL auto_exposure menu value=3 min=1 max=3 step=1 default=3 menu=1:Manual Mode,3:Aperture Priority Mode"},
        {control_line(e),
         "CONTROL exposure_time_absolute integer value=- min=1 max=10000 step=1 default=166 inactive=auto_exposure"},
        {controls_end_line(12), "CONTROLS END 12"},
        {value_line("brightness", -5), "VALUE brightness -5"},
        {xu_line(5, 2, xu), "XU 5 2 3300ab"},
        {unknown_control_error("brightnes"), "ERROR unknown control: brightnes (controls lists this camera's)"},
        {not_offered_error("focus_absolute"), "ERROR focus_absolute is not offered by this camera"},
        {out_of_range_error("brightness", 200, b.range), "ERROR brightness 200 is out of range -64..64"},
        {not_in_menu_error("auto_exposure", 0, a.range),
         "ERROR auto_exposure 0 is not in its menu: 1 Manual Mode, 3 Aperture Priority Mode"},
        {not_in_menu_error("power_line_frequency", 3, plf),
         "ERROR power_line_frequency 3 is not in its menu: 0 Disabled, 1 50 Hz, 2 60 Hz"},
        {inactive_error("exposure_time_absolute", "auto_exposure", 3, "Aperture Priority Mode"),
         "ERROR exposure_time_absolute is inactive while auto_exposure is 3 (Aperture Priority Mode)"},
        {inactive_error("white_balance_temperature", "white_balance_automatic", 1, nullptr),
         "ERROR white_balance_temperature is inactive while white_balance_automatic is 1"},
        {read_only_error("privacy"), "ERROR privacy cannot be set on this camera"},
        {camera_refused_error("SET_CUR", "brightness", 4),
         "ERROR camera refused SET_CUR of brightness: out of range (code 4)"},
        {camera_refused_error("GET_CUR", xu_subject(5, 2), std::nullopt),
         "ERROR camera refused GET_CUR of unit 5 selector 2 and gave no reason"},
        {no_answer_error("GET_CUR", "gain", 1000), "ERROR camera did not answer GET_CUR of gain within 1000 ms"},
        {request_failed_error("SET_CUR", "gain", "LIBUSB_ERROR_NO_DEVICE"),
         "ERROR SET_CUR of gain failed: LIBUSB_ERROR_NO_DEVICE"},
        {no_answer_error("GET_CUR", "gain", 3000), "ERROR camera did not answer GET_CUR of gain within 3000 ms"},
        {request_failed_error("SET_CUR", "gain", "LIBUSB_ERROR_IO"), "ERROR SET_CUR of gain failed: LIBUSB_ERROR_IO"},
        {not_a_value_error("GET_CUR", "auto_exposure", std::vector<uint8_t>{0x10}),
         "ERROR camera answered GET_CUR of auto_exposure with bytes that are no value of it: 10"},
        {not_a_value_error("GET_CUR", "brightness", std::vector<uint8_t>{}),
         "ERROR camera answered GET_CUR of brightness with bytes that are no value of it: nothing"},
        {not_connected_error(), "ERROR camera is not connected right now"},
        {mode_failed_error(640, 480, 1500, "camera offers no MJPEG at this size", 1920, 1080, 2997),
         "ERROR mode 640x480 15 failed: camera offers no MJPEG at this size; streaming on at 1920x1080 29.97"},
        {fps_text(750), "7.5"},
        {fps_text(5), "0.05"},
        // The mode's failure as the README shows it whole.
        {mode_failed_error(640, 480, 1500, without_error_word(camera_refused_error("SET_CUR", "VS_COMMIT", 2)), 1920,
                           1080, 3000),
         "ERROR mode 640x480 15 failed: camera refused SET_CUR of VS_COMMIT: wrong state (code 2); streaming on at "
         "1920x1080 30"},
        // Still images: the outcome lines, their reasons built as the still
        // requests build them.
        {still_line(2592, 1944, 2), "STATUS Still image 2592x1944 by method 2."},
        {still_size_error(800, 600, still_sizes_text({{2592, 1944}, {640, 480}})),
         "ERROR still size 800x600 is not offered by this camera (still sizes: 2592x1944, 640x480)"},
        {still_failed_error(2592, 1944, without_error_word(camera_refused_error("SET_CUR", "still trigger", 1))),
         "ERROR Still image 2592x1944 failed: camera refused SET_CUR of still trigger: not ready (code 1)"},
        {still_failed_error(2592, 1944, without_error_word(no_answer_error("SET_CUR", "still probe", 3000))),
         "ERROR Still image 2592x1944 failed: camera did not answer SET_CUR of still probe within 3000 ms"},
        {still_failed_error(2592, 1944, "no still image came within " + std::to_string(still_timeout_ms) + " ms"),
         "ERROR Still image 2592x1944 failed: no still image came within 5000 ms"},
        {still_failed_error(2592, 1944, "it lost bytes on the bus"),
         "ERROR Still image 2592x1944 failed: it lost bytes on the bus"},
        {still_failed_error(2592, 1944, "the camera sent no JPEG image"),
         "ERROR Still image 2592x1944 failed: the camera sent no JPEG image"},
        {still_failed_error(2592, 1944,
                            std::to_string(stills_waiting_max) + " still images already wait for standard output"),
         "ERROR Still image 2592x1944 failed: 4 still images already wait for standard output"},
    };
}

// Expectations rather than assertions, so one run shows every text that differs.
TEST(CommandReplies, ExactTexts) {
    for (const auto& [got, want] : reply_rows()) EXPECT_EQ(got, want);
}

// The README's examples of reply and error lines (the commands' and the
// stills' tables and the lines its examples show) are texts these functions
// and the reader give, so that a viewer written from the README parses what
// tavrik writes.
TEST(CommandReplies, ReadmeShowsTheTextsGiven) {
    // Collects the wanted texts, not the ones produced. They stand for what the program prints
    // only as long as the tests above pass, so a failure there should be looked at first.
    std::set<std::string> given;
    for (const auto& row : reply_rows()) given.insert(row.second);
    for (const ReaderCase& c : READER_CASES) given.insert(c.expected.begin(), c.expected.end());

    // The directory is a string the build defines, and the README is looked for two levels above
    // it, so moving either one breaks this path.
    std::ifstream readme(std::string(TAVRIK_CAMERAS_DIR) + "/../../README.md");
    ASSERT_TRUE(readme.is_open());
    std::string line;
    bool in_section = false;
    size_t examples = 0;
    while (std::getline(readme, line)) {
        // Any second-level heading opens or closes the section. A heading of the third level
        // starts with "###" and so leaves the state alone, which keeps subsections inside. The two
        // titles must match the README to the letter.
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## Commands on standard input" || line == "## Still images";
        if (!in_section) continue;
        std::string example;
        // Examples in an indented block: the four spaces are cut off and the rest is the line. The
        // first prefix has no space after it, so it takes in the "CONTROLS END" lines too.
        for (const char* shown : {"    CONTROL", "    ERROR "})
            if (line.rfind(shown, 0) == 0) example = line.substr(4);
        // Examples in the first cell of a table row: the text starts after the three characters of
        // bar, space and backtick and runs up to the next backtick. The row "| `ERROR x` | why |"
        // gives "ERROR x".
        for (const char* row : {"| `ERROR ", "| `STATUS Still image "})
            if (line.rfind(row, 0) == 0) example = line.substr(3, line.find('`', 3) - 3);
        if (example.empty()) continue;
        ++examples;
        // The set holds a text once at most, so the count is 1 for an exact match and 0 for
        // anything else, down to a single differing character or number.
        EXPECT_EQ(given.count(example), 1u) << "README shows a line nothing gives: " << example;
    }
    // Guards against an empty pass: if the headings or the layout of the examples changed, the
    // loop would check nothing and succeed.
    EXPECT_GT(examples, 0u) << "no examples found in the README's section";
}

}  // namespace
