// Selecting an alternate setting of a claimed interface, safe against
// libusb 1.0.26's fault with a camera that vanishes at that moment.
#pragma once

#include <libusb.h>

// Selects `alt_setting` of the claimed interface `interface_number`, as
// libusb_set_interface_alt_setting does, with its results (errno is the
// failed request's, as libusb leaves it).
//
// libusb before 1.0.27 unlocks the handle's lock without having locked it
// when it finds that the device has gone (its hotplug thread marks a
// device gone at any moment, so no check beforehand can rule that out), and
// the later libusb_close then aborts the process on that lock
// (usbi_mutex_destroy's assertion). With such a libusb the request is made
// on the device's usbfs descriptor directly, as libusb's Linux backend makes
// it: the same SETINTERFACE request, without the faulty path. The
// descriptor is the one libusb polls for the open device's completions
// (its one POLLOUT event source); when it cannot be told apart, libusb's
// own call is made.
int set_interface_alt_setting(libusb_context* ctx, libusb_device_handle* handle, int interface_number, int alt_setting);

// Whether this libusb has that fault.
bool libusb_alt_setting_unsafe(const libusb_version& version);
