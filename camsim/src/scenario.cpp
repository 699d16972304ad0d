/*
 * Turns scenario JSON text and a list of key=value overrides into one filled record per emulated
 * device, or into an error message. load_devices parses the text, applies the overrides to the
 * JSON tree, cuts a separate document for each device out of it and walks that document with
 * tables that pair a key with the function reading its value. Those readers write straight into
 * the record and report a bad value by throwing; load_devices catches that and hands the text back
 * to its caller. Tables run in their own row order, whatever the order of the JSON, and some rows
 * depend on it. A few small lookups at the end translate errno values and anchors, and tell
 * whether a frame is to be spoiled.
 */
#include "scenario.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace camsim {

using nlohmann::json;

namespace {

// One row of a table that is searched both ways, by name in errno_from_name and by value in
// errno_name.
struct ErrnoName {
    int value;
    const char* name;
};

// A name without a row here is refused by errno_value, whereas an errno given as a number is taken
// without a look at this table and prints as "E?" if it has no row.
const ErrnoName errnos[] = {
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

// Ends a reader from any depth: load_devices catches the exception and returns its text as the
// error. Because it is noreturn, a function with a result may end in a call to it.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

// ---- Values: each reader takes the value and its dotted name ("camera.vid"), which every
// message about a bad value starts with.

long long number(const json& v, const std::string& what) {
    // Covers signed and unsigned JSON integers. One above the long long range wraps to a negative
    // number, which as_u64 converts back to the value that was written.
    if (v.is_number_integer()) return v.get<long long>();
    // A fraction is cut towards zero, so 2.9 reads as 2 and -2.9 as -2.
    if (v.is_number()) return (long long)v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        // Base 0 follows the prefix: "0x10" gives 16, "010" is octal and gives 8, "10" gives 10.
        // This is how hexadecimal ids can be written, since JSON numbers have no hex form.
        const long long n = std::strtoll(s.c_str(), &end, 0);
        // The first test refuses a string from which nothing was read, such as an empty one; the
        // second refuses trailing text, such as "12px".
        if (end != s.c_str() && *end == 0) return n;
    }
    bad(what + ": expected a number");
}

// These wrappers give number() a fixed result type, so that a table row can name one as a template
// argument and list_of can derive its element type from it.
int as_int(const json& v, const std::string& what) { return int(number(v, what)); }
uint8_t as_u8(const json& v, const std::string& what) { return uint8_t(number(v, what)); }
uint16_t as_u16(const json& v, const std::string& what) { return uint16_t(number(v, what)); }
uint32_t as_u32(const json& v, const std::string& what) { return uint32_t(number(v, what)); }
uint64_t as_u64(const json& v, const std::string& what) { return uint64_t(number(v, what)); }

// JSON's own booleans only; nlohmann's type error names what else it got.
bool flag(const json& v, const std::string& /*what*/) { return v.get<bool>(); }

// Keeps the fraction that number() would cut, and takes no numeric strings. Sign and range are
// left to the rows that care about them.
double seconds(const json& v, const std::string& what) {
    if (v.is_number()) return v.get<double>();
    bad(what + ": expected seconds as a number");
}

// Integers are accepted because an override such as --set camera.serial=1234 is parsed as JSON and
// arrives here as a number; it becomes "1234" again.
std::string text(const json& v, const std::string& what) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    bad(what + ": expected a string");
}

// In a list each element goes through number(), so [2, "0x10"] gives the bytes 02 10. Anything
// else is read as hex text, and that includes a bare integer: 10 is handed to from_hex as the
// digits "10", not as the number ten.
Bytes hex_bytes(const json& v, const std::string& what) {
    if (v.is_array()) {
        Bytes b;
        for (const json& e : v) b.push_back(uint8_t(number(e, what)));
        return b;
    }
    auto b = from_hex(text(v, what));
    if (!b) bad(what + R"(: expected hex bytes such as "02 01 00 01")");
    return *b;
}

// The result is positive whichever sign was written: 32 and -32 both give 32. A row that stores
// the negative form has to negate it itself.
int errno_value(const json& v, const std::string& what) {
    if (v.is_number_integer()) {
        const int n = v.get<int>();
        return n < 0 ? -n : n;
    }
    const int e = errno_from_name(text(v, what));
    if (!e) bad(what + ": unknown errno name " + v.dump());
    return e;
}

// The inverse of anchor_name, so a new anchor needs a line in both, and its name in the message
// below.
Anchor anchor(const std::string& s) {
    if (s == "start") return Anchor::start;
    if (s == "open") return Anchor::open;
    if (s == "claim") return Anchor::claim;
    if (s == "commit") return Anchor::commit;
    if (s == "stream") return Anchor::stream;
    bad("events: \"from\" must be start, open, claim, commit or stream");
}

// Splits at the first 'x': "1280x720" gives "1280" and "720", which become the width and the
// height.
FrameSize frame_size(const json& v, const std::string& what) {
    const std::string s = text(v, what);
    const auto x = s.find('x');
    if (x == std::string::npos) bad(what + ": expected WIDTHxHEIGHT");
    return FrameSize{uint16_t(std::atoi(s.substr(0, x).c_str())), uint16_t(std::atoi(s.substr(x + 1).c_str()))};
}

// Builds the list in the message from the same data the lookup used, so the two cannot drift
// apart. `name_of` gets the name out of an element, which lets plain strings, pairs and table rows
// share this: for "iso" and "bulk" it writes "camera.transfer: must be one of iso, bulk".
template <typename Choices, typename NameOf>
[[noreturn]] void bad_choice(const std::string& what, const Choices& allowed, NameOf name_of) {
    std::string list;
    for (const auto& a : allowed) list += std::string(list.empty() ? "" : ", ") + name_of(a);
    bad(what + ": must be one of " + list);
}

