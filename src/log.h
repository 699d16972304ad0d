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
// stop has been asked for, a line waits at most output_stop_grace_ms, and
// after one line has waited that long in vain later lines are dropped at
// once (nobody is reading them, and the shutdown must not wait for nobody).
void log_line(std::string_view text);

// Makes log_line write again after it gave up on standard error. Only tests,
// which stop and restart many runs in one process, need it.
void forget_unread_stderr();

// How long output may wait for its reader once the stop has been asked for.
constexpr int output_stop_grace_ms = 1000;

// Blocks until `fd` can take more bytes. 0 means "try the write again" (the
// write itself then reports a closed or broken descriptor); ETIMEDOUT that
// the stop was asked for and `stop_deadline` has passed; otherwise errno.
// The deadline is set output_stop_grace_ms after the first call that sees
// the stop, so whatever waits gets the whole grace period from then on.
int wait_for_room(int fd, std::optional<std::chrono::steady_clock::time_point>& stop_deadline);

// Gives `fd` (standard output or error) a file description of its own when
// it is a pipe, and makes that one non-blocking: a write waiting for room
// then waits in wait_for_room and sees the stop, which a blocking write into
// a full pipe never would, SIGTERM or not (the handler is installed to
// restart it). The inherited description, which a shell or another child
// may share, keeps its flags. Best effort: `fd` is left as it was when it is
// not a pipe or cannot be reopened. True when `fd` is now the private one.
bool make_private_nonblocking_output(int fd);

// Lower-case hexadecimal without prefix or leading zeros (0x81 -> "81", 0 -> "0").
std::string hex_lower(uint32_t value);
