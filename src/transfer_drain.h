// The transfers' one owner, and their end at a stop. A transfer and its
// buffer are allocated together and freed together, by one deleter: held by
// a TransferPtr until libusb has taken the submission, then by the
// lifecycle's list of submitted transfers, which the stop empties. After
// every transfer has been cancelled, events are handled until libusb has
// given each of them back, and only those it gave back are freed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <libusb.h>

#include "output.h"

// Transfers that libusb has given back for good: their handler saw the stop
// (or a failed resubmission) and let them go, so neither libusb nor a
// handler touches them any more. Only these may be freed.
struct TransferReturns {
    std::mutex mutex;
    std::vector<const libusb_transfer*> back;  // guarded by mutex
};

// Called by a completion handler as its last act on a transfer it does not
// submit again, and by whoever submits such a transfer again.
void transfer_let_go(TransferReturns& returns, const libusb_transfer* transfer);
void transfer_taken_back(TransferReturns& returns, const libusb_transfer* transfer);
// How many of `transfers` have been let go.
size_t transfers_let_go(TransferReturns& returns, const std::vector<libusb_transfer*>& transfers);
bool transfer_is_let_go(TransferReturns& returns, const libusb_transfer* transfer);

// Frees a transfer's buffer, which was allocated with calloc (or is null) or
// is the kernel's memory from alloc_transfer, and then the transfer. The one way a transfer of tavrik is freed:
// tavrik's transfers carry no LIBUSB_TRANSFER_FREE_BUFFER flag, the buffer is freed here.
struct TransferFree {
    void operator()(libusb_transfer* transfer) const;
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

// A transfer with `iso_packets` isochronous packet descriptors (0 for bulk
// and interrupt transfers) and a zero-filled buffer of `buffer_length` bytes
// in transfer->buffer. Empty when either allocation failed; then nothing is
// left allocated.
//
// With `device_memory_of`, the buffer is first asked of the kernel for that
// device (libusb_dev_mem_alloc: usbfs maps memory the controller reaches
// directly, so that no URB's data is copied between a kernel buffer and
// ours), and taken from the heap when the kernel has none to give (an older
// kernel, memory short, an emulated device). Such a buffer must be freed
// (TransferFree) before the device is closed.
TransferPtr alloc_transfer(int iso_packets, size_t buffer_length, libusb_device_handle* device_memory_of = nullptr);

// How long the drain waits for the cancelled transfers at most. A handler
// that is still writing a record or a line when the stop comes (on another
// thread that handles events) holds libusb's event handling until the output gives up,
// which it does output_stop_bound_ms after the stop at the latest.
constexpr int transfer_drain_bound_ms = output_stop_bound_ms + 2000;

// Cancels every transfer of `transfers` that its handler has not let go.
void cancel_unreturned_transfers(TransferReturns& returns, const std::vector<libusb_transfer*>& transfers);

// Handles events in 20 ms slices until every transfer in `transfers` has
// been let go by its handler (transfer_let_go), or until `bound` has passed;
// before each slice it cancels again whatever has not come back (a handler
// may have put its transfer back on the endpoint after the first cancel).
// Returns at once when they all are back already. Returns how many are not.
size_t drain_cancelled_transfers(libusb_context* ctx, TransferReturns& returns,
                                 const std::vector<libusb_transfer*>& transfers,
                                 std::chrono::milliseconds bound = std::chrono::milliseconds(transfer_drain_bound_ms));

// Frees every transfer of `transfers` that libusb gave back (TransferFree),
// and empties the list. A transfer libusb still holds is left allocated
// rather than freed under its feet, and one line says how many were.
void free_returned_transfers(TransferReturns& returns, std::vector<libusb_transfer*>& transfers);