// Returns a string that is certain to be one of `allowed`. Callers with two choices therefore
// compare with one word and treat every other result as the second.
std::string one_of(const json& v, const std::string& what, std::initializer_list<const char*> allowed) {
    std::string s = text(v, what);
    for (const char* a : allowed)
        if (s == a) return s;
    bad_choice(what, allowed, [](const char* a) { return a; });
}

// Fixes the choices inside a function of the (value, name) form, because set<> takes a converter
// and has no place for a list of words.
std::string probe_fault(const json& v, const std::string& what) {
    return one_of(v, what, {"none", "stall34", "stall"});
}

// The message at the end repeats the names by hand, so a new kind has to be added there as well as
// to the comparisons.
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

// Stricter than list_of: a lone string and an empty list are both refused, so a format list read
// from JSON has at least one entry.
std::vector<std::string> format_list(const json& v, const std::string& what) {
    if (!v.is_array() || v.empty()) bad(what + ": expected a list of formats");
    std::vector<std::string> out;
    for (const json& f : v) out.push_back(one_of(f, what, {"mjpeg", "yuy2", "h264", "h265", "h264_uvc15"}));
    return out;
}

// A list whose every element `convert` reads under the list's own name. A single value is a
// list of one, as nlohmann iterates it.
template <auto convert>
auto list_of(const json& v, const std::string& what) {
    // The element type is whatever `convert` returns, so list_of<as_u32> yields a vector of
    // uint32_t; the call inside decltype is never executed. A null iterates as nothing and gives
    // an empty list.
    std::vector<decltype(convert(v, what))> out;
    for (const json& e : v) out.push_back(convert(e, what));
    return out;
}

// Walks a dotted path, creating objects on the way, and assigns the value there.
void apply_override(json& doc, const std::string& assignment) {
    // Only the first '=' splits, so a value may contain more of them. An empty key is refused.
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) bad("--set " + assignment + ": expected key=value");
    const std::string key = assignment.substr(0, eq);
    const std::string raw = assignment.substr(eq + 1);
    // Parsing with exceptions off marks bad JSON as discarded, and the raw text is then used as a
    // string. So 12 becomes a number, "12" in quotes stays a string, and the bare word none, which
    // is not JSON, becomes the string "none".
    json value = json::parse(raw, nullptr, false);
    if (value.is_discarded()) value = raw;
    json* node = &doc;
    size_t pos = 0;
    for (;;) {
        // Each round takes one part of the path. For camera.vid the first round steps into
        // "camera"; the second finds no further dot and assigns to "vid".
        const auto dot = key.find('.', pos);
        const std::string part = key.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // A number indexes a list (devices.1.serial), which grows with empty objects.
        const bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        // A numeric part counts as an index only in a list or in a value that does not exist yet;
        // in an object it is an ordinary key. With devices.1.serial=X on an empty document,
        // "devices" has just been created as null, becomes a list, grows to two empty objects, and
        // "serial" is then set in the second.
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
        // A value that is in the way of the path is replaced, not reported: after --set camera=1,
        // --set camera.vid=2 leaves an object holding only "vid".
        if (!node->is_object()) *node = json::object();
        if (dot == std::string::npos) {
            (*node)[part] = value;
            return;
        }
        // Indexing a missing key creates it as null, and the next round turns that into a list or
        // an object depending on the next part.
        node = &(*node)[part];
        pos = dot + 1;
    }
}


// ---- Objects: a table per object, from key to what reading its value does.

// One key of an object: its name, how its value is read into the record the object fills,
// and whether the object must have it.
template <typename T>
struct Field {
    const char* key;
    // A plain function pointer keeps the tables constexpr. A lambda used as a row's reader can
    // therefore capture nothing and gets all it needs through its parameters.
    void (*read)(const json& value, const std::string& name, T& out);
    bool required = false;
};

template <typename T, size_t n>
using Fields = std::array<Field<T>, n>;

// `known` is a predicate, not a table, so that the events, which have a bare list of key names,
// can share this check with the objects read by read_object.
template <typename Known>
void check_keys(const json& obj, const std::string& where, const Known& known) {
    if (!obj.is_object()) bad(where + ": expected an object");
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!known(it.key())) bad(where + ": unknown field \"" + it.key() + "\"");
}

// Rejects an unknown key first, then reads the keys present in the table's order, so that a
// later row refines what an earlier one set (camera.kind is a preset that the other camera
// keys change). `where` names the object in messages, `prefix` starts its keys' names.
template <typename T, size_t n>
void read_object(const json& obj, const std::string& where, const std::string& prefix, const Fields<T, n>& fields,
                 T& out) {
    check_keys(obj, where, [&fields](const std::string& key) {
        return std::any_of(fields.begin(), fields.end(), [&key](const Field<T>& f) { return key == f.key; });
    });
    // The loop runs over the table, not over the JSON object. A key that is absent leaves its
    // member alone, with its default or with what an earlier row put there.
    for (const Field<T>& f : fields) {
        const auto v = obj.find(f.key);
        if (v != obj.end())
            f.read(*v, prefix + f.key, out);
        else if (f.required)
            bad(where + ": \"" + f.key + "\" is required");
    }
}

// Gets the class out of a pointer to member: for &UrbFault::n it is UrbFault. With it set<> can
// work out its record type from the member alone and so match the reader type of that record's
// table.
template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
    using type = C;
};

