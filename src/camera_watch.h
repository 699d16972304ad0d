// Waiting for the camera to come back. When the camera is unplugged while
// streaming, tavrik stays and waits, through libusb's hotplug support, for
// the same camera (the same serial number when it has one, else the same
// ids at the same port) and then sets it up again from the descriptor scan
// on, writing on into the same standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_select.h"
#include "options.h"

struct libusb_context;
struct libusb_device_handle;

// What tells the camera apart when it comes back.
struct CameraIdentity {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;  // empty: the camera has none (or it could not be read)
    std::string port;    // "1-1.3"
};

// The identity of the open camera. The serial number comes from sysfs, as
// the kernel read it at enumeration, so that the camera sees no request for
// it.
CameraIdentity identify_camera(libusb_device_handle* handle);

// Whether a camera that arrived is the one that went: the serial numbers
// agree when the lost one had one, else the port does.
bool same_camera(const CameraIdentity& lost, const CameraIdentity& arrived);

// Where a device sits on the bus now: bus number and device address. A
// camera plugged in again gets a new address.
struct BusAddress {
    uint8_t bus = 0;
    uint8_t address = 0;
    bool operator==(const BusAddress&) const = default;
};

BusAddress bus_address_of(libusb_device_handle* handle);

// Opening a camera that came back is tried this many times in all; after
// the first failure the pause before the next try is 100 ms, doubled after
// each further one (100, 200, 400, 800, 1600 ms: 3.1 s in all).
constexpr int reopen_attempts = 6;
constexpr int first_reopen_delay_ms = 100;

// The pause before the next try after `failures` failed opens, or -1 when
// no try is left.
int reopen_delay_ms(int failures);

// "STATUS Cannot open the camera that came back: LIBUSB_ERROR_ACCESS; trying
// again in 100 ms." or, with a delay of -1, "...; waiting for it to be
// plugged in again."
std::string reopen_line(int error, int delay_ms);

// Handles events until the camera of `identity` is attached again and opens
// it, or until the stop is asked for (nullptr). Waits without spinning:
// libusb's event handling sleeps between events. Devices at an address in
// `refused` (a camera that came back but could not be set up) are passed
// over until they are plugged in again, and so is one whose open failed
// reopen_attempts times (each failure says so in a reopen_line).
libusb_device_handle* wait_for_camera(libusb_context* ctx, const CameraIdentity& identity,
                                      const std::vector<BusAddress>& refused);

// For --wait: no camera fitting the options was attached at the start.
// Handles events until a device with the ids arrives and open_camera's
// choice (the same options) opens one, and returns it; nullptr when the stop
// is asked for, or when a camera that fits arrives but cannot be opened (its
// STATUS line is in `refusal`, as without --wait). Waits without spinning,
// like wait_for_camera.
libusb_device_handle* wait_for_first_camera(libusb_context* ctx, const Options& options, OpenRefusal& refusal);
