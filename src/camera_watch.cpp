#include "camera_watch.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "device_select.h"
#include "log.h"
#include "shared_state.h"

namespace {

std::string sysfs_serial(const std::string& port) {
    if (port.empty()) return "";
    std::ifstream in("/sys/bus/usb/devices/" + port + "/serial");
    std::string serial;
    std::getline(in, serial);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ' || serial.back() == '\r'))
        serial.pop_back();
    return serial;
}

CameraIdentity identity_of(libusb_device* device) {
    CameraIdentity id;
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(device, &dd) == 0) {
        id.vid = dd.idVendor;
        id.pid = dd.idProduct;
    }
    id.port = device_port_path(device);
    id.serial = sysfs_serial(id.port);
    return id;
}

struct Arrivals {
    std::vector<libusb_device*> devices;  // referenced; unreferenced when taken
};

int LIBUSB_CALL arrived_callback(libusb_context*, libusb_device* device, libusb_hotplug_event, void* user_data) {
    auto* arrivals = static_cast<Arrivals*>(user_data);
    // No exception may unwind through libusb: an arrival that cannot be
    // noted (memory ran out) is missed, as if the camera had not come back.
    libusb_device* held = libusb_ref_device(device);
    try {
        arrivals->devices.push_back(held);
    } catch (...) {
        libusb_unref_device(held);
    }
    return 0;  // stay registered
}

// The devices with the ids that are attached now, for a libusb without
// hotplug support: polled instead.
void list_attached(libusb_context* ctx, const CameraIdentity& identity, Arrivals& arrivals) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == identity.vid &&
            dd.idProduct == identity.pid)
            arrivals.devices.push_back(libusb_ref_device(list[i]));
    }
    if (n >= 0) libusb_free_device_list(list, 1);
}

}  // namespace

CameraIdentity identify_camera(libusb_device_handle* handle) { return identity_of(libusb_get_device(handle)); }

