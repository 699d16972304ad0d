#include "alt_setting.h"

#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// The usbfs descriptor of the one open device: libusb's Linux backend
// polls each open device's descriptor for POLLOUT, its own event descriptors
// for POLLIN. -1 unless exactly one is polled for POLLOUT.
int open_device_descriptor(libusb_context* ctx) {
    const libusb_pollfd** fds = libusb_get_pollfds(ctx);
    if (fds == nullptr) return -1;
    int found = -1;
    int count = 0;
    for (size_t i = 0; fds[i] != nullptr; ++i) {
        if ((fds[i]->events & POLLOUT) == 0) continue;
        found = fds[i]->fd;
        ++count;
    }
    libusb_free_pollfds(fds);
    return count == 1 ? found : -1;
}

}  // namespace

bool libusb_alt_setting_unsafe(const libusb_version& version) {
    return version.major == 1 && version.minor == 0 && version.micro < 27;
}

int set_interface_alt_setting(libusb_context* ctx, libusb_device_handle* handle, int interface_number,
                              int alt_setting) {
    const int fd =
        ctx != nullptr && libusb_alt_setting_unsafe(*libusb_get_version()) ? open_device_descriptor(ctx) : -1;
    if (fd < 0) return libusb_set_interface_alt_setting(handle, interface_number, alt_setting);
    usbdevfs_setinterface request{};
    request.interface = static_cast<unsigned int>(interface_number);
    request.altsetting = static_cast<unsigned int>(alt_setting);
    if (ioctl(fd, USBDEVFS_SETINTERFACE, &request) == 0) return LIBUSB_SUCCESS;
    // libusb's Linux backend reads the errors so.
    if (errno == EINVAL) return LIBUSB_ERROR_NOT_FOUND;
    if (errno == ENODEV) return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_ERROR_OTHER;
}
