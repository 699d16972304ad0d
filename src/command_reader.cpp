/*
 * Turns raw input bytes into checked commands or finished ERROR lines. read_commands gathers bytes
 * in CommandReader::line up to a newline; end_line then judges the whole line and passes it to
 * parse_command, which splits it into words and chooses the parser by the first one. Checks stop
 * at the first problem, so a line gives at most one result. Nothing but the CommandReader lives on
 * between calls: the pieces must be fed in order, and finish_commands must come last or a final
 * line without a newline is lost. Only form and syntactic ranges are judged here, not what a
 * camera offers.
 */
#include "command_reader.h"

#include <array>
#include <charconv>
#include <limits>

#include "command_replies.h"

namespace {

constexpr std::string_view USAGE_CONTROLS = "controls";
constexpr std::string_view USAGE_GET = "get NAME";
constexpr std::string_view USAGE_SET = "set NAME VALUE";
constexpr std::string_view USAGE_MODE = "mode WIDTHxHEIGHT FPS";
constexpr std::string_view USAGE_XU_GET = "xu get UNIT SELECTOR LENGTH";
constexpr std::string_view USAGE_XU_SET = "xu set UNIT SELECTOR HEXBYTES";
constexpr std::string_view USAGE_STILL = "still or still WIDTHxHEIGHT";
// For a bare `xu`, where it cannot be told yet which of the two forms was meant.
constexpr std::string_view USAGE_XU = "xu get UNIT SELECTOR LENGTH or xu set UNIT SELECTOR HEXBYTES";

// The carriage return is no separator: end_line takes it off or rejects the line before the words
// are split.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Text is printable ASCII and the tab; a carriage return is let through
// here and judged at the end of the line (only one right before the newline
// is text: a line typed on another system).
bool is_text(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r'; }

// The words are views into `line`, so they are good only as long as its characters are. Runs of
// blanks count as one separator.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // After trailing blanks `i` and `start` both stand at the end; the test keeps an empty
        // word out of the argument count.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A whole number, decimal or with 0x hexadecimal, with an optional sign;
// nothing else in the word.
std::optional<int64_t> parse_integer(std::string_view word) {
    // The sign comes off before the base is looked at, so that `-0x10` is read as -16.
    bool negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    int base = 10;
    // Needs a character after the prefix. A lone `0x` stays decimal and fails below, because the
    // conversion stops at the `x`.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    // Stops a lone sign, which leaves nothing, and a second sign as in `--5` or `0x-5`.
    if (word.empty() || word[0] == '-' || word[0] == '+') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), magnitude, base);
    // from_chars reports success for `12ab` after reading 12, so the end position has to be
    // checked too. A number beyond 64 bits shows in `ec`.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    constexpr uint64_t most = std::numeric_limits<int64_t>::max();
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is not.
    if (magnitude > most + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<int64_t>(magnitude);
    // The lowest value is returned by name, since its magnitude does not fit in int64_t and could
    // not be negated there.
    return magnitude == most + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// Both bounds are included. Callers narrow the result to uint8_t or uint16_t and rely on `high`
// for nothing being cut off.
std::optional<int64_t> parse_in(std::string_view word, int64_t low, int64_t high) {
    const auto v = parse_integer(word);
    if (!v || *v < low || *v > high) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_dimension(std::string_view word) {
    // Five characters hold 65535 and can never overflow uint32_t; 65536 to 99999 are refused by
    // the last test. Signs and hexadecimal are not taken here, unlike in parse_integer.
    if (word.empty() || word.size() > 5) return std::nullopt;
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size() || v == 0 || v > 0xFFFF) return std::nullopt;
    return v;
}

// `30`, `29.97`, `7.5`: above 0, at most two decimals, at most 1000.
std::optional<uint32_t> parse_fps(std::string_view word) {
    const size_t dot = word.find('.');
    // Without a dot `dot` is npos, and the substr gives the whole word.
    const std::string_view whole = word.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
    // Four digits at most keep `units * 100 + cents` far inside uint32_t. `.5` is refused for its
    // empty whole part, `29.970` for its third decimal.
    if (whole.empty() || whole.size() > 4 || fraction.size() > 2) return std::nullopt;
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    uint32_t units = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
    if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    uint32_t cents = 0;
    // Runs twice whatever was typed, so a missing decimal counts as zero: for `7.5` cents goes 5,
    // then 50, and the rate becomes 750.
    for (size_t i = 0; i < 2; ++i) {
        cents *= 10;
        if (i >= fraction.size()) continue;
        if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
        cents += static_cast<uint32_t>(fraction[i] - '0');
    }
    const uint32_t centi = units * 100 + cents;
    // `0.00` gives 0 and is refused; `1000` gives 100000 and is the last rate accepted, `1000.01`
    // is one too many.
    if (centi == 0 || centi > 100000) return std::nullopt;
    return centi;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make a byte, in the order typed: `3300` gives 0x33, 0x00. The even length checked
// first is what makes reading word[i + 1] valid. A `0x` prefix fails, as `x` is no hex digit.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view word) {
    if (word.empty() || word.size() % 2 != 0 || word.size() / 2 > XU_LENGTH_MAX) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(word.size() / 2);
    for (size_t i = 0; i < word.size(); i += 2) {
        const int hi = hex_digit(word[i]);
        const int lo = hex_digit(word[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

CommandResult fail(std::string line) { return CommandError{std::move(line)}; }

// The argument count a command's usage asks for, checked before anything
// else, so that a short line says "missing" and never "not a number".
std::optional<CommandResult> check_count(const std::vector<std::string_view>& words, size_t wanted,
                                         std::string_view usage) {
    // `wanted` counts the command's own words as well: 3 for `set NAME VALUE`, 5 for `xu get` with
    // its three arguments.
    if (words.size() < wanted) return fail(missing_argument_error(usage));
    if (words.size() > wanted) return fail(too_many_arguments_error(usage));
    return std::nullopt;
}

// `640x480`: each side 1 to 65535.
bool parse_size(std::string_view word, uint32_t& width, uint32_t& height) {
    // Splits at the first `x`, so `640x480x2` leaves `480x2` for the height, which parse_dimension
    // refuses. The outputs are written only when both sides are good.
    const size_t x = word.find('x');
    const auto w = x == std::string_view::npos ? std::nullopt : parse_dimension(word.substr(0, x));
    const auto h = x == std::string_view::npos ? std::nullopt : parse_dimension(word.substr(x + 1));
    if (!w || !h) return false;
    width = *w;
    height = *h;
    return true;
}

constexpr std::string_view SIZE_MUST_BE = "a size such as 640x480 (each 1 to 65535)";

// The size is judged before the rate, so with both wrong only the size is reported. `mode 640x480
// 29.97` gives 640, 480 and 2997.
CommandResult parse_mode(const std::vector<std::string_view>& w) {
    if (auto e = check_count(w, 3, USAGE_MODE)) return *e;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!parse_size(w[1], width, height)) return fail(bad_argument_error("WIDTHxHEIGHT", "mode", SIZE_MUST_BE, w[1]));
    const auto fps = parse_fps(w[2]);
    if (!fps) return fail(bad_argument_error("FPS", "mode", "a rate above 0 such as 30 or 29.97", w[2]));
    Command c;
    c.kind = CommandKind::mode;
    c.width = width;
    c.height = height;
    c.fps_centi = *fps;
    return c;
}

// `still` (the largest still size) or `still WIDTHxHEIGHT`.
CommandResult parse_still(const std::vector<std::string_view>& w) {
    if (w.size() > 2) return fail(too_many_arguments_error(USAGE_STILL));
    Command c;
    c.kind = CommandKind::still;
    // A bare `still` keeps the Command's 0 x 0, which means the largest size. A typed `0x0` cannot
    // be mistaken for it, because parse_dimension refuses zero.
    if (w.size() == 2 && !parse_size(w[1], c.width, c.height))
        return fail(bad_argument_error("WIDTHxHEIGHT", "still", SIZE_MUST_BE, w[1]));
    return c;
}

CommandResult parse_xu(const std::vector<std::string_view>& w) {
    // Must come before w[1] is read; the full count waits until the form is known, so that the
    // error can show the right usage.
    if (w.size() < 2) return fail(missing_argument_error(USAGE_XU));
    const bool get = w[1] == "get";
    if (!get && w[1] != "set") return fail(unknown_command_error("xu " + std::string(w[1])));
    const std::string_view usage = get ? USAGE_XU_GET : USAGE_XU_SET;
    const std::string_view command = get ? "xu get" : "xu set";
    if (auto e = check_count(w, 5, usage)) return *e;
    // Goes through parse_integer, so `0x05` is as good as `5`.
    const auto unit = parse_in(w[2], 1, 255);
    if (!unit) return fail(bad_argument_error("UNIT", command, "a unit id from 1 to 255", w[2]));
    const auto selector = parse_in(w[3], 1, 255);
    if (!selector) return fail(bad_argument_error("SELECTOR", command, "a selector from 1 to 255", w[3]));
    Command c;
    c.unit = static_cast<uint8_t>(*unit);
    c.selector = static_cast<uint8_t>(*selector);
    if (get) {
        const auto length = parse_in(w[4], 1, XU_LENGTH_MAX);
        if (!length) return fail(bad_argument_error("LENGTH", command, "a length from 1 to 2048", w[4]));
        c.kind = CommandKind::xu_get;
        c.length = static_cast<uint16_t>(*length);
        return c;
    }
    auto data = parse_hex_bytes(w[4]);
    if (!data) {
        return fail(
            bad_argument_error("HEXBYTES", command, "1 to 2048 bytes as pairs of hex digits such as 3300", w[4]));
    }
    c.kind = CommandKind::xu_set;
    // The size has to be taken before the next line moves the bytes out. It is at most
    // XU_LENGTH_MAX, which fits in uint16_t.
    c.length = static_cast<uint16_t>(data->size());
    c.data = std::move(*data);
    return c;
}

}  // namespace

// The first word must match exactly, case included. Names and bytes are copied into the Command,
// so the result does not depend on `line` afterwards.
std::optional<CommandResult> parse_command(std::string_view line) {
    const std::vector<std::string_view> w = split_words(line);
    if (w.empty()) return std::nullopt;
    Command c;
    if (w[0] == "controls") {
        if (auto e = check_count(w, 1, USAGE_CONTROLS)) return *e;
        c.kind = CommandKind::controls;
        return c;
    }
    if (w[0] == "get") {
        if (auto e = check_count(w, 2, USAGE_GET)) return *e;
        c.kind = CommandKind::get;
        c.name = w[1];
        return c;
    }
    if (w[0] == "set") {
        if (auto e = check_count(w, 3, USAGE_SET)) return *e;
        const auto value = parse_integer(w[2]);
        if (!value) return fail(bad_argument_error("VALUE", "set", "a whole number", w[2]));
        c.kind = CommandKind::set;
        c.name = w[1];
        c.value = *value;
        return c;
    }
    if (w[0] == "mode") return parse_mode(w);
    if (w[0] == "xu") return parse_xu(w);
    if (w[0] == "still") return parse_still(w);
    return fail(unknown_command_error(w[0]));
}

namespace {

// `line` is a view of reader.line, which is why the clear stands at the end.
void end_line(CommandReader& reader, std::vector<CommandResult>& out) {
    std::string_view line = reader.line;
    // Takes off one carriage return only, and before the length is judged: 4096 bytes of text plus
    // `\r` still pass. Any other carriage return in the line makes it an error.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t cr = line.find('\r');
    if (cr != std::string_view::npos) {
        out.emplace_back(CommandError{binary_byte_error('\r')});
    } else if (line.size() > COMMAND_LINE_MAX) {
        out.emplace_back(CommandError{long_line_error()});
    } else if (auto r = parse_command(line)) {
        out.push_back(std::move(*r));
    }
    reader.line.clear();
}

}  // namespace

void read_commands(CommandReader& reader, std::string_view bytes, std::vector<CommandResult>& out) {
    for (const char ch : bytes) {
        if (ch == '\n') {
            // A dropped line already gave its error, so its newline only ends the dropping.
            if (!reader.dropping) end_line(reader, out);
            reader.dropping = false;
            continue;
        }
        if (reader.dropping) continue;
        // As unsigned, bytes from 0x80 up keep their value for the range test and for the hex in
        // the error line.
        const auto byte = static_cast<unsigned char>(ch);
        if (!is_text(byte)) {
            out.emplace_back(CommandError{binary_byte_error(byte)});
        } else if (reader.line.size() > COMMAND_LINE_MAX) {
            // Room for one carriage return past the limit, which end_line
            // takes off; a byte beyond that makes the line too long.
            out.emplace_back(CommandError{long_line_error()});
        } else {
            reader.line += ch;
            continue;
        }
        // Both errors end up here. Dropping until the newline keeps one bad line from giving an
        // error for each further byte.
        reader.line.clear();
        reader.dropping = true;
    }
}

// The state is reset even after a dropped line, so the reader can start on new input.
void finish_commands(CommandReader& reader, std::vector<CommandResult>& out) {
    if (!reader.dropping && !reader.line.empty()) end_line(reader, out);
    reader.line.clear();
    reader.dropping = false;
}