BusAddress bus_address_of(libusb_device_handle* handle) {
    libusb_device* device = libusb_get_device(handle);
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

bool same_camera(const CameraIdentity& lost, const CameraIdentity& arrived) {
    if (lost.vid != arrived.vid || lost.pid != arrived.pid) return false;
    if (!lost.serial.empty()) return lost.serial == arrived.serial;
    return !lost.port.empty() && lost.port == arrived.port;
}

int reopen_delay_ms(int failures) {
    if (failures < 1 || failures >= reopen_attempts) return -1;
    return first_reopen_delay_ms << (failures - 1);
}

std::string reopen_line(int error, int delay_ms) {
    std::string line = std::string("STATUS Cannot open the camera that came back: ") + libusb_error_name(error);
    if (delay_ms < 0) return line + "; waiting for it to be plugged in again.";
    return line + "; trying again in " + std::to_string(delay_ms) + " ms.";
}

namespace {

// A camera that came back and was not opened yet: when to try again, and
// how often it failed.
struct PendingOpen {
    libusb_device* device = nullptr;  // referenced
    BusAddress at;
    int failures = 0;
    std::chrono::steady_clock::time_point due;
};

bool listed(const std::vector<BusAddress>& addresses, const BusAddress& at) {
    return std::find(addresses.begin(), addresses.end(), at) != addresses.end();
}

}  // namespace

libusb_device_handle* wait_for_camera(libusb_context* ctx, const CameraIdentity& identity,
                                      const std::vector<BusAddress>& refused) {
    Arrivals arrivals;
    libusb_hotplug_callback_handle callback = 0;
    const bool hotplug =
        libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
        libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                                         identity.vid, identity.pid, LIBUSB_HOTPLUG_MATCH_ANY, arrived_callback,
                                         &arrivals, &callback) == LIBUSB_SUCCESS;
    // A camera back before the callback was in place has sent its arrival
    // already: look at what is attached once, then wait for arrivals.
    list_attached(ctx, identity, arrivals);

    libusb_device_handle* found = nullptr;
    // The camera may come back before it can be opened: udev gives the new
    // node its owner and permissions a moment after the kernel announced it.
    // Each failed open is tried again after a pause, a few times; a camera
    // that still cannot be opened waits until it is plugged in anew.
    std::vector<PendingOpen> pending;
    std::vector<BusAddress> given_up;
    auto last_poll = std::chrono::steady_clock::now();
    while (found == nullptr && g_running.load()) {
        std::vector<libusb_device*> arrived;
        arrived.swap(arrivals.devices);
        for (libusb_device* device : arrived) {
            const BusAddress at{libusb_get_bus_number(device), libusb_get_device_address(device)};
            const bool known =
                std::any_of(pending.begin(), pending.end(), [&](const PendingOpen& p) { return p.at == at; });
            if (!known && !listed(refused, at) && !listed(given_up, at) && same_camera(identity, identity_of(device))) {
                pending.push_back({device, at, 0, std::chrono::steady_clock::now()});
            } else {
                libusb_unref_device(device);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        auto next_due = now + std::chrono::milliseconds(100);
        for (auto p = pending.begin(); p != pending.end() && found == nullptr;) {
            if (p->due > now) {
                next_due = std::min(next_due, p->due);
                ++p;
                continue;
            }
            libusb_device_handle* handle = nullptr;
            const int rc = libusb_open(p->device, &handle);
            if (rc == 0) {
                found = handle;
                break;
            }
            const int delay = reopen_delay_ms(++p->failures);
            log_line(reopen_line(rc, delay));
            if (delay < 0) {
                given_up.push_back(p->at);
                libusb_unref_device(p->device);
                p = pending.erase(p);
                continue;
            }
            p->due = now + std::chrono::milliseconds(delay);
            next_due = std::min(next_due, p->due);
            ++p;
        }
        if (found != nullptr) break;
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next_due - now).count();
        timeval tv{0, static_cast<suseconds_t>(std::max<int64_t>(wait, 0))};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        if (!hotplug && std::chrono::steady_clock::now() - last_poll >= std::chrono::seconds(1)) {
            list_attached(ctx, identity, arrivals);
            last_poll = std::chrono::steady_clock::now();
        }
    }
    if (hotplug) libusb_hotplug_deregister_callback(ctx, callback);
    for (libusb_device* device : arrivals.devices) libusb_unref_device(device);
    for (const PendingOpen& p : pending) libusb_unref_device(p.device);
    return found;
}

libusb_device_handle* wait_for_first_camera(libusb_context* ctx, const Options& options, OpenRefusal& refusal) {
    const auto vid = static_cast<uint16_t>(options.vid & 0xFFFF);
    const auto pid = static_cast<uint16_t>(options.pid & 0xFFFF);
    Arrivals arrivals;
    libusb_hotplug_callback_handle callback = 0;
    const bool hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
                         libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                          LIBUSB_HOTPLUG_NO_FLAGS, vid, pid, LIBUSB_HOTPLUG_MATCH_ANY,
                                                          arrived_callback, &arrivals, &callback) == LIBUSB_SUCCESS;
    // A camera plugged in between the first look and the callback's
    // registration sent its arrival before anyone listened: look once more.
    bool look = true;
    libusb_device_handle* found = nullptr;
    auto last_poll = std::chrono::steady_clock::now();
    while (g_running.load()) {
        if (!arrivals.devices.empty()) {
            for (libusb_device* device : arrivals.devices) libusb_unref_device(device);
            arrivals.devices.clear();
            look = true;
        }
        if (look) {
            look = false;
            refusal = OpenRefusal{};
            found = open_camera(ctx, options, &refusal);
            if (found != nullptr || !refusal.none_fits) break;
        }
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        const auto now = std::chrono::steady_clock::now();
        if (!hotplug && now - last_poll >= std::chrono::seconds(1)) {
            look = true;
            last_poll = now;
        }
    }
    if (hotplug) libusb_hotplug_deregister_callback(ctx, callback);
    for (libusb_device* device : arrivals.devices) libusb_unref_device(device);
    return found;
}
