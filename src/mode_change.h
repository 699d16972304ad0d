// A `mode` command: a new picture size and rate without a restart.
#pragma once

#include <cstdint>
#include <vector>

#include <libusb.h>

#include "connection.h"

struct ModeRequest {
    uint32_t width = 0, height = 0, fps_centi = 0;
};

// On the main thread between two slices of event handling: stop the video
// stream, negotiate the nearest offered mode as at start-up, stream again;
// writes its own lines.
void change_mode(Connection& connection, std::vector<libusb_transfer*>& transfers, const ModeRequest& request);
