// Every line the command channel writes to standard error, each without its
// newline: the replies viewers parse and the ERROR lines people read. The
// README's "Commands on standard input" gives the same texts; keep them
// together here so that the two are easy to hold equal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "uvc_controls.h"

// A word of the viewer's line echoed in an error is cut to this many bytes
// (and `...`), so that the line stays short enough to be written whole.
constexpr size_t ECHO_MAX = 64;

// --- replies -----------------------------------------------------------------

// One control of the listing: what `controls` gives for it.
struct ControlListing {
    const ControlMapping* mapping = nullptr;
    std::optional<int64_t> value;  // none: the camera did not give its current value
    ControlRange range;
    // The ruling control's name while it makes this one inactive.
    const char* inactive_under = nullptr;
};

// `CONTROL brightness integer value=0 min=-64 max=64 step=1 default=0`, then
// ` inactive=NAME` while an automatic control rules it, and for a menu
// ` menu=0:Auto Mode,1:Manual Mode` (to the end of the line).
std::string control_line(const ControlListing& control);
// `CONTROLS END 12`: the listing is over, it had 12 controls.
std::string controls_end_line(size_t count);
// `VALUE brightness 10`: after get and set, and for a change the camera made.
std::string value_line(std::string_view name, int64_t value);
// `XU 5 2 3300`: the unit, the selector and the bytes (lower-case hex).
std::string xu_line(uint8_t unit, uint8_t selector, std::span<const uint8_t> data);

// --- the command line itself -------------------------------------------------

std::string long_line_error();
std::string binary_byte_error(uint8_t byte);
std::string unknown_command_error(std::string_view word);
// `usage` is the command's form, e.g. `set NAME VALUE`.
std::string missing_argument_error(std::string_view usage);
std::string too_many_arguments_error(std::string_view usage);
// `ERROR VALUE of set must be a whole number: abc`.
std::string bad_argument_error(std::string_view argument, std::string_view command, std::string_view must_be,
                               std::string_view word);

// --- what a command asks for -------------------------------------------------

std::string unknown_control_error(std::string_view name);
std::string not_offered_error(std::string_view name);
std::string out_of_range_error(std::string_view name, int64_t value, const ControlRange& range);
std::string not_in_menu_error(std::string_view name, int64_t value, const ControlRange& range);
// `ruling_label` is the menu label of the ruling value, or nullptr.
std::string inactive_error(std::string_view name, std::string_view ruling, int64_t ruling_value,
                           const char* ruling_label);
std::string read_only_error(std::string_view name);

// --- the camera's part -------------------------------------------------------

// The subject of a request in the lines below: a control's name, or
// `unit 5 selector 2` for an extension unit.
std::string xu_subject(uint8_t unit, uint8_t selector);
// The camera stalled the request; `code` is what its request error code
// control then said, none when that could not be read.
std::string camera_refused_error(std::string_view request, std::string_view subject, std::optional<uint8_t> code);
std::string no_answer_error(std::string_view request, std::string_view subject, int timeout_ms);
// Any other failure, with libusb's error name.
std::string request_failed_error(std::string_view request, std::string_view subject, std::string_view error_name);
// The camera answered with bytes that are no value of the control (too
// short, or a menu value V4L2 has no entry for); the bytes in hex.
std::string not_a_value_error(std::string_view request, std::string_view subject, std::span<const uint8_t> data);
// A command that needs the camera while it is unplugged (or before it is
// first set up).
std::string not_connected_error();

// `mode` could not be had: why, and the mode that streams on.
std::string mode_failed_error(uint32_t width, uint32_t height, uint32_t fps_centi, std::string_view reason,
                              uint32_t old_width, uint32_t old_height, uint32_t old_fps_centi);
// --- still images -------------------------------------------------------------

// `STATUS Still image 1920x1080 by method 2.`: a still went out as its own
// record. Method 1 is the next whole video frame (also what a camera without
// a still method gives), 2 a still between the video frames, 3 one over the
// camera's still endpoint.
std::string still_line(uint32_t width, uint32_t height, uint8_t method);
// `ERROR Still image 1920x1080 failed: REASON`; the video goes on.
std::string still_failed_error(uint32_t width, uint32_t height, std::string_view reason);
// `ERROR still size 800x600 is not offered by this camera (still sizes: 2592x1944, 640x480)`.
std::string still_size_error(uint32_t width, uint32_t height, std::string_view sizes);
// The reason of a still whose request failed: one of the camera's-part
// lines above without its `ERROR `.
std::string without_error_word(std::string_view line);

// A rate in hundredths as the listing writes rates: `30`, `29.97`, `7.5`.
std::string fps_text(uint32_t fps_centi);
