// A change of the stream's mode (picture size and frame rate) while tavrik
// streams, asked for by the viewer's `mode` command.
#pragma once

#include <cstdint>
#include <vector>

#include <libusb.h>

#include "connection.h"

struct ModeRequest {
    uint32_t width = 0, height = 0, fps_centi = 0;
};

// Called by the event loop on the main thread. Stops the video stream (the
// video transfers cancelled and drained; the status endpoint's transfer and
// the zoom thread go on), stops the camera's stream (an isochronous camera
// to alternate setting 0, a bulk camera's endpoint halt cleared), negotiates
// the nearest size the camera offers at the asked rate as set-up does, and
// streams again: the commit and agreed lines of set-up come again. The
// frame being gathered at the stop is dropped, and the watches for gaps and
// for a missing picture start anew.
//
// A mode that cannot be had gives one ERROR line and the old mode streams
// on; when not even the old mode can be had again, the stream is set up anew
// as after a stream that died (or the camera counts as gone). A mode equal
// to the one streaming gives the same lines at once, without a request. A
// stop that comes in the middle leaves the rest to the normal teardown.
void change_mode(Connection& connection, std::vector<libusb_transfer*>& transfers, const ModeRequest& request);
