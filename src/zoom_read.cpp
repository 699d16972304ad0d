#include "zoom_read.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "buttons.h"
#include "futex_word.h"
#include "transfer_drain.h"
#include "uvc.h"

namespace {

constexpr uint16_t zoom_value_length = 2;

void LIBUSB_CALL zoom_read_callback(libusb_transfer* transfer) {
    auto* connection = static_cast<Connection*>(transfer->user_data);
    ZoomWake& zoom = connection->zoom;
    {
        std::lock_guard<std::mutex> lock(zoom.mutex);
        zoom.status = transfer->status;
        zoom.length = transfer->actual_length;
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED && transfer->actual_length > 0) {
            const auto n = static_cast<size_t>(std::min<int>(transfer->actual_length, zoom_value_length));
            std::memcpy(zoom.value, libusb_control_transfer_get_data(transfer), n);
        }
        zoom.in_flight = false;
        zoom.answered.store(1, std::memory_order_release);
        // Its last act on the transfer: from here on the teardown may free it.
        transfer_let_go(connection->returns, transfer);
    }
    wake_word_waiters(zoom.answered);
}

// Handles libusb's events here for up to `slice` when no other thread
// does (the event loop has not begun, or is busy with something else for
// a while), as libusb's synchronous call would; true when it did. While the
// event loop waits for events it holds libusb's event lock, and this does
// nothing.
bool handle_events_if_nobody_does(Connection& connection, std::chrono::nanoseconds slice) {
    if (libusb_try_lock_events(connection.ctx) != 0) return false;
    const auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(slice).count());
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (connection.zoom.answered.load(std::memory_order_acquire) == 0 && libusb_event_handling_ok(connection.ctx) != 0)
        libusb_handle_events_locked(connection.ctx, &tv);
    libusb_unlock_events(connection.ctx);
    return true;
}

// Waits for the read's handler until `deadline`; true once it has run.
// The event loop normally completes the read within a millisecond; after
// each zoom_read_handler_grace_ms without it, the wait looks whether anyone
// handles events, and handles them itself while nobody does.
bool await_answer(Connection& connection, SteadyTime deadline) {
    ZoomWake& zoom = connection.zoom;
    const auto grace = std::chrono::milliseconds(zoom_read_handler_grace_ms);
    bool handled_here = false;
    for (;;) {
        const SteadyTime now = std::chrono::steady_clock::now();
        if (handled_here) {
            if (zoom.answered.load(std::memory_order_acquire) != 0) return true;
        } else if (wait_while_word_is(zoom.answered, 0, std::min(deadline, now + grace))) {
            return true;
        }
        const SteadyTime later = std::chrono::steady_clock::now();
        if (later >= deadline) return false;
        handled_here =
            handle_events_if_nobody_does(connection, std::min<std::chrono::nanoseconds>(grace, deadline - later));
    }
}

}  // namespace

void prepare_zoom_read(Connection& connection, std::vector<libusb_transfer*>& transfers) {
    const SharedState& state = connection.state;
    TransferPtr transfer = alloc_transfer(0, LIBUSB_CONTROL_SETUP_SIZE + zoom_value_length);
    if (transfer == nullptr) return;
    libusb_fill_control_setup(transfer->buffer, UVC_REQ_CLASS_INTERFACE_IN, UVC_GET_CUR, zoom_control_selector << 8,
                              zoom_request_index(state.vc_if), zoom_value_length);
    // No libusb timeout: the zoom thread keeps the time itself.
    libusb_fill_control_transfer(transfer.get(), state.handle, transfer->buffer, zoom_read_callback, &connection, 0);
    transfers.reserve(transfers.size() + 1);
    transfer_let_go(connection.returns, transfer.get());
    std::lock_guard<std::mutex> lock(connection.zoom.mutex);
    connection.zoom.transfer = transfer.get();
    transfers.push_back(transfer.release());
}

int read_zoom_control(Connection& connection, uint8_t value[2]) {
    ZoomWake& zoom = connection.zoom;
    {
        std::lock_guard<std::mutex> lock(zoom.mutex);
        if (zoom.transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
        // The teardown may have freed the transfer already.
        if (!session_running(connection)) return LIBUSB_ERROR_IO;
        // A cancelled read libusb has not given back yet (the wait for it
        // gave up) stays libusb's: no new read until its handler has run.
        if (zoom.in_flight) return LIBUSB_ERROR_BUSY;
        zoom.answered.store(0, std::memory_order_relaxed);
        transfer_taken_back(connection.returns, zoom.transfer);
        // libusb never calls the handler from inside the submission; the
        // handler waits for this lock anyway.
        const int r = libusb_submit_transfer(zoom.transfer);
        if (r != 0) {
            transfer_let_go(connection.returns, zoom.transfer);
            return r;
        }
        zoom.in_flight = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zoom_read_timeout_ms);
    bool cancelled_for_timeout = false;
    if (!await_answer(connection, deadline)) {
        {
            // Under the lock the handler cannot let the transfer go, so
            // it is still ours to cancel unless the answer is in. An answer
            // that comes meanwhile is not lost: the cancellation then fails
            // and the read completes.
            std::lock_guard<std::mutex> lock(zoom.mutex);
            if (zoom.answered.load(std::memory_order_acquire) == 0)
                cancelled_for_timeout = libusb_cancel_transfer(zoom.transfer) == 0;
        }
        // The cancellation comes back at once from the camera; the bound
        // is for a libusb that never gives it back (the teardown then
        // leaves the transfer allocated, as it does any transfer libusb
        // kept).
        const auto bound = std::chrono::milliseconds(transfer_drain_bound_ms);
        if (!await_answer(connection, std::chrono::steady_clock::now() + bound)) return LIBUSB_ERROR_IO;
    }
    std::lock_guard<std::mutex> lock(zoom.mutex);
    const int result = control_read_result(zoom.status, zoom.length, cancelled_for_timeout);
    if (result > 0) std::memcpy(value, zoom.value, std::min<size_t>(static_cast<size_t>(result), zoom_value_length));
    return result;
}

int control_read_result(int status, int actual_length, bool cancelled_for_timeout) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return cancelled_for_timeout ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
        return LIBUSB_ERROR_IO;
    default:
        return LIBUSB_ERROR_OTHER;
    }
}
