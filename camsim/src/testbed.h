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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "descriptors.h"
#include "scenario.h"
#include "trace.h"

namespace camsim {

struct Testbed;

// Creates the umockdev testbed with the cameras (scenarios[n] served with models[n]), the hubs
// their ports go through, their device nodes and ioctl handlers. Sets UMOCKDEV_DIR in this
// process's environment.
std::unique_ptr<Testbed, void (*)(Testbed*)> testbed_create(const std::vector<Scenario>& scenarios,
                                                            const std::vector<DeviceModel>& models, Trace* trace,
                                                            std::string* error);

// The sysfs path of a port of bus 1 as the kernel names it: "1-1.3" is
// /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3.
std::string sysfs_path_of_port(const std::string& port);

// A uevent as udevd hands it to libudev monitors (umockdev's preload delivers these to the
// command's udev monitors): the "libudev" header (magic 0xfeedcafe, hashes of subsystem and
// devtype for the monitors' socket filters) and the NUL-separated properties ACTION, DEVPATH,
// SUBSYSTEM, SEQNUM and then `properties` ("KEY=value" each).
std::vector<uint8_t> uevent_message(const std::string& action, const std::string& devpath, const std::string& subsystem,
                                    const std::string& devtype, const std::vector<std::string>& properties,
                                    uint64_t seqnum);

// Called when COMMAND has exited: writes the closing state to the trace.
void testbed_finish(Testbed& t, int exit_status);

// A failure inside the emulator after start (reported by main as a camsim error).
std::string testbed_failure(Testbed& t);

}  // namespace camsim
