// Which camera to open: the first one with the wanted vendor and product ids,
// optionally only the one with a given serial number or at a given place on
// the bus, so that a viewer can tell two cameras of the same model apart.
// When no camera fits, one STATUS line says why (nothing with those ids, not
// that serial, not at that port, or a camera that may not be opened) before
// main writes its "cannot open" line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "options.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// The Linux sysfs name of a place on the bus: the bus number, a dash, and
// the port numbers from the root hub down, joined by dots ("1-1.3"), as
// `lsusb -t` and /dev/v4l/by-path show it.
std::string port_path_text(uint8_t bus, const uint8_t* ports, int count);

// True for BUS-PORT[.PORT...] with decimal numbers (bus 1 to 255, ports 1 to
// 255, at most seven ports deep as USB allows).
bool valid_port_path(std::string_view text);

// The port path of a device libusb has listed ("" if libusb cannot tell).
std::string device_port_path(libusb_device* device);

// The camera's device node, as the kernel names it: /dev/bus/usb/BBB/DDD.
std::string device_node_path(libusb_device* device);

// Why open_camera opened nothing: its STATUS line, and whether no attached
// camera fits the options at all (rather than one that fits but would not
// open).
struct OpenRefusal {
    std::string line;
    bool none_fits = false;
};

// Opens the camera chosen by options.vid/pid and, when given, options.serial
// and options.port. Without serial and port this is the first device with the
// ids, opened as libusb_open_device_with_vid_pid would; with a serial number
// each candidate is opened in turn to read it. Returns nullptr after writing
// one STATUS line that says why nothing was opened, or, when `refusal` is
// given, after putting that line and its reason there instead.
libusb_device_handle* open_camera(libusb_context* ctx, const Options& options, OpenRefusal* refusal = nullptr);

// For a camera left without its kernel driver (tavrik was killed before it
// could hand the interfaces back): asks the kernel to bind its driver to
// every interface of the active configuration that has none, writing
// "STATUS Reattached kernel driver to interface N" for each one bound.
void reattach_kernel_drivers(libusb_device_handle* handle);
