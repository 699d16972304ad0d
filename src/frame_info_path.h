// Frame information on the handlers' paths (--frame-info): the times of
// the payloads handed to reassembly, the photo press named by the frame the
// camera was sending, and the end of a connection's numbering. The record
// itself travels with its frame through the record writer
// (output_queues.h); frame_stamps.h holds the logic.
#pragma once

#include <cstdint>

#include "connection.h"

// Before a transfer's packets go to reassembly: it completed at
// `completion_ns` and holds `count` packets, `slot_ns` apart on the bus,
// each at its slot of `packet_length` bytes from `buffer` (a bulk payload: 1
// packet, slot 0, length 0). A packet's place in it comes from where its
// bytes lie, so that nothing is done per packet.
inline void set_transfer_times(FrameStamps& stamps, std::int64_t completion_ns, int count, std::int64_t slot_ns,
                               const std::uint8_t* buffer, unsigned int packet_length) {
    stamps.payload_arrival_ns = completion_ns;
    stamps.transfer_packets = count;
    stamps.slot_ns = slot_ns;
    stamps.transfer_buffer = buffer;
    stamps.packet_length = packet_length;
}

// The photo handler saw a press. Without --frame-info its line goes out at
// once; with it the line waits until the video transfers that cover the
// moment of the press have been through reassembly, so that the frame the
// camera began just before the press is known, and names that frame.
void report_photo_press(Connection& connection);

// The video handler went through a transfer that completed at
// `completion_ns`: a press before then is named now.
void resolve_photo_press(Connection& connection, std::int64_t completion_ns);

// From the event loop: a press that no video transfer has come to name for
// this long is named by what is known, so that a camera whose picture
// stopped does not hold its button back.
void service_photo_press(Connection& connection);
constexpr std::int64_t photo_press_wait_ns = 100'000'000;

// When service_photo_press must look at the press waiting for its frame at
// the latest; INT64_MAX when none waits.
int64_t photo_press_due_ns(Connection& connection);

// The connection ends: a press still waiting goes out, and the numbers of
// its frames carry on to the next connection.
FrameNumbering end_frame_info(Connection& connection);
