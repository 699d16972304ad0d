/*
 * Answers the still image probe, commit and trigger requests of a streaming interface, and cuts a
 * finished still into payloads for a still endpoint. Probe and commit blocks pass through one
 * routine that fills in or rejects the host's choices, and the result is kept in the still part of
 * the interface's VsState. A trigger is accepted only after a commit, and the answer carries the
 * interface and trigger value back to the caller. Sending runs on separate state, a StillPipe,
 * which hands out one payload per call until the image ends.
 */
#include "stills.h"

#include <algorithm>
#include <cstring>

#include "bus.h"
#include "camera.h"
#include "uvc_requests.h"

namespace camsim {

namespace {

// UVC 1.1 VideoStreaming selectors (A.9.7).
constexpr uint8_t VS_STILL_PROBE_CONTROL = 0x03;
constexpr uint8_t VS_STILL_COMMIT_CONTROL = 0x04;
constexpr uint8_t VS_STILL_IMAGE_TRIGGER_CONTROL = 0x05;

// The trigger's values (4.3.1.4).
constexpr uint8_t TRIGGER_NORMAL = 0;
constexpr uint8_t TRIGGER_VIDEO_ENDPOINT = 1;
constexpr uint8_t TRIGGER_STILL_ENDPOINT = 2;
constexpr uint8_t TRIGGER_ABORT = 3;

// Payload header bits (2.4.3.3).
constexpr uint8_t UVC_FID = 0x01;
constexpr uint8_t UVC_EOF = 0x02;
constexpr uint8_t UVC_PTS = 0x04;
constexpr uint8_t UVC_SCR = 0x08;
constexpr uint8_t UVC_STI = 0x20;
constexpr uint8_t UVC_EOH = 0x80;

struct RequestName {
    uint8_t request;
    const char* name;
};
constexpr RequestName request_names[] = {{SET_CUR, "SET_CUR"},   {GET_CUR, "GET_CUR"}, {GET_MIN, "GET_MIN"},
                                         {GET_MAX, "GET_MAX"},   {0x84, "GET_RES"},    {GET_LEN, "GET_LEN"},
                                         {GET_INFO, "GET_INFO"}, {GET_DEF, "GET_DEF"}};

// Builds the label passed along with each answer or stall. A selector that is neither probe nor
// commit is labelled as the trigger, and a request absent from the table ends in "REQ?".
std::string name_of(uint8_t selector, uint8_t request) {
    std::string n = selector == VS_STILL_PROBE_CONTROL    ? "VS_STILL_PROBE "
                    : selector == VS_STILL_COMMIT_CONTROL ? "VS_STILL_COMMIT "
                                                          : "VS_STILL_TRIGGER ";
    for (const RequestName& r : request_names)
        if (r.request == request) return n + r.name;
    return n + "REQ?";
}

// Gives null both for an unknown format index and for a format without still sizes, so callers
// need one check. The pointer refers into the interface's own format list.
const FormatDescr* still_format(const StreamingInterface& si, uint8_t index) {
    const FormatDescr* f = si.find_format(index);
    return f && !f->still_sizes.empty() ? f : nullptr;
}

// The camera's own values for a still probe: a format of this interface with still sizes
// (0: the running video probe's format if it has stills, else the first that has), the
// image size and compression in range (0: the first), and the buffer and payload sizes.
std::optional<StillParams> settle(const Camera& cam, const StreamingInterface& si, const VsState& vs, StillParams p) {
    // An index the host names explicitly is never replaced: if it has no stills, f stays null and
    // the probe is refused. Only index 0 lets the camera choose.
    const FormatDescr* f = p.format_index ? still_format(si, p.format_index) : nullptr;
    if (!p.format_index) {
        f = still_format(si, vs.probe.format_index);
        for (const FormatDescr& c : si.formats)
            if (!f && !c.still_sizes.empty()) f = &c;
    }
    if (!f) return std::nullopt;
    if (p.frame_index == 0) p.frame_index = 1;
    if (p.frame_index > f->still_sizes.size()) return std::nullopt;
    // A format that lists no compressions counts as having one, so index 0 stays 0 and 1 is
    // accepted too. With three listed, 0 becomes 1, 1 to 3 pass and 4 is refused.
    const size_t compressions = std::max<size_t>(f->still_compressions.size(), 1);
    if (p.compression_index == 0 && !f->still_compressions.empty()) p.compression_index = 1;
    if (p.compression_index > compressions) return std::nullopt;
    p.format_index = f->index;
    const FrameSize& sz = f->still_sizes[p.frame_index - 1u];
    // Two bytes per pixel: 640 x 480 gives 614400. The host's own size fields are overwritten here
    // and below, so only its three indexes matter.
    const uint32_t bytes = uint32_t(sz.width) * sz.height * 2;
    p.max_video_frame_size = bytes;
    // A still endpoint gets the image plus its 12-byte header in one payload, up to the bulk
    // limit. Otherwise the still shares the video endpoint, so the committed video payload size
    // applies, or the interface's maximum before a commit.
    if (si.still_method == 3 && f->still_endpoint)
        p.max_payload_transfer_size = std::min<uint32_t>(bytes + 12, bulk_payload_limit);
    else
        p.max_payload_transfer_size =
            vs.commit ? vs.commit->max_payload_transfer_size : max_payload(*cam.model, si.number);
    return p;
}

// Writes length, flag bits, PTS at offset 2, the device clock at 6 and the bus frame number at 10.
// The PTS comes from the still's metadata and is the same in all its payloads, while the clock and
// frame number follow the microframe of this one.
size_t write_still_header(const StillPipe& p, const DeviceClock& clock, uint64_t mf, int64_t t0_ns, bool eof,
                          uint8_t* out) {
    out[0] = 12;
    out[1] = uint8_t(UVC_EOH | UVC_STI | UVC_PTS | UVC_SCR | (p.fid & UVC_FID) | (eof ? UVC_EOF : 0));
    const uint32_t stc = device_clock_at(clock, t0_ns + int64_t(mf) * microframe_ns);
    const uint16_t sof = bus_frame_number(mf);
    std::memcpy(out + 2, &p.still.meta.pts, 4);
    std::memcpy(out + 6, &stc, 4);
    std::memcpy(out + 10, &sof, 2);
    return 12;
}

}  // namespace

// Reads 11 bytes, three indexes and two 32-bit sizes, without a length check; the caller must have
// checked the block first. pack_still writes the same layout.
StillParams unpack_still(const uint8_t* d) {
    StillParams p;
    p.format_index = d[0];
    p.frame_index = d[1];
    p.compression_index = d[2];
    p.max_video_frame_size = get32(d + 3);
    p.max_payload_transfer_size = get32(d + 7);
    return p;
}

Bytes pack_still(const StillParams& p) {
    Bytes b{p.format_index, p.frame_index, p.compression_index};
    put32(b, p.max_video_frame_size);
    put32(b, p.max_payload_transfer_size);
    return b;
}

bool is_still_selector(uint8_t selector) {
    return selector == VS_STILL_PROBE_CONTROL || selector == VS_STILL_COMMIT_CONTROL ||
           selector == VS_STILL_IMAGE_TRIGGER_CONTROL;
}

// Looks up the format and size that already settled parameters stand for. Frame indexes count from
// 1, and the outputs are written only when the result is true.
bool still_size(const DeviceModel& m, uint8_t vs_if, const StillParams& p, const FormatDescr** format,
                FrameSize* size) {
    const StreamingInterface* si = m.find_streaming(vs_if);
    const FormatDescr* f = si ? still_format(*si, p.format_index) : nullptr;
    if (!f || p.frame_index == 0 || p.frame_index > f->still_sizes.size()) return false;
    *format = f;
    *size = f->still_sizes[p.frame_index - 1u];
    return true;
}

// Above the complexity ceiling on purpose: one case per still-image request and selector, read as the protocol's table.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ControlAnswer still_request(Camera& cam, uint8_t vs_if, VsState& vs, const SetupPacket& s, const Bytes& out) {
    const uint8_t selector = uint8_t(s.value >> 8);
    const std::string name = name_of(selector, s.request);
    const StreamingInterface* si = cam.model->find_streaming(vs_if);
    const bool has_stills = si && si->still_method >= 2 &&
                            std::any_of(si->formats.begin(), si->formats.end(),
                                        [](const FormatDescr& f) { return !f.still_sizes.empty(); });
    // A camera without still methods 2 or 3 has none of these controls.
    if (!has_stills) return stall(cam, ERR_INVALID_CONTROL, name);
    StillState& st = vs.still;

