// The checks every end-to-end run is held to once it has finished, and the
// pieces of them that test files use on their own. harness.cpp's finish()
// runs expect_post_run_checks() on every result (camera_checks.cpp installs
// it), so a test checks only what its run is about; a run where one of these
// does not hold by design waives it in its plan (RunPlan::waive), naming why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// All of the below that the run has not waived, inside one SCOPED_TRACE
// with the run's description.
void expect_post_run_checks(const RunResult& r);

// Every stderr line whole: the last one ends in its newline, and no line of
// tavrik's (STATUS, ERROR, EVENT, RAW ZOOM) has a piece of another in it, as
// a line written in two pieces by two threads would.
void expect_lines_whole(const RunResult& r);

// Each camera as tavrik left it, from camsim's trace: every connection
// closed with nothing in flight, no claim left but those other processes held
// at the start, and, unless the camera was unplugged, a kernel driver bound
// again to every interface that had one at the start.
void expect_camera_handed_back(const RunResult& r);

// Each image is byte for byte (CRC-32) a frame the camera at `port` sent
// (any camera's for an empty port), later than the previous image's frame.
// A frame that lost payloads while the host fell behind (camsim's `gap`)
// never becomes an image: tavrik sees the gap and drops the frame. An image
// that is no frame the camera sent is allowed only up to `damaged_allowed`
// of them (-1: any number), for frames the scenario damages on purpose; it
// must still come in order by its number.
void expect_camera_frames(const std::vector<nlohmann::json>& trace,
                          const std::vector<std::span<const std::uint8_t>>& images, const std::string& port = {},
                          int damaged_allowed = 0);

// The same for a run's records, which must also be a whole record stream.
void expect_records_are_camera_frames(const RunResult& r);

// The stop of a run that streamed, as the camera saw it.
struct StopCheck {
    Nanos requested = 0;         // the signal, the closed reader, the failed submit
    bool alt0 = true;            // the normal shutdown selects alternate setting 0 first
    bool transfers_live = true;  // transfers were on the bus when the stop took effect
};

// From the camera's side the stop took effect at the first DISCARDURB after
// it was requested. From then on no isochronous URB is submitted; every URB
// still on the bus is discarded and reaped before the interfaces go back
// (the drain waits for every one of them), streaming interface first, then
// VideoControl, after alternate setting 0 on the normal shutdown only.
// Frames the camera finished after the stop never become records. For
// camsim's default camera (VideoControl 0, VideoStreaming 1).
void expect_stopped_on_the_bus(const RunResult& r, const StopCheck& stop);

// The rows of the first table ("| Row | ...") in the section "## `section`"
// of a markdown file (docs/faults.md), as their cells: trimmed, a | inside
// `...` is text.
std::vector<std::vector<std::string>> doc_table(const std::string& path, const std::string& section);

// The exit statuses a documented Status cell names ("3", "0 or 3", ...).
std::vector<int> documented_statuses(const std::string& cell);

}  // namespace e2e
