// The end of the transfers at a stop: after every transfer has been
// cancelled, events are handled until libusb has given each of them back,
// and only those it gave back are freed.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <libusb.h>

#include "output.h"
#include "shared_state.h"

// How long the drain waits for the cancelled transfers at most. A handler
// that is still writing a record or a line when the stop comes (on the zoom
// thread, say) holds libusb's event handling until the output gives up,
// which it does output_stop_bound_ms after the stop at the latest.
constexpr int transfer_drain_bound_ms = output_stop_bound_ms + 2000;

// Handles events in 20 ms slices until every transfer in `transfers` has
// been let go by its handler (transfer_let_go), or until `bound` has passed.
// Returns at once when they all are back already. Returns how many are not.
size_t drain_cancelled_transfers(libusb_context* ctx, SharedState& state,
                                 const std::vector<libusb_transfer*>& transfers,
                                 std::chrono::milliseconds bound = std::chrono::milliseconds(transfer_drain_bound_ms));

// Frees every transfer of `transfers` that libusb gave back, buffer first,
// and empties the list. A transfer libusb still holds is left allocated
// rather than freed under its feet, and one line says how many were.
void free_returned_transfers(SharedState& state, std::vector<libusb_transfer*>& transfers);
