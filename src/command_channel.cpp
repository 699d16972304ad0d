#include "command_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <variant>

#include "command_replies.h"
#include "log.h"
#include "stills.h"
#include "stop_signals.h"
#include "uvc.h"

namespace {

// ---- the reader ---------------------------------------------------------

void queue_results(CommandChannel& channel, std::vector<CommandResult>& results) {
    if (results.empty()) return;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        for (CommandResult& r : results) channel.queue.push_back(std::move(r));
    }
    channel.viewer_wrote.store(true);
    results.clear();
    channel.changed.notify_all();
}

// Reads standard input until its end or the stop. The end of input only
// ends the reading: the viewer may simply have nothing to say.
void reader_loop(CommandChannel* channel) {
    CommandReader reader;
    std::vector<CommandResult> results;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{channel->input_fd, POLLIN, 0}, {channel->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLNVAL) != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = read(channel->input_fd, buffer, sizeof buffer);
        if (n < 0) {
            // A descriptor shared with a parent that made it non-blocking:
            // wait for the next bytes. Anything else (a terminal of another
            // process group: EIO) ends the input.
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if (n == 0) {
            finish_commands(reader, results);
            queue_results(*channel, results);
            return;
        }
        read_commands(reader, std::string_view(buffer, static_cast<size_t>(n)), results);
        queue_results(*channel, results);
    }
}

// ---- requests -------------------------------------------------------------

void LIBUSB_CALL request_callback(libusb_transfer* transfer) {
    auto* channel = static_cast<CommandChannel*>(transfer->user_data);
    std::lock_guard<std::mutex> lock(channel->mutex);
    PendingRequest& pending = channel->request;
    if (pending.transfer == transfer) {
        pending.done = true;
        pending.status = transfer->status;
        const bool in = (libusb_control_transfer_get_setup(transfer)->bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
        if (in && transfer->status == LIBUSB_TRANSFER_COMPLETED && transfer->actual_length > 0) {
            const uint8_t* data = libusb_control_transfer_get_data(transfer);
            pending.data.assign(data, data + transfer->actual_length);
        }
        // Its last act on a transfer the teardown now owns.
        if (pending.taken_by_teardown) transfer_let_go(*pending.returns, transfer);
        channel->changed.notify_all();
        return;
    }
    auto& abandoned = channel->abandoned;
    const auto it =
        std::find_if(abandoned.begin(), abandoned.end(), [transfer](const auto& a) { return a.first == transfer; });
    if (it == abandoned.end()) return;
    TransferReturns* returns = it->second;
    abandoned.erase(it);
    transfer_let_go(*returns, transfer);
}

RequestAnswer answer_of(int status, std::vector<uint8_t> data) {
    RequestAnswer a;
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        a.kind = AnswerKind::ok;
        a.data = std::move(data);
        break;
    case LIBUSB_TRANSFER_STALL:
        a.kind = AnswerKind::stalled;
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        a.kind = AnswerKind::timed_out;
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
    case LIBUSB_TRANSFER_CANCELLED:
        a.kind = AnswerKind::disconnected;
        break;
    default:
        a.kind = AnswerKind::failed;
        a.error_name = libusb_error_name(LIBUSB_ERROR_IO);
        break;
    }
    return a;
}

