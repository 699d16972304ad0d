// Photo button and zoom buttons.
//
// The photo (still-image) button is reported by the camera itself through the
// UVC status interrupt endpoint of its VideoControl interface: one interrupt
// transfer stays pending there for the whole run and is resubmitted after
// every status packet.
//
// The zoom buttons are not reported on the status endpoint. The camera tavrik
// was first built for (1b3f:2002, the row of camera_behaviours.cpp) shows
// them in a vendor control (entity 5, selector 2) whose 2-byte current value
// changes when a button is pressed, so a thread of its own reads that control
// with GET_CUR every zoom_poll_ms and reports every change. Only a camera
// whose descriptors list that control is read, through its own VideoControl
// interface: on a composite device another function's interface belongs to
// another driver, and a camera without the unit would only refuse the read.
// The read itself is zoom_read.cpp's: synchronous for this thread, completed
// by the main thread's event loop.
#include "buttons.h"

#include <chrono>
#include <mutex>
#include <span>
#include <string_view>

#include "command_channel.h"
#include "control_commands.h"
#include "descriptors.h"
#include "frame_info_path.h"
#include "futex_word.h"
#include "log.h"
#include "transfer_drain.h"
#include "uvc.h"
#include "video_path.h"
#include "zoom_read.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// UVC status packet of a button press: bStatusType 2
// (VideoStreaming interface), bOriginator (that interface's number), bEvent
// 0 (button press), bValue 1 (pressed; 0 is released).
constexpr int32_t min_status_buffer = 16;

// A press closer than this to the last reported one is bounce and dropped.
constexpr int64_t photo_debounce_ns = 250'999'999;  // more than this: >= 251 ms

constexpr uint16_t zoom_value_length = 2;

// VC_EXTENSION_UNIT: bUnitID at 3, bNrInPins at 21, then the source ids,
// bControlSize and bmControls (bit n: selector n + 1).
constexpr uint8_t vc_extension_unit = 0x06;
constexpr size_t extension_unit_pins_at = 21;

// Control values the buttons produce while held.
constexpr std::string_view zoom_in_value = "33 00";
constexpr std::string_view zoom_out_value = "32 00";
constexpr int64_t zoom_debounce_ms = 299;  // more than this: >= 300 ms

constexpr int32_t min_zoom_poll_ms = 10;

}  // namespace

int32_t photo_buffer_length(int32_t status_ep_size) {
    return status_ep_size >= min_status_buffer ? status_ep_size : min_status_buffer;
}

bool is_photo_press(int status, int actual_length, const uint8_t* buf, int32_t vs_if) {
    return status == LIBUSB_TRANSFER_COMPLETED && actual_length > 3 && buf != nullptr &&
           buf[0] == UVC_STATUS_TYPE_STREAMING && buf[1] == vs_if && buf[2] == UVC_STREAM_EVENT_BUTTON &&
           buf[3] == UVC_BUTTON_PRESSED;
}

bool lists_zoom_control(const uint8_t* bytes, size_t length) {
    bool listed = false;
    for_each_descriptor(descriptor_bytes(bytes, length), class_header_length, [&](const Descriptor& desc) {
        const uint8_t* d = desc.d;
        const size_t b = desc.length;
        if (!desc.class_interface(vc_extension_unit) || b <= extension_unit_pins_at) return true;
        if (d[3] != zoom_entity_id) return true;
        const size_t control_size_at = extension_unit_pins_at + 1 + d[extension_unit_pins_at];
        if (control_size_at >= b) return true;
        const size_t control_size = d[control_size_at];
        const size_t bit = zoom_control_selector - 1;
        listed = bit / 8 < control_size && control_size_at + 1 + bit / 8 < b &&
                 ((d[control_size_at + 1 + bit / 8] >> (bit % 8)) & 1) != 0;
        return !listed;
    });
    return listed;
}

uint16_t zoom_request_index(int32_t vc_if) {
    return static_cast<uint16_t>((zoom_entity_id << 8) | (static_cast<uint32_t>(vc_if) & 0xFF));
}

