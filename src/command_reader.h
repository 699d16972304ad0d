// The viewer's commands on standard input: bytes in as they arrive, in any
// pieces, whole commands out, one per line. A line that cannot be a command
// gives its ERROR line instead (its text from command_replies.h) and the rest
// of that line is dropped; the next line is read as if nothing had happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Longest command line, newline (and a carriage return before it) not counted.
constexpr size_t COMMAND_LINE_MAX = 4096;
// Longest extension-unit request tavrik makes, in bytes.
constexpr size_t XU_LENGTH_MAX = 2048;

enum class CommandKind : uint8_t { controls, get, set, mode, xu_get, xu_set, still };

struct Command {
    CommandKind kind = CommandKind::controls;
    std::string name;   // get, set: the control's name
    int64_t value = 0;  // set
    // mode: the size, and the rate in hundredths of a frame per second
    // (`29.97` is 2997). still: the size, 0 x 0 for the largest.
    uint32_t width = 0, height = 0, fps_centi = 0;
    // xu: the unit, the selector, get's length and set's bytes.
    uint8_t unit = 0, selector = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;
};

// What a line gives: a command, or the whole ERROR line that says why not.
struct CommandError {
    std::string line;
};
using CommandResult = std::variant<Command, CommandError>;

// One line, without its newline: a command, an error, or nothing for a line
// of blanks only.
std::optional<CommandResult> parse_command(std::string_view line);

// What is kept between pieces of input: the line so far, and whether the
// rest of it is being dropped after an error.
struct CommandReader {
    std::string line;
    bool dropping = false;
};

// Appends to `out` a result for each line the bytes finish, and an error as
// soon as a line turns out too long or holds a byte that is not text.
void read_commands(CommandReader& reader, std::string_view bytes, std::vector<CommandResult>& out);
// At the end of input: a last line without a newline is read as a line.
void finish_commands(CommandReader& reader, std::vector<CommandResult>& out);
