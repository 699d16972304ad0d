#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace camsim {

using nlohmann::json;

namespace {

struct ErrnoName {
    int value;
    const char* name;
};

const ErrnoName kErrnos[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {EIO, "EIO"},
    {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},
    {EBUSY, "EBUSY"},         {ENODEV, "ENODEV"},       {EINVAL, "EINVAL"},
    {ENOSPC, "ENOSPC"},       {EPIPE, "EPIPE"},         {ENODATA, "ENODATA"},
    {ETIME, "ETIME"},         {ENOSR, "ENOSR"},         {EPROTO, "EPROTO"},
    {EOVERFLOW, "EOVERFLOW"}, {EILSEQ, "EILSEQ"},       {ECOMM, "ECOMM"},
    {EXDEV, "EXDEV"},         {ESHUTDOWN, "ESHUTDOWN"}, {ECONNRESET, "ECONNRESET"},
    {ETIMEDOUT, "ETIMEDOUT"}, {EFBIG, "EFBIG"},         {EMSGSIZE, "EMSGSIZE"},
    {ENOTTY, "ENOTTY"},       {EREMOTEIO, "EREMOTEIO"}, {EHOSTUNREACH, "EHOSTUNREACH"},
};

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

long long number(const json& v, const char* what) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return (long long)v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        const long long n = std::strtoll(s.c_str(), &end, 0);
        if (end != s.c_str() && *end == 0) return n;
    }
    bad(std::string(what) + ": expected a number");
}

double seconds(const json& v, const char* what) {
    if (v.is_number()) return v.get<double>();
    bad(std::string(what) + ": expected seconds as a number");
}

std::string text(const json& v, const char* what) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    bad(std::string(what) + ": expected a string");
}

Bytes hex_bytes(const json& v, const char* what) {
    if (v.is_array()) {
        Bytes b;
        for (const json& e : v) b.push_back(uint8_t(number(e, what)));
        return b;
    }
    auto b = from_hex(text(v, what));
    if (!b) bad(std::string(what) + ": expected hex bytes such as \"02 01 00 01\"");
    return *b;
}

int errno_value(const json& v, const char* what) {
    if (v.is_number_integer()) {
        const int n = v.get<int>();
        return n < 0 ? -n : n;
    }
    const int e = errno_from_name(text(v, what));
    if (!e) bad(std::string(what) + ": unknown errno name " + v.dump());
    return e;
}

Anchor anchor(const std::string& s) {
    if (s == "start") return Anchor::start;
    if (s == "open") return Anchor::open;
    if (s == "claim") return Anchor::claim;
    if (s == "commit") return Anchor::commit;
    if (s == "stream") return Anchor::stream;
    bad("events: \"from\" must be start, open, claim, commit or stream");
}

FrameSize frame_size(const json& v) {
    const std::string s = text(v, "camera.sizes");
    const auto x = s.find('x');
    if (x == std::string::npos) bad("camera.sizes: expected WIDTHxHEIGHT");
    return FrameSize{uint16_t(std::atoi(s.substr(0, x).c_str())), uint16_t(std::atoi(s.substr(x + 1).c_str()))};
}

std::string one_of(const json& v, const char* what, std::initializer_list<const char*> allowed) {
    const std::string s = text(v, what);
    for (const char* a : allowed)
        if (s == a) return s;
    std::string list;
    for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
    bad(std::string(what) + ": must be one of " + list);
}

// Walks a dotted path, creating objects on the way, and assigns the value there.
void apply_override(json& doc, const std::string& assignment) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) bad("--set " + assignment + ": expected key=value");
    const std::string key = assignment.substr(0, eq);
    const std::string raw = assignment.substr(eq + 1);
    json value = json::parse(raw, nullptr, false);
    if (value.is_discarded()) value = raw;
    json* node = &doc;
    size_t pos = 0;
    for (;;) {
        const auto dot = key.find('.', pos);
        const std::string part = key.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // A number indexes a list (devices.1.serial), which grows with empty objects.
        const bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        if (index && (node->is_array() || node->is_null())) {
            if (node->is_null()) *node = json::array();
            const size_t i = std::stoul(part);
            while (node->size() <= i) node->push_back(json::object());
            if (dot == std::string::npos) {
                (*node)[i] = value;
                return;
            }
            node = &(*node)[i];
            pos = dot + 1;
            continue;
        }
        if (!node->is_object()) *node = json::object();
        if (dot == std::string::npos) {
            (*node)[part] = value;
            return;
        }
        node = &(*node)[part];
        pos = dot + 1;
    }
}

