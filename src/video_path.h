// The video path: eight isochronous transfers in circulation, UVC payloads
// reassembled into one JPEG image at a time, and each image written to
// standard output as a "VSCP" record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <libusb.h>

#include "connection.h"
#include "frame_info.h"
#include "shared_state.h"

// Allocates, fills and submits the eight video transfers, appending each to
// `transfers` once it is submitted. Raises a SetupError on failure.
void submit_video_transfers(Connection& connection, std::vector<libusb_transfer*>& transfers);

void LIBUSB_CALL video_callback(libusb_transfer* transfer);

// A failed resubmission of a video transfer (not for a vanished camera) is
// tried again this many times, this far apart, by the event loop.
constexpr int video_resubmit_retries = 5;
constexpr int video_resubmit_pause_ms = 100;

// Called by the event loop on the main thread in every pass: puts the video
// transfers whose resubmission failed back on the endpoint when their pause
// is over. One that succeeds says so in a line; one whose last try fails is
// given up with a line (video_transfers_given_up); one that meets a vanished
// camera counts as gone (video_transfers_gone), with the line a handler
// writes for it.
void service_video_retries(Connection& connection);

// How long an isochronous video transfer may stay on the endpoint before it
// is taken back as timed out.
constexpr int64_t video_transfer_timeout_ns = 1'000'000'000;

// Called by the event loop on the main thread in every pass: cancels every
// isochronous video transfer that has been on the endpoint for
// video_transfer_timeout_ns; its handler then reports it as
// LIBUSB_TRANSFER_TIMED_OUT and resubmits it, as libusb's own timeout would
// have it. (libusb would re-arm its timer for every completion.)
void expire_video_transfers(Connection& connection);

// When the event loop must look at the video path again at the latest
// (steady-clock ns): a failed resubmission's retry, a transfer's timeout,
// the end of 5 s without a picture. Whatever comes due earlier arrives as
// an event, or from a handler, after which the loop looks anyway. INT64_MAX
// when nothing is due.
int64_t next_video_service_ns(Connection& connection);

// The line for a failed resubmission: "ERROR resubmit video: <libusb error name>".
void log_resubmit_failure(int result) noexcept;

// What reassembly made of one payload, for its caller. Reassembly never
// writes a record itself: like a decoder that hands a filled buffer back,
// it tells its caller that a frame is finished, and the caller delivers it
// and empties the buffer before the next payload. Small enough to come back
// in a register: every packet of the stream returns one.
struct PayloadResult {
    // A frame is finished: its gathered bytes are frame_buffer, and
    // frame_damaged says whether bytes of it were lost on the bus, until the
    // caller empties it (finish_frame).
    bool finished = false;
    // The payload begins the next frame (its FID toggled, or it starts with
    // a start-of-image marker) and has not been taken yet: once the finished
    // frame is dealt with, the same payload is handed in again.
    bool again = false;
};

// Reassembly of one isochronous packet (or bulk transfer): `status` is the
// packet's libusb status, `length` the bytes received, `data` its first
// byte. Called with frame_mutex held (the handler takes it once per
// transfer, take_video_transfer); a finished frame stays in frame_buffer,
// which only the completion handler touches, until its caller is done with
// it.
PayloadResult handle_video_payload(Connection& connection, int status, uint32_t length, const uint8_t* data);

// Deals with the frame reassembly finished, in frame_buffer, then empties
// the buffer for the next one: the frame's image is handed to the record
// writer (output_queues.h) once that runs, otherwise written as a record to
// connection.output.fd and counted, or, if bytes of it were lost on the bus
// (frame_damaged), dropped and counted as damaged; nothing is written once
// the output has failed or been given up. Called with frame_mutex held.
void finish_frame(Connection& connection);

// One packet of a completed transfer, on the completion handler's path:
// hands it to reassembly (handle_video_payload) and writes every frame that
// finishes as a record to connection.output.fd (finish_frame). Inline: every
// packet that carries something passes here, and the one call per packet is
// reassembly's. Called with frame_mutex held.
inline void take_video_packet(Connection& connection, int status, uint32_t length, const uint8_t* data) {
    PayloadResult result = handle_video_payload(connection, status, length, data);
    while (result.finished) {
        finish_frame(connection);
        if (!result.again) return;
        result = handle_video_payload(connection, status, length, data);
    }
}

// True when the line with the running total of damaged frames dropped may
// be written again: at least a second after the last one.
bool damaged_drop_report_due(SteadyTime now, SteadyTime last_report);

