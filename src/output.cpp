#include "output.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shared_state.h"
#include "test_seams.h"

namespace {

// While output waits for room, the stop flag is looked at this often.
constexpr int stop_check_ms = 50;

// The size standard output is widened to when it is a pipe.
constexpr int wide_pipe_bytes = 1 << 20;

// Set once a line has waited out the grace period after the stop: from then
// on, to the end of the process, lines are dropped.
std::atomic<bool> g_lines_given_up{false};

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

// strerror_r comes in two flavours (XSI returns int, GNU returns the text);
// these overloads take whichever this C library gives.
[[maybe_unused]] const char* strerror_text(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

std::string error_text(int err) {
    char buf[128] = {};
    return strerror_text(strerror_r(err, buf, sizeof(buf)), buf);
}

// Whether a low descriptor is a socket, looked up once: every record and
// line asks. 0 not yet known, 1 a socket, 2 something else.
constexpr int known_kinds = 64;
std::atomic<int> g_fd_is_socket[known_kinds] = {};

bool is_socket(int fd) {
    if (fd < 0 || fd >= known_kinds) return output_kind(fd) == OutputKind::socket;
    int known = g_fd_is_socket[fd].load(std::memory_order_relaxed);
    if (known == 0) {
        known = output_kind(fd) == OutputKind::socket ? 1 : 2;
        g_fd_is_socket[fd].store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// One write of what is left. On a socket, a send that does not wait for
// this call alone (MSG_DONTWAIT): the file description may be shared with
// the viewer or another child, whose own writes must keep blocking, so its
// O_NONBLOCK flag is never touched. MSG_NOSIGNAL: a reader gone is EPIPE.
ssize_t write_some(int fd, iovec* iov, int count) {
    if (is_socket(fd)) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK) return n;
        g_fd_is_socket[fd].store(2, std::memory_order_relaxed);  // the descriptor was replaced meanwhile
    }
    return ::writev(fd, iov, count);
}

// Set once vmsplice has been refused (an output that is no pipe after all,
// a kernel or a sandbox without it): from then on records are written.
std::atomic<bool> g_splice_refused{false};

// One vmsplice of what is left into the pipe `fd`: the pipe takes
// references to the pages instead of a copy of the bytes. Never waits
// (SPLICE_F_NONBLOCK, whatever the description's flags): a full pipe is
// EAGAIN, waited out in wait_for_room like a write's. Refused, it writes.
ssize_t splice_some(int fd, iovec* iov, int count) {
    if (!g_splice_refused.load(std::memory_order_relaxed)) {
        const ssize_t n = ::vmsplice(fd, iov, static_cast<unsigned long>(count), SPLICE_F_NONBLOCK);
        if (n >= 0 || errno == EAGAIN || errno == EINTR || errno == EPIPE) return n;
        g_splice_refused.store(true, std::memory_order_relaxed);
    }
    return ::writev(fd, iov, count);
}

// Carries the pieces of `iov` out with `some` until they are whole; see
// write_whole.
// `bytes_written` is written, through the reference `written` below.
// NOLINTNEXTLINE(readability-non-const-parameter)
int carry_whole(int fd, iovec* iov, int count, size_t* bytes_written, ssize_t (*some)(int, iovec*, int),
                bool wait = true) {
    size_t written_here = 0;
    size_t& written = bytes_written != nullptr ? *bytes_written : written_here;
    written = 0;
    // A signal or a full pipe may cut a write short; the rest follows from
    // where it stopped, so the reader always sees the pieces whole and in
    // one run.
    StopGrace grace;
    while (count > 0) {
        const ssize_t n = some(fd, iov, count);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                if (!wait) return EAGAIN;
                const int poll_err = wait_for_room(fd, grace);
                if (poll_err != 0) return poll_err;
                continue;
            }
            return err;
        }
        if (n == 0) return EIO;  // no progress and no error: give up rather than spin
        auto done = static_cast<size_t>(n);
        written += done;
        grace.quiet_until.reset();  // the reader is taking bytes: it gets the grace again
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace

OutputKind output_kind(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return OutputKind::other;
    if (S_ISFIFO(st.st_mode)) return OutputKind::pipe;
    if (S_ISSOCK(st.st_mode)) return OutputKind::socket;
    if (S_ISCHR(st.st_mode) && ::isatty(fd)) return OutputKind::terminal;
    return OutputKind::other;
}

int64_t unread_output_bytes(int fd, OutputKind kind) {
    int n = 0;
    switch (kind) {
    case OutputKind::pipe:
        // The bytes in the pipe the reader has not taken.
        if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
        return n;
    case OutputKind::socket:
    case OutputKind::terminal:
        // A socket's bytes sent but not yet taken by the peer (for a UNIX
        // socket the room they occupy, a little more than the bytes
        // themselves; 0 exactly when the peer has read everything), a
        // terminal's output queue.
        if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
        return n;
    case OutputKind::other:
        break;
    }
    return 0;  // a file or a device takes what it is given at once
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

void widen_output_pipe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, wide_pipe_bytes);
}

bool make_private_nonblocking_output(int fd) {
    struct stat before {};
    if (fstat(fd, &before) != 0) return false;
    const OutputKind kind = output_kind(fd);
    if (kind != OutputKind::pipe && kind != OutputKind::terminal) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    // Opening the descriptor's /proc entry opens the pipe (or the terminal)
    // afresh: a new file description on the same pipe, whose flags are ours
    // alone. A terminal opened so must not become our controlling one.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int fresh = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fresh < 0) return false;  // no /proc, no reader any more, or no permission
    struct stat after {};
    bool ok = fstat(fresh, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino;
    // dup2 puts the new description on `fd` without a moment in which `fd`
    // is closed, and clears close-on-exec on it.
    ok = ok && ::dup2(fresh, fd) == fd;
    ::close(fresh);
    return ok;
}

void prepare_output_pipes() {
    // Widened first: the size belongs to the pipe, whichever description
    // sets it.
    widen_output_pipe(STDOUT_FILENO);
    make_private_nonblocking_output(STDOUT_FILENO);
    make_private_nonblocking_output(STDERR_FILENO);
}

void forget_output_stop() {
    g_lines_given_up.store(false);
    g_output_stop_seen_ns.store(0);
}

void set_output_stop_seen(Clock::time_point t) { g_output_stop_seen_ns.store(nanos_of(t)); }

int wait_for_room(int fd, StopGrace& grace) {
    for (;;) {
        int timeout_ms = stop_check_ms;
        if (!g_running.load()) {
            const auto now = Clock::now();
            const auto bound = output_stop_bound(now);
            const int64_t unread = unread_output_bytes(fd, output_kind(fd));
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

int write_whole(int fd, iovec* iov, int count, size_t* bytes_written) {
    return carry_whole(fd, iov, count, bytes_written, write_some);
}

int splice_whole(int fd, iovec* iov, int count, size_t* bytes_written) {
    return carry_whole(fd, iov, count, bytes_written, splice_some);
}

int write_now(int fd, iovec* iov, int count, size_t* bytes_written) {
    return carry_whole(fd, iov, count, bytes_written, write_some, false);
}

int splice_now(int fd, iovec* iov, int count, size_t* bytes_written) {
    return carry_whole(fd, iov, count, bytes_written, splice_some, false);
}

bool splice_refused() { return g_splice_refused.load(std::memory_order_relaxed); }

bool write_line_whole(int fd, std::string_view line) {
    if (g_lines_given_up.load()) return false;
    iovec iov{const_cast<char*>(line.data()), line.size()};
    const int err = write_whole(fd, &iov, 1);
    if (err == ETIMEDOUT || err == ETIME) g_lines_given_up.store(true);
    return err == 0;
}

RecordLoss record_loss(int err, size_t bytes_written) {
    RecordLoss loss;
    const bool given_up = err == ETIMEDOUT || err == ETIME;
    if (!given_up) {
        // The reader of standard output is gone or the output is broken: no
        // later record could be trusted to arrive whole.
        loss.broken = true;
        loss.ends_run = true;
        loss.line = "ERROR cannot write frame record: " + error_text(err);
        return loss;
    }
    // After the stop, the reader left a record waiting for the whole grace
    // period (ETIMEDOUT), or was still taking bytes at the overall bound
    // (ETIME).
    const bool quiet = err == ETIMEDOUT;
    loss.broken = bytes_written > 0;
    if (loss.broken) {
        loss.line = quiet ? "ERROR cannot write frame record: standard output not read within " +
                                std::to_string(output_stop_grace_ms / 1000) + " s of the stop"
                          : "ERROR cannot write frame record: standard output not through within " +
                                std::to_string(output_stop_bound_ms / 1000) + " s of the stop";
    } else {
        loss.line = quiet ? "STATUS Frames after the stop dropped: standard output not read within " +
                                std::to_string(output_stop_grace_ms / 1000) + " s."
                          : "STATUS Frames after the stop dropped: standard output not through within " +
                                std::to_string(output_stop_bound_ms / 1000) + " s of the stop.";
    }
    return loss;
}
