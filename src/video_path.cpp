// Isochronous video transfers, UVC payload reassembly and frame records.
//
// The camera streams MJPEG over an isochronous IN endpoint. Every
// isochronous packet carries one UVC payload: a short payload header (its
// first byte is its own length, the second a bit field) followed by a piece
// of the current JPEG image. We keep eight transfers of 32 packets queued on
// the endpoint, strip the headers, gather the pieces of one image in
// SharedState::frame_buffer and, when the camera signals the end of the
// frame, write the image to standard output as one record:
//
//   "VSCP" | image length, uint32 little-endian | JPEG bytes (FF D8 ... FF D9)
//
// Reassembly (handle_video_payload) only gathers and says when a frame is
// finished; its caller on the completion handler's path (take_video_packet)
// writes the record through the output module and starts the next frame.
// Everything here runs inside libusb's event handling, one completion at a
// time; the reassembly state is only touched with frame_mutex held, which
// the handler takes once for a whole transfer (take_video_transfer).
#include "video_path.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "frame_info_path.h"
#include "log.h"
#include "output.h"
#include "output_queues.h"
#include "setup_error.h"
#include "still_capture.h"
#include "stills.h"
#include "stream_gaps.h"
#include "test_seams.h"
#include "transfer_drain.h"
#include "uvc.h"

namespace {

constexpr int video_transfer_count = 8;

// While a record is being written the picture watch waits; the event loop
// looks at it again after this long.
constexpr int64_t picture_recheck_ns = 50'000'000;


// A gathered buffer shorter than this cannot hold a real picture.
constexpr size_t min_frame_bytes = 100;

// The longest payload header UVC defines: the two fixed bytes, the 4-byte
// presentation time stamp and the 6-byte source clock reference.
constexpr uint32_t max_header_length = 12;

// The record step shared by emit_mjpeg_frame_from_buffer and the frame
// finishing below. `write_error` is 0 unless the record was cut and its write
// failed, which tells a refused frame (no image: silently lost) from a broken
// output (the stream is over).
// `watch`, when given, is the stream whose picture watch learns of the
// write: the camera sent a usable picture, and while the record goes out the
// reader, not the camera, decides when the next one can come.
bool emit_frame_record(int fd, std::span<const uint8_t> buffer, int& write_error, size_t& bytes_written,
                       PictureWatch* watch = nullptr) {
    write_error = 0;
    bytes_written = 0;
    const std::span<const uint8_t> image = find_jpeg_image(buffer);
    // An image of 4 GiB or more does not fit the 32-bit length field; it is
    // refused like a frame without an image rather than ending the stream.
    if (image.empty() || image.size() > UINT32_MAX) return false;
    if (watch != nullptr) {
        watch->last_record_ns.store(steady_now_ns());
        watch->record_write_under_way.store(true);
    }
    write_error = write_frame_record(fd, image, &bytes_written);
    if (watch != nullptr) watch->record_write_under_way.store(false);
    return write_error == 0;
}

// A record could not be written whole. Only the first loss is reported: a
// broken stream (no later record could be trusted to arrive whole) or,
// after the stop, a reader given up before the record began.
void report_record_loss(Connection& connection, int err, size_t bytes_written) {
    const RecordLoss loss = record_loss(err, bytes_written);
    std::atomic<bool>& reported = loss.broken ? connection.output.failed : connection.output.stopped;
    if (!reported.exchange(true)) log_line(loss.line);
    if (loss.ends_run) g_running.store(false);
}

// Drops are counted as they happen but reported at most once a second, at
// the end of a later frame, so that a burst of damage costs one line.
void report_damaged_drops(FrameDamage& damage) {
    if (damage.dropped == damage.reported) return;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!damaged_drop_report_due(now, damage.last_report)) return;
    damage.last_report = now;
    damage.reported = damage.dropped;
    char line[64];
    const int n = std::snprintf(line, sizeof(line), "STATUS Dropped damaged MJPEG frames: %llu",
                                static_cast<unsigned long long>(damage.dropped));
    log_line(std::string_view(line, static_cast<size_t>(n)));
}

// Empties the buffer for the next frame (clear() keeps the storage, so once
// the largest frame has been seen reassembly no longer allocates); whatever
// damage the old bytes had goes with them. frame_mutex is held.
void empty_frame(Connection& connection) {
    SharedState& state = connection.state;
    state.frame_buffer.clear();
    connection.damage.frame_damaged = false;
}

