// tavrik: streams the MJPEG picture and the button presses of one USB Video
// Class camera to its parent process. Frames go to standard output as "VSCP"
// records, everything else to standard error as one line per report.
//
// main owns the whole lifecycle: options, the shared record, the libusb
// context, the set-up steps in a fixed order, the event loop, and the two
// ways out (the normal shutdown after SIGINT/SIGTERM, and the error path for
// anything raised after the camera was opened). Both ways give the
// interfaces back to the kernel driver.

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buttons.h"
#include "camera_list.h"
#include "camera_watch.h"
#include "command_channel.h"
#include "connection.h"
#include "device_select.h"
#include "frame_info_path.h"
#include "log.h"
#include "options.h"
#include "output.h"
#include "output_queues.h"
#include "setup_error.h"
#include "shared_state.h"
#include "still_capture.h"
#include "stills.h"
#include "stop_signals.h"
#include "stream_mode.h"
#include "transfer_drain.h"
#include "usb_setup.h"
#include "video_path.h"
#include "zoom_read.h"

namespace {

// Sleeps the whole duration even when a signal interrupts the sleep.
void sleep_through_signals(timespec ts) {
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Handles events after the transfers were cancelled until every
// cancellation has completed and its handler has let the transfer go, so
// that no transfer is freed while libusb or a handler still uses it.
void drain_events(libusb_context* ctx, TransferReturns& returns, const std::vector<libusb_transfer*>& transfers) {
    drain_cancelled_transfers(ctx, returns, transfers);
}

void cancel_all(const std::vector<libusb_transfer*>& transfers) {
    for (libusb_transfer* transfer : transfers) libusb_cancel_transfer(transfer);
}

void free_all(TransferReturns& returns, std::vector<libusb_transfer*>& transfers) {
    free_returned_transfers(returns, transfers);
}

// libusb_exit, once nothing can wake the event loop of `ctx` any more.
void end_libusb(libusb_context* ctx) {
    set_event_loop_context(nullptr);
    libusb_exit(ctx);
}

// One connection of the camera: its shared record, its transfers and the
// zoom thread that reads it.
struct Session {
    std::unique_ptr<Connection> connection = std::make_unique<Connection>();
    std::vector<libusb_transfer*> transfers;
    std::thread zoom_thread;
};

enum class SessionEnd {
    stopped,  // SIGINT/SIGTERM, or the reader went away
    failed,   // a set-up step failed; its ERROR line is out
    lost,     // the camera was unplugged, or no video transfer is left on it
};

// No video transfer is left on the endpoint: libusb could submit none of
// them again, because the device has disappeared or (given up after its
// retries) for another reason.
bool no_video_transfer_left(const Connection& connection) {
    return connection.life.video_transfers_live > 0 &&
           connection.life.video_transfers_gone.load() + connection.life.video_transfers_given_up.load() >=
               connection.life.video_transfers_live;
}

// The camera is gone when none is left and at least one met the vanished
// device; when all were given up instead, the stream has died with the
// camera still there.
bool camera_lost(const Connection& connection) {
    return no_video_transfer_left(connection) && connection.life.video_transfers_gone.load() > 0;
}

// The longest the event loop waits for an event when nothing else is due.
constexpr int64_t event_loop_wait_ns = 1'000'000'000;

// How long the event loop may wait for libusb's events: until the first of
// the things it services comes due, at most event_loop_wait_ns. The stop
// (a signal taken on this thread, or wake_event_loop) and every event cut
// the wait short.
timeval event_loop_wait(Connection& connection) {
    const int64_t now = steady_now_ns();
    int64_t due = std::min(now + event_loop_wait_ns, next_video_service_ns(connection));
    // A photo press waiting for the frame it names goes out by its deadline.
    due = std::min(due, photo_press_due_ns(connection));
    const SteadyTime status_due = next_status_service(connection);
    if (status_due != SteadyTime::max())
        due = std::min<int64_t>(
            due, std::chrono::duration_cast<std::chrono::nanoseconds>(status_due.time_since_epoch()).count());
    const int64_t wait_us = std::max<int64_t>(0, (due - now + 999) / 1000);
    return timeval{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
}

void run_event_loop(libusb_context* ctx, Connection& connection, CommandChannel& channel,
                    std::vector<libusb_transfer*>& transfers) {
    while (g_running.load() && !no_video_transfer_left(connection)) {
        service_command_channel(channel, connection, transfers);
        service_video_retries(connection);
        expire_video_transfers(connection);
        service_status_endpoint(connection);
        check_for_no_picture(connection.picture);
        service_photo_press(connection);
        timeval tv = event_loop_wait(connection);
        int r = libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        if (r == 0 || r == LIBUSB_ERROR_INTERRUPTED) continue;
        log_line(std::string("STATUS libusb_handle_events: ") + libusb_error_name(r));
        sleep_through_signals(timespec{0, 20000000});
    }
}

// Sets the camera up, from the descriptor scan to the zoom thread, and
// streams until the stop, or until the camera is lost.
// `wanted` is the mode to stream: the command line's, or the one the viewer
// chose last in an earlier connection; `numbering` goes on from the last
// connection's frame numbers (--frame-info).
SessionEnd run_session(libusb_context* ctx, libusb_device_handle* handle, const Options& options,
                       const WantedMode& wanted, Session& session, CommandChannel& channel, bool reconnecting,
                       const FrameNumbering& numbering) {
    Connection& connection = *session.connection;
    SharedState& state = connection.state;
    begin_record_output(connection.output);
    // Carried on to the next connection, even if this one fails to start.
    connection.modes.wanted = wanted;
    try {
        const DescriptorScan scan = scan_descriptors(handle, state);
        connection.plan.bulk = scan.bulk;
        connection.plan.zoom_control = scan.zoom_control;
        connection.plan.split_at_start_of_image = scan.split_at_start_of_image;
        if (options.still_on_photo) connection.still.photo_stills = &channel;
        prepare_control_reports(channel, connection, scan);
        apply_frame_choice(choose_frame(scan.frames, wanted), state);
        connection.modes.scan = scan;
        connection.ctx = ctx;
        state.handle = handle;
        state.zoom_poll_ms = options.zoom_poll_ms;

        claim_detached(handle, state.vc_if);
        claim_detached(handle, state.vs_if);
        connection.modes.agreed = negotiate_stream(ctx, handle, state, scan);
        connection.still.images = scan.still;
        // Frame numbers go on from the last connection; its clock fit does
        // not (the camera may have been reset): the first frame is re-timed.
        connection.stamps =
            make_frame_stamps(options.frame_info, state.clock_hz, state.interval, state.width, state.height, numbering);
        if (reconnecting) reset_clock(connection.stamps.clock);

        submit_photo_transfer(connection, session.transfers);
        const size_t before_video = session.transfers.size();
        submit_video_transfers(connection, session.transfers);
        connection.life.video_transfers_live = static_cast<int>(session.transfers.size() - before_video);
        start_picture_watch(connection.picture);
        log_line(
            "STATUS Streaming started through libusb. Preview should be active; physical "
            "Zoom+/Zoom-/Photo are handled by helper.");

        if (connection.plan.zoom_control) {
            prepare_zoom_read(connection, session.transfers);
            // The stop signals are this thread's alone (hold_stop_signals).
            const sigset_t mask = hold_stop_signals();
            session.zoom_thread = std::thread(zoom_thread_fn, &connection);
            restore_signal_mask(mask);
        }
        if (reconnecting) log_line("STATUS Camera reconnected.");
        attach_command_connection(channel, connection, scan, reconnecting);

        run_event_loop(ctx, connection, channel, session.transfers);
        return no_video_transfer_left(connection) && g_running.load() ? SessionEnd::lost : SessionEnd::stopped;
    } catch (const SetupError& e) {
        report_setup_error(e);
        return SessionEnd::failed;
    } catch (const std::exception& e) {
        report_setup_exception(e);
        return SessionEnd::failed;
    }
}

enum class Teardown { normal, error };

// Undoes what a session set up, in the one order of the lifecycle: cancel
// every transfer and wait until libusb has given each back, free them, join
// the zoom thread, end the stream (normal path only: the error path makes
// no more requests of a camera that just failed), give both interfaces back
// to the kernel driver and close the camera.
void end_session(libusb_context* ctx, libusb_device_handle* handle, Session& session, CommandChannel& channel,
                 Teardown path) {
    Connection& connection = *session.connection;
    const SharedState& state = connection.state;
    // The command worker makes no request on this connection from here on;
    // one in flight is cancelled and drained with the others.
    detach_command_connection(channel, session.transfers);
    connection.life.running.store(false);
    wake_zoom_thread(connection.zoom);
    // A still under way ends (its requests went with the worker's
    // connection), and the still endpoint's transfers join the others for
    // the cancel and the drain.
    end_stills(connection, session.transfers);
    cancel_all(session.transfers);
    if (path == Teardown::normal || !session.transfers.empty())
        drain_events(ctx, connection.returns, session.transfers);
    free_all(connection.returns, session.transfers);
    if (session.zoom_thread.joinable()) session.zoom_thread.join();
    if (path == Teardown::normal && !usb_device_gone(handle, state.vs_if))
        end_streaming(ctx, handle, state, connection.plan.bulk);
    release_attach(handle, state.vs_if);
    release_attach(handle, state.vc_if);
    if (handle != nullptr) libusb_close(handle);
}

// Whatever way main returns, the frames and lines that wait for the viewer
// go out first (within the grace of output after the stop), and the writer
// threads end.
struct OutputWriters {
    OutputWriters() { start_output_writers(STDOUT_FILENO, STDERR_FILENO); }
    ~OutputWriters() {
        finish_frame_output();
        finish_line_output();
    }
    OutputWriters(const OutputWriters&) = delete;
    OutputWriters& operator=(const OutputWriters&) = delete;
};

// The command channel's threads end before the writers (their last lines
// still go out) and after the last connection was torn down.
struct RunningChannel {
    CommandChannel channel;
    RunningChannel() { start_command_channel(channel, STDIN_FILENO); }
    ~RunningChannel() { stop_command_channel(channel); }
    RunningChannel(const RunningChannel&) = delete;
    RunningChannel& operator=(const RunningChannel&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor of its own: a closed standard
    // output must not become libusb's event descriptor.
    ensure_standard_descriptors();
    // The stop signals end the run through the normal shutdown; a viewer
    // that closes its end of the pipe must not kill us before the camera is
    // handed back: a closed reader shows up as EPIPE instead.
    install_stop_signals();

    const ParsedArgs parsed = parse_args(argc, argv);
    if (parsed.action == ParsedArgs::Action::print) {
        // --help and --version answer before anything else runs.
        iovec piece{const_cast<char*>(parsed.text.data()), parsed.text.size()};
        write_whole(STDOUT_FILENO, &piece, 1);
        return parsed_args_exit_status(parsed);
    }
    if (parsed.action == ParsedArgs::Action::fail) {
        log_line(parsed.text);
        return parsed_args_exit_status(parsed);
    }
    const Options& options = parsed.options;
    // Records and lines blocked on a full pipe must still see the stop.
    prepare_output_pipes();
    // The writers and libusb's own threads do not take the stop signals:
    // main's event loop does, and a signal cuts its wait short.
    const sigset_t mask = hold_stop_signals();
    // From here on neither the completion handlers nor the event loop write
    // to the viewer: frames and lines wait in bounded queues for the writers.
    const OutputWriters writers;

    libusb_context* ctx = nullptr;

    int r = libusb_init(&ctx);
    restore_signal_mask(mask);
    set_event_loop_context(ctx);
    if (r != 0) {
        log_line(std::string("ERROR libusb_init: ") + libusb_error_name(r));
        return 1;
    }

    if (options.list) {
        const int status = list_cameras(ctx, options);
        end_libusb(ctx);
        return status;
    }

    // Commands are read from here on, also while tavrik waits for the
    // camera: until it first streams they wait for it, after an unplug those
    // that need it are refused as "not connected". --reattach leaves
    // standard input alone.
    std::optional<RunningChannel> commands;
    if (!options.reattach) commands.emplace();

    OpenRefusal refusal;
    libusb_device_handle* handle = open_camera(ctx, options, &refusal);
    if (handle == nullptr && options.wait && !options.reattach && refusal.none_fits) {
        // A viewer started before the camera was plugged in: wait for it as
        // after an unplug, then set it up as usual.
        log_line(refusal.line + " Waiting for the camera to be plugged in.");
        handle = wait_for_first_camera(ctx, options, refusal);
        if (handle == nullptr && !g_running.load()) {
            end_libusb(ctx);
            log_line("STATUS libusb helper exited cleanly.");
            return 0;
        }
    }
    if (handle == nullptr) {
        log_line(refusal.line);
        log_line("ERROR cannot open USB device " + hex_lower(static_cast<uint32_t>(options.vid)) + ":" +
                 hex_lower(static_cast<uint32_t>(options.pid)) + ". Check udev permissions.");
        end_libusb(ctx);
        return 2;
    }
    if (options.reattach) {
        reattach_kernel_drivers(handle);
        libusb_close(handle);
        end_libusb(ctx);
        return 0;
    }

    // The camera may be unplugged and come back while tavrik runs: each
    // connection gets a session of its own, set up from the descriptor scan
    // on, and tavrik waits for the camera between them.
    CommandChannel& channel = commands->channel;
    const CameraIdentity identity = identify_camera(handle);
    std::vector<BusAddress> refused;
    bool reconnecting = false;
    // A camera set up again streams the mode the viewer chose last.
    WantedMode wanted = wanted_from_options(options);
    FrameNumbering numbering;  // --frame-info: the frame numbers go on across connections
    for (;;) {
        Session session;
        const SessionEnd end = run_session(ctx, handle, options, wanted, session, channel, reconnecting, numbering);
        numbering = end_frame_info(*session.connection);
        const Connection& connection = *session.connection;
        wanted = connection.modes.wanted;
        if (end == SessionEnd::failed && !reconnecting) {
            // The error path: the same order as the normal shutdown, without
            // the request for alternate setting 0 and without the clean-exit
            // line.
            g_running.store(false);
            end_session(ctx, handle, session, channel, Teardown::error);
            end_libusb(ctx);
            return 3;
        }
        if (end == SessionEnd::stopped) {
            end_session(ctx, handle, session, channel, Teardown::normal);
            end_libusb(ctx);
            // The camera is back with its driver; the frames still waiting
            // go out now, as long as the reader takes them.
            const bool stream_broken = finish_frame_output();
            // The reader went away: not the stop that was asked for.
            if (stream_broken || record_output_failed(connection.output)) return 3;
            log_line("STATUS libusb helper exited cleanly.");
            return 0;
        }
        if (end == SessionEnd::lost) {
            // A stream that died with the camera still there is set up anew
            // as a camera that came back would be: the wait below finds it
            // attached and opens it again.
            log_line(camera_lost(connection) ? "STATUS Camera disconnected."
                                             : "ERROR No video transfer left on the camera: setting it up again.");
            end_session(ctx, handle, session, channel, Teardown::normal);
        } else {
            // A camera that came back but cannot be set up (other
            // descriptors, no MJPEG): its error line is out; wait on, for
            // a camera plugged in anew rather than this one again.
            refused.push_back(bus_address_of(handle));
            end_session(ctx, handle, session, channel, Teardown::error);
        }
        handle = wait_for_camera(ctx, identity, refused);
        if (handle == nullptr) {  // stopped while waiting
            end_libusb(ctx);
            // Frames of the last connection that still wait go out first.
            if (finish_frame_output()) return 3;
            log_line("STATUS libusb helper exited cleanly.");
            return 0;
        }
        reconnecting = true;
    }
}
