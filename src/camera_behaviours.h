// What tavrik does for some cameras beyond the UVC class rules, as one table:
// each row says which device or kind of camera it is for, how tavrik knows
// it (what the descriptors list, or the vendor:product pair where only the
// device can tell) and what it then does. A workaround for a new camera is
// a new row here, not a test somewhere in the stream code, so that what is
// done for which camera can be read in one place (the kernel's uvcvideo
// keeps its device table the same way).
#pragma once

#include <cstdint>
#include <span>

// What tavrik may do beyond the class rules, one bit each.
enum class Behaviour : uint32_t {
    // Read the zoom buttons from the vendor control (extension unit 5,
    // selector 2) on a thread of their own.
    zoom_buttons = 1u << 0,
    // A payload that begins with a JPEG start of image ends the frame
    // gathered so far, as a toggled FID does.
    split_at_start_of_image = 1u << 1,
};

// How a row recognises its cameras.
enum class CameraSign {
    any_camera,        // every camera
    zoom_unit_listed,  // the VideoControl interface lists extension unit 5 with selector 2
    device_ids,        // the vendor:product pair of the row
};

// What is known of the camera when the behaviours are chosen: what the walk
// over its descriptors found, and its device descriptor's ids.
struct CameraKind {
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool zoom_unit_listed = false;
};

struct BehaviourRow {
    const char* for_what;  // the device or kind of camera the row is for, and why
    CameraSign sign;
    uint16_t vid, pid;  // for CameraSign::device_ids
    uint32_t behaviours;
};

std::span<const BehaviourRow> camera_behaviour_table();

// The behaviours of every row that fits the camera, joined.
uint32_t camera_behaviours(const CameraKind& camera);

constexpr bool has_behaviour(uint32_t behaviours, Behaviour b) { return (behaviours & static_cast<uint32_t>(b)) != 0; }