bool photo_debounce_allows(SteadyTime now, SteadyTime last) {
    return duration_cast<nanoseconds>(now - last).count() > photo_debounce_ns;
}

bool photo_press_reported(SteadyTime now, SteadyTime& last_photo_event) {
    if (!photo_debounce_allows(now, last_photo_event)) return false;
    last_photo_event = now;
    return true;
}

void submit_photo_transfer(Connection& connection, std::vector<libusb_transfer*>& transfers) {
    const SharedState& state = connection.state;
    if (state.status_ep == 0) return;  // no status endpoint: no photo button

    const int32_t length = photo_buffer_length(state.status_ep_size);
    TransferPtr transfer = alloc_transfer(0, static_cast<size_t>(length));
    if (transfer == nullptr) return;

    // No timeout: the transfer waits until the camera has a status packet.
    libusb_fill_interrupt_transfer(transfer.get(), state.handle, state.status_ep, transfer->buffer, length,
                                   photo_callback, &connection, 0);
    const int r = libusb_submit_transfer(transfer.get());
    if (r != 0) {
        // libusb never took it: freed on the way out, by `transfer`.
        log_line(std::string("STATUS Photo interrupt submit failed: ") + libusb_error_name(r));
        return;
    }
    transfers.push_back(transfer.release());
    log_line("STATUS Photo interrupt endpoint enabled: 0x" + hex_lower(state.status_ep));
}

std::string status_endpoint_down_line(int status) {
    return std::string("STATUS Photo button endpoint stopped working: ") + libusb_error_name(status);
}

std::string status_endpoint_up_line() { return "STATUS Photo button endpoint working again."; }

bool status_completion_step(StatusEndpointHealth& health, int status, SteadyTime now, std::string& line) {
    line.clear();
    health.on_trial = false;
    if (status == LIBUSB_TRANSFER_COMPLETED) {
        if (health.down) line = status_endpoint_up_line();
        health = StatusEndpointHealth{};
        return true;
    }
    // A cancellation or a vanished device is no fault of the endpoint's: the
    // resubmission says what comes of it.
    if (status == LIBUSB_TRANSFER_CANCELLED || status == LIBUSB_TRANSFER_NO_DEVICE) return true;
    ++health.failures;
    if (health.failures < status_failures_before_retry) return true;
    if (!health.down) {
        health.down = true;
        line = status_endpoint_down_line(status);
        health.retry_at = now;  // the first retry (after clearing the halt) at once
    } else {
        health.retry_at = now + std::chrono::milliseconds(status_retry_pause_ms);
    }
    health.parked = true;
    return false;
}

bool status_retry_due(StatusEndpointHealth& health, SteadyTime now, bool& clear_halt) {
    clear_halt = false;
    if (!health.parked || now < health.retry_at) return false;
    health.parked = false;
    clear_halt = !health.halt_cleared;
    health.halt_cleared = true;
    health.on_trial = true;
    health.trial_since = now;
    return true;
}

bool status_trial_passed(StatusEndpointHealth& health, SteadyTime now) {
    if (!health.on_trial || !health.down || now - health.trial_since < std::chrono::milliseconds(status_trial_ms))
        return false;
    health = StatusEndpointHealth{};
    return true;
}

void status_retry_failed(StatusEndpointHealth& health) { health.on_trial = false; }

SteadyTime next_status_service(Connection& connection) {
    StatusEndpoint& status = connection.status;
    std::lock_guard<std::mutex> lock(status.mutex);
    const StatusEndpointHealth& health = status.health;
    SteadyTime due = SteadyTime::max();
    if (status.parked != nullptr && health.parked) due = health.retry_at;
    if (health.on_trial && health.down)
        due = std::min(due, health.trial_since + std::chrono::milliseconds(status_trial_ms));
    return due;
}