// The readers of most rows: one value, converted, into a member of the record (set), of the
// built camera's parameters (set_camera), or an errno that null leaves at "no fault".
template <auto member, auto convert>
void set(const json& v, const std::string& name, typename MemberOf<decltype(member)>::type& out) {
    out.*member = convert(v, name);
}

template <auto member, auto convert>
void set_camera(const json& v, const std::string& name, Scenario& s) {
    s.camera.*member = convert(v, name);
}

template <auto member>
void set_errno(const json& v, const std::string& name, Scenario& s) {
    if (!v.is_null()) s.*member = errno_value(v, name);
}

// An object of a list ("faults.urbs" holds "faults.urbs[]" objects).
template <typename T, size_t n>
T element(const json& v, const std::string& list, const Fields<T, n>& fields) {
    // Starts from the type's own defaults, which keys left out keep. Messages carry the list's
    // name without an index, as in "faults.urbs[].n: expected a number".
    T out;
    read_object(v, list + "[]", list + "[].", fields, out);
    return out;
}

// The kind of camera the built descriptors describe: a preset, that the keys after it in
// camera_fields refine.
void read_camera_kind(const json& v, const std::string& name, Scenario& s) {
    DefaultCameraParams& p = s.camera;
    // "default" matches neither test below, so it leaves the record's starting values as they are.
    const std::string k = one_of(v, name, {"default", "bulk", "composite"});
    if (k == "bulk") p.bulk = true;
    if (k == "composite") {
        p.formats = {"mjpeg"};
        p.more_functions = {FunctionParams{{"h264"}, true}};
        p.audio = p.hid = true;
    }
}

constexpr auto function_fields = std::to_array<Field<FunctionParams>>({
    {"formats", set<&FunctionParams::formats, format_list>},
    {"status_endpoint", set<&FunctionParams::status_endpoint, flag>},
});

// Gives element() the (value, name) form that list_of calls for each entry. urb_fault and
// frame_fault do the same for their tables.
FunctionParams video_function(const json& v, const std::string& name) { return element(v, name, function_fields); }

// The first function is the camera's own streaming interface; the others come after it.
void read_functions(const json& v, const std::string& name, Scenario& s) {
    // Refusing an empty list here is what makes the calls of front() below valid.
    if (!v.is_array() || v.empty()) bad(name + ": expected a list of video functions");
    DefaultCameraParams& p = s.camera;
    // All entries are read into more_functions first, then the first one is copied to the camera's
    // own fields and removed. Three entries thus end as the camera's own interface plus two more
    // functions.
    p.more_functions = list_of<video_function>(v, name);
    p.formats = p.more_functions.front().formats;
    p.status_endpoint = p.more_functions.front().status_endpoint;
    p.more_functions.erase(p.more_functions.begin());
}

// What the speed implies for the built descriptors: at full speed isochronous packets of at
// most 1023 bytes, at SuperSpeed alt settings given as bytes per service interval.
void finish_camera_kind(const json& c, Scenario& s) {
    // Must run after all of the camera's keys are read, because what follows depends on the final
    // speed and bcd_uvc, wherever those stand in the JSON.
    if (s.speed != full_speed && s.speed != high_speed && s.speed != super_speed) bad("camera.speed: 12, 480 or 5000");
    s.camera.speed = s.speed;
    // Controls UVC 1.5 added are reserved bits of an older camera's bmControls.
    if (s.camera.bcd_uvc < 0x0150)
        for (const ControlRow& c : control_table())
            if (c.uvc15)
                (c.unit == UnitKind::camera_terminal ? s.camera.ct_controls : s.camera.pu_controls) &= ~(1u << c.bit);
    // Fills in packet sizes only when the scenario names none; at high speed the record's own
    // default stays.
    if (!c.contains("iso_packets")) {
        if (s.speed == full_speed) s.camera.iso_max_packet = {128, 256, 512, 1023};
        if (s.speed == super_speed) s.camera.iso_max_packet = {1024, 4096, 16384, 49152};
    }
    // The scenario's list is checked here and not where it is read, because "speed" is the last
    // row of camera_fields and is not yet known at that point.
    for (uint16_t v : s.camera.iso_max_packet) {
        if (s.speed == full_speed && v > 1023) bad("camera.iso_packets: at most 1023 bytes at full speed");
        if (s.speed == super_speed && v > 49152)
            bad("camera.iso_packets: at most 49152 bytes (48 x 1024) at SuperSpeed");
    }
}

using CameraParams = DefaultCameraParams;

// camera.controls: the built camera's camera terminal and processing unit controls, "default"
// (brightness), "all", or a list of control names.
void read_camera_controls(const json& v, const std::string& name, Scenario& s) {
    CameraParams& p = s.camera;
    if (v.is_string() && v.get<std::string>() != "all") {
        // The result is not needed. The call throws on any string other than the two words, and
        // since "all" never enters this branch, the string is "default" after it.
        one_of(v, name, {"default", "all"});
        p.ct_controls = 0;
        p.pu_controls = 0x0001;
        return;
    }
    p.ct_controls = p.pu_controls = 0;
    // Loops over the table and not over the wanted names, because the row holds the unit and the
    // bit. A string can only be "all" at this point, so every row is wanted. Even a control set
    // here is cleared again by finish_camera_kind if it came with UVC 1.5 and bcd_uvc is lower.
    for (const ControlRow& c : control_table()) {
        bool want = v.is_string();
        if (v.is_array())
            want = std::any_of(v.begin(), v.end(), [&](const json& n) { return text(n, name) == c.name; });
        if (want) (c.unit == UnitKind::camera_terminal ? p.ct_controls : p.pu_controls) |= 1u << c.bit;
    }
    // A second pass over the list, since the loop above simply finds no row for a misspelt name
    // and would not notice it.
    if (v.is_array())
        for (const json& n : v)
            if (!find_control_row(text(n, name)))
                bad_choice(name, control_table(), [](const ControlRow& c) { return c.name; });
}

