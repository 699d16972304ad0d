/*
 * Builds the channel's answers as strings, from the arguments alone: no state is kept and nothing
 * is written here. Most functions give a whole line without its newline, while xu_subject,
 * fps_text and without_error_word give pieces that go into other lines. Words typed by the viewer
 * pass through echo where their length is unbounded, and menu_list serves both the listing and the
 * error about a wrong menu value. The reply lines are parsed by viewers, so their word order and
 * separators are a format to be kept.
 */
#include "command_replies.h"

#include <cstdio>

#include "command_reader.h"

namespace {

const char* type_word(ValueType type) {
    switch (type) {
    case ValueType::integer:
        return "integer";
    case ValueType::boolean:
        return "boolean";
    case ValueType::menu:
        return "menu";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new type is not handled.
    return "integer";
}

// The viewer's word as an error line repeats it: at most ECHO_MAX bytes.
std::string echo(std::string_view word) {
    // A word of 64 bytes stays whole; one of 65 is cut to 64 and gets the dots.
    if (word.size() <= ECHO_MAX) return std::string(word);
    return std::string(word.substr(0, ECHO_MAX)) + "...";
}

// The separators are the caller's: `0:Auto Mode,1:Manual Mode` in the listing, `0 Auto Mode, 1
// Manual Mode` in the error. An empty menu gives an empty string.
std::string menu_list(const ControlRange& range, const char* between_value_and_label, const char* separator) {
    std::string s;
    for (const MenuEntry& e : range.menu) {
        if (!s.empty()) s += separator;
        s += std::to_string(e.value) + between_value_and_label + e.label;
    }
    return s;
}

}  // namespace

std::string control_line(const ControlListing& control) {
    // Dereferenced without a test although the field starts out null: the caller must have set
    // `mapping`.
    const ControlMapping& m = *control.mapping;
    const ControlRange& r = control.range;
    std::string s = std::string("CONTROL ") + m.name + " " + type_word(m.type);
    // An unknown value is written as `-`, so that the field is there in every CONTROL line.
    s += " value=" + (control.value ? std::to_string(*control.value) : std::string("-"));
    s += " min=" + std::to_string(r.minimum) + " max=" + std::to_string(r.maximum);
    s += " step=" + std::to_string(r.step) + " default=" + std::to_string(r.default_value);
    if (control.inactive_under != nullptr) s += std::string(" inactive=") + control.inactive_under;
    // Labels hold blanks ("50 Hz"), so the menu comes last and runs to the
    // end of the line; no V4L2 label holds a comma or a colon.
    if (m.type == ValueType::menu) s += " menu=" + menu_list(r, ":", ",");
    return s;
}

std::string controls_end_line(size_t count) { return "CONTROLS END " + std::to_string(count); }

std::string value_line(std::string_view name, int64_t value) {
    return "VALUE " + std::string(name) + " " + std::to_string(value);
}

std::string xu_line(uint8_t unit, uint8_t selector, std::span<const uint8_t> data) {
    // to_string widens the uint8_t to int, so unit 5 prints as `5` and not as the character with
    // that code. The blank at the end stays even when there are no bytes; not_a_value_error counts
    // on it.
    std::string s = "XU " + std::to_string(unit) + " " + std::to_string(selector) + " ";
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (uint8_t b : data) {
        // High half first and always two digits, so 0x05 gives `05`: the same form parse_hex_bytes
        // reads.
        s += DIGITS[b >> 4];
        s += DIGITS[b & 0x0F];
    }
    return s;
}

std::string long_line_error() {
    return "ERROR command line longer than " + std::to_string(COMMAND_LINE_MAX) + " bytes, ignored";
}

std::string binary_byte_error(uint8_t byte) {
    // The byte is shown as a number, never raw, so a control character does not get into the
    // output. `0x` with two digits and the terminating null take 5 of the 8 bytes.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return std::string("ERROR command line holds a byte that is not text (") + hex + "), ignored";
}

std::string unknown_command_error(std::string_view word) {
    return "ERROR unknown command: " + echo(word) + " (commands: controls, get, set, mode, xu get, xu set, still)";
}

std::string missing_argument_error(std::string_view usage) { return "ERROR missing argument: " + std::string(usage); }

std::string too_many_arguments_error(std::string_view usage) {
    return "ERROR too many arguments: " + std::string(usage);
}

std::string bad_argument_error(std::string_view argument, std::string_view command, std::string_view must_be,
                               std::string_view word) {
    // Only `word` is cut by echo; the other parts are expected to be short fixed texts, as the
    // parsers pass them.
    return "ERROR " + std::string(argument) + " of " + std::string(command) + " must be " + std::string(must_be) +
           ": " + echo(word);
}

std::string unknown_control_error(std::string_view name) {
    // The parser takes a name of any length the line allows, hence the cut.
    return "ERROR unknown control: " + echo(name) + " (controls lists this camera's)";
}

std::string not_offered_error(std::string_view name) {
    return "ERROR " + std::string(name) + " is not offered by this camera";
}

std::string out_of_range_error(std::string_view name, int64_t value, const ControlRange& range) {
    return "ERROR " + std::string(name) + " " + std::to_string(value) + " is out of range " +
           std::to_string(range.minimum) + ".." + std::to_string(range.maximum);
}

std::string not_in_menu_error(std::string_view name, int64_t value, const ControlRange& range) {
    // An empty menu is spelled out as `none`, so that the line does not break off after the colon.
    const std::string entries = range.menu.empty() ? std::string("none") : menu_list(range, " ", ", ");
    return "ERROR " + std::string(name) + " " + std::to_string(value) + " is not in its menu: " + entries;
}

std::string inactive_error(std::string_view name, std::string_view ruling, int64_t ruling_value,
                           const char* ruling_label) {
    std::string s = "ERROR " + std::string(name) + " is inactive while " + std::string(ruling) + " is " +
                    std::to_string(ruling_value);
    // Without a label the bare number has to do: `is 1` instead of `is 1 (Manual Mode)`.
    if (ruling_label != nullptr) s += std::string(" (") + ruling_label + ")";
    return s;
}

std::string read_only_error(std::string_view name) {
    return "ERROR " + std::string(name) + " cannot be set on this camera";
}

std::string xu_subject(uint8_t unit, uint8_t selector) {
    return "unit " + std::to_string(unit) + " selector " + std::to_string(selector);
}

std::string camera_refused_error(std::string_view request, std::string_view subject, std::optional<uint8_t> code) {
    std::string s = "ERROR camera refused " + std::string(request) + " of " + std::string(subject);
    // The optional keeps a code of 0, which is printed like any other, apart from a code that
    // could not be read.
    if (code) return s + ": " + request_error_name(*code) + " (code " + std::to_string(*code) + ")";
    return s + " and gave no reason";
}

std::string no_answer_error(std::string_view request, std::string_view subject, int timeout_ms) {
    return "ERROR camera did not answer " + std::string(request) + " of " + std::string(subject) + " within " +
           std::to_string(timeout_ms) + " ms";
}

std::string request_failed_error(std::string_view request, std::string_view subject, std::string_view error_name) {
    return "ERROR " + std::string(request) + " of " + std::string(subject) + " failed: " + std::string(error_name);
}

std::string not_a_value_error(std::string_view request, std::string_view subject, std::span<const uint8_t> data) {
    // Borrows xu_line for the hex and cuts off its start, made with a dummy unit and selector: `XU
    // 0 0 01ff` becomes `01ff`. The literal must follow any change to xu_line's prefix. With no
    // bytes the cut falls exactly at the end, which substr allows.
    std::string hex = xu_line(0, 0, data).substr(std::string_view("XU 0 0 ").size());
    if (hex.empty()) hex = "nothing";
    return "ERROR camera answered " + std::string(request) + " of " + std::string(subject) +
           " with bytes that are no value of it: " + hex;
}

std::string not_connected_error() { return "ERROR camera is not connected right now"; }

// The counterpart of parse_fps: 3000 gives `30`, 750 gives `7.5`, 2997 gives `29.97`.
std::string fps_text(uint32_t fps_centi) {
    std::string s = std::to_string(fps_centi / 100);
    const uint32_t cents = fps_centi % 100;
    if (cents == 0) return s;
    s += '.';
    // The tenths are written even when zero, or 2905 would read `29.5` instead of `29.05`. Only a
    // zero in the last place is left out.
    s += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) s += static_cast<char>('0' + cents % 10);
    return s;
}

