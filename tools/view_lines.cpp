/*
 * Matches one line of tavrik's output at a time against fixed prefixes and turns it into a yes or
 * no, a number, a mode or a connection state. No function keeps anything between calls, so the
 * caller holds the current command and the latest state. The parsers return an empty optional for
 * a line that is not theirs, which lets a caller offer the same line to each of them in turn.
 * ends_reply leans on is_stream_error to tell a command's own ERROR line from one that merely
 * arrives while the command is pending. json_escape stands apart and prepares text for JSON
 * output.
 */
#include "view_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace view {

namespace {

// A prefix longer than the text gives false, so after a true result the callers can step past the
// prefix without leaving the line.
bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Skips leading spaces and tabs and returns the word up to the next one, as a view into the
// caller's text that lives no longer than that text. For "set gain 5" the word is "set" and the
// rest is " gain 5"; the rest keeps its leading blank, which a second call skips. Blank text gives
// an empty word and leaves *rest as it was.
std::string_view first_word(std::string_view text, std::string_view* rest = nullptr) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    text.remove_prefix(begin);
    const auto end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    // When the word runs to the end of the text, end is npos. substr(0, npos) above accepts that
    // as a length, but substr(npos) would throw, so this case gets an empty view instead.
    if (rest != nullptr) *rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    return word;
}

// The ERROR lines of the video and button paths (README, "When the camera is
// unplugged" and "Standard output: frame records"), of the output, and of a
// set-up after a re-plug: none of them is an answer.
constexpr std::array stream_errors{
    std::string_view{"ERROR cannot write frame record"},
    std::string_view{"ERROR VS_PROBE "},
    std::string_view{"ERROR VS_COMMIT "},
    std::string_view{"ERROR UVC stream negotiation failed"},
    std::string_view{"ERROR set alt setting failed"},
    std::string_view{"ERROR resubmit video:"},
    std::string_view{"ERROR Video transfer given up"},
    std::string_view{"ERROR No video transfer left on the camera"},
    std::string_view{"ERROR video transfer handler"},
    std::string_view{"ERROR photo transfer handler"},
    std::string_view{"ERROR submit iso failed"},
    std::string_view{"ERROR submit bulk failed"},
};

// Line prefix on the left, state reported by connection_after on the right; both the first start
// and a reconnection mean "streaming". Keep the 4 in step with the rows: a larger size would add
// an empty pair, and its empty prefix matches every line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> connection_lines{{
    {"STATUS Streaming started through libusb.", "streaming"},
    {"STATUS Camera reconnected.", "streaming"},
    {"STATUS Camera disconnected.", "disconnected"},
    {"STATUS No MJPEG frame from the camera in 5 s.", "no picture"},
}};

// Reads the decimal number standing directly after the prefix: from_chars skips no blanks and
// takes no sign here, so the prefix has to include its trailing space. Text after the digits is
// ignored. No digits, or a value too large for 64 bits, gives an empty optional rather than 0.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view prefix) {
    if (!starts_with(line, prefix)) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars works on a pair of pointers, so the view needs no terminating zero and the read
    // stops at the end of the line.
    const auto* begin = line.data() + prefix.size();
    const auto [end, error] = std::from_chars(begin, line.data() + line.size(), value);
    if (error != std::errc{} || end == begin) return std::nullopt;
    return value;
}

}  // namespace

// Compares only the start of the line, so details after a listed prefix may vary. An ERROR line
// missing from the table counts as a command's answer in ends_reply; a new error that the stream
// can write at any time therefore needs an entry there, or it would end whichever command is
// waiting.
bool is_stream_error(std::string_view line) {
    return std::ranges::any_of(stream_errors, [&](std::string_view prefix) { return starts_with(line, prefix); });
}

bool ends_reply(std::string_view command, std::string_view line) {
    // This comes before the command is looked at because an ERROR line can end any command,
    // including a still or one with an unknown verb. Stream errors return false, and the wait goes
    // on.
    if (starts_with(line, "ERROR ")) return !is_stream_error(line);
    std::string_view rest;
    const std::string_view verb = first_word(command, &rest);
    if (verb == "controls") return starts_with(line, "CONTROLS END");
    // Both verbs are answered by a VALUE line, and the name is compared as a whole word: "set gain
    // 5" is ended by "VALUE gain 5" but not by "VALUE gain_auto 1" or by the value of another
    // control.
    if (verb == "get" || verb == "set") {
        const std::string_view name = first_word(rest);
        // 6 is the length of "VALUE ". The prefix test has to stay on the left of the &&, since
        // substr(6) throws on a line shorter than that.
        return starts_with(line, "VALUE ") && first_word(line.substr(6)) == name;
    }
    // The same prefix that parse_agreed reads, so the line that ends a mode command also carries
    // the new mode.
    if (verb == "mode") return starts_with(line, "STATUS Camera agreed: ");
    if (verb == "xu") return starts_with(line, "XU ");
    return false;  // a still ends with its record; anything else with an ERROR line
}

// Needs width, height and interval all present: "STATUS Camera agreed: 1280x720 interval=333333"
// gives 1280, 720 and 333333, and whatever follows the interval is ignored.
std::optional<AgreedMode> parse_agreed(std::string_view line) {
    constexpr std::string_view prefix = "STATUS Camera agreed: ";
    if (!starts_with(line, prefix)) return std::nullopt;
    // sscanf needs a zero-terminated string, which a string_view does not promise, hence the copy.
    const std::string text(line.substr(prefix.size()));
    AgreedMode mode;
    // sscanf returns the number of fields it filled. With fewer than 3 the mode may be partly
    // written, and it is discarded instead of being returned with its remaining zeros.
    if (std::sscanf(text.c_str(), "%dx%d interval=%u", &mode.width, &mode.height, &mode.interval) != 3)
        return std::nullopt;
    return mode;
}

// The returned view points at a literal in connection_lines, not into the line, so it stays valid
// after the line's buffer is gone. An empty optional means the line says nothing about the
// connection, and the state known before still holds.
std::optional<std::string_view> connection_after(std::string_view line) {
    for (const auto& [prefix, state] : connection_lines)
        if (starts_with(line, prefix)) return state;
    return std::nullopt;
}

// The two prefixes tell the two counters apart, and the flag in the result says which one the
// number belongs to. The conditions test whether a number was found, not its value, so a count of
// 0 is still returned.
std::optional<LostCount> parse_lost(std::string_view line) {
    if (auto n = number_after(line, "STATUS Dropped damaged MJPEG frames: ")) return LostCount{true, *n};
    if (auto n = number_after(line, "STATUS Dropped MJPEG frames for a slow reader: ")) return LostCount{false, *n};
    return std::nullopt;
}

// Adds no surrounding quotes; the caller writes those. Bytes from 0x20 upwards, apart from the
// quote and the backslash, pass through unchanged, so UTF-8 text stays as it is and is not checked
// for validity.
std::string json_escape(std::string_view text) {
    std::string out;
    // Only a lower bound, since each escape makes the output longer; the string grows as needed.
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test
        // below, breaking UTF-8 text; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
            out += escaped.data();
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace view
