// The video path: eight isochronous transfers in circulation, UVC payloads
// reassembled into one JPEG image at a time, and each image written to
// standard output as a "VSCP" record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <libusb.h>

#include "shared_state.h"

// Allocates, fills and submits the eight video transfers, appending each to
// `transfers` once it is submitted. Throws std::runtime_error on failure.
void submit_video_transfers(SharedState& state, std::vector<libusb_transfer*>& transfers);

void LIBUSB_CALL video_callback(libusb_transfer* transfer);

// One isochronous packet: `status` is the packet's libusb status, `length`
// the bytes received, `data` its first byte.
void handle_video_payload(SharedState& state, int status, uint32_t length, const uint8_t* data);

// Cuts the JPEG image out of `buffer` and writes one whole record to standard
// output. True when the record was written in full.
bool emit_mjpeg_frame_from_buffer(const std::vector<uint8_t>& buffer);

// True when the line with the running total of damaged frames dropped may
// be written again: at least a second after the last one.
bool damaged_drop_report_due(SteadyTime now, SteadyTime last_report);

// Counts one delivered frame and prints the first-frame and every-120th lines.
void maybe_report_frame_status(SharedState& state);

// How long without a frame record before the event loop says so.
constexpr int64_t no_picture_after_ns = 5'000'000'000;

// Whether a stretch without pictures is due its one line: at least
// no_picture_after_ns since the last record (or the start of streaming), and
// not said yet for this stretch (reported_for holds the last_record_ns it was
// said for; a later record starts a new stretch).
bool no_picture_due(int64_t now_ns, int64_t last_record_ns, int64_t& reported_for);

// Called from the event loop: "STATUS No MJPEG frame from the camera in 5 s."
// once per stretch without frame records while streaming.
void check_for_no_picture(SharedState& state);

// Steady-clock time in nanoseconds, the clock of last_record_ns.
int64_t steady_now_ns();

// A frame gathered past this many bytes without ending is dropped:
// 3 * max(max_frame_size, 1 MiB), never below 3 MiB.
uint64_t oversize_limit(uint32_t max_frame_size);

// The JPEG image inside a gathered buffer: from the first 0xFF 0xD8 pair
// through the last 0xFF 0xD9 pair that lies wholly after it. Empty when the
// buffer is shorter than 100 bytes or holds no such pair of markers.
std::span<const uint8_t> find_jpeg_image(std::span<const uint8_t> buffer);

// Writes one whole record ("VSCP", the image length as 32-bit little-endian,
// the image) to `fd`. Carries on after EINTR, after partial writes and, on a
// non-blocking descriptor, after EAGAIN (waiting for the descriptor to become
// writable). Returns 0 once every byte is written, otherwise the errno of the
// failed write; EOVERFLOW for an image of 4 GiB or more, which has no record.
//
// While the run goes on, a slow reader is waited for as long as it takes.
// Once the stop has been asked for (g_running false), a record goes on as
// long as the reader keeps taking bytes, but gives up with ETIMEDOUT when the
// reader has taken nothing for output_stop_grace_ms, and with ETIME once
// output_stop_bound_ms have passed since output first waited after the stop:
// a viewer that asks us to stop and then waits for our exit without reading
// must not hold the camera forever. `bytes_written`, when given, receives
// how much of the record (header included) went out.
int write_frame_record(int fd, std::span<const uint8_t> image, size_t* bytes_written = nullptr);