// Bytes of the stream were lost (a failed packet, a failed transfer). If a
// frame is being gathered they belonged to it, or may have; with an empty
// buffer they fell between two frames, or were the start of one, which then
// lacks its start-of-image marker and is refused anyway. frame_mutex is
// held.
void note_lost_bytes(Connection& connection) {
    if (!connection.state.frame_buffer.empty()) connection.damage.frame_damaged = true;
    note_stamp_loss(connection.stamps);
}

// Whether reassembly would do anything with a packet that arrived without
// error: not with one shorter than a header (most packets between frames are
// empty), nor with a header-only payload that neither ends nor breaks a
// frame nor moves on to the next one (a camera that sends headers while it
// has no image data). Those are skipped without a call; every other packet
// goes through handle_video_payload. frame_mutex is held.
bool payload_matters(const SharedState& state, uint32_t length, const uint8_t* data) {
    if (length < 2) return false;
    if (data[0] != length) return true;
    const uint8_t flags = data[1];
    return (flags & (UVC_STREAM_EOF | UVC_STREAM_ERR)) != 0 || state.last_fid != (flags & UVC_STREAM_FID) ||
           ((flags & UVC_STREAM_STI) != 0) != state.frame_still;
}

// The code of a marker that may follow a start of image: 0xC0 to 0xFE
// (frame headers, tables, APPn, comments), but not a restart marker
// (0xD0-0xD7, only inside coded data) nor another start or an end of image.
bool is_segment_marker_code(uint8_t code) { return code >= 0xC0 && code != 0xFF && (code < 0xD0 || code > 0xD9); }

bool begins_with_soi(const uint8_t* payload, uint32_t length) {
    return length >= 2 && payload[0] == 0xFF && payload[1] == 0xD8;
}

// The SOF counter in the SCR of a packet's payload header, or -1.
int packet_scr_sof(int status, uint32_t length, const uint8_t* data) {
    if (status != 0 || length <= 2) return -1;
    const uint32_t header_length = data[0];
    if (header_length <= 1 || header_length >= length) return -1;
    return scr_sof_of(data, header_length);
}

// bInterval of the streaming endpoint in the chosen alternate setting; 1
// when it cannot be found (the usual value for a camera's video endpoint).
uint8_t iso_endpoint_interval(libusb_device_handle* handle, int vs_if, int alt, uint8_t ep) {
    libusb_config_descriptor* config = nullptr;
    if (handle == nullptr || libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return 1;
    uint8_t interval = 1;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = intf.altsetting[a];
            if (d.bInterfaceNumber != vs_if || d.bAlternateSetting != alt) continue;
            for (int e = 0; e < d.bNumEndpoints; ++e)
                if (d.endpoint[e].bEndpointAddress == ep) interval = d.endpoint[e].bInterval;
        }
    }
    libusb_free_config_descriptor(config);
    return interval;
}

GapWatch::Submission* iso_submission_of(Connection& connection, const libusb_transfer* transfer) {
    for (GapWatch::Submission& s : connection.gaps.submissions)
        if (s.transfer == transfer) return &s;
    return nullptr;
}

// A video transfer went on the endpoint at `at`: its place in the chain of
// windows, and whether the endpoint had run dry before it.
void note_iso_submission(Connection& connection, const libusb_transfer* transfer, int64_t at) {
    bool after_gap = false;
    const uint64_t number = timeline_submitted(connection.gaps.timeline, at, after_gap);
    for (GapWatch::Submission& s : connection.gaps.submissions)
        if (s.transfer == transfer) {
            s = {transfer, number, after_gap, at, true, false};
            return;
        }
    connection.gaps.submissions.push_back({transfer, number, after_gap, at, true, false});
}

// A still image the camera sent between two video frames: never a video
// frame, whatever its size. It goes to the still under way with, under
// --frame-info, the frame's information: the camera began it, so it has its
// number, and the losses counted before it go in its record. One that no
// still waits for is lost like any frame that does not come out, and so is
// one that lost bytes (the still fails). frame_mutex is held.
void finish_sti_frame(Connection& connection) {
    std::optional<FrameInfo> info;
    if (connection.stamps.enabled) info = finish_stamp(connection.stamps, !connection.damage.frame_damaged);
    const bool taken = still_frame_finished(connection.still, connection.state.frame_buffer,
                                            connection.damage.frame_damaged, true, info ? &*info : nullptr);
    if (info && !taken) connection.stamps.numbering.lost_pending += info->lost_before + 1;
    empty_frame(connection);
}

}  // namespace

