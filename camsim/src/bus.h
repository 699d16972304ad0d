// The host controller side of one emulated USB bus, shared by every device on it. camsim is
// split as a host stack is: this module (bus.*) is the controller: the 125 µs microframe
// timeline (every function is given the time, so unit tests drive it without umockdev), the
// scheduling of isochronous URBs per endpoint, the queue of completed URBs waiting to be
// reaped, and the periodic bandwidth the devices' alt settings reserve. device.* is one
// emulated device (its descriptors, the camera behind it, interface and driver state, URBs,
// streams, timeline); usbfs.* decodes umockdev's ioctl data into device operations, as the
// kernel's devio.c does; testbed.* is the plumbing (umockdev testbed, sysfs records, pty
// nodes, clients, the clock thread). Nothing here locks: the caller holds camsim's one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "stream.h"

namespace camsim {

struct Client;  // an open of a device node (device.h)

enum class UrbType { iso, interrupt, control, bulk };
const char* type_name(UrbType t);

struct Urb {
    uint64_t id = 0;
    unsigned long addr = 0;  // the client's struct usbdevfs_urb address
    Client* client = nullptr;
    int device = 0;  // index of the device on the bus
    UrbType type = UrbType::control;
    uint8_t ep = 0;
    int ifnum = -1;
    uint32_t buffer_length = 0;
    unsigned flags = 0;  // USBDEVFS_URB_* flags (bulk: SHORT_NOT_OK, BULK_CONTINUATION, ZERO_PACKET)
    int64_t submitted_ns = 0;
    std::vector<uint32_t> pkt_len;
    bool completed = false;
    bool hang = false;
    int64_t due_ns = -1;  // when the camera completes it; -1 while it waits for an event
    int64_t completed_ns = 0;
    uint64_t start_mf = 0;
    uint32_t period = 1;
    uint64_t iso_n = 0;
    int status = 0;
    uint32_t actual = 0;
    std::vector<std::pair<uint32_t, int>> pkt;  // actual length, status
    Bytes payload;                              // IN data as laid out in the client's buffer (control: after the setup)
    std::vector<SentFrame> frames;
};

struct Bus {
    int64_t t0 = 0;  // start of microframe 0
    // Per endpoint (device index, address): the first microframe after the URBs queued on it.
    std::map<std::pair<int, uint8_t>, uint64_t> ep_next_mf;
    std::deque<Urb*> completed;        // completed URBs in completion order, until reaped
    std::map<int, uint32_t> reserved;  // periodic bytes per microframe, by device
};

// USB 2.0, 5.7.4 and 5.6.4: at most 80 % of a high-speed microframe may go to periodic
// (isochronous and interrupt) transfers. A microframe is 7500 bytes (480 Mbit/s for 125 µs),
// so 6000 bytes of periodic data fit in it (protocol overhead not counted).
constexpr uint32_t periodic_budget = 6000;

// Whether `device` may reserve `bytes` per microframe beside what the others reserved.
bool bus_fits(const Bus& b, int device, uint32_t bytes);
// Records what `device` now reserves (0 releases its reservation).
void bus_reserve(Bus& b, int device, uint32_t bytes);

uint64_t bus_mf_of(const Bus& b, int64_t t);
// The 11-bit frame number the host controller sends in the SOF of microframe mf's 1 ms frame
// (the 8 microframes of a frame share it), as a UVC payload header's SCR carries it.
inline uint16_t bus_frame_number(uint64_t mf) { return uint16_t((mf / 8) & 0x7ff); }
int64_t bus_time_of_mf(const Bus& b, uint64_t mf);

struct IsoSlot {
    uint64_t start_mf = 0;
    int64_t due_ns = 0;  // the end of the URB's last microframe
};

// Isochronous scheduling: a URB takes the microframes right after the previous one on its
// endpoint, or the next microframe if the endpoint was idle, one packet every `period`
// microframes. A URB that will never complete (hang) does not move the endpoint on.
IsoSlot bus_schedule_iso(Bus& b, int device, uint8_t ep, size_t packets, uint32_t period, bool hang, int64_t now);
// The endpoint went idle (its URBs were killed): the next URB starts afresh.
void bus_forget_endpoint(Bus& b, int device, uint8_t ep);

// Bulk on the bus: how long one bulk packet (of any size up to the endpoint's) occupies the
// bus at a speed. The rates are realistic sustained ones rather than the theoretical
// (high speed 13 x 512 bytes per microframe, full speed 19 x 64 bytes per frame, SuperSpeed
// ~500 MB/s): high speed 8 packets of 512 bytes per microframe (32.8 MB/s), full speed 16
// packets of 64 bytes per 1 ms frame (1 MB/s), SuperSpeed 48 packets of 1024 bytes per
// 125 us (393 MB/s).
int64_t bus_bulk_packet_ns(int speed);

// proc_do_submiturb's limit on one isochronous packet, at every speed, in current kernels:
// 96 packets of 1024 bytes, what a SuperSpeedPlus endpoint may carry per service interval
// (older kernels had lower limits). usb_submit_urb then refuses any packet longer than the
// endpoint's bytes per service interval (EMSGSIZE), which is what bounds high speed at 3072.
constexpr uint32_t usbfs_iso_packet_limit = 98304;

void bus_complete(Bus& b, Urb& u, int64_t now);
Urb* bus_oldest_completed(const Bus& b, const Client* c);
bool bus_has_completed(const Bus& b, int device);
void bus_forget_urb(Bus& b, const Urb* u);

}  // namespace camsim