void service_status_endpoint(Connection& connection) {
    StatusEndpoint& status = connection.status;
    const SteadyTime now = std::chrono::steady_clock::now();
    libusb_transfer* transfer = nullptr;
    bool clear_halt = false;
    bool working_again = false;
    {
        std::lock_guard<std::mutex> lock(status.mutex);
        working_again = status_trial_passed(status.health, now);
        if (status.parked != nullptr && status_retry_due(status.health, now, clear_halt)) {
            transfer = status.parked;
            status.parked = nullptr;
        }
    }
    if (working_again) log_line(status_endpoint_up_line());
    if (transfer == nullptr) return;
    // A halted endpoint stays halted until the host clears it; one that
    // fails for another reason does not mind being cleared.
    if (clear_halt) libusb_clear_halt(connection.state.handle, connection.state.status_ep);
    // libusb holds it again from the submission on: a handler (on another
    // thread that handles events) may see it fail and park it again at once.
    transfer_taken_back(connection.returns, transfer);
    const int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        {
            std::lock_guard<std::mutex> lock(status.mutex);
            status_retry_failed(status.health);
        }
        log_line(std::string("STATUS resubmit photo interrupt: ") + libusb_error_name(r));
        transfer_let_go(connection.returns, transfer);
    }
}

namespace {

void photo_completion(Connection* connection, libusb_transfer* transfer);

}  // namespace

void LIBUSB_CALL photo_callback(libusb_transfer* transfer) {
    auto* connection = static_cast<Connection*>(transfer->user_data);
    // libusb's C code cannot unwind: an exception (memory ran out for a
    // line) ends here. Whatever it cut short, the transfer was not on the
    // endpoint yet (the submission is the handler's last act), so it is
    // parked for the event loop's retry, or let go at the stop.
    try {
        photo_completion(connection, transfer);
        return;
    } catch (const std::exception& e) {
        log_handler_exception("photo transfer handler", e.what());
    } catch (...) {
        log_handler_exception("photo transfer handler", nullptr);
    }
    try {
        StatusEndpoint& status = connection->status;
        std::lock_guard<std::mutex> lock(status.mutex);
        if (status.parked == transfer) return;
        transfer_let_go(connection->returns, transfer);
        if (!session_running(*connection)) return;
        status.health.parked = true;
        status.health.retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(status_retry_pause_ms);
        status.parked = transfer;
    } catch (...) {  // nothing left to do with it
    }
}

namespace {

// A control the camera changed by itself (an automatic mode moved the
// exposure time) comes as a VideoControl status packet on the same
// endpoint: its VALUE line, decoded from the packet, once the viewer uses
// the command channel. Reported as it is; if the camera moves a control
// often, so do the lines.
void report_control_changes(const Connection& connection, const libusb_transfer& transfer) {
    const ControlReports& reports = connection.reports;
    if (transfer.status != LIBUSB_TRANSFER_COMPLETED || reports.viewer_wrote == nullptr ||
        !reports.viewer_wrote->load() || transfer.actual_length <= 0)
        return;
    const std::span<const uint8_t> packet(transfer.buffer, static_cast<size_t>(transfer.actual_length));
    for (const std::string& value : status_packet_lines(reports.offered, packet)) log_line(value);
}

void photo_completion(Connection* connection, libusb_transfer* transfer) {
    SharedState* state = &connection->state;
    StatusEndpoint& status = connection->status;
    const bool pressed = is_photo_press(transfer->status, transfer->actual_length, transfer->buffer, state->vs_if) &&
                         photo_press_reported(std::chrono::steady_clock::now(), state->last_photo_event);

    // Errors, stalls and cancellations are not reported one by one; the
    // transfer simply goes back to the endpoint while the run lasts. Once
    // stopping, it stays idle so that shutdown can free it after the
    // cancellation completes.
    if (!session_running(*connection)) {
        if (pressed) report_photo_press(*connection);
        transfer_let_go(connection->returns, transfer);
        return;
    }
    // A run of failures, though, means the endpoint is halted or broken:
    // going straight back would spin. The transfer is parked instead, and
    // the event loop retries it after a pause (never sleeping here).
    std::string line;
    bool resubmit = true;
    {
        std::lock_guard<std::mutex> lock(status.mutex);
        resubmit = status_completion_step(status.health, transfer->status, std::chrono::steady_clock::now(), line);
        if (!resubmit) {
            // Let go before the event loop can see it parked and take it
            // back; nothing here touches the transfer afterwards.
            transfer_let_go(connection->returns, transfer);
            status.parked = transfer;
        }
    }
    // A press that shows the endpoint working again comes after the line
    // that says so.
    if (!line.empty()) log_line(line);
    if (pressed) {
        report_photo_press(*connection);
        // Taken by the command worker, never here.
        if (connection->still.photo_stills != nullptr) queue_photo_still(*connection->still.photo_stills);
    }
    report_control_changes(*connection, *transfer);
    if (!resubmit) return;
    const int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        log_line(std::string("STATUS resubmit photo interrupt: ") + libusb_error_name(r));
        transfer_let_go(connection->returns, transfer);
    }
}

}  // namespace