uint64_t oversize_limit(uint32_t max_frame_size, int32_t width, int32_t height) {
    constexpr uint64_t mib = 1048576;
    uint64_t limit = std::min(3 * std::max<uint64_t>(max_frame_size, mib), oversize_ceiling);
    if (width > 0 && height > 0) {
        const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
        limit = std::min(limit, std::max<uint64_t>(pixels * oversize_bytes_per_pixel, 3 * mib));
    }
    return limit;
}

std::span<const uint8_t> find_jpeg_image(std::span<const uint8_t> buffer) {
    if (buffer.size() < min_frame_bytes) return {};
    const uint8_t* const base = buffer.data();
    const size_t size = buffer.size();

    // Start of image: the first 0xFF followed by 0xD8. memchr keeps the scan
    // fast over long runs that hold no 0xFF at all.
    size_t soi = size;
    for (size_t from = 0; from + 1 < size;) {
        const auto* ff = static_cast<const uint8_t*>(std::memchr(base + from, 0xFF, size - 1 - from));
        if (ff == nullptr) break;
        const auto at = static_cast<size_t>(ff - base);
        if (base[at + 1] == 0xD8) {
            soi = at;
            break;
        }
        from = at + 1;
    }
    if (soi == size) return {};

    // A JPEG goes on from its start of image with a marker (0xFF, perhaps
    // more 0xFF fill bytes, then the marker's code): the tables, an APPn
    // segment, the frame header. Noise that happens to hold FF D8 rarely
    // does, and is no picture.
    size_t marker = soi + 2;
    if (marker >= size || base[marker] != 0xFF) return {};
    while (marker < size && base[marker] == 0xFF) ++marker;
    if (marker >= size || !is_segment_marker_code(base[marker])) return {};

    // End of image: the last 0xD9 preceded by 0xFF, the pair lying wholly
    // after that marker. Taking the last one keeps the marker of an
    // embedded thumbnail from cutting the picture short.
    const size_t lowest_d9 = marker + 2;
    for (size_t until = size; until > lowest_d9;) {
        const auto* d9 = static_cast<const uint8_t*>(::memrchr(base + lowest_d9, 0xD9, until - lowest_d9));
        if (d9 == nullptr) break;
        const auto at = static_cast<size_t>(d9 - base);
        if (base[at - 1] == 0xFF) return buffer.subspan(soi, at + 1 - soi);
        until = at;
    }
    return {};
}

void start_next_frame(Connection& connection) {
    SharedState& state = connection.state;
    std::lock_guard<std::mutex> lock(state.frame_mutex);
    empty_frame(connection);
}

// The frame is complete: write it out and count it, or, if bytes of it were
// lost on the bus, drop it (a JPEG with a hole decodes to grey or smeared
// blocks); then start the next one. frame_mutex is held.
void finish_frame(Connection& connection) {
    SharedState& state = connection.state;
    if (state.frame_still) {
        finish_sti_frame(connection);
        return;
    }
    if (output_writers_started()) {
        // The record writer takes it from here; the handler never waits for
        // the reader. The picture counts as come from the camera now, fast
        // reader or not.
        bool delivered = false;
        if (connection.damage.frame_damaged) {
            if (!find_jpeg_image(state.frame_buffer).empty()) ++connection.damage.dropped;
        } else if (!frame_output_closed()) {
            const std::span<const uint8_t> image = find_jpeg_image(state.frame_buffer);
            if (!image.empty() && image.size() <= UINT32_MAX) {
                connection.picture.last_record_ns.store(steady_now_ns());
                delivered = true;
                std::optional<FrameInfo> info;
                if (connection.stamps.enabled) info = finish_stamp(connection.stamps, true);
                // A camera without a still method: the still is this frame,
                // and its information the frame's.
                const FrameInfo* const frame_info = info ? &*info : nullptr;
                still_frame_finished(connection.still, image, false, false, frame_info);
                queue_frame(state.frame_buffer, image, connection.output.session, frame_info);
            }
        }
        // A frame that does not come out keeps its number: a gap.
        if (connection.stamps.enabled && !delivered) finish_stamp(connection.stamps, false);
        report_damaged_drops(connection.damage);
        empty_frame(connection);
        return;
    }
    if (!connection.output.failed.load() && !connection.output.stopped.load()) {
        int write_error = 0;
        size_t bytes_written = 0;
        if (connection.damage.frame_damaged) {
            // Counted only when it would have been written: a frame without
            // an image is refused whole or damaged.
            if (!find_jpeg_image(state.frame_buffer).empty()) ++connection.damage.dropped;
        } else {
            still_frame_finished(connection.still, state.frame_buffer, false, false);
            if (emit_frame_record(connection.output.fd, state.frame_buffer, write_error, bytes_written,
                                  &connection.picture)) {
                maybe_report_frame_status(connection);
            } else if (write_error != 0) {
                report_record_loss(connection, write_error, bytes_written);
            }
        }
        report_damaged_drops(connection.damage);
    }
    empty_frame(connection);
}

