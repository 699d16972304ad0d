// Lines on standard error. Both threads write them, so every line goes out
// whole, newline included, in one write(2): lines shorter than PIPE_BUF are
// then never interleaved with another thread's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Writes `text` and one newline to standard error in a single write. While
// the run goes on, a full pipe is waited out however long it takes; once the
// stop has been asked for, a line waits as output after the stop does (see
// wait_for_room), and after one line has been given up later lines are
// dropped at once (nobody is reading them, and the shutdown must not wait
// for nobody).
void log_line(std::string_view text);

// Makes log_line write again after it gave up on standard error, and forgets
// when output first waited after the stop. Only tests, which stop and
// restart many runs in one process, need it.
void forget_output_stop();

// Once the stop has been asked for, output waits for a reader that has
// taken nothing for this long no more...
constexpr int output_stop_grace_ms = 1000;
// ... and for none at all once this long has passed since output first
// waited after the stop, however steadily the reader is still taking bytes:
// the stop must end.
constexpr int output_stop_bound_ms = 10000;

// One write's view of its reader after the stop: when the reader is given
// up if it takes nothing more. Reset (to nothing) whenever the write makes
// progress; the next wait then starts the grace period afresh.
struct StopGrace {
    std::optional<std::chrono::steady_clock::time_point> quiet_until;
    // Bytes a pipe held unread at the last look: when that falls, the reader
    // took some, even if not yet enough for the write to go on (a pipe of a
    // single page takes more only once the whole page has been read).
    int unread = -1;
};

// Blocks until `fd` can take more bytes. 0 means "try the write again" (the
// write itself then reports a closed or broken descriptor); after the stop,
// ETIMEDOUT when the reader has taken nothing for output_stop_grace_ms
// (counted from the first wait after the stop or after the write's last
// progress, or from the last time a pipe was seen to hold fewer unread
// bytes than before), ETIME when output_stop_bound_ms have passed since output first
// waited after the stop; otherwise errno.
int wait_for_room(int fd, StopGrace& grace);

// The moment output first waited after the stop, from which the overall
// bound counts. Set by the first such wait; tests may place it.
void set_output_stop_seen(std::chrono::steady_clock::time_point t);

// Gives `fd` (standard output or error) a file description of its own when
// it is a pipe, and makes that one non-blocking: a write waiting for room
// then waits in wait_for_room and sees the stop, which a blocking write into
// a full pipe never would, SIGTERM or not (the handler is installed to
// restart it). The inherited description, which a shell or another child
// may share, keeps its flags. Best effort: `fd` is left as it was when it is
// not a pipe or cannot be reopened. True when `fd` is now the private one.
bool make_private_nonblocking_output(int fd);

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each one
// that is closed, as daemons do. Must run before anything else opens a
// descriptor: otherwise the first one opened (libusb's event descriptor,
// say) lands on a closed standard output, and frame records go into it.
// A closed standard output thus behaves like /dev/null: records vanish and
// the run goes on. False when one could not be opened.
bool ensure_standard_descriptors();

// Lower-case hexadecimal without prefix or leading zeros (0x81 -> "81", 0 -> "0").
std::string hex_lower(uint32_t value);
