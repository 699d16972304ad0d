/*
 * Works out when transfers on one emulated bus happen and how much periodic bandwidth is left.
 * Callers pass in the time, which is turned into microframes counted from t0, and isochronous URBs
 * are placed one after another per endpoint. Completed URBs wait in a queue of plain pointers, so
 * bus_forget_urb() has to run before a queued URB is destroyed.
 */
#include "bus.h"

#include <algorithm>

namespace camsim {

const char* type_name(UrbType t) {
    switch (t) {
    case UrbType::iso:
        return "iso";
    case UrbType::interrupt:
        return "int";
    case UrbType::control:
        return "ctrl";
    case UrbType::bulk:
        return "bulk";
    }
    return "?";
}

uint64_t bus_mf_of(const Bus& b, int64_t t) { return t <= b.t0 ? 0 : uint64_t((t - b.t0) / microframe_ns); }
int64_t bus_time_of_mf(const Bus& b, uint64_t mf) { return b.t0 + int64_t(mf) * microframe_ns; }

IsoSlot bus_schedule_iso(Bus& b, int device, uint8_t ep, size_t packets, uint32_t period, bool hang, int64_t now) {
    // The microframe in progress can no longer be used, so the earliest start is the one after it:
    // a call during microframe 9 gives 10.
    const uint64_t now_mf = bus_mf_of(b, now) + 1;
    uint64_t& next = b.ep_next_mf[{device, ep}];
    IsoSlot s;
    s.start_mf = std::max(next, now_mf);
    // Each packet takes `period` microframes: 8 packets at period 4 from microframe 10 end at 42.
    const uint64_t end = s.start_mf + packets * period;
    if (!hang) next = end;
    s.due_ns = bus_time_of_mf(b, end);
    return s;
}

int64_t bus_bulk_packet_ns(int speed) {
    if (speed <= full_speed) return 1000000 / 16;
    if (speed >= super_speed) return microframe_ns / 48;
    return microframe_ns / 8;
}

void bus_forget_endpoint(Bus& b, int device, uint8_t ep) { b.ep_next_mf.erase({device, ep}); }

void bus_complete(Bus& b, Urb& u, int64_t now) {
    u.completed = true;
    u.completed_ns = now;
    b.completed.push_back(&u);
}

Urb* bus_oldest_completed(const Bus& b, const Client* c) {
    auto it = std::find_if(b.completed.begin(), b.completed.end(), [&](Urb* u) { return u->client == c; });
    return it == b.completed.end() ? nullptr : *it;
}

bool bus_has_completed(const Bus& b, int device) {
    return std::any_of(b.completed.begin(), b.completed.end(), [&](Urb* u) { return u->device == device; });
}

void bus_forget_urb(Bus& b, const Urb* u) {
    b.completed.erase(std::remove(b.completed.begin(), b.completed.end(), u), b.completed.end());
}

bool bus_fits(const Bus& b, int device, uint32_t bytes) {
    // Summed in 64 bits so that large reservations cannot wrap; the device's own old one is
    // skipped because the new one replaces it.
    uint64_t total = bytes;
    for (const auto& [d, n] : b.reserved)
        if (d != device) total += n;
    return total <= periodic_budget;
}

void bus_reserve(Bus& b, int device, uint32_t bytes) {
    if (bytes)
        b.reserved[device] = bytes;
    else
        b.reserved.erase(device);
}

}  // namespace camsim
