#include "log.h"

#include <unistd.h>

#include "output.h"
#include "output_queues.h"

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
    // Once the line writer runs, the line waits in its queue and the caller
    // goes on at once, whoever reads standard error and however slowly.
    // Before (and in tests that never start it) the line is written here. A
    // line that cannot go out has nowhere left to be reported.
    if (output_writers_started()) {
        queue_line(line);
        return;
    }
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
