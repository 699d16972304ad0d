#include "camera_list.h"

#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "device_select.h"
#include "log.h"
#include "uvc.h"

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// VS_FRAME_MJPEG: wWidth at 5, wHeight at 7, bFrameIntervalType at 25, then
// either that many dwFrameInterval values or min, max and step (type 0).
void add_frame(const uint8_t* d, size_t length, std::vector<MjpegMode>& modes) {
    if (length < 26) return;
    MjpegMode mode;
    mode.width = get16(d + 5);
    mode.height = get16(d + 7);
    const uint8_t type = d[25];
    if (type == 0) {
        if (length < 38) return;
        mode.continuous = true;
        mode.min_interval = get32(d + 26);
        mode.max_interval = get32(d + 30);
        if (mode.min_interval > mode.max_interval) std::swap(mode.min_interval, mode.max_interval);
    } else {
        for (size_t i = 0; i < type && 26 + 4 * i + 4 <= length; ++i) mode.intervals.push_back(get32(d + 26 + 4 * i));
    }
    for (MjpegMode& known : modes) {
        if (known.width != mode.width || known.height != mode.height) continue;
        known.intervals.insert(known.intervals.end(), mode.intervals.begin(), mode.intervals.end());
        if (mode.continuous) {
            if (!known.continuous) {
                known.continuous = true;
                known.min_interval = mode.min_interval;
                known.max_interval = mode.max_interval;
            } else {
                known.min_interval = std::min(known.min_interval, mode.min_interval);
                known.max_interval = std::max(known.max_interval, mode.max_interval);
            }
        }
        return;
    }
    modes.push_back(mode);
}

