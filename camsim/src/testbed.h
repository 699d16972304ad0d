// The plumbing around the emulated bus: the umockdev testbed and the sysfs record of each
// device, its node (a pty, see testbed.cpp), the ioctl handler umockdev calls on its worker
// thread, the clients (weak references on umockdev's client objects, since their close is
// not signalled), and the clock thread that completes URBs and fires timeline events when
// their time comes. camsim's other modules: bus.* is the host controller (microframes,
// endpoint scheduling, the completion queue, bandwidth), device.* one emulated device and
// the camera behind it, usbfs.* the ioctl decoder. This module owns camsim's one mutex:
// every entry point (an ioctl, a client going, the clock) takes it and, before letting go,
// brings each node's readiness up to date.
#pragma once

#include <memory>
#include <string>

#include "descriptors.h"
#include "scenario.h"
#include "trace.h"

namespace camsim {

struct Testbed;

// Creates the umockdev testbed with the camera, its device node and the ioctl handler. Sets
// UMOCKDEV_DIR in this process's environment.
std::unique_ptr<Testbed, void (*)(Testbed*)> testbed_create(const Scenario& scenario, const DeviceModel& model,
                                                            Trace* trace, std::string* error);

// Called when COMMAND has exited: writes the closing state to the trace.
void testbed_finish(Testbed& t, int exit_status);

// A failure inside the emulator after start (reported by main as a camsim error).
std::string testbed_failure(Testbed& t);

}  // namespace camsim