// The order of the rows counts. "kind" comes first so that the other keys can refine it;
// "functions" comes after "formats" and replaces what that set; "status_endpoint" comes after
// "functions" and so overrides the first function's own setting.
constexpr auto camera_fields = std::to_array<Field<Scenario>>({
    {"kind", read_camera_kind},
    {"transfer",
     [](const json& v, const std::string& name, Scenario& s) {
         s.camera.bulk = one_of(v, name, {"iso", "bulk"}) == "bulk";
     }},
    {"formats", set_camera<&CameraParams::formats, format_list>},
    {"functions", read_functions},
    {"audio", set_camera<&CameraParams::audio, flag>},
    {"hid", set_camera<&CameraParams::hid, flag>},
    {"bulk_packet", set_camera<&CameraParams::bulk_max_packet, as_u16>},
    {"max_burst",
     [](const json& v, const std::string& name, Scenario& s) {
         // Larger values are lowered to 15, the highest burst value USB 3 allows, instead of being
         // refused. The LL suffix gives both arguments of std::min the same type.
         s.camera.bulk_max_burst = uint8_t(std::min(15LL, number(v, name)));
     }},
    {"vid", set_camera<&CameraParams::vid, as_u16>},
    {"pid", set_camera<&CameraParams::pid, as_u16>},
    {"manufacturer", set<&Scenario::manufacturer, text>},
    {"product", set<&Scenario::product, text>},
    {"serial", set<&Scenario::serial, text>},
    {"bcd_uvc", set_camera<&CameraParams::bcd_uvc, as_u16>},
    {"yuy2", set_camera<&CameraParams::yuy2_first, flag>},
    {"sizes", set_camera<&CameraParams::mjpeg_sizes, list_of<frame_size>>},
    {"intervals", set_camera<&CameraParams::intervals, list_of<as_u32>>},
    {"iso_packets", set_camera<&CameraParams::iso_max_packet, list_of<as_u16>>},
    {"status_endpoint", set_camera<&CameraParams::status_endpoint, flag>},
    {"status_ep", set_camera<&CameraParams::status_ep, as_u8>},
    {"status_ep_size", set_camera<&CameraParams::status_ep_size, as_u16>},
    {"video_ep", set_camera<&CameraParams::video_ep, as_u8>},
    {"controls", read_camera_controls},
    {"still_method",
     [](const json& v, const std::string& name, Scenario& s) {
         s.camera.still_method = as_u8(v, name);
         if (s.camera.still_method > 3) bad(name + ": 0, 1, 2 or 3");
     }},
    {"still_sizes", set_camera<&CameraParams::still_sizes, list_of<frame_size>>},
    {"still_ep", set_camera<&CameraParams::still_ep, as_u8>},
    {"speed",
     [](const json& v, const std::string& name, Scenario& s) {
         s.speed = as_int(v, name);
         // Tells a speed the scenario asked for from the record's default. Without this flag main
         // ignores s.speed and derives the speed from the descriptors being served.
         s.speed_given = true;
     }},
});

// "all" (the default: every UVC interface), "none" or a list of interface numbers.
void read_bound(const json& v, const std::string& name, Scenario& s) {
    const bool all = v.is_string() && v.get<std::string>() == "all";
    const bool none = v.is_string() && v.get<std::string>() == "none";
    if (!all && !none && !v.is_array()) bad(name + R"(: expected "all", "none" or a list of interface numbers)");
    // Separates two cases that both have an empty list: "all" leaves bound_given false, while
    // "none" sets it, so the empty list then means no interface at all.
    s.bound_given = !all;
    s.bound = v.is_array() ? list_of<as_int>(v, name) : std::vector<int>{};
}

constexpr auto kernel_fields = std::to_array<Field<Scenario>>({
    {"driver", set<&Scenario::driver, text>},
    {"bound", read_bound},
    {"binding",
     [](const json& v, const std::string& name, Scenario& s) {
         s.binding = one_of(v, name, {"per-interface", "vc-claims-streaming"}) == "per-interface"
                         ? Binding::per_interface
                         : Binding::vc_claims_streaming;
     }},
    {"loaded", set<&Scenario::driver_loaded, flag>},
});

constexpr auto probe_fields = std::to_array<Field<Scenario>>({
    {"payload", set<&Scenario::probe_payload, text>},
    {"interval",
     [](const json& v, const std::string& name, Scenario& s) {
         s.probe_interval = one_of(v, name, {"nearest", "echo"});
     }},
    {"accept_lengths", set<&Scenario::accept_lengths, list_of<as_int>>},
});

constexpr auto stream_fields = std::to_array<Field<Scenario>>({
    {"header",
     [](const json& v, const std::string& name, Scenario& s) {
         s.header_length = as_int(v, name);
         if (s.header_length != 2 && s.header_length != 12) bad(name + ": 2 or 12");
     }},
    {"idle",
     [](const json& v, const std::string& name, Scenario& s) {
         s.idle_header_only = one_of(v, name, {"empty", "header"}) == "header";
     }},
    {"ring", [](const json& v, const std::string& name, Scenario& s) { s.ring = std::max(1, as_int(v, name)); }},
    {"quality", set<&Scenario::quality, as_int>},
    {"first_frame_delay", set<&Scenario::first_frame_delay, seconds>},
    {"drift_ppm",
     [](const json& v, const std::string& name, Scenario& s) {
         // Uses seconds() just to read a double with its sign and fraction; the unit is parts per
         // million. The limit of 10000 is one percent, or 36 seconds in an hour.
         s.clock_drift_ppm = seconds(v, name);
         if (std::abs(s.clock_drift_ppm) > 10000) bad(name + ": at most 10000 ppm either way");
     }},
    {"capture_latency",
     [](const json& v, const std::string& name, Scenario& s) {
         s.capture_latency = seconds(v, name);
         if (s.capture_latency < 0 || s.capture_latency > 10) bad(name + ": 0 to 10 seconds");
     }},
});