// Counts one delivered frame and prints the first-frame and every-120th lines.
void maybe_report_frame_status(Connection& connection);

// The line due after the `delivered`-th frame record of a connection
// ("STATUS First MJPEG frame delivered to UI." for the first, the running
// count for every 120th), or empty.
std::string frame_status_line(uint64_t delivered);

// How long without a frame record before the event loop says so.
constexpr int64_t no_picture_after_ns = 5'000'000'000;

// Whether a stretch without pictures is due its one line: at least
// no_picture_after_ns since the last record (or the start of streaming), and
// not said yet for this stretch (reported_for holds the last_record_ns it was
// said for; a later record starts a new stretch).
bool no_picture_due(int64_t now_ns, int64_t last_record_ns, int64_t& reported_for);

// Called from the event loop: "STATUS No MJPEG frame from the camera in 5 s."
// once per stretch in which the camera sent no usable frame while streaming.
// A record that is still on its way to a stalled reader is not such a
// stretch (record_write_under_way).
void check_for_no_picture(PictureWatch& watch);

// Streaming has started: the 5 s of the no-picture line count from now.
void start_picture_watch(PictureWatch& watch);

// A new connection of the camera: its records are counted afresh by the
// record writer ("First MJPEG frame delivered" again).
void begin_record_output(RecordOutput& output);

// Whether standard output could no longer take a whole record during this
// connection: the run then ends with status 3.
bool record_output_failed(const RecordOutput& output);

// Steady-clock time in nanoseconds, the clock of last_record_ns.
int64_t steady_now_ns();

// A frame gathered past this many bytes without ending is dropped:
// 3 * max(max_frame_size, 1 MiB), never below 3 MiB, but never above what a
// frame of width x height pixels can come to (oversize_bytes_per_pixel per
// pixel, at least 3 MiB; not applied while the size is unknown, 0) nor
// above oversize_ceiling. A camera's dwMaxVideoFrameBufferSize is only its
// word: 0xFFFFFFFF would otherwise let a frame without end take 12 GB.
uint64_t oversize_limit(uint32_t max_frame_size, int32_t width, int32_t height);

// Three times an uncompressed 4:2:2 picture (2 bytes a pixel), which no
// MJPEG frame of that size comes near.
constexpr uint64_t oversize_bytes_per_pixel = 6;
// Above the limit of an 8K frame (7680 x 4320: 199 MB).
constexpr uint64_t oversize_ceiling = 256ull * 1024 * 1024;

// The body of the video completion handler, up to the resubmission: the
// transfer's packets (or its one bulk payload) through reassembly and into
// records, or its loss noted. Lets no exception out: libusb's C code cannot
// unwind (it would be left holding its locks). An exception (memory ran
// out while a frame was gathered) costs the frame being gathered, its
// storage given back, and one line.
void take_video_transfer(Connection& connection, const libusb_transfer& transfer);

// The line for an exception caught in a completion handler (`what` its
// what(), null for one that is no std::exception): "ERROR <where>: <what>".
// Formatted without allocating, since memory may be what ran out.
void log_handler_exception(const char* where, const char* what) noexcept;

// The JPEG image inside a gathered buffer: from the first 0xFF 0xD8 pair
// through the last 0xFF 0xD9 pair that lies wholly after the marker that
// must follow it (0xFF, any 0xFF fill bytes, a code 0xC0-0xFE other than
// 0xD0-0xD9). Empty when the buffer is shorter than 100 bytes, its first
// start of image is not followed by such a marker, or no end follows.
std::span<const uint8_t> find_jpeg_image(std::span<const uint8_t> buffer);

// Writes one whole record ("VSCP", the image length as 32-bit little-endian,
// the image) to `fd` with one writev when the descriptor has room, through
// write_whole (output.h). Returns 0 once every byte is written, otherwise the
// errno of the failed write; EOVERFLOW for an image of 4 GiB or more, which
// has no record.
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

// A record's header: "VSCP" and the image length as 32-bit little-endian.
std::array<uint8_t, 8> record_header(uint32_t length);
// With --frame-info: the frame's info record ("VSFI", 48, its fields) and
// the frame record after it, in one writev when the output has room, as
// write_frame_record writes one; `bytes_written` counts both.
int write_info_and_frame_records(int fd, const FrameInfo& info, std::span<const uint8_t> image,
                                 size_t* bytes_written = nullptr);