void check_keys(const json& obj, const char* where, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) bad(std::string(where) + ": expected an object");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) bad(std::string(where) + ": unknown field \"" + it.key() + "\"");
    }
}

FrameFaultKind frame_fault_kind(const std::string& s) {
    if (s == "err") return FrameFaultKind::err;
    if (s == "no_eof") return FrameFaultKind::no_eof;
    if (s == "no_fid_toggle") return FrameFaultKind::no_fid_toggle;
    if (s == "header_only_eof") return FrameFaultKind::header_only_eof;
    if (s == "bogus_header") return FrameFaultKind::bogus_header;
    if (s == "endless") return FrameFaultKind::endless;
    if (s == "truncate") return FrameFaultKind::truncate;
    if (s == "random") return FrameFaultKind::random;
    bad("faults.frames: kind must be err, no_eof, no_fid_toggle, header_only_eof, bogus_header, endless, truncate or "
        "random");
}

std::vector<std::string> format_list(const json& v, const char* what) {
    if (!v.is_array() || v.empty()) bad(std::string(what) + ": expected a list of formats");
    std::vector<std::string> out;
    for (const json& f : v) out.push_back(one_of(f, what, {"mjpeg", "yuy2", "h264", "h265", "h264_uvc15"}));
    return out;
}

// The kind of camera the built descriptors describe: presets ("kind") first, then the keys
// that shape the streaming interfaces.
void parse_camera_kind(const json& c, Scenario& s) {
    DefaultCameraParams& p = s.camera;
    if (c.contains("kind")) {
        const std::string k = one_of(c["kind"], "camera.kind", {"default", "bulk", "composite"});
        if (k == "bulk") p.bulk = true;
        if (k == "composite") {
            p.formats = {"mjpeg"};
            p.more_functions = {FunctionParams{{"h264"}, true}};
            p.audio = p.hid = true;
        }
    }
    if (c.contains("transfer")) p.bulk = one_of(c["transfer"], "camera.transfer", {"iso", "bulk"}) == "bulk";
    if (c.contains("formats")) p.formats = format_list(c["formats"], "camera.formats");
    if (c.contains("functions")) {
        const json& fs = c["functions"];
        if (!fs.is_array() || fs.empty()) bad("camera.functions: expected a list of video functions");
        p.more_functions.clear();
        for (size_t i = 0; i < fs.size(); ++i) {
            check_keys(fs[i], "camera.functions[]", {"formats", "status_endpoint"});
            FunctionParams f;
            if (fs[i].contains("formats")) f.formats = format_list(fs[i]["formats"], "camera.functions[].formats");
            if (fs[i].contains("status_endpoint")) f.status_endpoint = fs[i]["status_endpoint"].get<bool>();
            if (i == 0) {
                p.formats = f.formats;
                p.status_endpoint = f.status_endpoint;
            } else {
                p.more_functions.push_back(f);
            }
        }
    }
    if (c.contains("audio")) p.audio = c["audio"].get<bool>();
    if (c.contains("hid")) p.hid = c["hid"].get<bool>();
    if (c.contains("bulk_packet")) p.bulk_max_packet = uint16_t(number(c["bulk_packet"], "camera.bulk_packet"));
    if (c.contains("max_burst")) p.bulk_max_burst = uint8_t(std::min(15LL, number(c["max_burst"], "camera.max_burst")));
}

// What the speed implies for the built descriptors: at full speed isochronous packets of at
// most 1023 bytes, at SuperSpeed alt settings given as bytes per service interval.
void finish_camera_kind(const json& c, Scenario& s) {
    if (s.speed != kFullSpeed && s.speed != kHighSpeed && s.speed != kSuperSpeed) bad("camera.speed: 12, 480 or 5000");
    s.camera.speed = s.speed;
    if (!c.contains("iso_packets")) {
        if (s.speed == kFullSpeed) s.camera.iso_max_packet = {128, 256, 512, 1023};
        if (s.speed == kSuperSpeed) s.camera.iso_max_packet = {1024, 4096, 16384, 49152};
    }
    for (uint16_t v : s.camera.iso_max_packet) {
        if (s.speed == kFullSpeed && v > 1023) bad("camera.iso_packets: at most 1023 bytes at full speed");
        if (s.speed == kSuperSpeed && v > 49152)
            bad("camera.iso_packets: at most 49152 bytes (48 x 1024) at SuperSpeed");
    }
}

