// One emulated USB device on the bus: what the kernel keeps per usb_device and what the
// camera behind it does. camsim's modules: bus.* is the host controller shared by the
// devices (microframes, endpoint scheduling, the completion queue, bandwidth); this module
// (device.*) holds one device's descriptors (DeviceModel), the camera's firmware (Camera,
// camera.*) and video engines (stream.*), the kernel's view of its interfaces (bound
// driver, usbfs claims, alt settings), its URBs, its status packets and its timeline, and
// answers device operations given as plain values; usbfs.* decodes umockdev's ioctl data
// into these operations; testbed.* is the plumbing (umockdev testbed, sysfs, pty nodes,
// clients, the clock thread). Nothing here locks: the caller holds camsim's one mutex. A
// Device does not move once created (Camera points into it).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bus.h"
#include "camera.h"
#include "descriptors.h"
#include "scenario.h"
#include "stills.h"
#include "stream.h"
#include "trace.h"

namespace camsim {

// One open of a device node (usbfs keeps a struct usb_dev_state per open).
struct Client {
    int id = 0;
};

struct IfState {
    uint8_t number = 0;
    std::string driver;       // bound kernel driver, "" when none
    Client* owner = nullptr;  // claimed through usbfs by this client
    bool other = false;       // claimed through usbfs by another process
    uint8_t alt = 0;
};

// A bulk streaming interface's pipe (UVC 2.4.3.2.2): each payload (header + data, at most
// dwMaxPayloadTransferSize) is one bulk transfer of max-packet-size packets ended by a short
// packet, or by a zero-length one when it is a whole number of packets.
struct BulkPipe {
    bool running = false;  // from the commit until SET_INTERFACE or CLEAR_FEATURE(ENDPOINT_HALT)
    Bytes payload;         // the payload on its way
    size_t sent = 0;
    bool zlp = false;               // a zero-length packet still has to end it
    std::vector<SentFrame> frames;  // frames whose last bytes this payload carries
    int64_t wire_ns = 0;            // the bus has carried this endpoint's packets up to here
    int64_t wake_ns = -1;           // when the camera has its next payload
    // usbfs's cancel_bulk_urbs: after a URB of a transfer ended short (-EREMOTEIO), the
    // transfer's continuation URBs are unlinked, and submitted later refused.
    bool short_open = false;
    int64_t short_due = 0;
};

struct Device {
    int index = 0;  // this connection's number on the bus (a re-plugged device gets a new one)
    int slot = 0;   // which of the scenario's devices it is
    std::string port = "1-1";
    int devnum = 2;
    Scenario sc;
    DeviceModel model;
    Trace* trace = nullptr;
    Bus* bus = nullptr;
    Camera cam;

    // While a request is handled, the events it causes wait here, so that the trace shows
    // the request first and then what it caused.
    bool defer = false;
    std::vector<std::tuple<const char*, nlohmann::json, int64_t>> deferred;

    std::vector<IfState> ifs;
    int next_client = 1;
    std::map<std::pair<Client*, unsigned long>, std::unique_ptr<Urb>> urbs;
    uint64_t next_urb = 1;
    uint64_t iso_submits = 0;
    bool gone = false;
    bool replug_wanted = false;   // a replug event fired while gone: the plumbing plugs it in again
    bool timeline_moved = false;  // the re-plugged device's connection runs the timeline now

