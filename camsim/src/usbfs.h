// The usbfs ioctl decoder: what the kernel's drivers/usb/core/devio.c does between the
// ioctl's user memory and the device. camsim's modules: bus.* is the host controller
// (microframes, endpoint scheduling, the completion queue, bandwidth), device.* one emulated
// device and the camera behind it (operations on plain values), this module (usbfs.*) reads
// each request's argument from the client through umockdev's ioctl data, calls the device
// operation, writes the results back (the reaped URB, its buffer, GETDRIVER's name, ...),
// completes the ioctl and writes its trace line; testbed.* is the plumbing (umockdev
// testbed, sysfs records, pty nodes, clients, the clock thread) that calls it on umockdev's
// worker thread with camsim's mutex held.
#pragma once

#include <umockdev.h>

#include "device.h"

namespace camsim {

// Answers one ioctl of `client` (an open of d's node, known to the device as c).
void on_ioctl(Device& d, Client* c, UMockdevIoctlClient* client, int64_t now);

}  // namespace camsim
