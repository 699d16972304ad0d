// Placeholder until this module is built: the scan fails, so a run with a
// camera takes the error path and hands the camera back.
#include "buttons.h"

#include <stdexcept>
#include <libusb.h>

void submit_photo_transfer(SharedState&, std::vector<libusb_transfer*>&) {}
void LIBUSB_CALL photo_callback(libusb_transfer*) {}
void zoom_thread_fn(SharedState*) {}