    int64_t anchors[5] = {-1, -1, -1, -1, -1};
    std::vector<bool> fired;
    std::deque<Bytes> status_queue;
    // The status endpoint's faults: a halt (the endpoint answers STALL until CLEAR_HALT),
    // and a failure no request of the host mends (every URB completes with -status_fail).
    bool status_halted = false;
    int status_fail = 0;
    std::map<uint8_t, VideoStream> streams;
    // by size, ImageKind and the look (brightness, saturation) the picture controls give
    std::map<std::tuple<uint16_t, uint16_t, int, int, int>, std::shared_ptr<ImageRing>> rings;
    // A picture control changed: the ring of the new look each stream changes to once its
    // first image is encoded, and the look of the ring each stream sends now.
    std::map<uint8_t, std::shared_ptr<ImageRing>> next_ring;
    std::map<uint8_t, Look> looks;
    int64_t next_auto_ns = -1;  // the automatic modes' next change (controls.auto_update_ms)
    uint64_t auto_steps = 0;
    std::map<uint8_t, BulkPipe> bulk;  // by streaming interface
    // Still images: how many the camera has taken (each one's number), and the stills on
    // their way over a bulk still endpoint (method 3), by streaming interface.
    uint64_t next_still = 0;
    std::map<std::tuple<uint16_t, uint16_t, int>, std::shared_ptr<ImageRing>> still_rings;  // by size and ImageKind
    std::map<uint8_t, StillPipe> still_pipes;
    std::map<uint8_t, int64_t> still_wire_ns;  // the still endpoint's bus time
};

// The answer to an ioctl: its return value, and errno when it fails.
struct Reply {
    long result = 0;
    int err = 0;
};
inline Reply ok(long r = 0) { return Reply{r, 0}; }
inline Reply fail(int err) { return Reply{-1, err}; }

// Sets up the device's state (drivers bound as the scenario says). The caller sets port,
// devnum and slot.
void device_init(Device& d, const Scenario& sc, const DeviceModel& model, Trace* trace, Bus* bus, int index);
// A re-plugged device's new connection `to` takes over the timeline of the old one (fired
// events, anchors) and the run-wide counters (URB numbers, isochronous submissions, frame
// sequence numbers, client numbers), so that the scenario reads as one story.
void device_take_over(Device& to, Device& from);
// Periodic bandwidth (bytes per microframe) the device's current alt settings reserve; 0
// once it is gone.
uint32_t device_periodic_bytes(const Device& d);
// The `start` trace event's device fields.
nlohmann::json device_start_fields(Device& d);

void device_emit(Device& d, const char* ev, nlohmann::json j, int64_t at = 0);
void device_flush_deferred(Device& d);

// The trace's state fields: claimed, bound, driver, alt.
nlohmann::json device_if_summary(const Device& d);

void device_client_opened(Device& d, Client* c, int64_t now);
// What usbdev_release() does when the client closes the node.
void device_client_closed(Device& d, Client* c, int64_t now);

// The ioctls, their arguments already read from the client.
Reply device_getdriver(Device& d, unsigned ifno, std::string* driver);
Reply device_usbfs_ioctl(Device& d, unsigned ifno, unsigned code, int64_t now);
Reply device_claim(Device& d, Client* c, unsigned ifno, bool claim, nlohmann::json& j, int64_t now);
Reply device_setinterface(Device& d, Client* c, unsigned ifno, unsigned alt, int64_t now);
Reply device_setconfiguration(Device& d, const Client* c, int value);
Reply device_clear_halt(Device& d, unsigned ep, bool clear_halt);
Reply device_reset(Device& d, int64_t now);
// A control URB; buf is the client's buffer (setup packet and data stage; nullptr when it
// could not be read). On success `answer` gets the IN data stage the URB will return.
Reply device_submit_control(Device& d, Client* c, std::unique_ptr<Urb> owned, bool has_buffer, const uint8_t* buf,
                            nlohmann::json& j, int64_t now, Bytes* answer);
// An isochronous, interrupt or bulk URB.
Reply device_submit(Device& d, Client* c, std::unique_ptr<Urb> owned, bool has_buffer, nlohmann::json& j, int64_t now);
Reply device_discard(Device& d, Client* c, unsigned long addr, nlohmann::json& j, int64_t now);
// The client has taken a completed URB: writes its trace events and forgets it.
void device_reaped(Device& d, Urb* u, int64_t now);

// One pass of the camera's clock: timeline events, URBs whose time has come, status packets.
void device_tick(Device& d, int64_t now);
// When device_tick next has something to do; -1 for nothing planned.
int64_t device_next_due(const Device& d);

// The `end` trace event's device fields.
nlohmann::json device_end_fields(const Device& d);

}  // namespace camsim
