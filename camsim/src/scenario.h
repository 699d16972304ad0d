// The scenario: what kind of camera to play and what should happen to it over time. Read from
// JSON (nlohmann-json); every field has a default, so an empty document is the default camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controls.h"
#include "descriptors.h"

namespace camsim {

// A time on the scenario timeline: seconds after an anchor.
enum class Anchor { start, open, claim, commit, stream };

enum class EventKind { press, release, status, zoom, zoom_fault, unplug, replug, status_halt, status_fail, status_ok };

struct TimelineEvent {
    double at = 0;  // seconds after the anchor
    Anchor from = Anchor::stream;
    EventKind kind = EventKind::press;
    Bytes data;         // status packet bytes, zoom value
    std::string fault;  // zoom_fault: "stall", "timeout", "short", "none"
    int err = 0;        // status_fail: the errno every status URB completes with
};

enum class Binding { per_interface, vc_claims_streaming };

enum class FrameFaultKind { err, no_eof, no_fid_toggle, header_only_eof, bogus_header, endless, truncate, random };

struct FrameFault {
    uint64_t from = 0;  // first frame sequence number affected
    int64_t count = 1;  // -1: every frame from `from` on
    FrameFaultKind kind = FrameFaultKind::err;
};

struct UrbFault {
    uint64_t n = 0;        // n-th isochronous URB submitted (1-based)
    int packet = -1;       // -1: the whole URB
    int status = 0;        // negative errno to complete with
    bool hang = false;     // never completed
    int submit_errno = 0;  // the submission itself fails with this errno
};

struct Scenario {
    // Where the device sits on bus 1 ("1-1", "1-2", "1-1.3": behind a hub at 1-1's port 3),
    // and descriptor files to serve instead of the built descriptors ("" for none).
    std::string port = "1-1";
    std::string device_descriptor_file, config_descriptor_file;
    // The command's signals: SIGPIPE ignored instead of at its default disposition.
    bool command_sigpipe_ignored = false;

    // Camera identity and descriptors.
    DefaultCameraParams camera;
    std::string manufacturer = "Camsim Imaging";
    std::string product = "Camsim UVC Camera";
    std::string serial = "CS0001";
    int speed = 480;           // Mbit/s as sysfs reports it
    bool speed_given = false;  // else served descriptors decide (default_speed)

    // Kernel drivers.
    std::string driver = "uvcvideo";
    std::vector<int> bound;  // interfaces bound at start; filled by default with every UVC interface
    bool bound_given = false;
    Binding binding = Binding::per_interface;
    bool driver_loaded = true;  // a CONNECT binds the driver again

    // Probe/commit answers.
    std::string probe_payload = "max";       // "max", "echo", "fit" or a number of bytes
    std::string probe_interval = "nearest";  // "nearest", "echo"
    std::vector<int> accept_lengths;         // probe block lengths accepted; default: the bcdUVC length

    // Video stream.
    int header_length = 12;         // 12 (PTS and SCR) or 2: a camera whose headers carry no clock
    bool idle_header_only = false;  // between frames: header-only payloads instead of empty packets
    int ring = 8;                   // distinct pre-encoded images
    int quality = 80;
    double first_frame_delay = 0;  // seconds from commit+alt to the first image
    // The device clock: how far its rate is off the host's (a crystal's tolerance, parts per
    // million; positive runs fast), and how long before its first payload an image is captured.
    double clock_drift_ppm = 35;
    double capture_latency = 0;  // seconds

    // The terminal's and units' controls: values, extension-unit controls, faults, delays and
    // the automatic modes' own changes.
    ControlScenario controls;

    // Zoom control and events.
    Bytes zoom_initial{0x00, 0x00};
    std::vector<TimelineEvent> events;

    // Faults.
    std::string probe_set_fault = "none";  // "none", "stall34", "stall"
    std::string probe_get_fault = "none";
    int probe_get_length = -1;    // answer GET_CUR with this many bytes (26 or 0); -1 = full block
    double vs_control_delay = 0;  // seconds before each class request to a streaming interface is answered
    bool commit_stall = false;
    int commit_stall_from = 0;  // VS_COMMIT SET_CUR stalls from this one on (1-based, per device); 0 = never
    // "none", "stall" (the still image trigger's SET_CUR stalls: not ready) or
    // "lost" (the trigger is taken, but the still never goes out)
    std::string still_fault = "none";
    int set_interface_errno = 0;
    bool set_interface_fault_alt0 = false;  // also for alt 0
    std::vector<int> claim_busy;
    int detach_errno = 0;
    int getdriver_errno = 0;  // every GETDRIVER (which driver is bound?) fails with it
    std::vector<UrbFault> urb_faults;
    std::vector<FrameFault> frame_faults;
    bool status_stall = false;    // the status endpoint is halted from the start (CLEAR_HALT ends it)
    int status_fail_errno = 0;    // every status URB completes with -errno, whatever the host does
    int status_submit_errno = 0;  // SUBMITURB on the status endpoint fails with this errno
};

// Parses a scenario document into its devices: the top level (with `devices[0]` merged into
// it) is device 0; `devices[N]` for N >= 1 is device N, from the defaults (port 1-(N+1),
// serial CS000(N+1)). Top-level events go to the device their "device" field names (0 by
// default); a device entry's own events are its own.
std::optional<std::vector<Scenario>> load_devices(const std::string& json_text,
                                                  const std::vector<std::string>& overrides, std::string* error);

// Parses a scenario document (device 0 only); `overrides` are "dotted.key=value" assignments applied to the
// document first (value as JSON when it parses, else as a string).
std::optional<Scenario> load_scenario(const std::string& json_text, const std::vector<std::string>& overrides,
                                      std::string* error);

int errno_from_name(const std::string& name);  // "EPIPE" -> EPIPE; 0 if unknown
const char* errno_name(int e);                 // EPIPE -> "EPIPE"
const char* anchor_name(Anchor a);

// Whether a port path names a port of bus 1 ("1-P" or "1-H.P..."), each number 1 to 31.
bool valid_port(const std::string& port);

bool frame_has_fault(const Scenario& s, uint64_t seq, FrameFaultKind kind);

}  // namespace camsim
