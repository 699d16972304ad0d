// What tavrik-view reads out of tavrik's standard error lines: which line
// answers the command it is waiting for, and what a line says about the
// camera (the agreed mode, the connection, the frames lost). Plain functions
// of the text, so that tests call them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace view {

// True when `line` is the last line of tavrik's answer to `command` (a
// command line as written to tavrik's standard input). Every command ends
// with exactly one such line: `CONTROLS END N` after a listing, the `VALUE`
// line of the control named, `XU ...`, the agreed line of a new mode, or an
// `ERROR` line of a command. A still's answer is its still record on
// standard output, which the caller watches for itself.
bool ends_reply(std::string_view command, std::string_view line);

// True for the ERROR lines that the stream itself writes (an unplugged
// camera, a failing transfer): they come at any time and answer no command.
bool is_stream_error(std::string_view line);

// The mode tavrik and the camera agreed on, from
// `STATUS Camera agreed: 1280x720 interval=333333 ...`.
struct AgreedMode {
    int width = 0;
    int height = 0;
    std::uint32_t interval = 0;  // 100 ns units
};
std::optional<AgreedMode> parse_agreed(std::string_view line);

// The connection as the page shows it, when the line changes it:
// "streaming", "disconnected" or "no picture".
std::optional<std::string_view> connection_after(std::string_view line);

// The running totals of frames tavrik dropped, when the line gives one.
struct LostCount {
    bool damaged = false;  // false: dropped for a slow reader
    std::uint64_t count = 0;
};
std::optional<LostCount> parse_lost(std::string_view line);

// `text` as the inside of a JSON string (quotes, backslashes and control
// characters escaped), for the page's state.
std::string json_escape(std::string_view text);

}  // namespace view