// The keys a device entry of `devices` adds to the top level's, and the command's block.
void parse_device_keys(const json& doc, Scenario& s) {
    if (doc.contains("port")) {
        s.port = text(doc["port"], "port");
        if (!valid_port(s.port))
            bad("port: expected a port of bus 1 such as \"1-2\" or \"1-1.3\", got \"" + s.port + "\"");
    }
    if (doc.contains("serial")) s.serial = text(doc["serial"], "serial");
    if (doc.contains("config_descriptor"))
        s.config_descriptor_file = text(doc["config_descriptor"], "config_descriptor");
    if (doc.contains("device_descriptor"))
        s.device_descriptor_file = text(doc["device_descriptor"], "device_descriptor");
    if (doc.contains("command")) {
        const json& c = doc["command"];
        check_keys(c, "command", {"sigpipe"});
        if (c.contains("sigpipe"))
            s.command_sigpipe_ignored = one_of(c["sigpipe"], "command.sigpipe", {"default", "ignore"}) == "ignore";
    }
}

void parse(const json& doc, Scenario& s) {
    check_keys(doc, "scenario",
               {"camera", "kernel", "probe", "stream", "zoom", "events", "faults", "comment", "port", "serial",
                "config_descriptor", "device_descriptor", "command"});
    parse_device_keys(doc, s);
    if (doc.contains("camera")) {
        const json& c = doc["camera"];
        check_keys(
            c, "camera",
            {"vid",         "pid",       "manufacturer", "product",         "serial",    "bcd_uvc",        "yuy2",
             "sizes",       "intervals", "iso_packets",  "status_endpoint", "status_ep", "status_ep_size", "video_ep",
             "speed",       "kind",      "transfer",     "formats",         "functions", "audio",          "hid",
             "bulk_packet", "max_burst"});
        parse_camera_kind(c, s);
        if (c.contains("vid")) s.camera.vid = uint16_t(number(c["vid"], "camera.vid"));
        if (c.contains("pid")) s.camera.pid = uint16_t(number(c["pid"], "camera.pid"));
        if (c.contains("manufacturer")) s.manufacturer = text(c["manufacturer"], "camera.manufacturer");
        if (c.contains("product")) s.product = text(c["product"], "camera.product");
        if (c.contains("serial")) s.serial = text(c["serial"], "camera.serial");
        if (c.contains("bcd_uvc")) s.camera.bcd_uvc = uint16_t(number(c["bcd_uvc"], "camera.bcd_uvc"));
        if (c.contains("yuy2")) s.camera.yuy2_first = c["yuy2"].get<bool>();
        if (c.contains("sizes")) {
            s.camera.mjpeg_sizes.clear();
            for (const json& e : c["sizes"]) s.camera.mjpeg_sizes.push_back(frame_size(e));
        }
        if (c.contains("intervals")) {
            s.camera.intervals.clear();
            for (const json& e : c["intervals"]) s.camera.intervals.push_back(uint32_t(number(e, "camera.intervals")));
        }
        if (c.contains("iso_packets")) {
            s.camera.iso_max_packet.clear();
            for (const json& e : c["iso_packets"])
                s.camera.iso_max_packet.push_back(uint16_t(number(e, "camera.iso_packets")));
        }
        if (c.contains("status_endpoint")) s.camera.status_endpoint = c["status_endpoint"].get<bool>();
        if (c.contains("status_ep")) s.camera.status_ep = uint8_t(number(c["status_ep"], "camera.status_ep"));
        if (c.contains("status_ep_size"))
            s.camera.status_ep_size = uint16_t(number(c["status_ep_size"], "camera.status_ep_size"));
        if (c.contains("video_ep")) s.camera.video_ep = uint8_t(number(c["video_ep"], "camera.video_ep"));
        if (c.contains("speed")) {
            s.speed = int(number(c["speed"], "camera.speed"));
            s.speed_given = true;
        }
        finish_camera_kind(c, s);
    }
    if (doc.contains("kernel")) {
        const json& k = doc["kernel"];
        check_keys(k, "kernel", {"driver", "bound", "binding", "loaded"});
        if (k.contains("driver")) s.driver = text(k["driver"], "kernel.driver");
        if (k.contains("bound")) {
            s.bound_given = true;
            s.bound.clear();
            const json& b = k["bound"];
            if (b.is_string() && b.get<std::string>() == "all")
                s.bound_given = false;
            else if (b.is_string() && b.get<std::string>() == "none") {
            } else if (b.is_array())
                for (const json& e : b) s.bound.push_back(int(number(e, "kernel.bound")));
            else
                bad("kernel.bound: expected \"all\", \"none\" or a list of interface numbers");
        }
        if (k.contains("binding"))
            s.binding =
                one_of(k["binding"], "kernel.binding", {"per-interface", "vc-claims-streaming"}) == "per-interface"
                    ? Binding::per_interface
                    : Binding::vc_claims_streaming;
        if (k.contains("loaded")) s.driver_loaded = k["loaded"].get<bool>();
    }
    if (doc.contains("probe")) {
        const json& p = doc["probe"];
        check_keys(p, "probe", {"payload", "interval", "accept_lengths"});
        if (p.contains("payload")) s.probe_payload = text(p["payload"], "probe.payload");
        if (p.contains("interval")) s.probe_interval = one_of(p["interval"], "probe.interval", {"nearest", "echo"});
        if (p.contains("accept_lengths")) {
            s.accept_lengths.clear();
            for (const json& e : p["accept_lengths"])
                s.accept_lengths.push_back(int(number(e, "probe.accept_lengths")));
        }
    }
    if (doc.contains("stream")) {
        const json& st = doc["stream"];
        check_keys(st, "stream", {"header", "idle", "ring", "quality", "first_frame_delay"});
        if (st.contains("header")) {
            s.header_length = int(number(st["header"], "stream.header"));
            if (s.header_length != 2 && s.header_length != 12) bad("stream.header: 2 or 12");
        }
        if (st.contains("idle"))
            s.idle_header_only = one_of(st["idle"], "stream.idle", {"empty", "header"}) == "header";
        if (st.contains("ring")) s.ring = std::max(1, int(number(st["ring"], "stream.ring")));
        if (st.contains("quality")) s.quality = int(number(st["quality"], "stream.quality"));
        if (st.contains("first_frame_delay"))
            s.first_frame_delay = seconds(st["first_frame_delay"], "stream.first_frame_delay");
    }
    if (doc.contains("zoom")) s.zoom_initial = hex_bytes(doc["zoom"], "zoom");
    if (doc.contains("events")) {
        if (!doc["events"].is_array()) bad("events: expected a list");
        for (const json& e : doc["events"]) {
            check_keys(e, "events[]", {"at", "from", "kind", "data", "value", "fault", "hold", "errno"});
            TimelineEvent ev;
            if (!e.contains("at") || !e.contains("kind")) bad("events[]: \"at\" and \"kind\" are required");
            ev.at = seconds(e["at"], "events[].at");
            if (e.contains("from")) ev.from = anchor(text(e["from"], "events[].from"));
            const std::string kind = one_of(e["kind"], "events[].kind",
                                            {"press", "release", "click", "status", "zoom", "zoom_fault", "unplug",
                                             "replug", "status_halt", "status_fail", "status_ok"});
            if (kind == "press" || kind == "click")
                ev.kind = EventKind::press;
            else if (kind == "release")
                ev.kind = EventKind::release;
            else if (kind == "status") {
                ev.kind = EventKind::status;
                if (!e.contains("data")) bad("events[]: a status event needs \"data\"");
                ev.data = hex_bytes(e["data"], "events[].data");
            } else if (kind == "zoom") {
                ev.kind = EventKind::zoom;
                if (!e.contains("value")) bad("events[]: a zoom event needs \"value\"");
                ev.data = hex_bytes(e["value"], "events[].value");
            } else if (kind == "zoom_fault") {
                ev.kind = EventKind::zoom_fault;
                ev.fault = e.contains("fault")
                               ? one_of(e["fault"], "events[].fault", {"stall", "timeout", "short", "none"})
                               : "stall";
            } else if (kind == "status_halt") {
                ev.kind = EventKind::status_halt;
            } else if (kind == "status_fail") {
                ev.kind = EventKind::status_fail;
                if (!e.contains("errno")) bad("events[]: a status_fail event needs \"errno\"");
                ev.err = errno_value(e["errno"], "events[].errno");
            } else if (kind == "replug") {
                ev.kind = EventKind::replug;
            } else if (kind == "status_ok") {
                ev.kind = EventKind::status_ok;
            } else {
                ev.kind = EventKind::unplug;
            }
            s.events.push_back(ev);
            if (kind == "click") {
                TimelineEvent rel = ev;
                rel.kind = EventKind::release;
                rel.at += e.contains("hold") ? seconds(e["hold"], "events[].hold") : 0.1;
                s.events.push_back(rel);
            }
        }
    }
    if (doc.contains("faults")) {
        const json& f = doc["faults"];
        check_keys(f, "faults",
                   {"probe_set", "probe_get", "probe_get_length", "vs_control_delay_ms", "commit", "set_interface",
                    "set_interface_alt0", "claim_busy", "detach", "getdriver", "urbs", "frames", "status_stall",
                    "status_submit", "status_fail"});
        if (f.contains("probe_set"))
            s.probe_set_fault = one_of(f["probe_set"], "faults.probe_set", {"none", "stall34", "stall"});
        if (f.contains("probe_get"))
            s.probe_get_fault = one_of(f["probe_get"], "faults.probe_get", {"none", "stall34", "stall"});
        if (f.contains("probe_get_length"))
            s.probe_get_length = int(number(f["probe_get_length"], "faults.probe_get_length"));
        if (f.contains("vs_control_delay_ms")) {
            const double ms = number(f["vs_control_delay_ms"], "faults.vs_control_delay_ms");
            if (ms < 0 || ms > 60000) bad("faults.vs_control_delay_ms: must lie between 0 and 60000");
            s.vs_control_delay = ms / 1000.0;
        }
        if (f.contains("commit")) s.commit_stall = one_of(f["commit"], "faults.commit", {"none", "stall"}) == "stall";
        if (f.contains("set_interface") && !f["set_interface"].is_null())
            s.set_interface_errno = errno_value(f["set_interface"], "faults.set_interface");
        if (f.contains("set_interface_alt0")) s.set_interface_fault_alt0 = f["set_interface_alt0"].get<bool>();
        if (f.contains("claim_busy"))
            for (const json& e : f["claim_busy"]) s.claim_busy.push_back(int(number(e, "faults.claim_busy")));
        if (f.contains("detach") && !f["detach"].is_null()) s.detach_errno = errno_value(f["detach"], "faults.detach");
        if (f.contains("getdriver") && !f["getdriver"].is_null())
            s.getdriver_errno = errno_value(f["getdriver"], "faults.getdriver");
        if (f.contains("urbs")) {
            for (const json& e : f["urbs"]) {
                check_keys(e, "faults.urbs[]", {"n", "packet", "status", "hang", "submit"});
                UrbFault u;
                if (!e.contains("n")) bad("faults.urbs[]: \"n\" is required");
                u.n = uint64_t(number(e["n"], "faults.urbs[].n"));
                if (e.contains("packet")) u.packet = int(number(e["packet"], "faults.urbs[].packet"));
                if (e.contains("status")) u.status = -errno_value(e["status"], "faults.urbs[].status");
                if (e.contains("hang")) u.hang = e["hang"].get<bool>();
                if (e.contains("submit")) u.submit_errno = errno_value(e["submit"], "faults.urbs[].submit");
                s.urb_faults.push_back(u);
            }
        }
        if (f.contains("frames")) {
            for (const json& e : f["frames"]) {
                check_keys(e, "faults.frames[]", {"from", "count", "kind"});
                FrameFault ff;
                if (!e.contains("kind")) bad("faults.frames[]: \"kind\" is required");
                ff.kind = frame_fault_kind(text(e["kind"], "faults.frames[].kind"));
                if (e.contains("from")) ff.from = uint64_t(number(e["from"], "faults.frames[].from"));
                if (e.contains("count")) ff.count = number(e["count"], "faults.frames[].count");
                s.frame_faults.push_back(ff);
            }
        }
        if (f.contains("status_stall")) s.status_stall = f["status_stall"].get<bool>();
        if (f.contains("status_submit") && !f["status_submit"].is_null())
            s.status_submit_errno = errno_value(f["status_submit"], "faults.status_submit");
        if (f.contains("status_fail") && !f["status_fail"].is_null())
            s.status_fail_errno = errno_value(f["status_fail"], "faults.status_fail");
    }
}