// Hundredths of a frame per second, rounded to the nearest.
uint64_t centi_fps(uint32_t interval) { return (1'000'000'000ull + interval / 2) / interval; }

std::string centi_text(uint64_t centi) {
    std::string text = std::to_string(centi / 100);
    const unsigned rest = static_cast<unsigned>(centi % 100);
    if (rest != 0) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02u", rest);
        std::string fraction = digits;
        if (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string read_string(libusb_device_handle* handle, uint8_t index) {
    if (handle == nullptr || index == 0) return "";
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n)) : "";
}

// How often a wait for room on standard output looks at the stop.
constexpr int list_stop_check_ms = 100;

}  // namespace

int write_list(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return errno;
            // Standard output is a non-blocking pipe of our own by now:
            // wait for the reader to make room, but not past a stop.
            if (!g_running.load()) return ECANCELED;
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, list_stop_check_ms);
            continue;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void collect_mjpeg_modes(std::span<const uint8_t> descriptors, ModeWalk& walk, std::vector<MjpegMode>& modes) {
    size_t at = 0;
    while (at + 2 <= descriptors.size()) {
        const uint8_t* d = descriptors.data() + at;
        const size_t length = d[0];
        if (length < 2 || at + length > descriptors.size()) return;
        if (d[1] == USB_DT_INTERFACE && length >= 9) {
            walk.in_streaming = d[5] == UVC_CC_VIDEO && d[6] == UVC_SC_VIDEOSTREAMING;
            walk.mjpeg_format = false;
        } else if (d[1] == UVC_CS_INTERFACE && walk.in_streaming && length >= 3) {
            if (uvc_is_format_subtype(d[2]))
                walk.mjpeg_format = d[2] == UVC_VS_FORMAT_MJPEG;
            else if (d[2] == UVC_VS_FRAME_MJPEG && walk.mjpeg_format)
                add_frame(d, length, modes);
        }
        at += length;
    }
}

std::string rate_text(uint32_t interval) {
    if (interval == 0) return "0";
    return centi_text(centi_fps(interval));
}

std::string mode_line(const MjpegMode& mode) {
    std::string line = "mjpeg " + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    if (mode.continuous && mode.min_interval != mode.max_interval && mode.min_interval != 0) {
        return line + " continuous " + rate_text(mode.max_interval) + "-" + rate_text(mode.min_interval);
    }
    std::vector<uint64_t> rates;
    for (uint32_t interval : mode.intervals)
        if (interval != 0) rates.push_back(centi_fps(interval));
    if (mode.continuous && mode.min_interval != 0) rates.push_back(centi_fps(mode.min_interval));
    std::sort(rates.begin(), rates.end(), std::greater<>());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    for (uint64_t rate : rates) {
        line += ' ';
        line += centi_text(rate);
    }
    return line;
}

int list_cameras(libusb_context* ctx, const Options& options) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        log_line(std::string("ERROR cannot list USB devices: ") + libusb_error_name(static_cast<int>(count)));
        return 1;
    }
    // In the order of the bus and the ports, whatever order libusb found
    // them in, so that a viewer's menu does not reshuffle from run to run.
    std::vector<libusb_device*> devices(list, list + count);
    std::stable_sort(devices.begin(), devices.end(), [](libusb_device* a, libusb_device* b) {
        uint8_t pa[8] = {}, pb[8] = {};
        const int na = libusb_get_port_numbers(a, pa, sizeof pa);
        const int nb = libusb_get_port_numbers(b, pb, sizeof pb);
        const std::vector<uint8_t> ka(pa, pa + std::max(na, 0)), kb(pb, pb + std::max(nb, 0));
        if (libusb_get_bus_number(a) != libusb_get_bus_number(b))
            return libusb_get_bus_number(a) < libusb_get_bus_number(b);
        return ka < kb;
    });
    std::string out;
    for (libusb_device* device : devices) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(device, &dd) != 0) continue;
        if (options.vid_given && dd.idVendor != (options.vid & 0xFFFF)) continue;
        if (options.pid_given && dd.idProduct != (options.pid & 0xFFFF)) continue;
        const std::string port = device_port_path(device);
        if (!options.port.empty() && port != options.port) continue;

        // The configuration comes from sysfs, which needs no access to the
        // node; only the strings do.
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0) continue;
        bool video = false;
        std::vector<MjpegMode> modes;
        for (int n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& intf = config->interface[n];
            for (int a = 0; a < intf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = intf.altsetting[a];
                if (alt.bInterfaceClass != UVC_CC_VIDEO) continue;
                video = true;
                ModeWalk walk;
                walk.in_streaming = alt.bInterfaceSubClass == UVC_SC_VIDEOSTREAMING;
                collect_mjpeg_modes({alt.extra, static_cast<size_t>(alt.extra_length)}, walk, modes);
                // Some cameras place their format descriptors after the
                // endpoint: libusb hands them over as the endpoint's extra.
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    collect_mjpeg_modes({alt.endpoint[e].extra, static_cast<size_t>(alt.endpoint[e].extra_length)},
                                        walk, modes);
            }
        }
        libusb_free_config_descriptor(config);
        if (!video) continue;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        const std::string serial = read_string(handle, dd.iSerialNumber);
        if (!options.serial.empty() && serial != options.serial) {
            if (handle) libusb_close(handle);
            continue;
        }
        const std::string product = read_string(handle, dd.iProduct);
        if (handle) libusb_close(handle);

        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", unsigned(dd.idVendor), unsigned(dd.idProduct));
        out += "camera " + (port.empty() ? std::string("-") : port) + " " + ids +
               " serial=" + (serial.empty() ? std::string("-") : serial) + " " + quoted(product) +
               (opened == 0                     ? ""
                : opened == LIBUSB_ERROR_ACCESS ? " access denied"
                                                : std::string(" cannot open ") + libusb_error_name(opened)) +
               "\n";
        for (const MjpegMode& mode : modes) out += "  " + mode_line(mode) + "\n";
    }
    libusb_free_device_list(list, 1);
    const int err = write_list(STDOUT_FILENO, out);
    if (err != 0) {
        log_line(std::string("ERROR cannot write the list: ") +
                 (err == ECANCELED ? "stopped while standard output was full" : std::strerror(err)));
        return 3;
    }
    return 0;
}
