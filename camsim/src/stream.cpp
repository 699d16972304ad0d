#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bus.h"

namespace camsim {

namespace {

// Payload header bits (UVC 1.1, 2.4.3.3).
constexpr uint8_t UVC_FID = 0x01;
constexpr uint8_t UVC_EOF = 0x02;
constexpr uint8_t UVC_PTS = 0x04;
constexpr uint8_t UVC_SCR = 0x08;
constexpr uint8_t UVC_STI = 0x20;
constexpr uint8_t UVC_ERR = 0x40;
constexpr uint8_t UVC_EOH = 0x80;

void add_fault(SentFrame& f, const char* kind) {
    if (!f.faults.empty()) f.faults += ",";
    f.faults += kind;
}

// splitmix64: a small, good generator, so that a noise payload depends on the
// frame and payload number only and a run can be repeated.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Overwrites a whole packet, header included, with noise: any header length,
// any bits (FID, EOF, ERR at random), any payload bytes.
void fill_noise(uint64_t seq, int payload, uint8_t* out, size_t len) {
    uint64_t state = mix64(seq * 0x100000001B3ull + uint64_t(payload));
    for (size_t i = 0; i < len; i += 8) {
        state = mix64(state);
        std::memcpy(out + i, &state, std::min<size_t>(8, len - i));
    }
}

size_t write_header(const VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint8_t flags, uint8_t* out) {
    const int h = s.header_length;
    out[0] = uint8_t(h);
    out[1] = uint8_t(UVC_EOH | (v.fid & UVC_FID) | flags);
    if (v.in_frame && v.cur.still) out[1] |= UVC_STI;
    if (h == 12) {
        // PTS: the device clock when the image was captured, the same in every payload of
        // the frame. SCR: the device clock when this payload goes out (the start of its
        // microframe) and the bus's 11-bit frame number (SOF) of that moment.
        out[1] |= UVC_PTS | UVC_SCR;
        const uint32_t stc = device_clock_at(v.clock, t0_ns + int64_t(mf) * microframe_ns);
        const uint16_t sof = bus_frame_number(mf);
        std::memcpy(out + 2, &v.pts, 4);
        std::memcpy(out + 6, &stc, 4);
        std::memcpy(out + 10, &sof, 2);
    }
    return size_t(h);
}

// The camera captures an image capture_latency before its first payload goes out.
void stamp_capture(VideoStream& v, uint64_t mf, int64_t t0_ns) {
    v.cur.capture_ns = t0_ns + int64_t(mf) * microframe_ns - v.capture_latency_ns;
    v.cur.pts = device_clock_at(v.clock, v.cur.capture_ns);
    v.pts = v.cur.pts;
}

// A triggered still goes out next, between two video frames, with its own FID.
void begin_still(VideoStream& v, uint64_t mf, int64_t t0_ns) {
    if (mf < v.stills.front().not_before_mf || !still_image_ready(v.stills.front())) return;
    PendingStill st = std::move(v.stills.front());
    v.stills.erase(v.stills.begin());
    v.frame = std::move(st.image);
    v.cur = st.meta;
    v.cur.first_mf = mf;
    v.cur.bytes = uint32_t(v.frame.size());
    v.cur.crc = crc32(v.frame.data(), v.frame.size());
    v.fid ^= 1;
    v.cur.fid = v.fid;
    v.fault_payload = -1;
    v.endless = false;
    v.in_frame = true;
    v.offset = 0;
    v.payload_index = 0;
    v.pending_eof_header = false;
    stamp_capture(v, mf, t0_ns);
}

void begin_frame(VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint32_t cap) {
    ImageRing& ring = *v.ring;
    const int ready = ring.ready.load(std::memory_order_acquire);
    const uint64_t seq = v.next_seq++;
    int slot = int(seq % ring.images.size());
    if (slot >= ready) slot = int(seq % uint64_t(ready));
    v.frame = ring.images[size_t(slot)];
    stamp_sequence(v.frame, ring.seq_offset[size_t(slot)], ring.mjpeg, seq);
    v.cur = SentFrame{};
    v.cur.seq = seq;
    v.cur.slot = slot;
    v.cur.first_mf = mf;
    v.cur.width = v.width;
    v.cur.height = v.height;
    if (frame_has_fault(s, seq, FrameFaultKind::truncate)) {
        v.frame.resize(v.frame.size() / 2);
        add_fault(v.cur, "truncate");
    }
    v.cur.bytes = uint32_t(v.frame.size());
    v.cur.crc = crc32(v.frame.data(), v.frame.size());
    if (frame_has_fault(s, seq, FrameFaultKind::no_fid_toggle))
        add_fault(v.cur, "no_fid_toggle");
    else
        v.fid ^= 1;
    v.cur.fid = v.fid;
    const size_t per = cap > uint32_t(s.header_length) ? cap - uint32_t(s.header_length) : 1;
    const int npayloads = int((v.frame.size() + per - 1) / per);
    v.fault_payload = -1;
    if (frame_has_fault(s, seq, FrameFaultKind::err)) {
        add_fault(v.cur, "err");
        v.fault_payload = npayloads / 2;
    } else if (frame_has_fault(s, seq, FrameFaultKind::bogus_header)) {
        add_fault(v.cur, "bogus_header");
        v.fault_payload = npayloads / 2;
    }
    if (frame_has_fault(s, seq, FrameFaultKind::no_eof)) add_fault(v.cur, "no_eof");
    if (frame_has_fault(s, seq, FrameFaultKind::header_only_eof)) add_fault(v.cur, "header_only_eof");
    if (frame_has_fault(s, seq, FrameFaultKind::random)) add_fault(v.cur, "random");
    v.endless = frame_has_fault(s, seq, FrameFaultKind::endless);
    if (v.endless) add_fault(v.cur, "endless");
    v.in_frame = true;
    v.offset = 0;
    v.payload_index = 0;
    v.pending_eof_header = false;
    stamp_capture(v, mf, t0_ns);
    // The sensor delivers one image per interval; a frame that took longer to send than
    // that makes the next one start at once rather than in a burst of catch-up frames.
    v.next_due_mf += double(v.interval) / 1250.0;
    if (v.next_due_mf < double(mf)) v.next_due_mf = double(mf);
}

}  // namespace

bool still_image_ready(PendingStill& st) {
    if (!st.image.empty()) return true;
    if (!st.ring || st.ring->ready.load(std::memory_order_acquire) == 0) return false;
    st.image = st.ring->images[0];
    mark_still(st.image, st.ring->seq_offset[0], st.ring->mjpeg, st.meta.seq);
    st.meta.bytes = uint32_t(st.image.size());
    st.meta.crc = crc32(st.image.data(), st.image.size());
    return true;
}

uint32_t device_clock_at(const DeviceClock& c, int64_t host_ns) {
    // Exact integer arithmetic: ticks = elapsed ns x hz x (1 + drift) / 1e9, with the drift
    // in parts per billion; 128 bits hold years of nanoseconds at any frequency.
    // Before the origin (an image captured while the bus had just started) the clock
    // counts back: the camera's clock ran before the host saw it, and the 32-bit value
    // wraps as it would have (the ticks rounded down, so that time and ticks stay in order).
    const int64_t ppb = std::llround(c.drift_ppm * 1000.0);
    const __int128 num = __int128(host_ns - c.origin_ns) * c.hz * (1000000000 + ppb);
    const __int128 den = __int128(1000000000) * 1000000000;
    const __int128 ticks = num >= 0 ? num / den : -((-num + den - 1) / den);
    return uint32_t(uint64_t(ticks));
}

void stream_start(VideoStream& v, const Scenario& s, uint64_t mf) {
    v.active = true;
    v.polled = false;
    v.in_frame = false;
    v.pending_eof_header = false;
    v.next_due_mf = double(mf) + s.first_frame_delay * 8000.0;
}

void stream_catch_up(VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint32_t cap,
                     std::vector<SentFrame>& lost) {
    if (!v.active) return;
    if (!v.polled) {
        v.polled = true;
        if (v.next_due_mf < double(mf)) v.next_due_mf = double(mf) + s.first_frame_delay * 8000.0;
        v.last_mf = mf >= v.period ? mf - v.period : 0;
        return;
    }
    // Only service intervals carry packets: one per microframe at high speed, one per
    // 1 ms frame (8 microframes) at full speed.
    const uint64_t period = std::max<uint32_t>(v.period, 1);
    if (mf <= v.last_mf + period) return;
    const uint64_t gap = mf - v.last_mf - period;
    if (gap > uint64_t(2) * 8000) {
        // Seconds without the host: whatever was in flight is long gone.
        if (v.in_frame) lost.push_back(v.cur);
        v.in_frame = false;
        v.pending_eof_header = false;
        if (v.next_due_mf < double(mf)) v.next_due_mf = double(mf);
        v.last_mf = mf - period;
        return;
    }
    static thread_local Bytes scratch;
    scratch.resize(std::max<uint32_t>(cap, 16));
    std::vector<SentFrame> done;
    bool sent = false;
    for (uint64_t m = v.last_mf + period; m < mf; m += period) {
        const size_t n = stream_packet(v, s, m, t0_ns, cap, scratch.data(), done);
        if (n > size_t(s.header_length)) sent = true;
    }
    for (SentFrame& f : done) {
        add_fault(f, "gap");
        lost.push_back(f);
    }
    if (sent && v.in_frame && v.cur.faults.find("gap") == std::string::npos) add_fault(v.cur, "gap");
}

void stream_stop(VideoStream& v) {
    v.stills.clear();  // a still not yet sent is abandoned with the stream
    v.polled = false;
    v.active = false;
    v.in_frame = false;
    v.pending_eof_header = false;
    v.frame.clear();
}

size_t stream_packet(VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint32_t cap, uint8_t* out,
                     std::vector<SentFrame>& done) {
    if (!v.active || cap < uint32_t(s.header_length)) return 0;
    v.last_mf = mf;
    if (v.pending_eof_header) {
        // The camera ends the frame with a header-only payload carrying EOF.
        v.pending_eof_header = false;
        v.cur.payloads++;
        v.cur.last_mf = mf;
        v.cur.last_payload_ns = t0_ns + int64_t(mf + v.packet_mfs) * microframe_ns;
        done.push_back(v.cur);
        const size_t n = write_header(v, s, mf, t0_ns, UVC_EOF, out);
        v.in_frame = false;
        return n;
    }
    if (!v.in_frame && !v.stills.empty()) begin_still(v, mf, t0_ns);
    if (!v.in_frame) {
        if (!v.ring || v.ring->ready.load(std::memory_order_acquire) == 0 || double(mf) < v.next_due_mf)
            return s.idle_header_only ? write_header(v, s, mf, t0_ns, 0, out) : 0;
        begin_frame(v, s, mf, t0_ns, cap);
    }
    const size_t h = size_t(s.header_length);
    const size_t room = cap - h;
    size_t n = std::min(room, v.frame.size() - v.offset);
    uint8_t flags = 0;
    if (v.payload_index == v.fault_payload && v.cur.faults.find("err") != std::string::npos) flags |= UVC_ERR;
    if (v.offset + n < v.frame.size() || v.endless) {
        write_header(v, s, mf, t0_ns, flags, out);
        if (n) std::memcpy(out + h, v.frame.data() + v.offset, n);
        v.offset += n;
        if (v.endless && n < room) {
            // A frame that never ends: the camera keeps sending filler after the image.
            std::memset(out + h + n, 0, room - n);
            n = room;
        }
    } else {
        const bool no_eof = v.cur.faults.find("no_eof") != std::string::npos;
        const bool eof_apart = v.cur.faults.find("header_only_eof") != std::string::npos;
        if (!no_eof && !eof_apart) flags |= UVC_EOF;
        write_header(v, s, mf, t0_ns, flags, out);
        std::memcpy(out + h, v.frame.data() + v.offset, n);
        v.offset += n;
        if (eof_apart) {
            v.pending_eof_header = true;
        } else {
            v.in_frame = false;
            v.cur.last_mf = mf;
            v.cur.last_payload_ns = t0_ns + int64_t(mf + v.packet_mfs) * microframe_ns;
            v.cur.payloads = v.payload_index + 1;
            done.push_back(v.cur);
        }
    }
    if (v.payload_index == v.fault_payload && v.cur.faults.find("bogus_header") != std::string::npos) {
        const size_t len = h + n;
        out[0] = len < 255 ? uint8_t(len + 1) : uint8_t(1);  // longer than the packet, or impossibly short
    }
    if (v.cur.faults.find("random") != std::string::npos) fill_noise(v.cur.seq, v.payload_index, out, h + n);
    v.cur.payloads = ++v.payload_index;
    return h + n;
}

}  // namespace camsim