    if (selector == VS_STILL_IMAGE_TRIGGER_CONTROL) {
        switch (s.request) {
        case GET_CUR:
            return answer(cam, Bytes{st.trigger}, s.length, name);
        case GET_INFO:
            return answer(cam, Bytes{0x03}, s.length, name);
        case SET_CUR: {
            if (s.length != 1 || out.empty()) return stall(cam, ERR_INVALID_REQUEST, name);
            const uint8_t v = out[0];
            ControlAnswer a = answer(cam, {}, 0, name);
            // Normal and abort act alike. With a still pending the answer reports an abort for
            // this interface; with none it reports interface -1, so nothing is cancelled. This
            // comes before the fault and state checks, so a pending still can be dropped even when
            // those would stall.
            if (v == TRIGGER_NORMAL || v == TRIGGER_ABORT) {
                a.still_trigger = st.trigger ? TRIGGER_ABORT : TRIGGER_NORMAL;
                a.still_vs = st.trigger ? vs_if : -1;
                st.trigger = TRIGGER_NORMAL;
                return a;
            }
            if (v > TRIGGER_ABORT) return stall(cam, ERR_OUT_OF_RANGE, name);
            if (cam.scenario->still_fault == "stall") return stall(cam, ERR_NOT_READY, name);
            if (!st.commit) return stall(cam, ERR_WRONG_STATE, name);  // no still format committed
            // Method 2 sends a still on the video endpoint (value 1), method 3 on the still
            // endpoint the committed format's still frame descriptor names (value 2).
            const FormatDescr* f = nullptr;
            FrameSize size;
            const bool pipe =
                si->still_method == 3 && still_size(*cam.model, vs_if, *st.commit, &f, &size) && f->still_endpoint;
            if (v != (pipe ? TRIGGER_STILL_ENDPOINT : TRIGGER_VIDEO_ENDPOINT))
                return stall(cam, ERR_OUT_OF_RANGE, name);
            // A still still on its way, or (method 2) no video stream to put it in: the
            // camera cannot take the picture now.
            if (st.trigger != TRIGGER_NORMAL || (!pipe && !vs.streaming)) return stall(cam, ERR_WRONG_STATE, name);
            // While this is non-zero a further trigger stalls with a wrong-state error.
            st.trigger = v;
            a.still_vs = vs_if;
            a.still_trigger = v;
            return a;
        }
        default:
            return stall(cam, ERR_INVALID_REQUEST, name);
        }
    }

