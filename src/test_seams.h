// Hooks for tests only: tavrik itself never calls them. They reach state
// that the public functions keep to themselves (the frame being gathered,
// the moment output first waited after the stop), so that a test can take a
// finished frame apart or run many stops in one process. Only tests and the
// files that define them include this header.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "connection.h"

// ---- the video path (video_path.cpp) ----

// Empties frame_buffer for the next frame, keeping its storage; the damage
// of the old bytes goes with them. Takes frame_mutex. A test that keeps the
// finished frames itself calls it where finish_frame would deliver one.
void start_next_frame(Connection& connection);

// Cuts the JPEG image out of `buffer` and writes one whole record to `fd`,
// standard output unless given. True when the record was written in full.
bool emit_mjpeg_frame_from_buffer(const std::vector<uint8_t>& buffer, int fd = STDOUT_FILENO);

// ---- output after the stop (output.cpp) ----

// The moment output first waited after the stop, from which the overall
// bound counts. Set by the first such wait; tests may place it.
void set_output_stop_seen(std::chrono::steady_clock::time_point t);

// Makes lines go out again after one was given up (write_line_whole), and
// forgets when output first waited after the stop: for tests, which stop and
// restart many runs in one process.
void forget_output_stop();
