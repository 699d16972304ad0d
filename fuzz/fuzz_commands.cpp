// libFuzzer target for the command reader: standard input is whatever the
// viewer (or anything it was wired to by mistake) writes, in whatever pieces
// the pipe hands over.
//
// The first two input bytes choose where the rest is cut into three pieces;
// the results must be the same as for the rest read whole. Every error must
// be one line that can be written whole, every command within its limits,
// and a `set` value that the control's field can hold must come back from
// its SET_CUR bytes unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_reader.h"
#include "command_replies.h"
#include "uvc_controls.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Lines up to PIPE_BUF go out in one write, never torn by another thread's.
constexpr size_t LINE_WHOLE = 4096;

std::vector<CommandResult> read_in_pieces(std::string_view input, size_t cut1, size_t cut2) {
    CommandReader reader;
    std::vector<CommandResult> out;
    read_commands(reader, input.substr(0, cut1), out);
    read_commands(reader, input.substr(cut1, cut2 - cut1), out);
    read_commands(reader, input.substr(cut2), out);
    finish_commands(reader, out);
    return out;
}

bool same(const CommandResult& a, const CommandResult& b) {
    if (a.index() != b.index()) return false;
    if (const auto* e = std::get_if<CommandError>(&a)) return e->line == std::get<CommandError>(b).line;
    const Command& x = std::get<Command>(a);
    const Command& y = std::get<Command>(b);
    return x.kind == y.kind && x.name == y.name && x.value == y.value && x.width == y.width && x.height == y.height &&
           x.fps_centi == y.fps_centi && x.unit == y.unit && x.selector == y.selector && x.length == y.length &&
           x.data == y.data;
}

void check_line(const std::string& line) {
    check(line.size() < LINE_WHOLE);
    check(line.find('\n') == std::string::npos);
}

// A value the control's field holds, written and read back.
void check_set_value(const Command& c) {
    const ControlMapping* m = find_control_mapping(c.name);
    if (m == nullptr) return;
    const UvcControl* control = find_uvc_control(m->unit, m->selector);
    check(control != nullptr);
    const ControlRange range = control_range(*m, UVC_1_5, {});
    const std::vector<uint8_t> current(control->length, 0x5A);
    const std::vector<uint8_t> bytes = encode_value(*m, *control, c.value, current);
    if (check_value(*m, range, c.value) != ValueCheck::ok) return;
    check(bytes.size() == control->length);
    const auto back = decode_value(*m, bytes);
    check(back.has_value());
    check(*back == (m->type == ValueType::boolean ? (c.value != 0 ? 1 : 0) : c.value));
    const ControlListing listing{m, back, range, nullptr};
    check_line(control_line(listing));
    check_line(value_line(m->name, *back));
    check_line(out_of_range_error(m->name, c.value, range));
}

void check_result(const CommandResult& r) {
    if (const auto* e = std::get_if<CommandError>(&r)) {
        check(e->line.rfind("ERROR ", 0) == 0);
        check_line(e->line);
        return;
    }
    const Command& c = std::get<Command>(r);
    switch (c.kind) {
    case CommandKind::controls:
        break;
    case CommandKind::get:
    case CommandKind::set:
        check(!c.name.empty() && c.name.size() <= COMMAND_LINE_MAX);
        check(c.name.find_first_of(" \t\r") == std::string::npos);
        check_line(unknown_control_error(c.name));
        if (c.kind == CommandKind::set) check_set_value(c);
        break;
    case CommandKind::mode:
        check(c.width >= 1 && c.width <= 0xFFFF && c.height >= 1 && c.height <= 0xFFFF && c.fps_centi >= 1);
        check_line(mode_failed_error(c.width, c.height, c.fps_centi, "x", 640, 480, 3000));
        break;
    case CommandKind::xu_get:
    case CommandKind::xu_set:
        check(c.unit != 0 && c.selector != 0 && c.length >= 1 && c.length <= XU_LENGTH_MAX);
        check(c.kind == CommandKind::xu_get ? c.data.empty() : c.data.size() == c.length);
        check_line(xu_line(c.unit, c.selector, c.data));
        break;
    case CommandKind::still:
        // The largest (0 x 0) or a size as mode takes it; its lines fit.
        check((c.width == 0) == (c.height == 0) && c.width <= 0xFFFF && c.height <= 0xFFFF);
        check_line(still_size_error(c.width, c.height, "2592x1944, 640x480"));
        check_line(still_failed_error(c.width, c.height, "no still image came within 5000 ms"));
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // An exact copy, so that a read past the input is seen.
    const size_t n = size - 2;
    std::unique_ptr<char[]> copy(new char[n + 1]);
    if (n > 0) std::memcpy(copy.get(), data + 2, n);
    const std::string_view input(copy.get(), n);
    size_t cut1 = n == 0 ? 0 : data[0] % (n + 1);
    size_t cut2 = n == 0 ? 0 : data[1] % (n + 1);
    if (cut1 > cut2) std::swap(cut1, cut2);

    const std::vector<CommandResult> whole = read_in_pieces(input, n, n);
    const std::vector<CommandResult> pieces = read_in_pieces(input, cut1, cut2);
    check(whole.size() == pieces.size());
    for (size_t i = 0; i < whole.size(); ++i) check(same(whole[i], pieces[i]));
    // No more results than lines and bad bytes can give.
    check(whole.size() <= n + 1);
    for (const CommandResult& r : whole) check_result(r);
    return 0;
}