// One request, made from the worker: submitted, then waited for while the
// main thread handles events. Never on a connection other than the one the
// command began on.
RequestAnswer channel_request(CommandChannel& channel, uint64_t generation, const ControlRequest& r) {
    const bool in = (r.request & LIBUSB_ENDPOINT_IN) != 0;
    TransferPtr transfer = alloc_transfer(0, LIBUSB_CONTROL_SETUP_SIZE + r.length);
    if (transfer == nullptr) return {AnswerKind::failed, {}, libusb_error_name(LIBUSB_ERROR_NO_MEM)};
    libusb_fill_control_setup(transfer->buffer, in ? UVC_REQ_CLASS_INTERFACE_IN : UVC_REQ_CLASS_INTERFACE_OUT,
                              r.request, r.value, r.index, r.length);
    if (!in && !r.data.empty())
        std::memcpy(transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE, r.data.data(),
                    std::min<size_t>(r.data.size(), r.length));

    std::unique_lock<std::mutex> lock(channel.mutex);
    if (channel.connection == nullptr || channel.generation != generation || channel.stopping)
        return {AnswerKind::disconnected, {}, {}};
    libusb_fill_control_transfer(transfer.get(), channel.connection->state.handle, transfer->buffer, request_callback,
                                 &channel, CONTROL_REQUEST_TIMEOUT_MS);
    channel.request = PendingRequest{};
    channel.request.transfer = transfer.get();
    channel.request.returns = &channel.connection->returns;
    // libusb never calls the handler from inside the submission; the
    // handler waits for this lock anyway.
    const int rc = libusb_submit_transfer(transfer.get());
    if (rc != 0) {
        channel.request = PendingRequest{};
        if (rc == LIBUSB_ERROR_NO_DEVICE) return {AnswerKind::disconnected, {}, {}};
        return {AnswerKind::failed, {}, libusb_error_name(rc)};
    }
    libusb_transfer* raw = transfer.release();
    channel.changed.wait(
        lock, [&channel] { return channel.request.done || channel.request.taken_by_teardown || channel.stopping; });
    PendingRequest pending = std::move(channel.request);
    channel.request = PendingRequest{};
    if (pending.done && !pending.taken_by_teardown) {
        TransferFree{}(raw);
        return answer_of(pending.status, std::move(pending.data));
    }
    if (pending.done) return answer_of(pending.status, std::move(pending.data));
    // The connection ended under it: the teardown cancels, drains and frees
    // it; its handler only lets it go.
    if (pending.taken_by_teardown) channel.abandoned.emplace_back(raw, pending.returns);
    return {AnswerKind::disconnected, {}, {}};
}

// ---- the worker -----------------------------------------------------------

std::string run_mode(CommandChannel& channel, const Command& c) {
    std::unique_lock<std::mutex> lock(channel.mutex);
    if (channel.connection == nullptr) return not_connected_error();
    channel.mode = PendingMode{};
    channel.mode.waiting = true;
    channel.mode.request = ModeRequest{c.width, c.height, c.fps_centi};
    // The event loop may be waiting for up to a second when no transfer
    // completes (a bulk camera between frames): it looks at once.
    lock.unlock();
    wake_event_loop();
    lock.lock();
    channel.changed.wait(lock, [&channel] { return channel.mode.done || channel.mode.dropped || channel.stopping; });
    const bool dropped = !channel.mode.done;
    channel.mode = PendingMode{};
    return dropped ? not_connected_error() : std::string();
}

struct CommandContext {
    std::shared_ptr<CameraControls> camera;
    uint64_t generation = 0;
};

CommandContext current_context(CommandChannel& channel) {
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (channel.connection == nullptr) return {};
    return {channel.camera, channel.generation};
}

void log_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // A command the stop cut short is not answered: its camera is not
        // gone, tavrik is.
        if (line.empty() || (!g_running.load() && line == not_connected_error())) continue;
        log_line(line);
    }
}

// A still, on the connection that streams: held for the still's length, so
// that its teardown waits for the worker to let go of it (end_stills).
void run_still(CommandChannel& channel, const Command& command) {
    Connection* connection = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        if (channel.connection != nullptr && begin_still(channel.connection->still)) {
            connection = channel.connection;
            generation = channel.generation;
        }
    }
    if (connection == nullptr) {
        if (g_running.load()) log_line(not_connected_error());
        return;
    }
    const CameraRequester requester = [&channel, generation](const ControlRequest& r) {
        return channel_request(channel, generation, r);
    };
    std::optional<StillSize> wanted;
    if (command.width != 0)
        wanted = StillSize{static_cast<uint16_t>(command.width), static_cast<uint16_t>(command.height)};
    take_still(*connection, wanted, requester);
    end_still(connection->still);
}

void run_command(CommandChannel& channel, const Command& command) {
    if (command.kind == CommandKind::still) {
        run_still(channel, command);
        return;
    }
    if (command.kind == CommandKind::mode) {
        log_lines({run_mode(channel, command)});
        return;
    }
    const CommandContext context = current_context(channel);
    if (context.camera == nullptr) {
        log_line(not_connected_error());
        return;
    }
    const CameraRequester requester = [&channel, generation = context.generation](const ControlRequest& r) {
        return channel_request(channel, generation, r);
    };
    log_lines(run_control_command(command, *context.camera, requester, channel.settings));
}

void restore_settings(CommandChannel& channel) {
    const CommandContext context = current_context(channel);
    if (context.camera == nullptr) return;
    const CameraRequester requester = [&channel, generation = context.generation](const ControlRequest& r) {
        return channel_request(channel, generation, r);
    };
    for (const auto& [name, value] : restore_order(channel.settings))
        log_lines({restore_setting(name, value, *context.camera, requester)});
}

