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

#include "descriptors.h"
#include "device_select.h"
#include "log.h"
#include "usb_text.h"
#include "uvc.h"

namespace {

// A frame's size and intervals join the mode of that size when one is
// listed already, else start one.
void add_frame(const MjpegFrameDescriptor& frame, std::vector<MjpegMode>& modes) {
    MjpegMode mode;
    mode.width = frame.frame.width;
    mode.height = frame.frame.height;
    mode.intervals = frame.intervals;
    mode.continuous = frame.continuous;
    mode.min_interval = std::min(frame.min_interval, frame.max_interval);
    mode.max_interval = std::max(frame.min_interval, frame.max_interval);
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

// A JSON string, with the characters JSON does not allow bare escaped; null
// for an empty text (a camera without a serial number or product name).
std::string json_string_or_null(const std::string& text) {
    if (text.empty()) return "null";
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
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
    for_each_descriptor(descriptors, class_header_length, [&](const Descriptor& d) {
        if (d.type() == USB_DT_INTERFACE && d.length >= 9) {
            walk.in_streaming = d.d[5] == UVC_CC_VIDEO && d.d[6] == UVC_SC_VIDEOSTREAMING;
            walk.formats = StreamingWalk{};
        } else if (walk.in_streaming) {
            // A range without its bounds offers no rate to list.
            const auto frame = read_streaming_descriptor(d, walk.formats);
            if (frame && !frame->range_cut) add_frame(*frame, modes);
        }
        return true;
    });
}

std::string rate_text(uint32_t interval) {
    if (interval == 0) return "0";
    return centi_text(centi_fps(interval));
}

namespace {

// A range of rates (lowest, highest in hundredths of a frame per second)
// for a continuous mode, else the discrete rates, highest first, each once;
// a range of a single rate counts as that rate alone.
bool mode_range(const MjpegMode& mode, uint64_t& lowest, uint64_t& highest) {
    if (!mode.continuous || mode.min_interval == mode.max_interval || mode.min_interval == 0) return false;
    lowest = centi_fps(mode.max_interval);
    highest = centi_fps(mode.min_interval);
    return true;
}

std::vector<uint64_t> mode_rates(const MjpegMode& mode) {
    std::vector<uint64_t> rates;
    for (uint32_t interval : mode.intervals)
        if (interval != 0) rates.push_back(centi_fps(interval));
    if (mode.continuous && mode.min_interval != 0) rates.push_back(centi_fps(mode.min_interval));
    std::sort(rates.begin(), rates.end(), std::greater<>());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

// {"width": 640, "height": 480, "rates": [30, 15], "range": null}, or for a
// range "rates": [] and "range": {"min": 5, "max": 30}.
std::string mode_json(const MjpegMode& mode) {
    std::string out =
        "{\"width\": " + std::to_string(mode.width) + ", \"height\": " + std::to_string(mode.height) + ", \"rates\": [";
    uint64_t lowest = 0, highest = 0;
    const bool range = mode_range(mode, lowest, highest);
    if (!range) {
        const std::vector<uint64_t> rates = mode_rates(mode);
        for (size_t i = 0; i < rates.size(); ++i) out += (i > 0 ? ", " : "") + centi_text(rates[i]);
    }
    out += "], \"range\": ";
    out += range ? "{\"min\": " + centi_text(lowest) + ", \"max\": " + centi_text(highest) + "}" : "null";
    return out + "}";
}

}  // namespace

std::string mode_line(const MjpegMode& mode) {
    std::string line = "mjpeg " + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    uint64_t lowest = 0, highest = 0;
    if (mode_range(mode, lowest, highest))
        return line + " continuous " + centi_text(lowest) + "-" + centi_text(highest);
    for (uint64_t rate : mode_rates(mode)) {
        line += ' ';
        line += centi_text(rate);
    }
    return line;
}

std::string camera_line(const ListedCamera& camera) {
    const std::string ids = usb_ids_text(camera.vid, camera.pid, IdDigits::four);
    const int opened = camera.open_result;
    return "camera " + (camera.port.empty() ? std::string("-") : camera.port) + " " + ids +
           " serial=" + (camera.serial.empty() ? std::string("-") : camera.serial) + " " + quoted(camera.product) +
           (opened == 0                     ? ""
            : opened == LIBUSB_ERROR_ACCESS ? " access denied"
                                            : std::string(" cannot open ") + libusb_error_name(opened)) +
           (camera.selected ? " selected" : "");
}

std::string listing_text(const std::vector<ListedCamera>& cameras) {
    std::string out;
    for (const ListedCamera& camera : cameras) {
        out += camera_line(camera) + "\n";
        for (const MjpegMode& mode : camera.modes) out += "  " + mode_line(mode) + "\n";
    }
    return out;
}

std::string listing_json(const std::vector<ListedCamera>& cameras) {
    std::string out = "{\"cameras\": [";
    for (size_t i = 0; i < cameras.size(); ++i) {
        const ListedCamera& camera = cameras[i];
        const std::string ids = R"("vid": ")" + usb_id_text(camera.vid, IdDigits::four) + R"(", "pid": ")" +
                                usb_id_text(camera.pid, IdDigits::four) + "\"";
        const int opened = camera.open_result;
        out += i == 0 ? "\n" : ",\n";
        out += "{\"port\": " + json_string_or_null(camera.port) + ", " + ids +
               ", \"serial\": " + json_string_or_null(camera.serial) +
               ", \"product\": " + json_string_or_null(camera.product) +
               ", \"can_open\": " + (opened == 0 ? "true" : "false") + ", \"open_error\": " +
               (opened == 0                     ? std::string("null")
                : opened == LIBUSB_ERROR_ACCESS ? std::string("\"access denied\"")
                                                : json_string_or_null(libusb_error_name(opened))) +
               ", \"selected\": " + (camera.selected ? "true" : "false") + ", \"modes\": [";
        for (size_t m = 0; m < camera.modes.size(); ++m) {
            if (m > 0) out += ", ";
            out += mode_json(camera.modes[m]);
        }
        out += "]}";
    }
    out += cameras.empty() ? "]}\n" : "\n]}\n";
    return out;
}

int selected_camera(const std::vector<ListedCamera>& in_libusb_order, const Options& options) {
    for (size_t i = 0; i < in_libusb_order.size(); ++i) {
        const ListedCamera& camera = in_libusb_order[i];
        if (camera.vid != (options.vid & 0xFFFF) || camera.pid != (options.pid & 0xFFFF)) continue;
        if (!options.port.empty() && camera.port != options.port) continue;
        if (options.serial.empty()) {
            // The first with the ids is the one, whether it opens or not.
            return camera.open_result == 0 && camera.video ? static_cast<int>(i) : -1;
        }
        if (camera.open_result == 0 && camera.serial == options.serial) return camera.video ? static_cast<int>(i) : -1;
    }
    return -1;
}

namespace {

// Positions in `list`, in the order of the bus and the ports.
std::vector<size_t> in_port_order(libusb_device** list, size_t count) {
    std::vector<size_t> by_port(count);
    for (size_t i = 0; i < by_port.size(); ++i) by_port[i] = i;
    std::stable_sort(by_port.begin(), by_port.end(), [list](size_t ia, size_t ib) {
        libusb_device* a = list[ia];
        libusb_device* b = list[ib];
        uint8_t pa[8] = {}, pb[8] = {};
        const int na = libusb_get_port_numbers(a, pa, sizeof pa);
        const int nb = libusb_get_port_numbers(b, pb, sizeof pb);
        const std::vector<uint8_t> ka(pa, pa + std::max(na, 0)), kb(pb, pb + std::max(nb, 0));
        if (libusb_get_bus_number(a) != libusb_get_bus_number(b))
            return libusb_get_bus_number(a) < libusb_get_bus_number(b);
        return ka < kb;
    });
    return by_port;
}

// Whether the configuration has a video interface, and the MJPEG modes its
// streaming interfaces offer.
void read_video_modes(const libusb_config_descriptor& config, ListedCamera& camera) {
    camera.video = false;
    for (int n = 0; n < config.bNumInterfaces; ++n) {
        const libusb_interface& intf = config.interface[n];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            if (alt.bInterfaceClass != UVC_CC_VIDEO) continue;
            camera.video = true;
            ModeWalk walk;
            walk.in_streaming = alt.bInterfaceSubClass == UVC_SC_VIDEOSTREAMING;
            // The same bytes the stream reads: those after the interface
            // and, where some cameras place their formats, after its
            // endpoints.
            collect_mjpeg_modes(class_specific_bytes(alt), walk, camera.modes);
        }
    }
}

}  // namespace

int list_cameras(libusb_context* ctx, const Options& options) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        log_line(std::string("ERROR cannot list USB devices: ") + libusb_error_name(static_cast<int>(count)));
        return 1;
    }
    // In the order of the bus and the ports, whatever order libusb found
    // them in, so that a viewer's menu does not reshuffle from run to run.
    const std::vector<size_t> by_port = in_port_order(list, static_cast<size_t>(count));

    // Every device tavrik might open, in libusb's order (the order
    // open_camera tries them in): the listed cameras and the devices with
    // the ids that have no video interface, which would be opened first
    // and fail. Those are not opened here, so with a serial number they do
    // not count (they are not cameras at all).
    std::vector<ListedCamera> in_libusb_order(static_cast<size_t>(count));
    std::vector<bool> seen(static_cast<size_t>(count), false);
    std::vector<size_t> listed_at;  // indexes into in_libusb_order, in the listing's order
    for (const size_t index : by_port) {
        libusb_device* device = list[index];
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(device, &dd) != 0) continue;
        ListedCamera camera;
        camera.vid = dd.idVendor;
        camera.pid = dd.idProduct;
        camera.port = device_port_path(device);

        // The configuration comes from sysfs, which needs no access to the
        // node; only the strings do.
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0) continue;
        read_video_modes(*config, camera);
        libusb_free_config_descriptor(config);
        if (!camera.video) {
            in_libusb_order[index] = std::move(camera);
            seen[index] = true;
            continue;
        }

        // A camera the filters leave out is not opened; tavrik would not
        // open it either (the ids it opens are the filter's, or the defaults
        // when none are given).
        if (options.vid_given && dd.idVendor != (options.vid & 0xFFFF)) continue;
        if (options.pid_given && dd.idProduct != (options.pid & 0xFFFF)) continue;
        if (!options.port.empty() && camera.port != options.port) continue;
        libusb_device_handle* handle = nullptr;
        camera.open_result = libusb_open(device, &handle);
        camera.serial = read_usb_string(handle, dd.iSerialNumber);
        const bool fits = options.serial.empty() || camera.serial == options.serial;
        if (fits) camera.product = read_usb_string(handle, dd.iProduct);
        if (handle) libusb_close(handle);
        in_libusb_order[index] = std::move(camera);
        seen[index] = true;
        if (fits) listed_at.push_back(index);
    }
    libusb_free_device_list(list, 1);

    std::vector<ListedCamera> known;
    std::vector<size_t> known_index;
    for (size_t i = 0; i < in_libusb_order.size(); ++i) {
        if (!seen[i]) continue;
        known.push_back(in_libusb_order[i]);
        known_index.push_back(i);
    }
    const int chosen = selected_camera(known, options);
    if (chosen >= 0) in_libusb_order[known_index[static_cast<size_t>(chosen)]].selected = true;

    std::vector<ListedCamera> listed;
    listed.reserve(listed_at.size());
    for (const size_t index : listed_at) listed.push_back(std::move(in_libusb_order[index]));
    const int err = write_list(STDOUT_FILENO, options.json ? listing_json(listed) : listing_text(listed));
    if (err != 0) {
        log_line(std::string("ERROR cannot write the list: ") +
                 (err == ECANCELED ? "stopped while standard output was full" : std::strerror(err)));
        return 3;
    }
    return 0;
}