// The kinds of timeline event, in the order the message for an unknown one lists them. `needs`
// is the key the kind cannot do without; `read` takes what the kind adds from the event.
struct EventKindRow {
    const char* name;
    // Not unique: "press" and "click" share a kind. Code that has to tell them apart must compare
    // names, as read_events does.
    EventKind kind;
    const char* needs = nullptr;
    // Runs only after the key in `needs` was found. The readers rely on that when they index the
    // const event directly, because nlohmann's const operator[] must not be used with a missing
    // key.
    void (*read)(const json& e, TimelineEvent& ev) = nullptr;
};

constexpr auto event_kinds = std::to_array<EventKindRow>({
    {"press", EventKind::press},
    {"release", EventKind::release},
    {"click", EventKind::press},  // and a release "hold" seconds later (0.1)
    {"status", EventKind::status, "data",
     [](const json& e, TimelineEvent& ev) { ev.data = hex_bytes(e["data"], "events[].data"); }},
    {"zoom", EventKind::zoom, "value",
     [](const json& e, TimelineEvent& ev) { ev.data = hex_bytes(e["value"], "events[].value"); }},
    {"zoom_fault", EventKind::zoom_fault, nullptr,
     [](const json& e, TimelineEvent& ev) {
         ev.fault = e.contains("fault") ? one_of(e["fault"], "events[].fault", {"stall", "timeout", "short", "none"})
                                        : "stall";
     }},
    {"unplug", EventKind::unplug},
    {"replug", EventKind::replug},
    {"status_halt", EventKind::status_halt},
    {"status_fail", EventKind::status_fail, "errno",
     [](const json& e, TimelineEvent& ev) { ev.err = errno_value(e["errno"], "events[].errno"); }},
    {"status_ok", EventKind::status_ok},
});

// "device" is absent because device_document removes it from the events of the top-level list. An
// event in a device entry's own list keeps it and is refused here as an unknown field.
constexpr auto event_keys = std::to_array({"at", "from", "kind", "data", "value", "fault", "hold", "errno"});

void read_events(const json& v, const std::string& /*name*/, Scenario& s) {
    if (!v.is_array()) bad("events: expected a list");
    for (const json& e : v) {
        // One set of keys serves every kind, so a key the kind has no use for passes: "hold" on a
        // "press" is accepted and not read.
        check_keys(e, "events[]", [](const std::string& key) {
            return std::any_of(event_keys.begin(), event_keys.end(), [&key](const char* k) { return key == k; });
        });
        if (!e.contains("at") || !e.contains("kind")) bad(R"(events[]: "at" and "kind" are required)");
        TimelineEvent ev;
        ev.at = seconds(e["at"], "events[].at");
        if (e.contains("from")) ev.from = anchor(text(e["from"], "events[].from"));
        const std::string kind = text(e["kind"], "events[].kind");
        const EventKindRow* row = nullptr;
        for (const EventKindRow& r : event_kinds)
            if (kind == r.name) row = &r;
        if (!row) bad_choice("events[].kind", event_kinds, [](const EventKindRow& r) { return r.name; });
        ev.kind = row->kind;
        if (row->needs && !e.contains(row->needs))
            bad(std::string("events[]: a ") + row->name + " event needs \"" + row->needs + "\"");
        if (row->read) row->read(e, ev);
        // Events stay in the order of the list and are not sorted by time. A click at 1 with a
        // hold of 5, followed by a press at 2, is stored with the times 1, 6, 2.
        s.events.push_back(ev);
        if (kind == "click") {
            // Copying the press keeps its anchor, so both halves count from the same moment. A
            // click at 2 with a hold of 0.5 gives a press at 2 and a release at 2.5; without
            // "hold" the release is at 2.1.
            TimelineEvent rel = ev;
            rel.kind = EventKind::release;
            rel.at += e.contains("hold") ? seconds(e["hold"], "events[].hold") : 0.1;
            s.events.push_back(rel);
        }
    }
}

// The two errno keys are stored with different signs. "status" becomes negative, whether it was
// written as "EPIPE", 32 or -32, while "submit" stays positive.
constexpr auto urb_fault_fields = std::to_array<Field<UrbFault>>({
    {"n", set<&UrbFault::n, as_u64>, true},
    {"packet", set<&UrbFault::packet, as_int>},
    {"status", [](const json& v, const std::string& name, UrbFault& u) { u.status = -errno_value(v, name); }},
    {"hang", set<&UrbFault::hang, flag>},
    {"submit", set<&UrbFault::submit_errno, errno_value>},
});

UrbFault urb_fault(const json& v, const std::string& name) { return element(v, name, urb_fault_fields); }

// "count" goes through number() and keeps its sign, because frame_has_fault takes a negative count
// as a fault without end.
constexpr auto frame_fault_fields = std::to_array<Field<FrameFault>>({
    {"kind", [](const json& v, const std::string& name, FrameFault& f) { f.kind = frame_fault_kind(text(v, name)); },
     true},
    {"from", set<&FrameFault::from, as_u64>},
    {"count", set<&FrameFault::count, number>},
});

