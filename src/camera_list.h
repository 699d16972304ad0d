// `tavrik --list`: every attached UVC camera and the MJPEG sizes and rates it
// offers, on standard output, for a viewer to fill its menus. Nothing is
// detached or claimed; a camera is opened only to read its strings.
//
//   camera 1-1 1b3f:2002 serial=CS0001 "Camsim UVC Camera"
//     mjpeg 1920x1080 30 15
//     mjpeg 640x480 continuous 5-30
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors.h"
#include "options.h"
#include "shared_state.h"

struct libusb_context;

// One MJPEG frame size with the frame intervals (100 ns units) it offers.
struct MjpegMode {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals;  // discrete intervals, as the camera lists them
    bool continuous = false;          // a range: min_interval..max_interval
    uint32_t min_interval = 0;
    uint32_t max_interval = 0;
};

// Where a walk over class-specific descriptors stands: inside a
// VideoStreaming interface or not, and whether the format whose frames
// follow is MJPEG.
struct ModeWalk {
    bool in_streaming = false;
    StreamingWalk formats;
};

// Walks a buffer of descriptors (a whole configuration descriptor, or the
// extra bytes libusb keeps beside an interface or an endpoint) and adds each
// VS_FRAME_MJPEG's size and intervals to `modes`; a size met again (some
// cameras list one twice, or in two streaming interfaces) merges into the
// first. Interface descriptors in the buffer set walk.in_streaming; for
// extra bytes the caller sets it. Truncated or malformed descriptors end
// the walk of that buffer.
void collect_mjpeg_modes(std::span<const uint8_t> descriptors, ModeWalk& walk, std::vector<MjpegMode>& modes);

// Frames per second of a frame interval, with at most two decimals and no
// trailing zeros: 333333 -> "30", 400000 -> "25", 3000000 -> "3.33".
std::string rate_text(uint32_t interval);

// "mjpeg 1920x1080 30 15" (rates highest first, each once), or for a range
// "mjpeg 640x480 continuous 5-30" (a range of one rate is printed as that
// rate alone).
std::string mode_line(const MjpegMode& mode);

// One camera of the listing, as the libusb device list and its strings
// show it.
struct ListedCamera {
    std::string port;  // "1-1.3"; empty when libusb cannot tell
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;     // empty: none, or it could not be read
    std::string product;    // empty: none, or it could not be read
    int open_result = 0;    // what libusb_open answered: 0, LIBUSB_ERROR_ACCESS, ...
    bool selected = false;  // the camera tavrik opens with the same options
    bool video = true;      // it has a video interface: only those are listed
    std::vector<MjpegMode> modes;
};

// The camera line: `camera 1-1 1b3f:2002 serial=CS0001 "Camsim UVC Camera"`,
// then ` access denied` or ` cannot open LIBUSB_ERROR_...` for a camera that
// would not open, and ` selected` at the end for the one tavrik opens.
std::string camera_line(const ListedCamera& camera);

// The whole text listing: each camera line followed by its mode lines,
// indented by two blanks.
std::string listing_text(const std::vector<ListedCamera>& cameras);

// The same as one JSON document:
//   {"cameras": [{"port": "1-1", "vid": "1b3f", "pid": "2002", "serial": "CS0001",
//                 "product": "Camsim UVC Camera", "can_open": true, "open_error": null,
//                 "selected": true,
//                 "modes": [{"width": 640, "height": 480, "rates": [30, 15], "range": null}]}]}
// one camera to a line; see the README for every field.
std::string listing_json(const std::vector<ListedCamera>& cameras);

// Which of the devices, given in libusb's order, tavrik opens with these options: the index, or -1 for none
// of them. The rule of open_camera: the first with the ids (and at the port,
// when given); with a serial number, the first of those that opens and has
// it. A device that would not open, or has no video interface, is not the
// one (tavrik would fail on it).
int selected_camera(const std::vector<ListedCamera>& in_libusb_order, const Options& options);

// Writes the listing to standard output. With explicit ids (vid_given,
// pid_given), a serial number or a port, only the cameras that fit; with
// options.json as JSON. Returns the exit status: 0, 1 when libusb cannot list
// devices, or 3 when the list could not be written whole ("ERROR cannot write
// the list: ...").
int list_cameras(libusb_context* ctx, const Options& options);

// Writes all of `text` to `fd` (a non-blocking pipe, or anything else),
// waiting for a slow reader while the run goes on. Returns 0, the errno of
// a failed write, or ECANCELED when the stop (g_running cleared) came while
// the reader left no room: a viewer that asked for the stop is not waited
// for. (Records and lines go out through write_whole in output.h, which
// gives a reader still taking bytes a grace after the stop; a listing that
// was asked for and then stopped has nobody left to wait for.)
int write_list(int fd, std::string_view text);
