// A change of the stream's mode (picture size and frame rate) while tavrik
// streams, asked for by the viewer's `mode` command.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <libusb.h>

#include "connection.h"
#include "transfer_drain.h"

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

// The video stream's stop of a mode change: sets the stream stopped (the
// video handler lets its transfer go), takes the video transfers (those
// with the video handler) off the endpoint by the rules of the teardown
// (cancel, then handle events until each handler has let its transfer go,
// within `bound`), drops the retries waiting, and frees each transfer let
// go, off the let-go list first (a later transfer may be given the same
// address). The status endpoint's transfer stays where it is. False when
// libusb kept some past the bound: those stay allocated, on the list, for
// the teardown.
bool stop_video_transfers(Connection& connection, std::vector<libusb_transfer*>& transfers,
                          std::chrono::milliseconds bound = std::chrono::milliseconds(transfer_drain_bound_ms));

// The video path as a new stream finds it: no frame being gathered (its
// bytes were of the old mode; its storage, sized for the old frames, goes
// too), no FID seen, no chain of transfer windows, no SCR, no transfer lost.
// Called with the video stream stopped.
void reset_video_path(Connection& connection);