FrameFault frame_fault(const json& v, const std::string& name) { return element(v, name, frame_fault_fields); }

constexpr auto fault_fields = std::to_array<Field<Scenario>>({
    {"probe_set", set<&Scenario::probe_set_fault, probe_fault>},
    {"probe_get", set<&Scenario::probe_get_fault, probe_fault>},
    {"probe_get_length", set<&Scenario::probe_get_length, as_int>},
    {"vs_control_delay_ms",
     [](const json& v, const std::string& name, Scenario& s) {
         // Read as whole milliseconds and kept in seconds, so 250 is stored as 0.25.
         const auto ms = double(number(v, name));
         if (ms < 0 || ms > 60000) bad(name + ": must lie between 0 and 60000");
         s.vs_control_delay = ms / 1000.0;
     }},
    {"commit",
     [](const json& v, const std::string& name, Scenario& s) {
         s.commit_stall = one_of(v, name, {"none", "stall"}) == "stall";
     }},
    {"commit_stall_from",
     [](const json& v, const std::string& name, Scenario& s) {
         s.commit_stall_from = as_int(v, name);
         if (s.commit_stall_from < 0) bad(name + ": must be 0 (never) or a commit's number from 1");
     }},
    {"still",
     [](const json& v, const std::string& name, Scenario& s) {
         s.still_fault = one_of(v, name, {"none", "stall", "lost"});
     }},
    {"set_interface", set_errno<&Scenario::set_interface_errno>},
    {"set_interface_alt0", set<&Scenario::set_interface_fault_alt0, flag>},
    {"claim_busy", set<&Scenario::claim_busy, list_of<as_int>>},
    {"detach", set_errno<&Scenario::detach_errno>},
    {"getdriver", set_errno<&Scenario::getdriver_errno>},
    {"urbs", set<&Scenario::urb_faults, list_of<urb_fault>>},
    {"frames", set<&Scenario::frame_faults, list_of<frame_fault>>},
    {"status_stall", set<&Scenario::status_stall, flag>},
    {"status_submit", set_errno<&Scenario::status_submit_errno>},
    {"status_fail", set_errno<&Scenario::status_fail_errno>},
});

// ---- controls: the camera terminal's and processing units' controls by their table names.

ControlValue control_value(const json& v, const std::string& what) {
    // A single number becomes a list of one, so controls with one field and with several have the
    // same form: 20 gives {20}, and [-3600, -3600] gives two values.
    ControlValue out;
    if (v.is_array()) {
        for (const json& e : v) out.push_back(number(e, what));
        if (out.empty()) bad(what + ": expected a number or a list of numbers");
    } else {
        out.push_back(number(v, what));
    }
    return out;
}

constexpr auto control_value_fields = std::to_array<Field<ControlOverride>>({
    {"unit", set<&ControlOverride::unit, as_int>},
    {"cur", set<&ControlOverride::cur, control_value>},
    {"min", set<&ControlOverride::min, control_value>},
    {"max", set<&ControlOverride::max, control_value>},
    {"res", set<&ControlOverride::res, control_value>},
    {"def", set<&ControlOverride::def, control_value>},
});

// "controls.values": {"brightness": {"cur": 20}, "pantilt_absolute": {"min": [-3600, -3600]}}.
void read_control_values(const json& v, const std::string& name, ControlScenario& cs) {
    if (!v.is_object()) bad(name + ": expected an object of controls by name");
    for (auto it = v.begin(); it != v.end(); ++it) {
        // The control's name is part of the path in messages, as in
        // "controls.values.brightness.cur: expected a number".
        const std::string where = name + "." + it.key();
        const ControlRow* row = find_control_row(it.key());
        if (!row) bad_choice(name, control_table(), [](const ControlRow& c) { return c.name; });
        ControlOverride o;
        read_object(it.value(), where, where + ".", control_value_fields, o);
        o.name = it.key();
        std::string error;
        // Comes after read_object because the check takes the complete override. In the message +
        // binds tighter than +=, so the error text is appended to the finished prefix.
        if (!check_override(*row, o, &error)) bad(where + ": " += error);
        cs.values.push_back(o);
    }
}

constexpr auto extension_fields = std::to_array<Field<ExtensionControl>>({
    {"unit", set<&ExtensionControl::unit, as_u8>, true},
    {"selector", set<&ExtensionControl::selector, as_u8>, true},
    {"value", set<&ExtensionControl::value, hex_bytes>, true},
    {"min", set<&ExtensionControl::min, hex_bytes>},
    {"max", set<&ExtensionControl::max, hex_bytes>},
    {"res", set<&ExtensionControl::res, hex_bytes>},
    {"def", set<&ExtensionControl::def, hex_bytes>},
    {"info", set<&ExtensionControl::info, as_u8>},
});

ExtensionControl extension_control(const json& v, const std::string& name) {
    ExtensionControl x = element(v, name, extension_fields);
    // The table's "required" only makes sure that the key is there; an empty list such as [] still
    // gets through it and is caught here.
    if (x.value.empty()) bad(name + "[].value: at least one byte");
    // An empty member stands for one that was not given and is skipped. One that was given must
    // match the length of "value": with 4 bytes there, a 2-byte "min" is refused.
    for (const Bytes* b : {&x.min, &x.max, &x.res, &x.def})
        if (!b->empty() && b->size() != x.value.size()) bad(name + "[]: min, max, res and def as long as value");
    return x;
}