// The document of device n: see load_devices. Events are routed by their "device" field,
// which is dropped on the way.
json device_document(const json& doc, size_t n) {
    const json none = json::object();
    const json& entry = doc.contains("devices") && n < doc["devices"].size() ? doc["devices"][n] : none;
    if (!entry.is_object()) bad("devices[" + std::to_string(n) + "]: expected an object");
    if (entry.contains("devices") || entry.contains("command"))
        bad("devices[" + std::to_string(n) + "]: \"devices\" and \"command\" belong to the top level");
    json d = n == 0 ? doc : json::object();
    d.erase("devices");
    if (n > 0) {
        d["port"] = "1-" + std::to_string(n + 1);
        char serial[32];
        std::snprintf(serial, sizeof serial, "CS%04zu", n + 1);
        d["serial"] = serial;
    }
    json own = entry;
    own.erase("events");
    d.merge_patch(own);
    json events = json::array();
    if (doc.contains("events")) {
        if (!doc["events"].is_array()) bad("events: expected a list");
        for (json e : doc["events"]) {
            const long long dev = e.is_object() && e.contains("device") ? number(e["device"], "events[].device") : 0;
            if (dev != (long long)n) continue;
            if (e.is_object()) e.erase("device");
            events.push_back(e);
        }
    }
    if (entry.contains("events")) {
        if (!entry["events"].is_array()) bad("devices[].events: expected a list");
        for (const json& e : entry["events"]) events.push_back(e);
    }
    d["events"] = events;
    return d;
}

}  // namespace

