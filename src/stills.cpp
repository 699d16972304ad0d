#include "stills.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "command_replies.h"
#include "frame_info.h"
#include "le_bytes.h"
#include "log.h"
#include "output_queues.h"
#include "transfer_drain.h"
#include "usb_setup.h"
#include "uvc.h"
#include "video_path.h"

namespace {

// Bulk transfers queued on the still endpoint while a still comes: each
// completion goes straight back, so a few keep the camera sending.
constexpr int still_transfer_count = 4;
constexpr size_t min_still_transfer = 512;
// How long the asking thread waits for the still endpoint's transfers to
// come back after it cancelled them.
constexpr auto still_cancel_bound = std::chrono::milliseconds(1000);

// The longest payload header UVC defines.
constexpr uint32_t max_header_length = 12;

// The still image controls of the streaming interface, by the names its
// lines give them.
struct StillControl {
    uint8_t selector;
    const char* subject;
};
constexpr StillControl still_probe{UVC_VS_STILL_PROBE_CONTROL, "still probe"};
constexpr StillControl still_commit{UVC_VS_STILL_COMMIT_CONTROL, "still commit"};
constexpr StillControl still_trigger{UVC_VS_STILL_IMAGE_TRIGGER_CONTROL, "still trigger"};

// One still control request; `data` is sent (SET_CUR) or filled with the
// answer (GET_CUR). Empty when it went through, else why not; `gone` when
// the connection went meanwhile (nothing is to be said then).
std::string still_request(Connection& connection, const CameraRequester& requester, uint8_t request,
                          const StillControl& control, std::span<uint8_t> data, bool& gone) {
    ControlRequest r;
    r.request = request;
    r.value = static_cast<uint16_t>(control.selector << 8);
    r.index = static_cast<uint16_t>(connection.state.vs_if & 0xFF);
    r.length = static_cast<uint16_t>(data.size());
    if (request == UVC_SET_CUR) r.data.assign(data.begin(), data.end());
    const RequestAnswer answer = requester(r);
    if (answer.kind == AnswerKind::ok) {
        if (request != UVC_SET_CUR)
            std::copy_n(answer.data.begin(), std::min(answer.data.size(), data.size()), data.begin());
        return {};
    }
    gone = answer.kind == AnswerKind::disconnected;
    return without_error_word(request_error_line(answer, request, control.subject, connection.state.vc_if, requester));
}

// Waits, the mutex held, until `done` or the connection ends or `deadline`.
template <typename Done>
void wait_until(Connection& connection, std::unique_lock<std::mutex>& lock,
                std::chrono::steady_clock::time_point deadline, Done done) {
    StillCapture& still = connection.still;
    // Woken by the handlers; the stop is seen within a slice.
    while (!done() && !still.closed && session_running(connection) && std::chrono::steady_clock::now() < deadline)
        still.changed.wait_for(lock, std::chrono::milliseconds(50));
}

void arm(StillCapture& still, StillSource source) {
    std::lock_guard<std::mutex> lock(still.mutex);
    still.awaiting = source;
    still.arrived = false;
    still.damaged = false;
    still.device_gone = false;
    still.image.clear();
    still.gather = StillGather{};
    still.info.reset();
    still.wants_video_frame.store(source == StillSource::video_frame);
}

void disarm(StillCapture& still) {
    std::lock_guard<std::mutex> lock(still.mutex);
    still.awaiting = StillSource::nothing;
    still.wants_video_frame.store(false);
}

// Method 3: the still endpoint's transfers, long enough for the payloads the
// camera answered. Reused from still to still; allocated anew (all being
// back) when a still answers longer payloads or comes over another
// endpoint. A transfer not on the endpoint
// counts as let go, so that the stop's drain never waits for it. The
// still's mutex is held: the teardown takes them under it.
bool ready_still_transfers(Connection& connection, size_t length) {
    StillCapture& still = connection.still;
    if (!still.transfers.empty() && still.transfer_length >= length &&
        still.transfers.front()->endpoint == still.plan.endpoint)
        return true;
    for (libusb_transfer* t : still.transfers) {
        transfer_taken_back(connection.returns, t);
        TransferFree{}(t);
    }
    still.transfers.clear();
    still.transfer_length = 0;
    for (int i = 0; i < still_transfer_count; ++i) {
        TransferPtr t = alloc_transfer(0, length);
        if (t == nullptr) return false;
        libusb_fill_bulk_transfer(t.get(), connection.state.handle, still.plan.endpoint, t->buffer,
                                  static_cast<int>(length), still_endpoint_callback, &connection, 0);
        transfer_let_go(connection.returns, t.get());
        still.transfers.push_back(t.release());
    }
    still.transfer_length = length;
    return true;
}

// Puts the still transfers on the endpoint. Empty when they went, else why not.
std::string submit_still_transfers(Connection& connection) {
    StillCapture& still = connection.still;
    std::lock_guard<std::mutex> lock(still.mutex);
    // The teardown has the transfers now: nothing goes on the endpoint.
    if (still.closed) return "the connection ended";
    for (libusb_transfer* t : still.transfers) {
        transfer_taken_back(connection.returns, t);
        const int r = libusb_submit_transfer(t);
        if (r != 0) {
            transfer_let_go(connection.returns, t);
            return std::string("submit still endpoint transfer failed: ") + libusb_error_name(r);
        }
        ++still.in_flight;
    }
    return {};
}

// Takes the still transfers off the endpoint and waits until each is back
// (the event loop handles their cancellation), or the connection ends: the
// stop's drain then takes what is left.
void recall_still_transfers(Connection& connection) {
    StillCapture& still = connection.still;
    std::unique_lock<std::mutex> lock(still.mutex);
    if (still.in_flight == 0 || still.closed) return;
    for (libusb_transfer* t : still.transfers)
        if (!transfer_is_let_go(connection.returns, t)) libusb_cancel_transfer(t);
    wait_until(connection, lock, std::chrono::steady_clock::now() + still_cancel_bound,
               [&] { return still.in_flight == 0; });
}

// Everything of a still up to the trigger; empty when the camera took it.
std::string request_still(Connection& connection, const CameraRequester& requester, uint8_t frame_index, bool& gone) {
    StillCapture& still = connection.still;
    const StillPlan& plan = still.plan;
    StillBlock block = build_still_probe(plan.format_index, frame_index, plan.compressions);
    std::string why = still_request(connection, requester, UVC_SET_CUR, still_probe, block, gone);
    if (!why.empty()) return why;
    // The camera fills in the still's largest size and payload; what it
    // answered is committed.
    block.fill(0);
    why = still_request(connection, requester, UVC_GET_CUR, still_probe, block, gone);
    if (!why.empty()) return why;
    why = still_request(connection, requester, UVC_SET_CUR, still_commit, block, gone);
    if (!why.empty()) return why;

    uint8_t trigger = still_trigger_video_endpoint;
    if (plan.method == 3) {
        trigger = still_trigger_still_endpoint;
        std::lock_guard<std::mutex> lock(still.mutex);
        if (still.closed) {
            gone = true;
            return "the connection ended";
        }
        if (!ready_still_transfers(connection, still_transfer_length(read_still_answer(block).max_payload)))
            return "out of memory for the still endpoint's transfers";
    }
    arm(still, plan.method == 3 ? StillSource::still_endpoint : StillSource::sti_frame);
    if (plan.method == 3) {
        why = submit_still_transfers(connection);
        if (!why.empty()) return why;
    }
    return still_request(connection, requester, UVC_SET_CUR, still_trigger, std::span<uint8_t>(&trigger, 1), gone);
}

}  // namespace

