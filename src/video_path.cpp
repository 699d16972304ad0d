// Placeholder until this module is built: the scan fails, so a run with a
// camera takes the error path and hands the camera back.
#include "video_path.h"

#include <stdexcept>
#include <libusb.h>

void submit_video_transfers(SharedState&, std::vector<libusb_transfer*>&) {}
void LIBUSB_CALL video_callback(libusb_transfer*) {}
void handle_video_payload(SharedState&, int, uint32_t, const uint8_t*) {}
bool emit_mjpeg_frame_from_buffer(const std::vector<uint8_t>&) { return false; }
void maybe_report_frame_status(SharedState&) {}