bool valid_port(const std::string& port) {
    if (port.rfind("1-", 0) != 0) return false;
    size_t i = 2;
    for (;;) {
        const size_t end = port.find('.', i);
        const std::string part = port.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const int v = std::atoi(part.c_str());
        if (v < 1 || v > 31) return false;
        if (end == std::string::npos) return true;
        i = end + 1;
    }
}

std::optional<std::vector<Scenario>> load_devices(const std::string& json_text,
                                                  const std::vector<std::string>& overrides, std::string* error) {
    try {
        json doc = json_text.empty() ? json::object() : json::parse(json_text);
        for (const std::string& o : overrides) apply_override(doc, o);
        if (!doc.is_object()) bad("scenario: expected an object");
        size_t count = 1;
        if (doc.contains("devices")) {
            if (!doc["devices"].is_array()) bad("devices: expected a list of device scenarios");
            count = std::max<size_t>(1, doc["devices"].size());
        }
        if (doc.contains("events") && doc["events"].is_array())
            for (const json& e : doc["events"])
                if (e.is_object() && e.contains("device")) {
                    const long long dev = number(e["device"], "events[].device");
                    if (dev < 0 || dev >= (long long)count)
                        bad("events[]: no device " + std::to_string(dev) + " (there are " + std::to_string(count) +
                            ")");
                }
        std::vector<Scenario> out(count);
        for (size_t n = 0; n < count; ++n) {
            try {
                parse(device_document(doc, n), out[n]);
            } catch (const std::exception& e) {
                if (n == 0) throw;
                bad("devices[" + std::to_string(n) + "]: " + e.what());
            }
        }
        for (size_t a = 0; a < count; ++a)
            for (size_t b = 0; b < count; ++b) {
                if (a == b) continue;
                if (out[a].port == out[b].port) bad("devices: two devices at port " + out[a].port);
                // A hub sits on every port a path goes through: no camera can be there.
                if (out[b].port.rfind(out[a].port + ".", 0) == 0)
                    bad("devices: port " + out[a].port + " is the hub in front of " + out[b].port);
            }
        return out;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<Scenario> load_scenario(const std::string& json_text, const std::vector<std::string>& overrides,
                                      std::string* error) {
    auto devices = load_devices(json_text, overrides, error);
    if (!devices) return std::nullopt;
    return devices->front();
}

int errno_from_name(const std::string& name) {
    for (const ErrnoName& e : kErrnos)
        if (name == e.name) return e.value;
    return 0;
}

const char* errno_name(int e) {
    if (e < 0) e = -e;
    if (e == 0) return "0";
    for (const ErrnoName& n : kErrnos)
        if (n.value == e) return n.name;
    return "E?";
}

const char* anchor_name(Anchor a) {
    switch (a) {
    case Anchor::start:
        return "start";
    case Anchor::open:
        return "open";
    case Anchor::claim:
        return "claim";
    case Anchor::commit:
        return "commit";
    case Anchor::stream:
        return "stream";
    }
    return "?";
}

bool frame_has_fault(const Scenario& s, uint64_t seq, FrameFaultKind kind) {
    for (const FrameFault& f : s.frame_faults)
        if (f.kind == kind && seq >= f.from && (f.count < 0 || seq < f.from + uint64_t(f.count))) return true;
    return false;
}

}  // namespace camsim
