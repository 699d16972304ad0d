// The emulated device at the usbfs ioctl level. umockdev forwards every ioctl the client makes
// on /dev/bus/usb/001/002 to this module, which answers as the Linux kernel's usbfs and the
// camera behind it would: kernel driver binding, interface claims, alt settings, URB
// submission, completion on the microframe timeline, reaping and discarding, and unplug.
#pragma once

#include <memory>
#include <string>

#include "descriptors.h"
#include "scenario.h"
#include "trace.h"

namespace camsim {

struct Emulator;

// Creates the umockdev testbed with the camera, its device node (a pty, see usbfs.cpp) and
// the ioctl handler. Sets UMOCKDEV_DIR in this process's environment.
std::unique_ptr<Emulator, void (*)(Emulator*)> emulator_create(const Scenario& scenario, const DeviceModel& model,
                                                               Trace* trace, std::string* error);

// Called when COMMAND has exited: writes the closing state to the trace.
void emulator_finish(Emulator& e, int exit_status);

// A failure inside the emulator after start (reported by main as a camsim error).
std::string emulator_failure(Emulator& e);

}  // namespace camsim
