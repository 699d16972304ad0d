#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "shared_state.h"

namespace {

// While output waits for room, the stop flag is looked at this often.
constexpr int stop_check_ms = 50;

// Set once a line has waited out the grace period after the stop: from then
// on, to the end of the process, lines are dropped.
std::atomic<bool> g_stderr_given_up{false};

// When output (records or lines, on either thread) first waited after the
// stop, in steady-clock nanoseconds; 0 until then.
std::atomic<int64_t> g_output_stop_seen_ns{0};

using Clock = std::chrono::steady_clock;

int64_t nanos_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The overall bound of output after the stop, fixed by the first wait.
Clock::time_point output_stop_bound(Clock::time_point now) {
    int64_t seen = 0;
    if (!g_output_stop_seen_ns.compare_exchange_strong(seen, nanos_of(now))) {
        return Clock::time_point(std::chrono::nanoseconds(seen)) + std::chrono::milliseconds(output_stop_bound_ms);
    }
    return now + std::chrono::milliseconds(output_stop_bound_ms);
}

}  // namespace

void forget_output_stop() {
    g_stderr_given_up.store(false);
    g_output_stop_seen_ns.store(0);
}

void set_output_stop_seen(Clock::time_point t) { g_output_stop_seen_ns.store(nanos_of(t)); }

int wait_for_room(int fd, StopGrace& grace) {
    for (;;) {
        int timeout_ms = stop_check_ms;
        if (!g_running.load()) {
            const auto now = Clock::now();
            const auto bound = output_stop_bound(now);
            int unread = -1;
            if (::ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
            const bool reader_took_some = unread >= 0 && grace.unread >= 0 && unread < grace.unread;
            grace.unread = unread;
            if (!grace.quiet_until || reader_took_some)
                grace.quiet_until = now + std::chrono::milliseconds(output_stop_grace_ms);
            if (now >= bound) return ETIME;
            if (now >= *grace.quiet_until) return ETIMEDOUT;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(bound, *grace.quiet_until) - now);
            timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), stop_check_ms));
        }
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        const int n = ::poll(&pfd, 1, timeout_ms);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

bool make_private_nonblocking_output(int fd) {
    struct stat before {};
    if (fstat(fd, &before) != 0 || !S_ISFIFO(before.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    // Opening the descriptor's /proc entry opens the pipe afresh: a new file
    // description on the same pipe, whose flags are ours alone.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int fresh = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fresh < 0) return false;  // no /proc, no reader any more, or no permission
    struct stat after {};
    bool ok = fstat(fresh, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino;
    // dup2 puts the new description on `fd` without a moment in which `fd`
    // is closed, and clears close-on-exec on it.
    ok = ok && ::dup2(fresh, fd) == fd;
    ::close(fresh);
    return ok;
}

bool ensure_standard_descriptors() {
    bool ok = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, the lower ones being
        // open by now; dup2 makes sure all the same.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) {
            ok = false;
            continue;
        }
        if (null_fd != fd) {
            if (::dup2(null_fd, fd) != fd) ok = false;
            ::close(null_fd);
        }
    }
    return ok;
}

void log_line(std::string_view text) {
    if (g_stderr_given_up.load()) return;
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
    StopGrace grace;
    while (done < len) {
        ssize_t n = ::write(STDERR_FILENO, out + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const int err = wait_for_room(STDERR_FILENO, grace);
                if (err == ETIMEDOUT || err == ETIME) g_stderr_given_up.store(true);
                if (err != 0) return;
                continue;
            }
            return;  // nowhere left to report it
        }
        done += static_cast<size_t>(n);
        grace.quiet_until.reset();  // the reader took some: it gets the grace again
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
