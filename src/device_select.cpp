#include "device_select.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "usb_text.h"

namespace {

std::string ids_text(const Options& options) {
    return usb_ids_text(static_cast<uint32_t>(options.vid & 0xFFFF), static_cast<uint32_t>(options.pid & 0xFFFF),
                        IdDigits::as_needed);
}

// What the kernel said when the node would not open, in the words of the
// errno behind libusb's code where there is one.
std::string open_failure_text(int r) {
    switch (r) {
    case LIBUSB_ERROR_ACCESS:
        return std::strerror(EACCES);
    case LIBUSB_ERROR_NO_DEVICE:
        return std::strerror(ENODEV);
    case LIBUSB_ERROR_NO_MEM:
        return std::strerror(ENOMEM);
    case LIBUSB_ERROR_BUSY:
        return std::strerror(EBUSY);
    default:
        return libusb_error_name(r);
    }
}

// Opens the candidates in turn: without a serial number the first is the
// one, whether it opens or not; with one, the first that opens and has it.
// A failed open leaves its line in `open_failure`, and whether the camera
// was gone in `open_gone`.
libusb_device_handle* open_first_fitting(const std::vector<libusb_device*>& candidates, const Options& options,
                                         std::string& open_failure, bool& open_gone) {
    for (libusb_device* device : candidates) {
        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(device, &handle);
        if (r != 0) {
            open_failure = "STATUS " + device_node_path(device) + ": " + open_failure_text(r) + ".";
            // A camera gone between the listing and the open is not there.
            open_gone = r == LIBUSB_ERROR_NO_DEVICE;
            if (options.serial.empty()) break;
            continue;
        }
        if (options.serial.empty()) return handle;
        libusb_device_descriptor dd{};
        libusb_get_device_descriptor(device, &dd);
        if (read_usb_string(handle, dd.iSerialNumber) == options.serial) return handle;
        libusb_close(handle);
    }
    return nullptr;
}

}  // namespace

std::string port_path_text(uint8_t bus, const uint8_t* ports, int count) {
    std::string text = std::to_string(bus);
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? '-' : '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

bool valid_port_path(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        if (i == start || value == 0 || value > 255) return false;
        ++parts;
        if (i == text.size()) break;
        const char sep = text[i];
        if (sep != (parts == 1 ? '-' : '.')) return false;
        ++i;
    }
    return parts >= 2 && parts <= 8;
}

std::string device_port_path(libusb_device* device) {
    uint8_t ports[8] = {};
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0) return "";
    return port_path_text(libusb_get_bus_number(device), ports, n);
}

std::string device_node_path(libusb_device* device) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    return path;
}

libusb_device_handle* open_camera(libusb_context* ctx, const Options& options, OpenRefusal* refusal) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        const std::string why =
            std::string("STATUS Cannot list USB devices: ") + libusb_error_name(static_cast<int>(count)) + ".";
        if (refusal == nullptr) log_line(why);
        if (refusal != nullptr) *refusal = OpenRefusal{why, false};
        return nullptr;
    }

    std::vector<libusb_device*> with_ids;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
        if (dd.idVendor == (options.vid & 0xFFFF) && dd.idProduct == (options.pid & 0xFFFF))
            with_ids.push_back(list[i]);
    }

    std::vector<libusb_device*> candidates;
    for (libusb_device* device : with_ids)
        if (options.port.empty() || device_port_path(device) == options.port) candidates.push_back(device);

    libusb_device_handle* chosen = nullptr;
    std::string why;
    bool none_fits = true;  // as opposed to a camera that fits but would not open
    if (count == 0) {
        why = "STATUS No USB devices are attached.";
    } else if (with_ids.empty()) {
        why = "STATUS No USB device " + ids_text(options) + " is attached.";
    } else if (candidates.empty()) {
        why = "STATUS No USB device " + ids_text(options) + " is attached at port " + options.port + ".";
    } else {
        std::string open_failure;
        bool open_gone = false;
        chosen = open_first_fitting(candidates, options, open_failure, open_gone);
        if (chosen == nullptr) {
            if (!open_failure.empty()) {
                why = open_failure;
                none_fits = open_gone;
            } else {
                why = "STATUS No USB device " + ids_text(options) + " with serial number " + options.serial +
                      " is attached" + (options.port.empty() ? "" : " at port " + options.port) + ".";
            }
        }
    }
    libusb_free_device_list(list, 1);
    if (chosen != nullptr) return chosen;
    if (refusal == nullptr) {
        log_line(why);
    } else {
        refusal->line = why;
        refusal->none_fits = none_fits;
    }
    return nullptr;
}

void reattach_kernel_drivers(libusb_device_handle* handle) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return;
    std::vector<int> numbers;
    for (int i = 0; i < config->bNumInterfaces; ++i)
        if (config->interface[i].num_altsetting > 0)
            numbers.push_back(config->interface[i].altsetting[0].bInterfaceNumber);
    libusb_free_config_descriptor(config);

    // Asked one at a time: Linux's video driver, bound to the VideoControl
    // interface, takes its streaming interfaces along, which then already
    // have a driver when their turn comes.
    for (int number : numbers) {
        if (libusb_kernel_driver_active(handle, number) != 0) continue;
        const int r = libusb_attach_kernel_driver(handle, number);
        if (r == 0) {
            log_line("STATUS Reattached kernel driver to interface " + std::to_string(number));
        } else if (r != LIBUSB_ERROR_NOT_FOUND) {
            // NOT_FOUND: no driver wants this interface alone, nothing to restore.
            log_line("STATUS Cannot reattach kernel driver to interface " + std::to_string(number) + ": " +
                     libusb_error_name(r));
        }
    }
}