// The first three numbers are the mode asked for, the `old_` ones the mode that goes on; swapped
// arguments would compile without a word.
std::string mode_failed_error(uint32_t width, uint32_t height, uint32_t fps_centi, std::string_view reason,
                              uint32_t old_width, uint32_t old_height, uint32_t old_fps_centi) {
    return "ERROR mode " + std::to_string(width) + "x" + std::to_string(height) + " " + fps_text(fps_centi) +
           " failed: " + std::string(reason) + "; streaming on at " + std::to_string(old_width) + "x" +
           std::to_string(old_height) + " " + fps_text(old_fps_centi);
}

std::string still_line(uint32_t width, uint32_t height, uint8_t method) {
    return "STATUS Still image " + std::to_string(width) + "x" + std::to_string(height) + " by method " +
           std::to_string(method) + ".";
}

std::string still_failed_error(uint32_t width, uint32_t height, std::string_view reason) {
    return "ERROR Still image " + std::to_string(width) + "x" + std::to_string(height) +
           " failed: " + std::string(reason);
}

// `sizes` goes in as it comes, so the caller has to have joined the list already.
std::string still_size_error(uint32_t width, uint32_t height, std::string_view sizes) {
    return "ERROR still size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not offered by this camera (still sizes: " + std::string(sizes) + ")";
}

// Lets a finished error line serve as the reason inside still_failed_error without a second `ERROR
// `. Only a leading one is removed; a line without it comes back unchanged.
std::string without_error_word(std::string_view line) {
    constexpr std::string_view word = "ERROR ";
    if (line.starts_with(word)) line.remove_prefix(word.size());
    return std::string(line);
}