    const bool probe = selector == VS_STILL_PROBE_CONTROL;
    switch (s.request) {
    case SET_CUR: {
        if (s.length != still_block_length || out.size() < still_block_length)
            return stall(cam, ERR_INVALID_REQUEST, name);
        const std::optional<StillParams> p = settle(cam, *si, vs, unpack_still(out.data()));
        if (!p) return stall(cam, ERR_OUT_OF_RANGE, name);
        st.probe = *p;
        // A commit also replaces the probe values, so a later probe GET_CUR returns what was
        // committed. A refused block changes neither.
        if (!probe) st.commit = *p;
        ControlAnswer a = answer(cam, {}, 0, name);
        a.still_vs = vs_if;
        return a;
    }
    case GET_CUR: {
        // Before the first commit, reading the commit control returns the probe values.
        const StillParams cur = probe || !st.commit ? st.probe : *st.commit;
        return answer(cam, pack_still(cur), s.length, name);
    }
    case GET_DEF:
    case GET_MIN:
    case GET_MAX: {
        // The range of the format the still probe names (the default one before any probe).
        StillParams want;
        if (s.request != GET_DEF) want.format_index = st.probe.format_index;
        std::optional<StillParams> p = settle(cam, *si, vs, want);
        // Default parameters settle here because has_stills proved that some format has still
        // sizes, so p can be dereferenced below.
        if (!p) p = settle(cam, *si, vs, StillParams{});
        if (s.request == GET_MAX) {
            // The maximum is the last index of each list: three sizes and two compressions give 3
            // and 2. Settling again recomputes the byte sizes for that image size.
            const FormatDescr* f = si->find_format(p->format_index);
            p->frame_index = uint8_t(f->still_sizes.size());
            p->compression_index = uint8_t(f->still_compressions.size());
            p = settle(cam, *si, vs, *p);
        }
        return answer(cam, pack_still(*p), s.length, name);
    }
    case GET_LEN:
        return answer(cam, Bytes{uint8_t(still_block_length), 0}, s.length, name);
    case GET_INFO:
        return answer(cam, Bytes{0x03}, s.length, name);
    default:
        return stall(cam, ERR_INVALID_REQUEST, name);
    }
}

// Writes at most cap bytes to out and returns how many, or 0 when there is nothing to send. With
// cap 1024, a 2500-byte image goes out as 1024, 1024 and 488 bytes, each with 12 of header, and
// the last carries the end-of-frame bit.
size_t still_pipe_payload(StillPipe& p, const DeviceClock& clock, uint64_t mf, int64_t t0_ns, uint32_t cap,
                          uint8_t* out, std::vector<SentFrame>& done) {
    if (!p.active || cap <= 12 || !still_image_ready(p.still)) return 0;
    SentFrame& meta = p.still.meta;
    const Bytes& image = p.still.image;
    if (p.offset == 0) {
        meta.first_mf = mf;
        meta.fid = p.fid;
    }
    const size_t n = std::min<size_t>(cap - 12, image.size() - p.offset);
    const bool eof = p.offset + n == image.size();
    write_still_header(p, clock, mf, t0_ns, eof, out);
    std::memcpy(out + 12, image.data() + p.offset, n);
    p.offset += n;
    ++meta.payloads;
    if (eof) {
        meta.last_mf = mf;
        // The metadata must be copied out before the still is reset, since meta and image are
        // references into it. Flipping the frame ID last gives the next still a different bit from
        // the one just recorded.
        done.push_back(meta);
        p.active = false;
        p.still = PendingStill{};
        p.offset = 0;
        p.fid ^= 1;
    }
    return 12 + n;
}

}  // namespace camsim