StillPlan plan_stills(const StillImages& still, uint8_t format_index, int32_t video_width, int32_t video_height) {
    StillPlan plan;
    plan.format_index = format_index;
    if (still.method == 2 || still.method == 3) {
        for (const StillFrameDescriptor& f : still.frames) {
            if (f.format_index != format_index || f.sizes.empty()) continue;
            if (still.method == 3 && f.endpoint == 0) break;
            plan.method = still.method;
            plan.endpoint = still.method == 3 ? f.endpoint : 0;
            plan.compressions = f.compressions;
            plan.sizes = f.sizes;
            return plan;
        }
    }
    plan.sizes = {{static_cast<uint16_t>(video_width), static_cast<uint16_t>(video_height)}};
    return plan;
}

int choose_still_size(const std::vector<StillSize>& sizes, std::optional<StillSize> wanted) {
    int best = -1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (wanted) {
            if (sizes[i] == *wanted) return static_cast<int>(i);
            continue;
        }
        const auto pixels = [](const StillSize& s) { return static_cast<uint64_t>(s.width) * s.height; };
        if (best == -1 || pixels(sizes[i]) > pixels(sizes[static_cast<size_t>(best)])) best = static_cast<int>(i);
    }
    return best;
}

std::string still_sizes_text(const std::vector<StillSize>& sizes) {
    std::string s;
    for (const StillSize& size : sizes) {
        if (!s.empty()) s += ", ";
        s += std::to_string(size.width) + "x" + std::to_string(size.height);
    }
    return s;
}

