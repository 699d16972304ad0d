/*
 * Walks the arguments once, left to right, and turns them into settings, a text to print or an
 * error line. Two tables map option names to members of Options, so a plain switch or number
 * option needs just a table row and a help line; text options and the two printing options are
 * matched by name in the loop. Helpers that read a value move the loop's own index, so a value is
 * not looked at again as an option. The first error or printing option ends the walk.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "device_select.h"

namespace {

// The first line is the usage line viewers know; one line per option follows.
constexpr std::string_view help_text =
    "Usage: tavrik --vid 0x1b3f --pid 0x2002 --width 1920 --height 1080 --fps 30\n"
    "  --vid N            USB vendor id of the camera (default 0x1b3f)\n"
    "  --pid N            USB product id of the camera (default 0x2002)\n"
    "  --serial TEXT      open only the camera with this serial number\n"
    "  --port BUS-PORT    open only the camera plugged in there, e.g. 1-1.3\n"
    "  --width N          wanted picture width; the nearest offered size is taken (default 1920)\n"
    "  --height N         wanted picture height (default 1080)\n"
    "  --fps N            wanted frames per second (default 30)\n"
    "  --zoom-poll-ms N   how often the zoom buttons are read, in milliseconds (default 40)\n"
    "  --wait             when no camera fits, wait for it to be plugged in instead of exiting\n"
    "  --list             list the attached cameras and their MJPEG sizes and rates, then exit\n"
    "  --json             with --list: the listing as one JSON document\n"
    "  --reattach         give a camera left without its kernel driver back to it, then exit\n"
    "  --still-on-photo   take a still image at each photo button press (a VSST record)\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n";

#ifndef TAVRIK_VERSION
// Has to be a string literal: version_line joins it to its neighbours at compile time.
#define TAVRIK_VERSION "unknown"
#endif

constexpr std::string_view version_line = "tavrik " TAVRIK_VERSION "\n";

// The value of the option at argv[i], advancing i past it; null when no
// argument follows.
const char* take_value(int& i, int argc, char** argv) {
    if (i + 1 >= argc) return nullptr;
    // Leaves i on the value, and the loop's own increment then steps past it. The value is not
    // checked for looking like an option: `--serial --list` takes "--list" as the serial number.
    ++i;
    return argv[i];
}

ParsedArgs failed(std::string line) {
    ParsedArgs parsed;
    parsed.action = ParsedArgs::Action::fail;
    parsed.text = std::move(line);
    return parsed;
}

ParsedArgs printed(std::string_view text) {
    ParsedArgs parsed;
    parsed.action = ParsedArgs::Action::print;
    parsed.text = std::string(text);
    return parsed;
}

std::string missing_value(const char* name) { return std::string("ERROR missing value for ") + name; }

std::string invalid_value(const char* name, const char* value) {
    return std::string("ERROR invalid value for ") + name + ": " + value;
}

}  // namespace

int parsed_args_exit_status(const ParsedArgs& parsed) { return parsed.action == ParsedArgs::Action::fail ? 2 : 0; }

bool parse_option_number(const char* text, int32_t& out) {
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    if (end == text) return false;  // no leading number at all
    // ERANGE covers what does not fit a long; the comparisons matter where long is wider than 32
    // bits. 0x80000000 is 2147483648, one above INT32_MAX, and is refused.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    // Written on success alone, so a refused text leaves the caller's value as it was. Base 0 can
    // surprise: "0640" gives 416, and "08" gives 0 because the octal reading stops at the 8.
    out = static_cast<int32_t>(value);
    return true;
}

namespace {

// Options that take a number, and the field each one sets.
struct ValueOption {
    const char* name;
    // A pointer to member, not an address: the constant table can exist before the Options object
    // it is applied to.
    int32_t Options::*field;
};
constexpr ValueOption value_options[] = {
    {"--vid", &Options::vid},       {"--pid", &Options::pid}, {"--width", &Options::width},
    {"--height", &Options::height}, {"--fps", &Options::fps}, {"--zoom-poll-ms", &Options::zoom_poll_ms},
};

// Options that take no value, and the switch each one turns on.
struct FlagOption {
    const char* name;
    bool Options::*field;
};
constexpr FlagOption flag_options[] = {
    {"--reattach", &Options::reattach},
    {"--list", &Options::list},
    {"--json", &Options::json},
    {"--wait", &Options::wait},
    {"--still-on-photo", &Options::still_on_photo},
};

// One option that takes a text: argv[i] is its name. Empty when it went
// well, else the ERROR line.
std::string take_text_option(const char* name, int& i, int argc, char** argv, Options& options) {
    const char* value = take_value(i, argc, argv);
    if (value == nullptr) return missing_value(name);
    if (std::strcmp(name, "--port") == 0) {
        if (!valid_port_path(value)) return invalid_value(name, value);
        options.port = value;
    } else {
        // Taken as it stands, even when empty; only a port is checked for its form.
        options.serial = value;
    }
    return {};
}

// One numeric option. Empty when it went well, else the ERROR line.
std::string take_number_option(const ValueOption& option, int& i, int argc, char** argv, Options& options) {
    const char* value = take_value(i, argc, argv);
    if (value == nullptr) return missing_value(option.name);
    if (!parse_option_number(value, options.*option.field)) return invalid_value(option.name, value);
    // Set even when the number equals the default, which the value alone could not tell apart from
    // an option left out.
    if (option.field == &Options::vid) options.vid_given = true;
    if (option.field == &Options::pid) options.pid_given = true;
    return {};
}

// N is deduced from the table, so a new row is searched without a count to update. Names must
// match exactly, and null lets the caller try the next kind of option.
template <typename Row, size_t N>
const Row* find_option(const Row (&rows)[N], const char* arg) {
    for (const Row& row : rows)
        if (std::strcmp(arg, row.name) == 0) return &row;
    return nullptr;
}

}  // namespace

ParsedArgs parse_args(int argc, char** argv) {
    ParsedArgs parsed;
    Options& options = parsed.options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--serial") == 0 || std::strcmp(arg, "--port") == 0) {
            std::string error = take_text_option(arg, i, argc, argv, options);
            if (!error.empty()) return failed(std::move(error));
        } else if (const FlagOption* flag = find_option(flag_options, arg)) {
            options.*flag->field = true;
        } else if (const ValueOption* option = find_option(value_options, arg)) {
            std::string error = take_number_option(*option, i, argc, argv, options);
            // The result is built afresh, so settings read before the error are dropped and its
            // options hold their defaults.
            if (!error.empty()) return failed(std::move(error));
        } else if (std::strcmp(arg, "--help") == 0) {
            return printed(help_text);
        } else if (std::strcmp(arg, "--version") == 0) {
            return printed(version_line);
        }
        // Anything else (positional words, -h, --vid=..., "") is ignored.
    }
    // The action is still run here, its initial value. An option given twice keeps its last value.
    return parsed;
}
