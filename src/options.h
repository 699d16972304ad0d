// The command line: the options tavrik runs with, and the parser that reads
// them. The parser only decides; main acts on the decision (the help or the
// version on standard output and status 0, an error line and status 2), so
// nothing here ends the process.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    int32_t vid = 0x1b3f;
    int32_t pid = 0x2002;
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 30;
    int32_t zoom_poll_ms = 40;

    // Which of several cameras with the ids to take; empty: the first one.
    std::string serial;  // --serial: only the camera with this serial number
    std::string port;    // --port: only the camera at this place on the bus ("1-1.3")
    // --reattach: give a camera left without its kernel driver back, and end.
    bool reattach = false;
    // --list: list the cameras and their MJPEG modes, and end. --vid and
    // --pid filter the list only when given.
    bool list = false;
    // --json: with --list, the listing as one JSON document.
    bool json = false;
    // --wait: when no camera fits at the start, wait for one to be plugged in.
    bool wait = false;
    // --still-on-photo: take a still image at each reported photo press.
    bool still_on_photo = false;
    bool vid_given = false;
    bool pid_given = false;
};

// What the command line asks for.
struct ParsedArgs {
    enum class Action {
        run,    // go on with `options`
        print,  // write `text` to standard output and end with status 0 (--help, --version)
        fail,   // write `text` as one line to standard error and end with status 2
    };
    Action action = Action::run;
    Options options;
    // print: the whole output, newlines included; fail: the ERROR line
    // without its newline.
    std::string text;
};

// The exit status of a command line that does not run: 0 for print, 2 for
// fail.
int parsed_args_exit_status(const ParsedArgs& parsed);

// Reads the command line. The first --help or --version decides, unless an
// option before it lacks its value or has an unreadable one; arguments after
// the deciding one are not looked at.
ParsedArgs parse_args(int argc, char** argv);

// strtol rules with base 0 (leading blanks, sign, 0x hex, 0 octal, stops at
// the first character that cannot continue the number), limited to a signed
// 32-bit value. False when there is no leading number or it does not fit.
bool parse_option_number(const char* text, int32_t& out);
