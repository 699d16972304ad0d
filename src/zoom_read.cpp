#include "zoom_read.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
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
        zoom.completed = 1;
        zoom.answered.store(1, std::memory_order_release);
        // Its last act on the transfer: from here on the teardown may free it.
        transfer_let_go(connection->returns, transfer);
    }
    wake_word_waiters(zoom.answered);
}

// Waits until the cancelled read has come back. Normally the event loop
// completes it at once; when nobody handles events for a while, this
// thread does, until its own read is back. Once the connection has ended it
// gives up after the drain's bound (false; the teardown then leaves the
// transfer allocated, as it does any transfer libusb kept).
bool await_cancelled_read(Connection& connection) {
    ZoomWake& zoom = connection.zoom;
    const auto started = std::chrono::steady_clock::now();
    const auto grace = std::chrono::milliseconds(zoom_read_handler_grace_ms);
    while (!wait_while_word_is(zoom.answered, 0, std::chrono::steady_clock::now() + grace)) {
        if (!session_running(connection) &&
            std::chrono::steady_clock::now() - started > std::chrono::milliseconds(transfer_drain_bound_ms))
            return false;
        timeval tv{0, static_cast<suseconds_t>(zoom_read_handler_grace_ms) * 1000};
        // Returns at once when another thread handles events and ends its
        // pass; handles them here otherwise.
        libusb_handle_events_timeout_completed(connection.ctx, &tv, &zoom.completed);
    }
    return true;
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
        zoom.answered.store(0, std::memory_order_relaxed);
        zoom.completed = 0;
        transfer_taken_back(connection.returns, zoom.transfer);
        // libusb never calls the handler from inside the submission; the
        // handler waits for this lock anyway.
        const int r = libusb_submit_transfer(zoom.transfer);
        if (r != 0) {
            transfer_let_go(connection.returns, zoom.transfer);
            return r;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zoom_read_timeout_ms);
    bool cancelled_for_timeout = false;
    if (!wait_while_word_is(zoom.answered, 0, deadline)) {
        {
            // Under the lock the handler cannot let the transfer go, so
            // it is still ours to cancel unless the answer is in. An answer
            // that comes meanwhile is not lost: the cancellation then fails
            // and the read completes.
            std::lock_guard<std::mutex> lock(zoom.mutex);
            if (zoom.answered.load(std::memory_order_acquire) == 0)
                cancelled_for_timeout = libusb_cancel_transfer(zoom.transfer) == 0;
        }
        if (!await_cancelled_read(connection)) return LIBUSB_ERROR_IO;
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
