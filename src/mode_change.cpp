// The order of a mode change follows what a camera needs: an isochronous
// camera refuses a commit while its alternate setting streams ("wrong
// state"), since that setting's bandwidth was chosen for the running commit,
// so the stream goes to alternate setting 0 first; a bulk camera has no such
// setting and is stopped, as uvcvideo stops it, by clearing its endpoint's
// halt. Only then are the probe and the commit made again, and the setting
// for the new bandwidth selected.
#include "mode_change.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "buttons.h"
#include "command_replies.h"
#include "control_commands.h"
#include "log.h"
#include "setup_error.h"
#include "stream_mode.h"
#include "transfer_drain.h"
#include "usb_setup.h"
#include "uvc.h"
#include "video_path.h"

namespace {

bool is_video_transfer(const libusb_transfer* transfer) { return transfer->callback == video_callback; }

std::vector<libusb_transfer*> video_transfers(const std::vector<libusb_transfer*>& transfers) {
    std::vector<libusb_transfer*> video;
    for (libusb_transfer* transfer : transfers)
        if (is_video_transfer(transfer)) video.push_back(transfer);
    return video;
}

// Puts the video transfers of the mode in the stream record on the
// endpoint. Raises a SetupError; transfers submitted before the failure are
// on the list.
void start_video_transfers(Connection& connection, std::vector<libusb_transfer*>& transfers) {
    reset_video_path(connection);
    connection.modes.video_stopped.store(false);
    submit_video_transfers(connection, transfers);
    connection.life.video_transfers_live = static_cast<int>(video_transfers(transfers).size());
    start_picture_watch(connection.picture);
}

// Right after a stalled request: why, as the camera's request error code
// control says. 0 ("no error") means another request (the zoom thread's)
// came in between and the reason is lost.
std::optional<uint8_t> request_error_code(const Connection& connection) {
    const SharedState& state = connection.state;
    uint8_t code = 0;
    const int rc =
        libusb_control_transfer(state.handle, UVC_REQ_CLASS_INTERFACE_IN, UVC_REQ_GET_CUR,
                                static_cast<uint16_t>(VC_REQUEST_ERROR_CODE_CONTROL << 8),
                                static_cast<uint16_t>(state.vc_if & 0xFF), &code, 1, stream_control_timeout_ms);
    if (rc != 1 || code == 0) return std::nullopt;
    return code;
}

// How far a mode came.
enum class ModeStart { streaming, stopped, failed };

// Negotiates and streams the mode in the stream record. `reason` receives
// why it failed; `alt_selected` whether the camera's setting was changed.
ModeStart start_mode(Connection& connection, std::vector<libusb_transfer*>& transfers, ProbeAnswer& answer,
                     std::string& reason, bool& alt_selected) {
    SharedState& state = connection.state;
    const DescriptorScan& scan = connection.modes.scan;
    try {
        answer = probe_and_commit(state.handle, state, scan);
        if (!session_running(connection)) return ModeStart::stopped;
        take_committed_stream(state, scan, answer, false);
        if (!scan.bulk) {
            select_stream_alt_setting(connection.ctx, state.handle, state);
            alt_selected = true;
        }
        if (!session_running(connection)) return ModeStart::stopped;
        start_video_transfers(connection, transfers);
        return ModeStart::streaming;
    } catch (const SetupError& error) {
        std::optional<uint8_t> code;
        if (error.result == LIBUSB_ERROR_PIPE && !error.request.empty()) code = request_error_code(connection);
        reason = mode_failure_reason(error, code);
        return session_running(connection) ? ModeStart::failed : ModeStart::stopped;
    }
}

// Back to the mode that streamed before, without lines. A camera that
// refused the new commit still holds the old one, so a refused commit of the
// old mode does not end the attempt: its setting is selected all the same.
bool restart_old_mode(Connection& connection, std::vector<libusb_transfer*>& transfers, const StreamSetup& old) {
    SharedState& state = connection.state;
    const DescriptorScan& scan = connection.modes.scan;
    restore_stream_setup(old, state);
    try {
        const ProbeAnswer answer = probe_and_commit(state.handle, state, scan);
        take_committed_stream(state, scan, answer, false);
        connection.modes.agreed = answer;
    } catch (const SetupError&) {
        restore_stream_setup(old, state);
    }
    try {
        if (!scan.bulk) select_stream_alt_setting(connection.ctx, state.handle, state);
        start_video_transfers(connection, transfers);
        return true;
    } catch (const SetupError&) {
        stop_video_transfers(connection, transfers);
        return false;
    }
}

// No video transfer is left: the event loop ends the connection, as one
// whose camera went (a device gone) or whose stream died (set up anew).
void end_video_stream(Connection& connection, bool device_gone) {
    ConnectionLife& life = connection.life;
    if (life.video_transfers_live < 1) life.video_transfers_live = 1;
    if (device_gone) {
        life.video_transfers_gone.store(life.video_transfers_live);
    } else {
        life.video_transfers_given_up.store(life.video_transfers_live);
    }
}

uint32_t streaming_fps_centi(const Connection& connection) {
    const uint32_t agreed = connection.modes.agreed.interval;
    return fps_centi_of_interval(agreed != 0 ? agreed : connection.state.interval);
}

void announce_mode(const Connection& connection) {
    const SharedState& state = connection.state;
    const DescriptorScan& scan = connection.modes.scan;
    log_line(commit_line(state, proposed_payload_size(scan), scan.bulk));
    log_line(agreed_line(connection.modes.agreed, scan.frames, state));
}

}  // namespace

