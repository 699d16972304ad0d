#include "log.h"

#include <unistd.h>

#include "output.h"

void log_line(std::string_view text) {
    // Small buffer on the stack for the usual short line; no allocation on the
    // streaming path.
    char stack_buf[512];
    std::string heap_buf;
    std::string_view line;
    if (text.size() + 1 > sizeof(stack_buf)) {
        heap_buf.assign(text);
        heap_buf.push_back('\n');
        line = heap_buf;
    } else {
        text.copy(stack_buf, text.size());
        stack_buf[text.size()] = '\n';
        line = std::string_view(stack_buf, text.size() + 1);
    }
    // A line that cannot go out has nowhere left to be reported.
    write_line_whole(STDERR_FILENO, line);
}

std::string hex_lower(uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string s;
    while (n > 0) s.push_back(buf[--n]);
    return s;
}