// The UVC request error codes (4.2.1.2) a fault may leave, by name.
uint8_t request_error(const json& v, const std::string& what) {
    static const std::pair<const char*, uint8_t> codes[] = {
        {"not_ready", 0x01},       {"wrong_state", 0x02},   {"power", 0x03},
        {"out_of_range", 0x04},    {"invalid_unit", 0x05},  {"invalid_control", 0x06},
        {"invalid_request", 0x07}, {"invalid_value", 0x08}, {"unknown", 0xff}};
    // A code can be given by name only: text() turns the number 4 into "4", which matches no
    // entry. request_code below behaves the same way.
    const std::string s = text(v, what);
    for (const auto& [n, c] : codes)
        if (s == n) return c;
    bad_choice(what, codes, [](const auto& c) { return c.first; });
}

int request_code(const json& v, const std::string& what) {
    static const std::pair<const char*, int> codes[] = {{"SET_CUR", 0x01},  {"GET_CUR", 0x81}, {"GET_MIN", 0x82},
                                                        {"GET_MAX", 0x83},  {"GET_RES", 0x84}, {"GET_LEN", 0x85},
                                                        {"GET_INFO", 0x86}, {"GET_DEF", 0x87}};
    const std::string s = text(v, what);
    for (const auto& [n, c] : codes)
        if (s == n) return c;
    bad_choice(what, codes, [](const auto& c) { return c.first; });
}

// Takes milliseconds and returns seconds, so 1500 gives 1.5. number() cuts a fraction first, which
// turns 0.9 into 0.
double milliseconds(const json& v, const std::string& what) {
    const auto ms = double(number(v, what));
    if (ms < 0 || ms > 60000) bad(what + ": must lie between 0 and 60000");
    return ms / 1000.0;
}

constexpr auto control_fault_fields = std::to_array<Field<ControlFault>>({
    {"control",
     [](const json& v, const std::string& name, ControlFault& f) {
         f.control = text(v, name);
         if (!find_control_row(f.control))
             bad_choice(name, control_table(), [](const ControlRow& c) { return c.name; });
     }},
    {"unit", set<&ControlFault::unit, as_int>},
    {"selector", set<&ControlFault::selector, as_int>},
    {"request", set<&ControlFault::request, request_code>},
    {"fault",
     [](const json& v, const std::string& name, ControlFault& f) {
         f.fault = one_of(v, name, {"stall", "timeout", "delay"});
     }},
    {"error", set<&ControlFault::error, request_error>},
    {"delay_ms", set<&ControlFault::delay, milliseconds>},
});

ControlFault control_fault(const json& v, const std::string& name) {
    ControlFault f = element(v, name, control_fault_fields);
    // This rule needs two keys, so no single row can check it: "fault" is read before "delay_ms".
    // A delay written as 0 is refused too.
    if (f.fault == "delay" && f.delay == 0) bad(name + "[]: a delay fault needs delay_ms");
    return f;
}

// The counterpart of set_camera for the controls part of the record. The rows can stay in a table
// of Scenario fields while they write one level deeper.
template <auto member, auto convert>
void set_controls(const json& v, const std::string& name, Scenario& s) {
    s.controls.*member = convert(v, name);
}

constexpr auto controls_fields = std::to_array<Field<Scenario>>({
    {"values", [](const json& v, const std::string& name, Scenario& s) { read_control_values(v, name, s.controls); }},
    {"extension", set_controls<&ControlScenario::extension, list_of<extension_control>>},
    {"faults", set_controls<&ControlScenario::faults, list_of<control_fault>>},
    {"delay_ms", set_controls<&ControlScenario::delay, milliseconds>},
    {"auto_update_ms", set_controls<&ControlScenario::auto_update, milliseconds>},
});

constexpr auto command_fields = std::to_array<Field<Scenario>>({
    {"sigpipe",
     [](const json& v, const std::string& name, Scenario& s) {
         // main takes this flag from the first device and passes it to spawn, which then starts
         // the command with SIGPIPE ignored. That is why device_document allows "command" only at
         // the top level.
         s.command_sigpipe_ignored = one_of(v, name, {"default", "ignore"}) == "ignore";
     }},
});

// A key whose value is an object with a table of its own.
template <const auto& fields>
void object(const json& v, const std::string& name, Scenario& s) {
    // The table is a template argument, so object<camera_fields> is a plain function that fits a
    // row. This requires tables with static storage, which those at namespace scope have. The name
    // becomes the prefix: "camera" leads to "camera.vid".
    read_object(v, name, name + ".", fields, s);
}

// The top level. The first keys are also a device entry's of `devices` (and the command's).
constexpr auto scenario_fields = std::to_array<Field<Scenario>>({
    {"port",
     [](const json& v, const std::string& name, Scenario& s) {
         s.port = text(v, name);
         if (!valid_port(s.port))
             bad(name + R"(: expected a port of bus 1 such as "1-2" or "1-1.3", got ")" + s.port + "\"");
     }},
    {"serial", set<&Scenario::serial, text>},
    {"config_descriptor", set<&Scenario::config_descriptor_file, text>},
    {"device_descriptor", set<&Scenario::device_descriptor_file, text>},
    {"command", object<command_fields>},
    {"camera",
     [](const json& v, const std::string& name, Scenario& s) {
         // This row comes after the top-level "serial", so a "serial" inside "camera" wins over
         // it. The second call has to follow the first, since it works on what the camera's keys
         // have set.
         object<camera_fields>(v, name, s);
         finish_camera_kind(v, s);
     }},
    {"kernel", object<kernel_fields>},
    {"probe", object<probe_fields>},
    {"stream", object<stream_fields>},
    {"zoom", set<&Scenario::zoom_initial, hex_bytes>},
    {"controls", object<controls_fields>},
    {"events", read_events},
    {"faults", object<fault_fields>},
    {"comment", [](const json& /*v*/, const std::string& /*name*/, Scenario& /*s*/) {}},
});

