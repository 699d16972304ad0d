#include "log.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

void log_line(std::string_view text) {
    // Small buffer on the stack for the usual short line; no allocation on the
    // streaming path.
    char stack_buf[512];
    std::string heap_buf;
    char* out = stack_buf;
    size_t len = text.size() + 1;
    if (len > sizeof(stack_buf)) {
        heap_buf.assign(text);
        heap_buf.push_back('\n');
        out = heap_buf.data();
    } else {
        text.copy(stack_buf, text.size());
        stack_buf[text.size()] = '\n';
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(STDERR_FILENO, out + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A parent may hand us a non-blocking pipe: wait until it drains.
                pollfd pfd{STDERR_FILENO, POLLOUT, 0};
                poll(&pfd, 1, -1);
                continue;
            }
            return;  // nowhere left to report it
        }
        done += static_cast<size_t>(n);
    }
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