void worker_loop(CommandChannel* channel) {
    for (;;) {
        std::unique_lock<std::mutex> lock(channel->mutex);
        // Until the camera first streams, commands wait for it (a viewer
        // may write its settings right after starting tavrik); the lines
        // that are errors of their own go out at once.
        channel->changed.wait(lock, [channel] {
            return channel->stopping || channel->restore_due ||
                   (!channel->queue.empty() &&
                    (channel->generation > 0 || std::holds_alternative<CommandError>(channel->queue.front())));
        });
        if (channel->stopping) return;
        if (channel->restore_due) {
            channel->restore_due = false;
            lock.unlock();
            restore_settings(*channel);
            continue;
        }
        CommandResult next = std::move(channel->queue.front());
        channel->queue.pop_front();
        lock.unlock();
        if (const auto* error = std::get_if<CommandError>(&next)) {
            log_line(error->line);
        } else {
            run_command(*channel, std::get<Command>(next));
        }
    }
}

}  // namespace

bool start_command_channel(CommandChannel& channel, int input_fd) {
    channel.input_fd = input_fd;
    channel.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (channel.wake_fd < 0) {
        log_line(std::string("STATUS Commands on standard input are off: eventfd: ") + std::strerror(errno));
        return false;
    }
    // A terminal of another process group answers a read with SIGTTIN,
    // which would stop the whole process (and the camera with it): the read
    // fails instead, and ends the input.
    std::signal(SIGTTIN, SIG_IGN);
    // The stop signals are the event loop's: one that landed on these
    // threads would not cut its wait short.
    const sigset_t mask = hold_stop_signals();
    try {
        channel.worker = std::thread(worker_loop, &channel);
        channel.reader = std::thread(reader_loop, &channel);
        restore_signal_mask(mask);
    } catch (const std::system_error& e) {
        restore_signal_mask(mask);
        log_line(std::string("STATUS Commands on standard input are off: ") + e.what());
        stop_command_channel(channel);
        return false;
    }
    return true;
}

void stop_command_channel(CommandChannel& channel) {
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.stopping = true;
    }
    channel.changed.notify_all();
    if (channel.wake_fd >= 0) {
        const uint64_t one = 1;
        while (write(channel.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    if (channel.reader.joinable()) channel.reader.join();
    if (channel.worker.joinable()) channel.worker.join();
    if (channel.wake_fd >= 0) close(channel.wake_fd);
    channel.wake_fd = -1;
}

void prepare_control_reports(const CommandChannel& channel, Connection& connection, const DescriptorScan& scan) {
    connection.reports.offered = offered_controls(scan.control_units, scan.bcd_uvc);
    connection.reports.viewer_wrote = &channel.viewer_wrote;
}

void attach_command_connection(CommandChannel& channel, Connection& connection, const DescriptorScan& scan,
                               bool reconnected) {
    auto camera =
        std::make_shared<CameraControls>(camera_controls(scan.control_units, scan.bcd_uvc, connection.state.vc_if));
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.connection = &connection;
        ++channel.generation;
        channel.camera = std::move(camera);
        channel.restore_due = reconnected;
    }
    channel.changed.notify_all();
}

void detach_command_connection(CommandChannel& channel, std::vector<libusb_transfer*>& transfers) {
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        if (channel.connection == nullptr) return;
        channel.connection = nullptr;
        channel.camera.reset();
        channel.restore_due = false;
        PendingRequest& pending = channel.request;
        if (pending.transfer != nullptr && !pending.done) {
            pending.taken_by_teardown = true;
            transfers.push_back(pending.transfer);
        }
        if (channel.mode.waiting && !channel.mode.done) channel.mode.dropped = true;
    }
    channel.changed.notify_all();
}

void service_command_channel(CommandChannel& channel, Connection& connection,
                             std::vector<libusb_transfer*>& transfers) {
    ModeRequest request;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        if (!channel.mode.waiting || channel.mode.done || channel.mode.dropped) return;
        request = channel.mode.request;
    }
    change_mode(connection, transfers, request);
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.mode.done = true;
    }
    channel.changed.notify_all();
}

void queue_photo_still(CommandChannel& channel) {
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        Command still;
        still.kind = CommandKind::still;
        channel.queue.emplace_back(std::move(still));
    }
    channel.changed.notify_all();
}
