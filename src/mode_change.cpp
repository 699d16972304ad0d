#include "mode_change.h"

#include "log.h"

void change_mode(Connection& /*connection*/, std::vector<libusb_transfer*>& /*transfers*/,
                 const ModeRequest& /*request*/) {
    log_line("ERROR mode changes are not in yet: the stream goes on in its mode");
}
