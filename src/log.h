// Lines on standard error. Both threads write them, so every line goes out
// whole, newline included, in one system call: lines shorter than PIPE_BUF
// are then never interleaved with another thread's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes `text` and one newline to standard error in a single call; once
// the writer threads run (output_queues.h), queues it for the line writer
// instead and returns at once. Written here, while
// the run goes on, a full pipe is waited out however long it takes; once the
// stop has been asked for, a line waits as output after the stop does, and
// after one line has been given up later lines are dropped at once (see
// write_line_whole in output.h).
void log_line(std::string_view text);

// Lower-case hexadecimal without prefix or leading zeros (0x81 -> "81", 0 -> "0").
std::string hex_lower(uint32_t value);
