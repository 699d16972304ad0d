// The zoom thread's control read. It is synchronous for the zoom thread,
// but not libusb's synchronous call: that one arms and disarms libusb's
// timer descriptor for its timeout on every read and, when another thread
// handles events, wakes at the end of every pass of that thread's event
// handling. Here one transfer, allocated once per connection, goes on the
// bus without a libusb timeout; whoever handles events (the main thread's
// event loop) completes it, and its handler wakes the zoom thread once
// (a futex word: one system call to wait, one to wake). The read's timeout
// is the zoom thread's own timed wait, after which it cancels the read and
// waits for the cancellation to come back.
//
// The transfer is one of the connection's transfers (the session's list):
// let go while it is not on the bus, taken back for each submission, so
// that the teardown's cancel and drain take a read in flight like any other
// transfer and free it with them. The zoom thread submits only while the
// connection runs, under the zoom mutex, which the teardown takes
// (wake_zoom_thread) before it cancels: nothing goes on the bus after that.
#pragma once

#include <cstdint>
#include <vector>

#include <libusb.h>

#include "connection.h"

// How long a zoom read may take before it counts as timed out.
constexpr unsigned int zoom_read_timeout_ms = 80;

// How long the zoom thread waits for its read's handler before it looks
// whether anyone handles libusb's events, and handles them itself while
// nobody does (the event loop not yet begun, or busy elsewhere), as
// libusb's synchronous call would.
constexpr int zoom_read_handler_grace_ms = 20;

// Allocates the connection's zoom read (the GET_CUR of the zoom control:
// setup packet and 2 bytes in one buffer, to `zoom.transfer`) and adds it,
// let go, to `transfers`. Called on the main thread before the zoom thread
// starts. When memory runs out there is no read, and each poll fails as
// read_zoom_control says.
void prepare_zoom_read(Connection& connection, std::vector<libusb_transfer*>& transfers);

// One read of the zoom control, from the zoom thread: returns as
// libusb_control_transfer does (the bytes read, or a LIBUSB_ERROR_* code:
// LIBUSB_ERROR_TIMEOUT after zoom_read_timeout_ms without an answer) and
// leaves the bytes in `value`. Makes no request once the connection has
// ended (LIBUSB_ERROR_IO), and LIBUSB_ERROR_NO_MEM without a transfer.
int read_zoom_control(Connection& connection, uint8_t value[2]);

// What libusb_control_transfer returns for a read that completed with
// `status` and `actual_length`; `cancelled_for_timeout` when its own
// timeout cancelled it (a cancellation is then the timeout).
int control_read_result(int status, int actual_length, bool cancelled_for_timeout);
