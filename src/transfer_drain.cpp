// A cancelled transfer is not finished with until libusb has completed the
// cancellation and its handler has run and let it go. The handler may be
// running on another thread (libusb hands event handling to a thread that
// waits in a synchronous request, and the zoom thread handles events itself
// when its read finds nobody else doing it), perhaps held up:
// then nobody else can handle events either, and freeing the transfers
// after a fixed time would free memory that handler and libusb still use.
// So the drain waits for each transfer to come back, and ends as soon as
// all have.
//
// A handler that looked at the run flag just before the stop may still put
// its transfer back on the endpoint after the stop's cancel: the photo
// transfer and bulk transfers have no timeout, so such a transfer would stay
// there for good. The drain therefore cancels again, on every step, whatever
// has not come back. libusb refuses to cancel a transfer whose cancellation
// is under way or that is not on the endpoint, so nothing is taken back
// twice and the camera sees no request it did not see before.
#include "transfer_drain.h"

#include <sys/time.h>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "log.h"

namespace {

// The transfer buffers that are the kernel's memory (libusb_dev_mem_alloc),
// which go back to it with their device and length rather than to free().
struct DeviceBuffer {
    unsigned char* buffer = nullptr;
    libusb_device_handle* handle = nullptr;
    size_t length = 0;
};
std::mutex g_device_buffers_mutex;
std::vector<DeviceBuffer> g_device_buffers;

}  // namespace

void TransferFree::operator()(libusb_transfer* transfer) const {
    if (transfer == nullptr) return;
    DeviceBuffer device;
    {
        std::lock_guard<std::mutex> lock(g_device_buffers_mutex);
        const auto it = std::find_if(g_device_buffers.begin(), g_device_buffers.end(),
                                     [&](const DeviceBuffer& b) { return b.buffer == transfer->buffer; });
        if (it != g_device_buffers.end()) {
            device = *it;
            g_device_buffers.erase(it);
        }
    }
    if (device.buffer != nullptr)
        libusb_dev_mem_free(device.handle, device.buffer, device.length);
    else
        std::free(transfer->buffer);
    transfer->buffer = nullptr;
    libusb_free_transfer(transfer);
}

TransferPtr alloc_transfer(int iso_packets, size_t buffer_length, libusb_device_handle* device_memory_of) {
    TransferPtr transfer(libusb_alloc_transfer(iso_packets));
    if (transfer == nullptr) return transfer;
    if (device_memory_of != nullptr) {
        std::lock_guard<std::mutex> lock(g_device_buffers_mutex);
        g_device_buffers.reserve(g_device_buffers.size() + 1);
        transfer->buffer = libusb_dev_mem_alloc(device_memory_of, buffer_length);
        if (transfer->buffer != nullptr) {
            g_device_buffers.push_back({transfer->buffer, device_memory_of, buffer_length});
            return transfer;
        }
    }
    transfer->buffer = static_cast<unsigned char*>(std::calloc(buffer_length, 1));
    if (transfer->buffer == nullptr) transfer.reset();
    return transfer;
}

void cancel_unreturned_transfers(TransferReturns& returns, const std::vector<libusb_transfer*>& transfers) {
    for (libusb_transfer* transfer : transfers) {
        // Memory of a transfer let go stays ours until the drain is over;
        // cancelling it is answered with LIBUSB_ERROR_NOT_FOUND.
        if (!transfer_is_let_go(returns, transfer)) libusb_cancel_transfer(transfer);
    }
}

size_t drain_cancelled_transfers(libusb_context* ctx, TransferReturns& returns,
                                 const std::vector<libusb_transfer*>& transfers, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const size_t back = transfers_let_go(returns, transfers);
        if (back == transfers.size()) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return transfers.size() - back;
        cancel_unreturned_transfers(returns, transfers);
        timeval tv{0, 20000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
}

void free_returned_transfers(TransferReturns& returns, std::vector<libusb_transfer*>& transfers) {
    size_t kept = 0;
    for (libusb_transfer* transfer : transfers) {
        if (!transfer_is_let_go(returns, transfer)) {
            ++kept;
            continue;
        }
        TransferFree{}(transfer);
    }
    transfers.clear();
    if (kept > 0) {
        log_line("STATUS Transfers not given back by libusb within " + std::to_string(transfer_drain_bound_ms / 1000) +
                 " s of the stop, left allocated: " + std::to_string(kept));
    }
}

void transfer_let_go(TransferReturns& returns, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(returns.mutex);
    auto& back = returns.back;
    if (std::find(back.begin(), back.end(), transfer) == back.end()) back.push_back(transfer);
}

void transfer_taken_back(TransferReturns& returns, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(returns.mutex);
    std::erase(returns.back, transfer);
}

bool transfer_is_let_go(TransferReturns& returns, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(returns.mutex);
    const auto& back = returns.back;
    return std::find(back.begin(), back.end(), transfer) != back.end();
}

size_t transfers_let_go(TransferReturns& returns, const std::vector<libusb_transfer*>& transfers) {
    std::lock_guard<std::mutex> lock(returns.mutex);
    const auto& back = returns.back;
    return static_cast<size_t>(std::count_if(transfers.begin(), transfers.end(), [&](const libusb_transfer* t) {
        return std::find(back.begin(), back.end(), t) != back.end();
    }));
}