std::array<uint8_t, 8> record_header(uint32_t length) {
    return {'V',
            'S',
            'C',
            'P',
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

int write_frame_record(int fd, std::span<const uint8_t> image, size_t* bytes_written) {
    if (image.size() > UINT32_MAX) {
        if (bytes_written != nullptr) *bytes_written = 0;
        return EOVERFLOW;
    }
    std::array<uint8_t, 8> header = record_header(static_cast<uint32_t>(image.size()));
    // Header and image go out together, in one writev when the output has
    // room for them: the reader always sees whole records.
    iovec iov[2];
    iov[0].iov_base = header.data();
    iov[0].iov_len = header.size();
    iov[1].iov_base = const_cast<uint8_t*>(image.data());
    iov[1].iov_len = image.size();
    return write_whole(fd, iov, 2, bytes_written);
}

bool emit_mjpeg_frame_from_buffer(const std::vector<uint8_t>& buffer, int fd) {
    int write_error = 0;
    size_t bytes_written = 0;
    return emit_frame_record(fd, buffer, write_error, bytes_written);
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool no_picture_due(int64_t now_ns, int64_t last_record_ns, int64_t& reported_for) {
    if (reported_for == last_record_ns) return false;
    if (now_ns - last_record_ns < no_picture_after_ns) return false;
    reported_for = last_record_ns;
    return true;
}

void check_for_no_picture(PictureWatch& watch) {
    // A record on its way to a reader that has stopped taking it: the
    // camera is not to blame. The stretch is measured from the frame's
    // arrival and its record's end, so only a camera that sends nothing
    // usable for 5 s gets the line.
    if (watch.record_write_under_way.load()) return;
    if (no_picture_due(steady_now_ns(), watch.last_record_ns.load(), watch.reported_for))
        log_line("STATUS No MJPEG frame from the camera in 5 s.");
}

void start_picture_watch(PictureWatch& watch) { watch.last_record_ns.store(steady_now_ns()); }

void begin_record_output(RecordOutput& output) { output.session = begin_output_session(); }

bool record_output_failed(const RecordOutput& output) { return output.failed.load(); }

void maybe_report_frame_status(Connection& connection) {
    SharedState& state = connection.state;
    connection.picture.last_record_ns.store(steady_now_ns());
    const uint64_t delivered = ++state.frames_delivered;
    if (delivered == 1) {
        log_line("STATUS First MJPEG frame delivered to UI.");
    } else if (delivered % 120 == 0) {
        // Formatted on the stack: nothing on the streaming path allocates.
        char line[64];
        const int n = std::snprintf(line, sizeof(line), "STATUS libusb MJPEG frames delivered: %llu",
                                    static_cast<unsigned long long>(delivered));
        log_line(std::string_view(line, static_cast<size_t>(n)));
    }
}

std::string frame_status_line(uint64_t delivered) {
    if (delivered == 1) return "STATUS First MJPEG frame delivered to UI.";
    if (delivered % 120 == 0) return "STATUS libusb MJPEG frames delivered: " + std::to_string(delivered);
    return {};
}

bool damaged_drop_report_due(SteadyTime now, SteadyTime last_report) {
    return now - last_report >= std::chrono::seconds(1);
}

PayloadResult handle_video_payload(Connection& connection, int status, uint32_t length, const uint8_t* data) {
    SharedState& state = connection.state;
    PayloadResult result;
    // A packet that failed lost whatever it carried.
    if (status != 0) {
        note_lost_bytes(connection);
        return result;
    }
    if (length < 2) return result;
    // bHeaderLength counts itself; the payload data starts right after the
    // header. A header longer than the packet is impossible, and its bits
    // are not trusted. A header that is the whole packet is a payload
    // without data, which many cameras send to end a frame (its EOF
    // counts, as uvcvideo counts it); one longer than any header UVC
    // defines is refused, not taken for the end of a frame.
    const uint32_t header_length = data[0];
    if (header_length < 2 || header_length > length) return result;
    if (header_length == length && header_length > max_header_length) return result;

    const uint8_t flags = data[1];
    const int32_t fid = flags & UVC_STREAM_FID;
    const bool sti = (flags & UVC_STREAM_STI) != 0;

    std::vector<uint8_t>& buffer = state.frame_buffer;

    if (flags & UVC_STREAM_ERR) {
        // The camera lost part of this frame: what we have is useless. The
        // rest of the frame (same FID) gathers into the empty buffer and is
        // refused at its end for want of a start-of-image marker.
        state.last_fid = fid;
        empty_frame(connection);
        return result;
    }

    const uint8_t* payload = data + header_length;
    const uint32_t payload_length = length - header_length;

    // A toggled FID means the camera has moved on to the next frame, even if
    // it never flagged the end of the previous one. Cameras that neither
    // toggle FID nor set EOF still start every image with a JPEG
    // start-of-image marker at the head of a payload (camera_behaviours.cpp
    // names them). Either way the frame
    // so far is finished first, and this payload comes again to start the
    // next one.
    const bool fid_toggled = state.last_fid != -1 && state.last_fid != fid;
    state.last_fid = fid;
    const bool image_starts = connection.plan.split_at_start_of_image && begins_with_soi(payload, payload_length);
    // A still between two video frames has its own FID; the STI bit going
    // on or off ends a frame as well, for a camera that does not toggle it.
    const bool still_turn = sti != state.frame_still;
    if (!buffer.empty() && (fid_toggled || image_starts || still_turn)) {
        result.finished = true;
        result.again = true;
        return result;
    }

    if (buffer.empty()) state.frame_still = sti;
    buffer.insert(buffer.end(), payload, payload + payload_length);
    // --frame-info: the header's clock and the frame's number and times.
    if (connection.stamps.enabled) stamp_taken_payload(connection.stamps, data, header_length, payload_length, fid);

    // An end of frame with nothing gathered (a header-only payload after
    // the frame already ended) ends nothing.
    if ((flags & UVC_STREAM_EOF) && !buffer.empty()) {
        result.finished = true;
        return result;
    }
    if (buffer.size() > oversize_limit(state.max_frame_size, state.width, state.height)) {
        // No end in sight: the frame boundaries were lost. Start afresh
        // rather than grow without bound.
        log_line("STATUS Dropped oversized partial MJPEG buffer: " + std::to_string(buffer.size()) + " bytes");
        empty_frame(connection);
    }
    return result;
}

void log_handler_exception(const char* where, const char* what) noexcept {
    char line[256];
    const int n =
        std::snprintf(line, sizeof(line), "ERROR %s: %s", where, what != nullptr ? what : "unknown exception");
    if (n <= 0) return;
    try {
        log_line(std::string_view(line, std::min(static_cast<size_t>(n), sizeof(line) - 1)));
    } catch (...) {  // nowhere left to say it
    }
}

void take_video_transfer(Connection& connection, const libusb_transfer& transfer) {
    SharedState& state = connection.state;
    // With --frame-info: when the transfer's payloads arrived, once for all.
    const int64_t stamps_done = connection.stamps.enabled ? steady_now_ns() : 0;
    try {
        // The endpoint ran dry before this transfer went on it: whatever the
        // camera sent meanwhile is missing from the frame being gathered.
        bool after_gap = false;
        bool timed_out = false;
        if (transfer.type != LIBUSB_TRANSFER_TYPE_BULK) {
            std::lock_guard<std::mutex> lock(connection.gaps.mutex);
            GapWatch::Submission* submission = iso_submission_of(connection, &transfer);
            if (submission != nullptr) {
                after_gap = submission->after_gap;
                timed_out = submission->timed_out && transfer.status == LIBUSB_TRANSFER_CANCELLED;
                submission->in_flight = false;
                submission->timed_out = false;
                if (transfer.status == LIBUSB_TRANSFER_COMPLETED)
                    timeline_completed(connection.gaps.timeline, submission->number, steady_now_ns());
            }
        }
        // Reassembly's state is the handler's alone: one lock for all the
        // transfer's packets rather than one for each of them.
        std::unique_lock<std::mutex> lock(state.frame_mutex);
        if (after_gap) note_lost_bytes(connection);
        // Cancelled by the event loop for its timeout: a transfer that timed
        // out, as libusb would have reported it.
        switch (timed_out ? LIBUSB_TRANSFER_TIMED_OUT : transfer.status) {
        case LIBUSB_TRANSFER_COMPLETED:
            // A bulk camera ends each payload with a short packet (or fills the
            // transfer exactly), so one transfer is one payload.
            if (transfer.type == LIBUSB_TRANSFER_TYPE_BULK) {
                if (stamps_done != 0) set_transfer_times(connection.stamps, stamps_done, 1, 0, transfer.buffer, 0);
                take_video_packet(connection, LIBUSB_TRANSFER_COMPLETED, static_cast<uint32_t>(transfer.actual_length),
                                  transfer.buffer);
                break;
            }
            if (stamps_done != 0)
                set_transfer_times(connection.stamps, stamps_done, transfer.num_iso_packets, connection.gaps.slot_ns,
                                   transfer.buffer,
                                   transfer.num_iso_packets > 0 ? transfer.iso_packet_desc[0].length : 0);
            // Each packet sits at its fixed slot of the buffer, whatever the
            // earlier packets received.
            for (int i = 0; i < transfer.num_iso_packets; ++i) {
                const libusb_iso_packet_descriptor& packet = transfer.iso_packet_desc[i];
                const uint8_t* data = libusb_get_iso_packet_buffer_simple(const_cast<libusb_transfer*>(&transfer),
                                                                          static_cast<unsigned int>(i));
                if (packet.status == 0 && !payload_matters(state, packet.actual_length, data)) {
                    // Neither carries an SCR that the gap check reads: its
                    // slot only counts.
                    ++connection.gaps.scr_track.slots_since;
                    continue;
                }
                if (scr_shows_gap(connection.gaps.scr_track, packet_scr_sof(packet.status, packet.actual_length, data),
                                  connection.gaps.slot_ns))
                    note_lost_bytes(connection);
                take_video_packet(connection, packet.status, packet.actual_length, data);
            }
            break;
        case LIBUSB_TRANSFER_CANCELLED:
        case LIBUSB_TRANSFER_NO_DEVICE:
            // Its packets are never looked at: what they carried is lost.
            note_lost_bytes(connection);
            break;
        default:
            // libusb names transfer statuses too (LIBUSB_TRANSFER_TIMED_OUT, ...).
            log_line(std::string("STATUS video transfer: ") +
                     libusb_error_name(timed_out ? LIBUSB_TRANSFER_TIMED_OUT : transfer.status));
            note_lost_bytes(connection);
            break;
        }
        // The press's line is resolved under the lock of its own.
        lock.unlock();
        if (stamps_done != 0) resolve_photo_press(connection, stamps_done);
        return;
    } catch (const std::exception& e) {
        log_handler_exception("video transfer handler, MJPEG frame dropped", e.what());
    } catch (...) {
        log_handler_exception("video transfer handler, MJPEG frame dropped", nullptr);
    }
    // The frame being gathered is lost, and the memory it held goes back
    // (swapping with an empty vector allocates nothing). The lock was let go
    // as the exception left the transfer's packets.
    std::lock_guard<std::mutex> lock(state.frame_mutex);
    std::vector<uint8_t>().swap(state.frame_buffer);
    connection.damage.frame_damaged = false;
}

void LIBUSB_CALL video_callback(libusb_transfer* transfer) {
    Connection& connection = *static_cast<Connection*>(transfer->user_data);
    // Once a stop is requested the transfer stays idle, so that shutdown's
    // cancel-and-drain finds it quiet; letting it go is the last thing done
    // with it, for shutdown may free it from then on. A mode change stops
    // the video stream the same way: what its transfers still bring belongs
    // to the old mode and goes with the frame being gathered.
    if (!video_streaming(connection)) {
        transfer_let_go(connection.returns, transfer);
        return;
    }

    take_video_transfer(connection, *transfer);

    // Writing records may have taken a while; a stop requested meanwhile
    // (or a lost reader, or a mode change) keeps this transfer out of
    // circulation.
    if (!video_streaming(connection)) {
        transfer_let_go(connection.returns, transfer);
        return;
    }
    int r = 0;
    {
        // The chain of transfer windows follows the order in which the
        // transfers go on the endpoint, whichever thread submits them (the
        // event loop's retries too).
        std::lock_guard<std::mutex> lock(connection.gaps.mutex);
        const int64_t submitted_at = steady_now_ns();
        r = libusb_submit_transfer(transfer);
        if (r == 0 && transfer->type != LIBUSB_TRANSFER_TYPE_BULK)
            note_iso_submission(connection, transfer, submitted_at);
    }
    if (r == 0) return;
    log_resubmit_failure(r);
    if (r == LIBUSB_ERROR_NO_DEVICE) {
        connection.life.video_transfers_gone.fetch_add(1);
        transfer_let_go(connection.returns, transfer);
        return;
    }
    // Perhaps only for now (the kernel short of memory): the event loop
    // tries again. Let go before the event loop can see it waiting and take
    // it back; nothing here touches the transfer afterwards. The list has
    // room for every video transfer, so the push allocates nothing.
    transfer_let_go(connection.returns, transfer);
    std::lock_guard<std::mutex> lock(connection.retries.mutex);
    if (connection.retries.waiting.size() < connection.retries.waiting.capacity()) {
        connection.retries.waiting.push_back(VideoRetry{
            transfer, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(video_resubmit_pause_ms)});
    } else {
        connection.life.video_transfers_given_up.fetch_add(1);
    }
}

void log_resubmit_failure(int result) noexcept {
    char line[96];
    const int n = std::snprintf(line, sizeof(line), "ERROR resubmit video: %s", libusb_error_name(result));
    if (n > 0) log_line(std::string_view(line, std::min(static_cast<size_t>(n), sizeof(line) - 1)));
}

void service_video_retries(Connection& connection) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // After the stop (or the end of the connection) a waiting transfer stays
    // let go, for the drain.
    while (session_running(connection)) {
        VideoRetry retry;
        {
            std::lock_guard<std::mutex> lock(connection.retries.mutex);
            auto& waiting = connection.retries.waiting;
            const auto due =
                std::find_if(waiting.begin(), waiting.end(), [now](const VideoRetry& w) { return w.retry_at <= now; });
            if (due == waiting.end()) return;
            retry = *due;
            waiting.erase(due);
        }
        // libusb holds it again from the submission on: a handler (on
        // another thread that handles events) may see it complete at once.
        transfer_taken_back(connection.returns, retry.transfer);
        int r = 0;
        {
            std::lock_guard<std::mutex> lock(connection.gaps.mutex);
            const int64_t submitted_at = steady_now_ns();
            r = libusb_submit_transfer(retry.transfer);
            if (r == 0 && retry.transfer->type != LIBUSB_TRANSFER_TYPE_BULK)
                note_iso_submission(connection, retry.transfer, submitted_at);
        }
        if (r == 0) {
            const int tries = retry.failed_retries + 1;
            log_line("STATUS Video transfer back on the endpoint after " + std::to_string(tries) +
                     (tries == 1 ? " retry." : " retries."));
            continue;
        }
        transfer_let_go(connection.returns, retry.transfer);
        if (r == LIBUSB_ERROR_NO_DEVICE) {
            log_resubmit_failure(r);
            connection.life.video_transfers_gone.fetch_add(1);
            continue;
        }
        if (++retry.failed_retries >= video_resubmit_retries) {
            log_line("ERROR Video transfer given up after " + std::to_string(retry.failed_retries) +
                     " failed retries: " + libusb_error_name(r));
            connection.life.video_transfers_given_up.fetch_add(1);
            continue;
        }
        retry.retry_at = now + std::chrono::milliseconds(video_resubmit_pause_ms);
        std::lock_guard<std::mutex> lock(connection.retries.mutex);
        connection.retries.waiting.push_back(retry);
    }
}

void expire_video_transfers(Connection& connection) {
    const int64_t now = steady_now_ns();
    std::array<libusb_transfer*, video_transfer_count> expired{};
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(connection.gaps.mutex);
        for (GapWatch::Submission& s : connection.gaps.submissions) {
            if (!s.in_flight || s.timed_out || now - s.submitted_at < video_transfer_timeout_ns) continue;
            if (count == expired.size()) break;
            s.timed_out = true;
            expired[count++] = const_cast<libusb_transfer*>(s.transfer);
        }
    }
    // Its cancellation comes back through the handler, which reports it as
    // a timeout and puts the transfer back on the endpoint; one that
    // completed meanwhile cannot be cancelled and counts as completed.
    for (size_t i = 0; i < count; ++i) libusb_cancel_transfer(expired[i]);
}

int64_t next_video_service_ns(Connection& connection) {
    int64_t due = INT64_MAX;
    {
        std::lock_guard<std::mutex> lock(connection.retries.mutex);
        for (const VideoRetry& retry : connection.retries.waiting)
            due = std::min<int64_t>(
                due, std::chrono::duration_cast<std::chrono::nanoseconds>(retry.retry_at.time_since_epoch()).count());
    }
    {
        std::lock_guard<std::mutex> lock(connection.gaps.mutex);
        for (const GapWatch::Submission& s : connection.gaps.submissions)
            if (s.in_flight && !s.timed_out) due = std::min(due, s.submitted_at + video_transfer_timeout_ns);
    }
    const PictureWatch& watch = connection.picture;
    const int64_t last = watch.last_record_ns.load();
    if (watch.record_write_under_way.load()) {
        // The watch waits while a record goes out: look again a little later.
        due = std::min(due, steady_now_ns() + picture_recheck_ns);
    } else if (watch.reported_for != last) {
        due = std::min(due, last + no_picture_after_ns);
    }
    return due;
}

void submit_video_transfers(Connection& connection, std::vector<libusb_transfer*>& transfers) {
    SharedState& state = connection.state;
    const bool bulk = connection.plan.bulk;
    const int packets = bulk ? 0 : state.packets_per_transfer;
    if (!bulk) {
        // Where the transfers lie on the bus: each covers its packets' service
        // intervals, right after the one before it.
        const libusb_speed speed = static_cast<libusb_speed>(libusb_get_device_speed(libusb_get_device(state.handle)));
        connection.gaps.timeline = IsoTimeline{};
        connection.gaps.timeline.window_ns = iso_window_ns(
            packets, iso_endpoint_interval(state.handle, state.vs_if, state.alt_setting, state.video_ep), speed);
        connection.gaps.slot_ns = packets > 0 ? connection.gaps.timeline.window_ns / packets : 0;
        connection.gaps.submissions.reserve(video_transfer_count);
    }
    const size_t slots = bulk ? 1 : static_cast<size_t>(packets);
    const int length = static_cast<int>(slots) * state.payload_size;
    // Make room first: once submitted, a transfer must get onto the list
    // (for shutdown to cancel and free it) without a failing allocation.
    transfers.reserve(transfers.size() + video_transfer_count);
    {
        std::lock_guard<std::mutex> lock(connection.retries.mutex);
        connection.retries.waiting.reserve(video_transfer_count);
    }
    for (int n = 0; n < video_transfer_count; ++n) {
        TransferPtr transfer = alloc_transfer(packets, slots * static_cast<size_t>(state.payload_size), state.handle);
        if (transfer == nullptr) fail_setup("allocation failed");
        if (bulk) {
            // No timeout: a bulk camera sends nothing between its frames,
            // for as long as the frame interval lasts.
            libusb_fill_bulk_transfer(transfer.get(), state.handle, state.video_ep, transfer->buffer, length,
                                      video_callback, &connection, 0);
        } else {
            // The timeout is the event loop's (expire_video_transfers): given
            // to libusb, every completion would re-arm its timer, a system
            // call per transfer.
            libusb_fill_iso_transfer(transfer.get(), state.handle, state.video_ep, transfer->buffer, length, packets,
                                     video_callback, &connection, 0);
            libusb_set_iso_packet_lengths(transfer.get(), static_cast<unsigned int>(state.payload_size));
        }

        // A transfer libusb never took is freed on the way out, by `transfer`.
        int r = 0;
        {
            std::lock_guard<std::mutex> lock(connection.gaps.mutex);
            const int64_t submitted_at = steady_now_ns();
            r = libusb_submit_transfer(transfer.get());
            if (r == 0 && !bulk) note_iso_submission(connection, transfer.get(), submitted_at);
        }
        if (r != 0) {
            fail_setup(std::string(bulk ? "submit bulk failed: " : "submit iso failed: ") + libusb_error_name(r));
        }
        transfers.push_back(transfer.release());
    }
}

int write_info_and_frame_records(int fd, const FrameInfo& info, std::span<const uint8_t> image, size_t* bytes_written) {
    if (image.size() > UINT32_MAX) {
        if (bytes_written != nullptr) *bytes_written = 0;
        return EOVERFLOW;
    }
    std::array<uint8_t, 8 + frame_info_size> info_record = frame_info_record_bytes(info);
    std::array<uint8_t, 8> header = record_header(static_cast<uint32_t>(image.size()));
    // The pair goes out whole, like one record: a reader never sees an info
    // record without its frame.
    iovec iov[3];
    iov[0].iov_base = info_record.data();
    iov[0].iov_len = info_record.size();
    iov[1].iov_base = header.data();
    iov[1].iov_len = header.size();
    iov[2].iov_base = const_cast<uint8_t*>(image.data());
    iov[2].iov_len = image.size();
    return write_whole(fd, iov, 3, bytes_written);
}