void parse(const json& doc, Scenario& s) { read_object(doc, "scenario", "", scenario_fields, s); }

// The document of device n: see load_devices. Events are routed by their "device" field,
// which is dropped on the way.
json device_document(const json& doc, size_t n) {
    const json none = json::object();
    // With "devices" missing or empty, device 0 still gets a document, built with an empty entry.
    // `none` is a named variable so that the reference bound here stays valid to the end of the
    // function.
    const json& entry = doc.contains("devices") && n < doc["devices"].size() ? doc["devices"][n] : none;
    if (!entry.is_object()) bad("devices[" + std::to_string(n) + "]: expected an object");
    if (entry.contains("devices") || entry.contains("command"))
        bad("devices[" + std::to_string(n) + R"(]: "devices" and "command" belong to the top level)");
    // Only device 0 starts from the top-level keys. The others start empty, so a top-level
    // "faults" or "camera" does not reach them.
    json d = n == 0 ? doc : json::object();
    d.erase("devices");
    if (n > 0) {
        // Gives each further device a port and serial of its own: device 1 gets "1-2" and
        // "CS0002". These are set before the merge, so the entry can replace them.
        d["port"] = "1-" + std::to_string(n + 1);
        char serial[32];
        std::snprintf(serial, sizeof serial, "CS%04zu", n + 1);
        d["serial"] = serial;
    }
    json own = entry;
    // Taken out because a merge patch replaces a list as a whole, which would drop the top-level
    // events; the entry's own are appended further down.
    own.erase("events");
    // Objects merge key by key, so an entry with only camera.vid keeps the other camera keys
    // device 0 has from the top level. A null in the entry removes the key, for example the
    // default serial set above.
    d.merge_patch(own);
    json events = json::array();
    if (doc.contains("events")) {
        if (!doc["events"].is_array()) bad("events: expected a list");
        for (json e : doc["events"]) {
            // An event without "device" belongs to device 0. So does an element that is not an
            // object, which read_events then refuses with a proper message.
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

// Accepts "1-" followed by one or more numbers from 1 to 31 with dots between them: "1-1.3" is
// checked as "1" and then "3".
bool valid_port(const std::string& port) {
    if (port.rfind("1-", 0) != 0) return false;
    size_t i = 2;
    for (;;) {
        const size_t end = port.find('.', i);
        const std::string part = port.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // An empty part catches "1-", "1-2." and "1-1..3". Allowing digits only, and two at most,
        // keeps signs and spaces out and leaves atoi a number no larger than 99.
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
        // Applied before the devices are counted, so --set devices.1.serial=X can itself bring the
        // second device into being.
        for (const std::string& o : overrides) apply_override(doc, o);
        if (!doc.is_object()) bad("scenario: expected an object");
        size_t count = 1;
        if (doc.contains("devices")) {
            if (!doc["devices"].is_array()) bad("devices: expected a list of device scenarios");
            // An empty list still counts as one device, so a successful result is never empty.
            // main and load_scenario call front() on it without a check.
            count = std::max<size_t>(1, doc["devices"].size());
        }
        if (doc.contains("events") && doc["events"].is_array())
            for (const json& e : doc["events"])
                if (e.is_object() && e.contains("device")) {
                    // Checked here against the number of devices because device_document skips
                    // events that belong to another device: with two devices, an event for device
                    // 5 would otherwise vanish without a word.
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
                // Errors of device 0 go on without a prefix, as its document includes the top
                // level, and a scenario with a single camera then reports plain names such as
                // "camera.speed".
                if (n == 0) throw;
                bad("devices[" + std::to_string(n) + "]: " + e.what());
            }
        }
        // Visits each pair in both orders because the hub test is one-sided: "1-1" is in front of
        // "1-1.3", not the reverse. The dot added to the port in that test keeps "1-1" from
        // matching "1-11".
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
        // Also receives nlohmann's own parse and type errors, not just those thrown by bad(). The
        // caller may pass null if it does not want the text.
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// Reads and checks every device before it returns the first, so a mistake in a later entry makes
// this fail too.
std::optional<Scenario> load_scenario(const std::string& json_text, const std::vector<std::string>& overrides,
                                      std::string* error) {
    auto devices = load_devices(json_text, overrides, error);
    if (!devices) return std::nullopt;
    return devices->front();
}

// Returns 0 for an unknown name, which is unambiguous because no row has that value; errno_value
// relies on it. Names must match exactly, in upper case.
int errno_from_name(const std::string& name) {
    for (const ErrnoName& e : errnos)
        if (name == e.name) return e.value;
    return 0;
}

// Takes either sign, so -32 and 32 both give "EPIPE". The result points to a string constant,
// which the caller may keep and must not free.
const char* errno_name(int e) {
    if (e < 0) e = -e;
    if (e == 0) return "0";
    for (const ErrnoName& n : errnos)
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
    // Reached only by a value that no case names. Leaving out a default case lets the compiler
    // warn when a new anchor is missing above.
    return "?";
}

// A fault covers the frames from `from` up to but not including from + count: with 10 and 3 these
// are 10, 11 and 12, and a count of 0 covers none. A negative count has no end and is tested
// first, before the cast to unsigned could turn it into a huge number. Since the question is asked
// per kind, one frame can have several faults.
bool frame_has_fault(const Scenario& s, uint64_t seq, FrameFaultKind kind) {
    return std::any_of(s.frame_faults.begin(), s.frame_faults.end(), [&](const FrameFault& f) {
        return f.kind == kind && seq >= f.from && (f.count < 0 || seq < f.from + uint64_t(f.count));
    });
}

}  // namespace camsim
