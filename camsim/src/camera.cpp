/*
 * Answers the UVC class requests a host sends to a camera. init_camera() has to run first: it
 * stores the model and scenario and gives each streaming interface a default probe.
 * class_request() then routes a setup packet by interface, entity and selector. Probe and commit
 * blocks pass through unpack_params(), negotiate() and pack_params(), while other controls are
 * answered from the camera's state. stall() and answer() keep the last error code in the Camera,
 * so the outcome of one request can be read back by the next.
 */
#include "camera.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "uvc_requests.h"

namespace camsim {

ControlAnswer stall(Camera& cam, uint8_t code, std::string what) {
    cam.request_error = code;
    ControlAnswer a;
    a.stall = true;
    a.what = std::move(what);
    return a;
}

ControlAnswer answer(Camera& cam, Bytes data, uint16_t wlength, std::string what) {
    cam.request_error = 0;
    ControlAnswer a;
    if (data.size() > wlength) data.resize(wlength);
    a.data = std::move(data);
    a.what = std::move(what);
    return a;
}

namespace {

// UVC 1.1 selectors (A.9).
constexpr uint8_t VS_PROBE_CONTROL = 0x01;
constexpr uint8_t VS_COMMIT_CONTROL = 0x02;
constexpr uint8_t VC_VIDEO_POWER_MODE_CONTROL = 0x01;
constexpr uint8_t VC_REQUEST_ERROR_CODE_CONTROL = 0x02;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;

// The vendor control that reports the zoom buttons: extension unit 5, selector 2, 2 bytes.
constexpr uint8_t ZOOM_ENTITY = 5;
constexpr uint8_t ZOOM_SELECTOR = 2;

Bytes le16(uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; }

const FormatDescr* streamable_format(const StreamingInterface& s, uint8_t index) {
    const FormatDescr* f = s.find_format(index);
    if (f && f->kind != FormatKind::other && !f->frames.empty()) return f;
    return nullptr;
}

const FrameDescr* find_frame(const FormatDescr& f, uint8_t index) {
    for (const FrameDescr& fr : f.frames)
        if (fr.index == index) return &fr;
    return nullptr;
}

// Picks the interval the camera would use for a requested one. A continuous frame lists minimum,
// maximum and step in that order, while a discrete one lists the allowed values.
uint32_t nearest_interval(const FrameDescr& fr, uint32_t want) {
    if (fr.continuous && fr.intervals.size() >= 2) {
        const uint32_t lo = fr.intervals[0], hi = fr.intervals[1];
        // A missing or zero step counts as 1, which keeps the division below from dividing by
        // zero.
        const uint32_t step = fr.intervals.size() > 2 && fr.intervals[2] ? fr.intervals[2] : 1;
        const uint32_t v = std::clamp(want, lo, hi);
        // Adding half a step before the division rounds to the nearest step counted from the
        // minimum: with lo 100 and step 50, a wish of 130 gives 100 + (30 + 25) / 50 * 50 = 150.
        return lo + (v - lo + step / 2) / step * step;
    }
    uint32_t best = fr.intervals.front();
    for (uint32_t iv : fr.intervals)
        if (std::llabs(int64_t(iv) - int64_t(want)) < std::llabs(int64_t(best) - int64_t(want))) best = iv;
    return best;
}

uint32_t frame_bytes(const FormatDescr& f, const FrameDescr& fr) {
    // Depths under 8 bits count as 8. A 640 x 480 frame at 16 bits gives 614400 bytes; for other
    // kinds the size does not follow from the dimensions, so the descriptor's maximum is used.
    if (f.kind == FormatKind::uncompressed)
        return uint32_t(fr.width) * fr.height * std::max<uint8_t>(f.bits_per_pixel, 8) / 8;
    return fr.max_frame_size;
}

// Bytes per service interval of every isochronous IN alt setting of a streaming interface,
// ascending, at the speed the device runs at.
std::vector<uint32_t> alt_payloads(const DeviceModel& m, uint8_t vs_if) {
    std::vector<uint32_t> out;
    if (const InterfaceDescr* i = m.find_interface(vs_if))
        for (const AltSetting& a : i->alts)
            for (const EndpointDescr& e : a.endpoints)
                if (e.in() && e.type() == 1) out.push_back(m.service_bytes(e));
    // The callers rely on this order: max_payload() takes the last entry, and negotiate() stops at
    // the first one that is large enough.
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the parameters an interface reports before the host has set any. The first MJPEG format
// with frames is preferred, then the first other usable one. The choice goes through negotiate(),
// so the default obeys the same scenario settings as a host's probe. An interface without a usable
// format gets an all-zero block.
StreamParams default_params(const Camera& cam, uint8_t vs_if) {
    StreamParams p;
    const StreamingInterface* s = cam.model->find_streaming(vs_if);
    if (!s) return p;
    const FormatDescr* f = nullptr;
    for (const FormatDescr& c : s->formats)
        if (!f && c.kind == FormatKind::mjpeg && !c.frames.empty()) f = &c;
    for (const FormatDescr& c : s->formats)
        if (!f && c.kind != FormatKind::other && !c.frames.empty()) f = &c;
    if (!f) return p;
    const FrameDescr* fr = find_frame(*f, f->default_frame);
    if (!fr) fr = &f->frames.front();
    p.format_index = f->index;
    p.frame_index = fr->index;
    p.frame_interval = fr->default_interval ? fr->default_interval : fr->intervals.front();
    uint8_t ignored = 0;
    if (auto n = negotiate(cam, vs_if, p, &ignored)) return *n;
    return p;
}

}  // namespace

StreamParams unpack_params(const uint8_t* d, size_t n) {
    // Short blocks are copied into a zeroed 48-byte buffer, so the fixed offsets below can be read
    // for any length, and fields the host did not send come out as 0. A 26-byte block ends after
    // max_payload_transfer_size, so everything from clock_frequency on is 0.
    uint8_t b[48] = {};
    std::memcpy(b, d, std::min<size_t>(n, 48));
    StreamParams p;
    p.hint = get16(b);
    p.format_index = b[2];
    p.frame_index = b[3];
    p.frame_interval = get32(b + 4);
    p.key_frame_rate = get16(b + 8);
    p.p_frame_rate = get16(b + 10);
    p.comp_quality = get16(b + 12);
    p.comp_window = get16(b + 14);
    p.delay = get16(b + 16);
    p.max_video_frame_size = get32(b + 18);
    p.max_payload_transfer_size = get32(b + 22);
    p.clock_frequency = get32(b + 26);
    p.framing_info = b[30];
    p.preferred_version = b[31];
    p.min_version = b[32];
    p.max_version = b[33];
    p.tail.assign(b + 34, b + 48);
    return p;
}

// Writes the full 48-byte layout first and then cuts or zero-pads it to the requested length, so
// one function serves each version of the block. The order of the calls is the wire layout and
// must mirror the offsets in unpack_params().
Bytes pack_params(const StreamParams& p, size_t length) {
    Bytes b;
    put16(b, p.hint);
    b.push_back(p.format_index);
    b.push_back(p.frame_index);
    put32(b, p.frame_interval);
    put16(b, p.key_frame_rate);
    put16(b, p.p_frame_rate);
    put16(b, p.comp_quality);
    put16(b, p.comp_window);
    put16(b, p.delay);
    put32(b, p.max_video_frame_size);
    put32(b, p.max_payload_transfer_size);
    put32(b, p.clock_frequency);
    b.push_back(p.framing_info);
    b.push_back(p.preferred_version);
    b.push_back(p.min_version);
    b.push_back(p.max_version);
    Bytes tail = p.tail;
    tail.resize(14);
    b.insert(b.end(), tail.begin(), tail.end());
    b.resize(length);
    return b;
}

uint32_t bulk_payload(const DeviceModel& m, uint8_t vs_if, uint32_t max_video_frame_size) {
    const StreamingInterface* s = m.find_streaming(vs_if);
    if (!s || !s->bulk) return 0;
    // A header and a whole frame when the frame is small, else bulk_payload_limit bytes.
    return uint32_t(std::min<uint64_t>(uint64_t(max_video_frame_size) + 12, bulk_payload_limit));
}

uint32_t max_payload(const DeviceModel& m, uint8_t vs_if) {
    // A bulk interface has no alt settings to compare, so it is asked for the payload of the
    // largest possible frame, which bulk_payload() caps at 16000.
    if (const StreamingInterface* s = m.find_streaming(vs_if); s && s->bulk)
        return bulk_payload(m, vs_if, 0xffffffffu - 12);
    const std::vector<uint32_t> sizes = alt_payloads(m, vs_if);
    return sizes.empty() ? 0 : sizes.back();
}

void init_camera(Camera& cam, const DeviceModel& model, const Scenario& scenario) {
    // Both pointers must be set before the loop, because default_params() reads the model and
    // negotiate() the scenario through cam. Only pointers are kept, so the model and the scenario
    // have to outlive the camera.
    cam.model = &model;
    cam.scenario = &scenario;
    cam.zoom = scenario.zoom_initial;
    cam.controls = build_controls(model, scenario.controls);
    for (const StreamingInterface& s : model.streaming) cam.vs[s.number].probe = default_params(cam, s.number);
}

// Turns a host's wish into parameters the camera can stream. Index 0 for the format or frame
// leaves the choice to the camera, while an unknown non-zero index fails instead of being
// replaced. p is a local copy, and error_code is written only on failure.
std::optional<StreamParams> negotiate(const Camera& cam, uint8_t vs_if, StreamParams p, uint8_t* error_code) {
    const StreamingInterface* s = cam.model->find_streaming(vs_if);
    if (!s) {
        *error_code = ERR_INVALID_UNIT;
        return std::nullopt;
    }
    const FormatDescr* f = p.format_index == 0 ? nullptr : streamable_format(*s, p.format_index);
    if (p.format_index == 0) {
        for (const FormatDescr& c : s->formats)
            if (!f && c.kind != FormatKind::other && !c.frames.empty()) f = &c;
    }
    if (!f) {
        *error_code = ERR_OUT_OF_RANGE;
        return std::nullopt;
    }
    const FrameDescr* fr = p.frame_index == 0 ? find_frame(*f, f->default_frame) : find_frame(*f, p.frame_index);
    if (!fr && p.frame_index == 0) fr = &f->frames.front();
    if (!fr) {
        *error_code = ERR_OUT_OF_RANGE;
        return std::nullopt;
    }
    p.format_index = f->index;
    p.frame_index = fr->index;
    const Scenario& sc = *cam.scenario;
    if (p.frame_interval == 0) p.frame_interval = fr->default_interval ? fr->default_interval : fr->intervals.front();
    if (sc.probe_interval == "nearest") p.frame_interval = nearest_interval(*fr, p.frame_interval);
    // The frame size is the camera's own, whatever the host sent. It has to be set before the
    // payload choices below, which are computed from it.
    p.max_video_frame_size = frame_bytes(*f, *fr);
    std::vector<uint32_t> sizes = alt_payloads(*cam.model, vs_if);
    // A bulk camera has no alt settings to fit: it has one payload size for the frame.
    if (s->bulk) sizes = {bulk_payload(*cam.model, vs_if, p.max_video_frame_size)};
    const uint32_t largest = sizes.empty() ? 0 : sizes.back();
    if (sc.probe_payload == "max") {
        p.max_payload_transfer_size = largest;
    } else if (sc.probe_payload == "echo") {
        if (p.max_payload_transfer_size == 0 || p.max_payload_transfer_size > largest)
            p.max_payload_transfer_size = largest;
    } else if (sc.probe_payload == "fit") {
        // The smallest alt setting that carries a frame of this size at this rate; MJPEG is
        // budgeted at a sixth of its buffer size, as cameras do for their compressed stream.
        uint64_t per_frame = p.max_video_frame_size;
        if (f->kind == FormatKind::mjpeg) per_frame /= 6;
        // Bytes per second divided by 8000 microframes, plus 12 bytes of payload header. An
        // uncompressed frame of 614400 bytes at an interval of 333333 (100 ns units) needs 2304 +
        // 12 = 2316, so from sizes 1024, 2048 and 3072 the loop takes 3072. When none is large
        // enough, the largest stays.
        const uint64_t need = per_frame * 10000000ull / std::max<uint32_t>(p.frame_interval, 1) / 8000 + 12;
        p.max_payload_transfer_size = largest;
        for (uint32_t sz : sizes)
            if (sz >= need) {
                p.max_payload_transfer_size = sz;
                break;
            }
    } else {
        // Anything else is read as a number, in decimal or 0x notation, and is not limited to the
        // sizes the interface offers.
        p.max_payload_transfer_size = uint32_t(std::strtoul(sc.probe_payload.c_str(), nullptr, 0));
    }
    if (s->probe_length() >= 34) {
        const VideoFunction* fn = cam.model->function_of(vs_if);
        const uint32_t clock = fn ? fn->clock_frequency : cam.model->clock_frequency;
        p.clock_frequency = clock ? clock : 48000000;
        p.framing_info = 0x03;  // FID and EOF are used
        p.preferred_version = 1;
        p.min_version = 1;
        p.max_version = 1;
    }
    return p;
}

// Above the complexity ceiling on purpose: one case per class request, entity and selector, as the UVC specification
// lays them out: the switch is the protocol's table. NOLINTNEXTLINE(readability-function-cognitive-complexity)
ControlAnswer class_request(Camera& cam, const SetupPacket& s, const Bytes& out) {
    // wIndex carries the interface number in its low byte and the entity id in its high byte, and
    // the selector is the high byte of wValue: index 0x0200 with value 0x0100 addresses selector 1
    // of entity 2 on interface 0.
    const uint8_t ifnum = uint8_t(s.index & 0xff);
    const uint8_t entity = uint8_t(s.index >> 8);
    const uint8_t selector = uint8_t(s.value >> 8);
    const std::string rq = request_name(s.request);
    const DeviceModel& m = *cam.model;
    const Scenario& sc = *cam.scenario;

    if (m.find_streaming(ifnum)) {
        auto st = cam.vs.find(ifnum);
        if (st == cam.vs.end()) return stall(cam, ERR_INVALID_CONTROL, rq + " VS?");
        VsState& vs = st->second;
        // The block length of the UVC version of the VideoControl that owns this interface.
        const size_t len = m.probe_length(ifnum);
        if (is_still_selector(selector)) return still_request(cam, ifnum, vs, s, out);
        if (selector != VS_PROBE_CONTROL && selector != VS_COMMIT_CONTROL)
            return stall(cam, ERR_INVALID_CONTROL, rq + " VS selector " + std::to_string(selector));
        const bool probe = selector == VS_PROBE_CONTROL;
        const std::string name = std::string(probe ? "VS_PROBE " : "VS_COMMIT ") + rq;
        std::vector<int> accepted = sc.accept_lengths;
        if (accepted.empty()) accepted.push_back(int(len));
        const std::string& fault = s.in() ? sc.probe_get_fault : sc.probe_set_fault;
        // A camera that stalls 34-byte probes is one that speaks the 26-byte UVC 1.0 block,
        // for the commit too.
        if (sc.probe_set_fault == "stall34" || sc.probe_get_fault == "stall34") accepted.push_back(26);
        auto accepts = [&](uint16_t n) {
            return std::find(accepted.begin(), accepted.end(), int(n)) != accepted.end();
        };
        // These faults hit the probe only; a commit has its own stall settings below. "stall34"
        // rejects just the 34-byte length, so a host can retry with 26.
        if (probe && (fault == "stall" || (fault == "stall34" && s.length == 34)))
            return stall(cam, ERR_WRONG_STATE, name);
        switch (s.request) {
        case SET_CUR: {
            if (!accepts(s.length) || out.size() < s.length) return stall(cam, ERR_INVALID_REQUEST, name);
            if (!probe) {
                // Counted before the decision, so commit_stall_from = 3 lets two commits through
                // and stalls from the third on. Commits refused above for their length do not
                // count.
                ++cam.commit_requests;
                const bool stall_this =
                    sc.commit_stall || (sc.commit_stall_from > 0 && cam.commit_requests >= sc.commit_stall_from);
                if (stall_this || vs.iso_streaming) return stall(cam, ERR_WRONG_STATE, name);
            }
            uint8_t code = 0;
            auto n = negotiate(cam, ifnum, unpack_params(out.data(), s.length), &code);
            if (!n) return stall(cam, code, name);
            ControlAnswer a = answer(cam, {}, 0, name);
            if (probe) {
                vs.probe = *n;
                a.probed_vs = ifnum;
            } else {
                vs.commit = *n;
                // A commit also becomes the current probe, so a GET_CUR of either selector then
                // returns the committed settings.
                vs.probe = *n;
                a.committed_vs = ifnum;
            }
            return a;
        }
        case GET_CUR: {
            // Asking for more than the block length is fine and returns a short answer; asking for
            // less works only with an accepted length.
            if (s.length < len && !accepts(s.length)) return stall(cam, ERR_INVALID_REQUEST, name);
            const StreamParams& p = probe || !vs.commit ? vs.probe : *vs.commit;
            size_t n = std::min<size_t>(s.length, len);
            if (probe && sc.probe_get_length >= 0) n = std::min<size_t>(n, size_t(sc.probe_get_length));
            return answer(cam, pack_params(p, n), s.length, name);
        }
        case GET_MIN:
        case GET_MAX:
        case GET_DEF:
        case GET_RES: {
            StreamParams p = default_params(cam, ifnum);
            if (s.request != GET_DEF) {
                // Range of the format and frame currently probed.
                p.format_index = vs.probe.format_index;
                p.frame_index = vs.probe.frame_index;
                const StreamingInterface* si = m.find_streaming(ifnum);
                const FormatDescr* f = si ? si->find_format(p.format_index) : nullptr;
                const FrameDescr* fr = f ? find_frame(*f, p.frame_index) : nullptr;
                if (fr) {
                    const auto [lo, hi] = std::minmax_element(fr->intervals.begin(), fr->intervals.end());
                    p.frame_interval = s.request == GET_MIN ? *lo : *hi;
                }
                if (s.request == GET_RES) p = StreamParams{};
            }
            if (s.length < len && !accepts(s.length)) return stall(cam, ERR_INVALID_REQUEST, name);
            return answer(cam, pack_params(p, std::min<size_t>(s.length, len)), s.length, name);
        }
        case GET_LEN:
            return answer(cam, le16(uint16_t(len)), s.length, name);
        case GET_INFO:
            return answer(cam, Bytes{0x03}, s.length, name);
        default:
            return stall(cam, ERR_INVALID_REQUEST, name);
        }
    }

    const VideoFunction* fn = m.role_of(ifnum) == UvcRole::video_control ? m.function_of(ifnum) : nullptr;
    if (!fn) return stall(cam, ERR_INVALID_UNIT, rq + " interface " + std::to_string(ifnum));

    if (entity == 0) {
        const std::string name = "VC " + rq + " selector " + std::to_string(selector);
        if (selector == VC_REQUEST_ERROR_CODE_CONTROL) {
            // The code of the last stalled request. answer() resets it, so a second read in a row
            // returns 0.
            const uint8_t code = cam.request_error;
            if (s.request == GET_CUR) {
                ControlAnswer a = answer(cam, Bytes{code}, s.length, "VC_REQUEST_ERROR_CODE GET_CUR");
                return a;
            }
            if (s.request == GET_INFO) return answer(cam, Bytes{0x01}, s.length, name);
        } else if (selector == VC_VIDEO_POWER_MODE_CONTROL) {
            if (s.request == GET_CUR) return answer(cam, Bytes{0x00}, s.length, name);
            if (s.request == GET_INFO) return answer(cam, Bytes{0x03}, s.length, name);
            if (s.request == SET_CUR) return answer(cam, {}, 0, name);
        }
        return stall(cam, ERR_INVALID_CONTROL, name);
    }

    const Entity* e = fn->find_entity(entity);
    const std::string name = rq + " entity " + std::to_string(entity) + " selector " + std::to_string(selector);
    if (!e) return stall(cam, ERR_INVALID_UNIT, name);
    // In this bitmap selector n is bit n - 1: selector 2 is bit 1 of byte 0, and selector 9 is bit
    // 0 of byte 1. Selector 0 and bits past the end count as absent.
    auto has_control = [&](uint8_t sel) {
        const size_t bit = size_t(sel) - 1;
        return sel >= 1 && bit / 8 < e->controls.size() && (e->controls[bit / 8] >> (bit % 8) & 1);
    };

    // Tested before the control list, so this control is answered from cam.zoom even if the
    // scenario defines the same unit and selector.
    if (e->subtype == VC_EXTENSION_UNIT && entity == ZOOM_ENTITY && selector == ZOOM_SELECTOR &&
        has_control(selector)) {
        const std::string zname = "ZOOM " + rq;
        switch (s.request) {
        case GET_CUR: {
            if (cam.zoom_fault == "stall") return stall(cam, ERR_NOT_READY, zname);
            if (cam.zoom_fault == "timeout") {
                // Built by hand, because stall() and answer() would both change the stored error
                // code, and this request gets no reply at all.
                ControlAnswer a;
                a.hang = true;
                a.what = zname;
                return a;
            }
            Bytes v = cam.zoom;
            v.resize(2);
            // GET_LEN still reports 2, so the host sees a reply one byte shorter than announced.
            if (cam.zoom_fault == "short") v.resize(1);
            return answer(cam, v, s.length, zname);
        }
        case GET_LEN:
            return answer(cam, le16(2), s.length, zname);
        case GET_INFO:
            return answer(cam, Bytes{0x01}, s.length, zname);  // GET only: the buttons set it
        case GET_MIN:
        case GET_DEF:
        case GET_RES:
        case GET_MAX:
            return answer(cam, Bytes{0, 0}, s.length, zname);
        default:
            return stall(cam, ERR_INVALID_REQUEST, zname);
        }
    }
    if (ControlState* c = find_control(cam.controls, fn->vc_interface, entity, selector)) {
        ControlReply r =
            control_request(cam.controls, *c, s.request, s.length, out, sc.controls.auto_update > 0, sc.controls);
        // control_request() does not see the Camera, so its result passes through stall() or
        // answer() here to keep the request error code up to date. hang and delay are copied
        // afterwards, as the fresh answer does not have them.
        ControlAnswer a = r.stall ? stall(cam, r.error, r.what) : answer(cam, r.data, s.length, r.what);
        a.hang = r.hang;
        a.delay = r.delay;
        a.control_set = !r.stall && !r.hang && s.request == SET_CUR;
        return a;
    }
    return stall(cam, ERR_INVALID_CONTROL, name);
}

}  // namespace camsim