StillBlock build_still_probe(uint8_t format_index, uint8_t frame_index, uint8_t compressions) {
    StillBlock block{};
    block[0] = format_index;
    block[1] = frame_index;
    block[2] = compressions > 0 ? 1 : 0;
    return block;
}

StillAnswer read_still_answer(const StillBlock& block) {
    StillAnswer answer;
    answer.format_index = block[0];
    answer.frame_index = block[1];
    answer.max_frame_size = get_le32(&block[3]);
    answer.max_payload = get_le32(&block[7]);
    return answer;
}

size_t still_transfer_length(uint32_t answered_payload) {
    return std::clamp<size_t>(answered_payload, min_still_transfer, max_bulk_payload);
}

bool gather_still_payload(StillGather& gather, int status, std::span<const uint8_t> payload) {
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        gather.damaged = true;
        return true;
    }
    if (payload.size() < 2) return false;
    const uint32_t header_length = payload[0];
    if (header_length < 2 || header_length > payload.size()) return false;
    if (header_length == payload.size() && header_length > max_header_length) return false;
    const uint8_t flags = payload[1];
    if (flags & UVC_STREAM_ERR) gather.damaged = true;
    gather.bytes.insert(gather.bytes.end(), payload.begin() + header_length, payload.end());
    return (flags & UVC_STREAM_EOF) != 0;
}

bool still_frame_finished(StillCapture& still, std::span<const uint8_t> buffer, bool damaged, bool sti,
                          const FrameInfo* info) {
    // A video frame while no still waits for one: the usual case, no lock.
    if (!sti && !still.wants_video_frame.load()) return false;
    {
        std::lock_guard<std::mutex> lock(still.mutex);
        const StillSource wanted = sti ? StillSource::sti_frame : StillSource::video_frame;
        if (still.awaiting != wanted || still.arrived) return false;
        // Method 1 waits on for a whole frame; a still that lost bytes is
        // as good as it gets, and says so.
        if (!sti && damaged) return false;
        const std::span<const uint8_t> image = find_jpeg_image(buffer);
        if (!sti && image.empty()) return false;
        still.image.assign(image.begin(), image.end());
        still.damaged = damaged;
        still.arrived = true;
        if (info != nullptr) still.info = *info;
        still.wants_video_frame.store(false);
        still.changed.notify_all();
    }
    return true;
}

void LIBUSB_CALL still_endpoint_callback(libusb_transfer* transfer) {
    Connection& connection = *static_cast<Connection*>(transfer->user_data);
    StillCapture& still = connection.still;
    {
        std::lock_guard<std::mutex> lock(still.mutex);
        bool again = false;
        if (session_running(connection) && still.awaiting == StillSource::still_endpoint && !still.arrived &&
            transfer->status != LIBUSB_TRANSFER_CANCELLED) {
            const std::span<const uint8_t> payload(transfer->buffer, static_cast<size_t>(transfer->actual_length));
            if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
                // Unplugged: the end of the connection, not a damaged still.
                still.device_gone = true;
                still.arrived = true;
            } else if (gather_still_payload(still.gather, transfer->status, payload)) {
                const std::span<const uint8_t> image = find_jpeg_image(still.gather.bytes);
                still.image.assign(image.begin(), image.end());
                still.damaged = still.gather.damaged;
                still.arrived = true;
            } else {
                again = libusb_submit_transfer(transfer) == 0;
                // A payload that could not be waited for is a hole in the still.
                if (!again) {
                    still.damaged = true;
                    still.arrived = true;
                }
            }
        }
        // The asking thread is woken under the lock, so that nothing of
        // the connection is touched once it is let go of.
        still.changed.notify_all();
        if (!again) {
            --still.in_flight;
            // The last thing done with it: the stop may free it from here on.
            transfer_let_go(connection.returns, transfer);
        }
    }
}

namespace {

// A still that its connection cut short is answered as every command an
// unplug cuts short; at the stop, as every command, not at all.
void say_cut_short() {
    if (g_running.load()) log_line(not_connected_error());
}

}  // namespace