void reset_video_path(Connection& connection) {
    SharedState& state = connection.state;
    {
        std::lock_guard<std::mutex> lock(state.frame_mutex);
        std::vector<uint8_t>().swap(state.frame_buffer);
        state.last_fid = -1;
        connection.damage.frame_damaged = false;
    }
    {
        std::lock_guard<std::mutex> lock(connection.gaps.mutex);
        connection.gaps.submissions.clear();
        connection.gaps.timeline = IsoTimeline{};
    }
    connection.gaps.scr_track = ScrTrack{};
    connection.life.video_transfers_gone.store(0);
    connection.life.video_transfers_given_up.store(0);
}

bool stop_video_transfers(Connection& connection, std::vector<libusb_transfer*>& transfers,
                          std::chrono::milliseconds bound) {
    connection.modes.video_stopped.store(true);
    const std::vector<libusb_transfer*> video = video_transfers(transfers);
    cancel_unreturned_transfers(connection.returns, video);
    const size_t missing = drain_cancelled_transfers(connection.ctx, connection.returns, video, bound);
    {
        // Transfers waiting for a retry are let go already; they go with the rest.
        std::lock_guard<std::mutex> lock(connection.retries.mutex);
        connection.retries.waiting.clear();
    }
    std::erase_if(transfers, [&connection](libusb_transfer* transfer) {
        if (!is_video_transfer(transfer) || !transfer_is_let_go(connection.returns, transfer)) return false;
        // Off the let-go list before the memory goes: a later transfer may
        // be given the same address.
        transfer_taken_back(connection.returns, transfer);
        TransferFree{}(transfer);
        return true;
    });
    return missing == 0;
}

void change_mode(Connection& connection, std::vector<libusb_transfer*>& transfers, const ModeRequest& request) {
    SharedState& state = connection.state;
    StreamModes& modes = connection.modes;
    const WantedMode wanted{static_cast<int32_t>(request.width), static_cast<int32_t>(request.height),
                            interval_of_fps_centi(request.fps_centi)};
    const FrameChoice choice = choose_frame(modes.scan.frames, wanted);
    const StreamSetup old = stream_setup_of(state);
    auto failed_line = [&](const std::string& reason) {
        return mode_failed_error(request.width, request.height, request.fps_centi, reason,
                                 static_cast<uint32_t>(old.frame.width), static_cast<uint32_t>(old.frame.height),
                                 streaming_fps_centi(connection));
    };

    if (same_mode(choice, old, modes.agreed.interval)) {
        // The stream already is what a change would make of it: the lines of
        // the change, without a gap in the picture.
        modes.wanted = wanted;
        announce_mode(connection);
        return;
    }

    if (!stop_video_transfers(connection, transfers)) {
        log_line(failed_line("the video transfers did not come back from libusb"));
        end_video_stream(connection, false);
        return;
    }
    if (!session_running(connection)) return;
    // A camera unplugged meanwhile gets no request for its setting; the
    // command is cut short as the unplug cuts any other short.
    if (usb_device_gone(state.handle, state.vs_if)) {
        log_line(not_connected_error());
        end_video_stream(connection, true);
        return;
    }
    end_streaming(connection.ctx, state.handle, state, modes.scan.bulk);

    apply_frame_choice(choice, state);
    ProbeAnswer answer;
    std::string reason;
    bool alt_selected = false;
    const ModeStart start = start_mode(connection, transfers, answer, reason, alt_selected);
    if (start == ModeStart::stopped) return;
    if (start == ModeStart::streaming) {
        modes.wanted = wanted;
        modes.agreed = answer;
        announce_mode(connection);
        return;
    }

    // The new mode cannot be had: the old one streams on.
    stop_video_transfers(connection, transfers);
    if (usb_device_gone(state.handle, state.vs_if)) {
        restore_stream_setup(old, state);
        log_line(not_connected_error());
        end_video_stream(connection, true);
        return;
    }
    if (alt_selected) end_streaming(connection.ctx, state.handle, state, modes.scan.bulk);
    const bool back = restart_old_mode(connection, transfers, old);
    if (!session_running(connection)) return;
    log_line(failed_line(reason));
    if (!back) end_video_stream(connection, usb_device_gone(state.handle, state.vs_if));
}
