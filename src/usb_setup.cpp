// Placeholder until this module is built: the scan fails, so a run with a
// camera takes the error path and hands the camera back.
#include "usb_setup.h"

#include <stdexcept>
#include <libusb.h>

std::vector<FrameDesc> scan_descriptors(libusb_device_handle*, SharedState&) { throw std::runtime_error("descriptor scan not built yet"); }
void select_frame(const std::vector<FrameDesc>&, const Options&, SharedState&) {}
void claim_detached(libusb_device_handle*, int) {}
void release_attach(libusb_device_handle*, int) {}
void negotiate_stream(libusb_device_handle*, SharedState&) {}