void take_still(Connection& connection, std::optional<StillSize> wanted, const CameraRequester& request) {
    StillCapture& still = connection.still;
    if (!session_running(connection)) {
        say_cut_short();
        return;
    }
    // The stream's mode is the main thread's, and changes only while the
    // worker waits for a mode command: it holds still now.
    const SharedState& state = connection.state;
    still.plan = plan_stills(still.images, state.format_index, state.width, state.height);
    const StillPlan& plan = still.plan;
    const int index = choose_still_size(plan.sizes, wanted);
    if (index < 0) {
        const StillSize w = wanted.value_or(StillSize{});
        log_line(still_size_error(w.width, w.height, still_sizes_text(plan.sizes)));
        return;
    }
    const StillSize size = plan.sizes[static_cast<size_t>(index)];
    std::string why;
    bool gone = false;
    if (plan.method == 1) {
        arm(still, StillSource::video_frame);
    } else {
        why = request_still(connection, request, static_cast<uint8_t>(index + 1), gone);
    }
    bool arrived = false;
    bool damaged = false;
    std::vector<uint8_t> image;
    std::optional<FrameInfo> info;
    if (why.empty()) {
        std::unique_lock<std::mutex> lock(still.mutex);
        wait_until(connection, lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(still_timeout_ms),
                   [&] { return still.arrived; });
        arrived = still.arrived;
        damaged = still.damaged;
        gone = gone || still.device_gone;
        image.swap(still.image);
        info = still.info;
    }
    disarm(still);
    if (plan.method == 3) recall_still_transfers(connection);
    if (gone || !session_running(connection)) {
        say_cut_short();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(still.mutex);
        if (still.closed) {
            say_cut_short();
            return;
        }
    }
    if (why.empty() && !arrived) {
        why = "no still image came within " + std::to_string(still_timeout_ms) + " ms";
        // The camera may still have it on its way: it is told to give up,
        // so that the next trigger finds it ready.
        if (plan.method != 1) {
            uint8_t abort = still_trigger_abort;
            still_request(connection, request, UVC_SET_CUR, still_trigger, std::span<uint8_t>(&abort, 1), gone);
        }
    } else if (why.empty() && damaged) {
        why = "it lost bytes on the bus";
    } else if (why.empty() && image.empty()) {
        why = "the camera sent no JPEG image";
    } else if (why.empty() && image.size() > UINT32_MAX) {
        why = "the image is too large for a record";
    }
    if (!why.empty()) {
        log_line(still_failed_error(size.width, size.height, why));
        return;
    }
    // The info record gives the still's size, not the video's.
    if (info) {
        info->width = size.width;
        info->height = size.height;
    }
    if (!queue_still(still_records(image, info))) {
        log_line(still_failed_error(size.width, size.height,
                                    frame_output_closed() ? "standard output is closed"
                                                          : std::to_string(stills_waiting_max) +
                                                                " still images already wait for standard output"));
        return;
    }
    log_line(still_line(size.width, size.height, plan.method));
}

std::vector<uint8_t> still_records(std::span<const uint8_t> image, const std::optional<FrameInfo>& info) {
    std::vector<uint8_t> still = encode_still_record(image);
    if (!info) return still;
    FrameInfo flagged = *info;
    flagged.flags |= frame_info_still;
    std::vector<uint8_t> records = encode_frame_info_record(flagged);
    records.insert(records.end(), still.begin(), still.end());
    return records;
}

bool begin_still(StillCapture& still) {
    std::lock_guard<std::mutex> lock(still.mutex);
    if (still.closed) return false;
    still.busy = true;
    return true;
}

void end_still(StillCapture& still) {
    // Woken under the lock: the teardown may free the connection as soon as
    // it sees `busy` clear, so nothing of it is touched after the unlock.
    std::lock_guard<std::mutex> lock(still.mutex);
    still.busy = false;
    still.changed.notify_all();
}

void end_stills(Connection& connection, std::vector<libusb_transfer*>& transfers) {
    StillCapture& still = connection.still;
    std::unique_lock<std::mutex> lock(still.mutex);
    still.closed = true;
    still.changed.notify_all();
    // The worker's waits see `closed` within their slice, and its requests
    // were ended when the connection was taken from it.
    still.changed.wait(lock, [&] { return !still.busy; });
    transfers.insert(transfers.end(), still.transfers.begin(), still.transfers.end());
    still.transfers.clear();
}