std::string zoom_value_text(int result, const uint8_t bytes[2]) {
    if (result != zoom_value_length) return {};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(5, ' ');
    text[0] = digits[bytes[0] >> 4];
    text[1] = digits[bytes[0] & 0xF];
    text[3] = digits[bytes[1] >> 4];
    text[4] = digits[bytes[1] & 0xF];
    return text;
}

bool zoom_debounce_allows(SteadyTime now, SteadyTime last) {
    return duration_cast<nanoseconds>(now - last).count() / 1'000'000 > zoom_debounce_ms;
}

std::vector<std::string> zoom_poll_step(std::string& remembered, SteadyTime& last_zoom_event, SteadyTime now,
                                        int result, const uint8_t bytes[2]) {
    std::vector<std::string> lines;
    std::string text = zoom_value_text(result, bytes);
    // A failed or short read says nothing about the buttons; an unchanged
    // value is a button still held (or still released).
    if (text.empty() || text == remembered) return lines;

    lines.push_back("RAW ZOOM " + text);
    remembered = text;
    // Zoom in and zoom out share one window, so a rocker that bounces from
    // one side to the other yields only the first direction.
    const bool allowed = zoom_debounce_allows(now, last_zoom_event);
    if (text == zoom_in_value) {
        if (allowed) {
            last_zoom_event = now;
            lines.emplace_back("EVENT ZOOM_IN");
        }
    } else if (text == zoom_out_value && allowed) {
        last_zoom_event = now;
        lines.emplace_back("EVENT ZOOM_OUT");
    }
    return lines;
}

timespec zoom_sleep_timespec(int32_t zoom_poll_ms) {
    const int32_t p = zoom_poll_ms >= min_zoom_poll_ms ? zoom_poll_ms : min_zoom_poll_ms;
    timespec ts{};
    ts.tv_sec = p / 1000;
    ts.tv_nsec = static_cast<long>(p % 1000) * 1'000'000L;
    return ts;
}

void zoom_thread_fn(Connection* connection) {
    SharedState* state = &connection->state;
    std::string remembered;  // last value reported; never cleared
    while (session_running(*connection)) {
        uint8_t value[zoom_value_length] = {0, 0};
        // Completed by the main thread's event loop; the handlers run here
        // only when nobody else handles events (zoom_read.h).
        const int r = read_zoom_control(*connection, value);
        for (const std::string& line :
             zoom_poll_step(remembered, state->last_zoom_event, std::chrono::steady_clock::now(), r, value)) {
            log_line(line);
        }

        // The whole period, unless the connection ends meanwhile: a signal
        // or a spurious wake-up does not shorten it, but the stop must not
        // wait it out (a period may be as long as the viewer likes).
        const timespec ts = zoom_sleep_timespec(state->zoom_poll_ms);
        const auto period = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        wait_while_word_is(connection->zoom.ended, 0, std::chrono::steady_clock::now() + period);
    }
}

void wake_zoom_thread(ZoomWake& zoom) {
    // Taken once after session_running was cleared: a read submitted before
    // is on the bus now (for the teardown to cancel), and none goes on it
    // after this.
    { std::lock_guard<std::mutex> lock(zoom.mutex); }
    // A zoom thread about to pause sees the word set; one pausing is woken.
    zoom.ended.store(1, std::memory_order_release);
    wake_word_waiters(zoom.ended);
}
