#include "camera_behaviours.h"

#include <array>

namespace {

constexpr uint32_t bit(Behaviour b) { return static_cast<uint32_t>(b); }

const std::array<BehaviourRow, 2> BEHAVIOURS{{
    // The camera tavrik was first built for (1b3f:2002, camsim's default)
    // does not report its zoom buttons on the status endpoint: their state
    // is the current value of a vendor control, which changes while a
    // button is held. Read only where the descriptors list that control: on
    // any other camera the read would only be refused, and on a composite
    // device another function's VideoControl interface is not ours to ask.
    {"cameras listing the zoom buttons' vendor control (1b3f:2002)", CameraSign::zoom_unit_listed, 0, 0,
     bit(Behaviour::zoom_buttons)},
    // Some cameras neither toggle FID between frames nor set EOF at the end
    // of one, but every MJPEG frame begins with a start of image at the
    // head of a payload. Nothing in the descriptors tells them apart, and
    // inside a frame a payload of a camera that does mark its frames all but
    // never begins with that marker (JPEG stuffs every 0xFF of its coded
    // data), so the split is made for every camera.
    {"every camera: MJPEG cameras that mark no frame ends", CameraSign::any_camera, 0, 0,
     bit(Behaviour::split_at_start_of_image)},
}};

bool fits(const BehaviourRow& row, const CameraKind& camera) {
    switch (row.sign) {
    case CameraSign::any_camera:
        return true;
    case CameraSign::zoom_unit_listed:
        return camera.zoom_unit_listed;
    case CameraSign::device_ids:
        return camera.vid == row.vid && camera.pid == row.pid;
    }
    return false;
}

}  // namespace

std::span<const BehaviourRow> camera_behaviour_table() { return BEHAVIOURS; }

uint32_t camera_behaviours(const CameraKind& camera) {
    uint32_t behaviours = 0;
    for (const BehaviourRow& row : BEHAVIOURS)
        if (fits(row, camera)) behaviours |= row.behaviours;
    return behaviours;
}
