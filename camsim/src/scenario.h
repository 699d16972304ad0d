// The scenario: what kind of camera to play and what should happen to it over time. Read from
// JSON (nlohmann-json); every field has a default, so an empty document is the default camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"

namespace camsim {

// A time on the scenario timeline: seconds after an anchor.
enum class Anchor { start, open, claim, commit, stream };

enum class EventKind { press, release, status, zoom, zoom_fault, unplug, status_halt, status_fail, status_ok };

struct TimelineEvent {
    double at = 0;  // seconds after the anchor
    Anchor from = Anchor::stream;
    EventKind kind = EventKind::press;
    Bytes data;          // status packet bytes, zoom value
    std::string fault;   // zoom_fault: "stall", "timeout", "short", "none"
    int err = 0;         // status_fail: the errno every status URB completes with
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
    // Camera identity and descriptors.
    DefaultCameraParams camera;
    std::string manufacturer = "Camsim Imaging";
    std::string product = "Camsim UVC Camera";
    std::string serial = "CS0001";
    int speed = 480;  // Mbit/s as sysfs reports it
    bool speed_given = false;  // else served descriptors decide (default_speed)

    // Kernel drivers.
    std::string driver = "uvcvideo";
    std::vector<int> bound;  // interfaces bound at start; filled by default with every UVC interface
    bool bound_given = false;
    Binding binding = Binding::per_interface;
    bool driver_loaded = true;  // a CONNECT binds the driver again

    // Probe/commit answers.
    std::string probe_payload = "max";     // "max", "echo", "fit" or a number of bytes
    std::string probe_interval = "nearest";  // "nearest", "echo"
    std::vector<int> accept_lengths;         // probe block lengths accepted; default: the bcdUVC length

    // Video stream.
    int header_length = 12;           // 12 (PTS and SCR) or 2
    bool idle_header_only = false;    // between frames: header-only payloads instead of empty packets
    int ring = 8;                     // distinct pre-encoded images
    int quality = 80;
    double first_frame_delay = 0;     // seconds from commit+alt to the first image

    // Zoom control and events.
    Bytes zoom_initial{0x00, 0x00};
    std::vector<TimelineEvent> events;

    // Faults.
    std::string probe_set_fault = "none";  // "none", "stall34", "stall"
    std::string probe_get_fault = "none";
    int probe_get_length = -1;  // answer GET_CUR with this many bytes (26 or 0); -1 = full block
    double vs_control_delay = 0;  // seconds before each class request to a streaming interface is answered
    bool commit_stall = false;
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

// Parses a scenario document; `overrides` are "dotted.key=value" assignments applied to the
// document first (value as JSON when it parses, else as a string).
std::optional<Scenario> load_scenario(const std::string& json_text, const std::vector<std::string>& overrides,
                                      std::string* error);

int errno_from_name(const std::string& name);  // "EPIPE" -> EPIPE; 0 if unknown
const char* errno_name(int e);                 // EPIPE -> "EPIPE"
const char* anchor_name(Anchor a);

bool frame_has_fault(const Scenario& s, uint64_t seq, FrameFaultKind kind);

}  // namespace camsim
