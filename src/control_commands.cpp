#include "control_commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include "command_replies.h"

namespace {

struct RequestNameRow {
    uint8_t request;
    const char* name;
};
constexpr std::array<RequestNameRow, 8> REQUEST_NAMES{{
    {UVC_REQ_SET_CUR, "SET_CUR"},
    {UVC_REQ_GET_CUR, "GET_CUR"},
    {UVC_REQ_GET_MIN, "GET_MIN"},
    {UVC_REQ_GET_MAX, "GET_MAX"},
    {UVC_REQ_GET_RES, "GET_RES"},
    {UVC_REQ_GET_LEN, "GET_LEN"},
    {UVC_REQ_GET_INFO, "GET_INFO"},
    {UVC_REQ_GET_DEF, "GET_DEF"},
}};

// A request to an entity's control through the VideoControl interface:
// the selector in wValue's high byte, the entity in wIndex's.
ControlRequest entity_request(uint8_t request, uint8_t entity, uint8_t selector, int32_t vc_if, uint16_t length,
                              std::vector<uint8_t> data = {}) {
    ControlRequest r;
    r.request = request;
    r.value = static_cast<uint16_t>(selector << 8);
    r.index = static_cast<uint16_t>((entity << 8) | (static_cast<uint32_t>(vc_if) & 0xFF));
    r.length = length;
    r.data = std::move(data);
    return r;
}

// The ERROR line of a request that did not go through. After a stall the
// camera is asked why (its request error code control), as the class
// specification has hosts do.
std::string answer_error(const RequestAnswer& answer, uint8_t request, const std::string& subject, int32_t vc_if,
                         const CameraRequester& requester) {
    const char* name = request_name(request);
    switch (answer.kind) {
    case AnswerKind::stalled: {
        const RequestAnswer why =
            requester(entity_request(UVC_REQ_GET_CUR, 0, VC_REQUEST_ERROR_CODE_CONTROL, vc_if, 1));
        std::optional<uint8_t> code;
        if (why.kind == AnswerKind::ok && why.data.size() == 1) code = why.data[0];
        return camera_refused_error(name, subject, code);
    }
    case AnswerKind::timed_out:
        return no_answer_error(name, subject, CONTROL_REQUEST_TIMEOUT_MS);
    case AnswerKind::disconnected:
        return not_connected_error();
    case AnswerKind::ok:
    case AnswerKind::failed:
        break;
    }
    return request_failed_error(name, subject, answer.error_name);
}

// What a command needs of one control, or the line that says why it cannot
// be had.
struct Resolved {
    const OfferedControl* offered = nullptr;
    std::string error;
};

Resolved resolve(const CameraControls& camera, const std::string& name) {
    if (find_control_mapping(name) == nullptr) return {nullptr, unknown_control_error(name)};
    const OfferedControl* offered = find_offered(camera.offered, name);
    if (offered == nullptr) return {nullptr, not_offered_error(name)};
    return {offered, {}};
}

CachedControl& cached(CameraControls& camera, const OfferedControl* offered) {
    for (auto& [o, c] : camera.cache) {
        if (o == offered) return c;
    }
    camera.cache.emplace_back(offered, CachedControl{});
    return camera.cache.back().second;
}

// A request whose failure ends the command: the answer, or its ERROR line.
struct Outcome {
    RequestAnswer answer;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Whether a stall is asked about (the request error code control): only
// when its ERROR line goes out. A stalled range request or a listing's
// value the camera will not give are taken as they are.
enum class Stall : uint8_t { explain, accept };

Outcome ask(const CameraControls& camera, const CameraRequester& requester, const ControlRequest& request,
            const std::string& subject, Stall stall = Stall::explain) {
    Outcome out{requester(request), {}};
    if (out.answer.kind == AnswerKind::stalled && stall == Stall::accept) {
        out.error = camera_refused_error(request_name(request.request), subject, std::nullopt);
    } else if (out.answer.kind != AnswerKind::ok) {
        out.error = answer_error(out.answer, request.request, subject, camera.vc_if, requester);
    }
    return out;
}

Outcome ask_control(const CameraControls& camera, const CameraRequester& requester, const OfferedControl& o,
                    uint8_t request, std::vector<uint8_t> data = {}, Stall stall = Stall::explain) {
    return ask(
        camera, requester,
        entity_request(request, o.unit_id, o.control->selector, camera.vc_if, o.control->length, std::move(data)),
        o.mapping->name, stall);
}

// GET_INFO, once per connection. A camera that stalls it is taken to answer
// what its control's row says.
uint8_t control_info(CameraControls& camera, const CameraRequester& requester, const OfferedControl& o) {
    CachedControl& c = cached(camera, &o);
    if (c.info_read) return c.info;
    const RequestAnswer a =
        requester(entity_request(UVC_REQ_GET_INFO, o.unit_id, o.control->selector, camera.vc_if, 1));
    c.info = (o.control->requests & CONTROL_GET_ONLY) != 0 ? CONTROL_INFO_GET : CONTROL_INFO_GET | CONTROL_INFO_SET;
    if (a.kind == AnswerKind::ok && a.data.size() == 1) c.info = a.data[0];
    // A timeout or a lost camera says nothing lasting: asked again next time.
    c.info_read = a.kind == AnswerKind::ok || a.kind == AnswerKind::stalled;
    return c.info;
}

// The range and default, once per connection: the requests the control's
// row says it answers. A request it stalls leaves its answer empty (the
// field's own limits then); one that times out ends the command.
struct RangeOutcome {
    ControlRange range;
    std::string error;
};

RangeOutcome control_range_of(CameraControls& camera, const CameraRequester& requester, const OfferedControl& o) {
    CachedControl& c = cached(camera, &o);
    if (c.range) return {*c.range, {}};
    RangeAnswers answers;
    const uint8_t answers_flags = o.control->requests;
    struct Ask {
        uint8_t flag;
        uint8_t request;
        std::vector<uint8_t>* into;
    };
    const std::array<Ask, 4> asks{{
        {CONTROL_ANSWERS_RANGE, UVC_REQ_GET_MIN, &answers.min},
        {CONTROL_ANSWERS_RANGE, UVC_REQ_GET_MAX, &answers.max},
        {CONTROL_ANSWERS_RANGE | CONTROL_ANSWERS_RES, UVC_REQ_GET_RES, &answers.res},
        {CONTROL_ANSWERS_DEF | CONTROL_ANSWERS_RANGE, UVC_REQ_GET_DEF, &answers.def},
    }};
    for (const Ask& a : asks) {
        if ((answers_flags & a.flag) == 0) continue;
        const Outcome out = ask_control(camera, requester, o, a.request, {}, Stall::accept);
        if (out.answer.kind == AnswerKind::stalled) continue;
        if (!out.ok()) return {{}, out.error};
        *a.into = out.answer.data;
    }
    c.range = control_range(*o.mapping, camera.bcd_uvc, answers);
    return {*c.range, {}};
}

// GET_CUR of a control as its V4L2 value.
struct ValueOutcome {
    std::optional<int64_t> value;
    std::vector<uint8_t> bytes;
    std::string error;
};

ValueOutcome current_value(const CameraControls& camera, const CameraRequester& requester, const OfferedControl& o) {
    Outcome out = ask_control(camera, requester, o, UVC_REQ_GET_CUR);
    if (!out.ok()) return {std::nullopt, {}, out.error};
    ValueOutcome v{decode_value(*o.mapping, out.answer.data), std::move(out.answer.data), {}};
    if (!v.value) v.error = not_a_value_error("GET_CUR", o.mapping->name, v.bytes);
    return v;
}

std::string get_command(CameraControls& camera, const CameraRequester& requester, const std::string& name) {
    const Resolved r = resolve(camera, name);
    if (r.offered == nullptr) return r.error;
    const ValueOutcome v = current_value(camera, requester, *r.offered);
    if (!v.error.empty()) return v.error;
    return value_line(r.offered->mapping->name, *v.value);
}

// The line of the ruling automatic control while it makes `o` inactive,
// empty otherwise; an error line when the ruler could not be read.
std::string inactive_check(const CameraControls& camera, const CameraRequester& requester, const OfferedControl& o) {
    const ControlMapping& m = *o.mapping;
    if (m.ruled_by == nullptr) return {};
    const OfferedControl* ruler = find_offered(camera.offered, m.ruled_by);
    if (ruler == nullptr) return {};
    const ValueOutcome v = current_value(camera, requester, *ruler);
    if (!v.error.empty()) return v.error;
    if (!is_inactive(m, *v.value)) return {};
    return inactive_error(m.name, ruler->mapping->name, *v.value, menu_label(*ruler->mapping, *v.value));
}

std::string set_command(CameraControls& camera, const CameraRequester& requester, const std::string& name,
                        int64_t requested, ViewerSettings* settings) {
    const Resolved r = resolve(camera, name);
    if (r.offered == nullptr) return r.error;
    const OfferedControl& o = *r.offered;
    const ControlMapping& m = *o.mapping;
    if ((o.control->requests & CONTROL_GET_ONLY) != 0) return read_only_error(m.name);
    const RangeOutcome range = control_range_of(camera, requester, o);
    if (!range.error.empty()) return range.error;
    switch (check_value(m, range.range, requested)) {
    case ValueCheck::out_of_range:
        return out_of_range_error(m.name, requested, range.range);
    case ValueCheck::not_in_menu:
        return not_in_menu_error(m.name, requested, range.range);
    case ValueCheck::ok:
        break;
    }
    if ((control_info(camera, requester, o) & CONTROL_INFO_SET) == 0) return read_only_error(m.name);
    if (std::string inactive = inactive_check(camera, requester, o); !inactive.empty()) return inactive;

    const int64_t value = snap_to_step(m, range.range, requested);
    std::vector<uint8_t> current;
    if (shares_bytes(m, *o.control)) {
        // Pan and tilt travel together: the other one keeps its value.
        Outcome cur = ask_control(camera, requester, o, UVC_REQ_GET_CUR);
        if (!cur.ok()) return cur.error;
        current = std::move(cur.answer.data);
    }
    std::vector<uint8_t> bytes = encode_value(m, *o.control, value, current);
    if (bytes.empty()) return not_in_menu_error(m.name, requested, range.range);
    const Outcome set = ask_control(camera, requester, o, UVC_REQ_SET_CUR, std::move(bytes));
    if (!set.ok()) return set.error;
    if (settings != nullptr) remember_setting(*settings, m.name, value);
    // The value line is the camera's: what it holds now, which may differ
    // from what was asked (a camera that rounds on its own).
    const ValueOutcome v = current_value(camera, requester, o);
    if (!v.error.empty()) return v.error;
    return value_line(m.name, *v.value);
}

std::vector<std::string> controls_command(CameraControls& camera, const CameraRequester& requester) {
    std::vector<std::string> lines;
    std::vector<ControlListing> listing;
    std::vector<std::pair<std::string, int64_t>> values;  // the current values, for the rulers
    for (const OfferedControl& o : camera.offered) {
        ControlListing l;
        l.mapping = o.mapping;
        const RangeOutcome range = control_range_of(camera, requester, o);
        if (!range.error.empty()) return {range.error};
        l.range = range.range;
        const Outcome cur = ask_control(camera, requester, o, UVC_REQ_GET_CUR, {}, Stall::accept);
        // A value the camera refuses to give is listed as unknown; a camera
        // that no longer answers ends the listing.
        if (cur.answer.kind == AnswerKind::timed_out || cur.answer.kind == AnswerKind::disconnected) return {cur.error};
        if (cur.ok()) l.value = decode_value(*o.mapping, cur.answer.data);
        if (l.value) values.emplace_back(o.mapping->name, *l.value);
        listing.push_back(std::move(l));
    }
    for (ControlListing& l : listing) {
        const ControlMapping& m = *l.mapping;
        if (m.ruled_by == nullptr) continue;
        const auto ruler =
            std::find_if(values.begin(), values.end(), [&m](const auto& v) { return v.first == m.ruled_by; });
        if (ruler != values.end() && is_inactive(m, ruler->second)) l.inactive_under = m.ruled_by;
    }
    lines.reserve(listing.size() + 1);
    for (const ControlListing& l : listing) lines.push_back(control_line(l));
    lines.push_back(controls_end_line(listing.size()));
    return lines;
}

std::string xu_get_command(const CameraControls& camera, const CameraRequester& requester, const Command& c) {
    const Outcome out =
        ask(camera, requester, entity_request(UVC_REQ_GET_CUR, c.unit, c.selector, camera.vc_if, c.length),
            xu_subject(c.unit, c.selector));
    if (!out.ok()) return out.error;
    return xu_line(c.unit, c.selector, out.answer.data);
}

std::string xu_set_command(const CameraControls& camera, const CameraRequester& requester, const Command& c) {
    const Outcome out = ask(
        camera, requester,
        entity_request(UVC_REQ_SET_CUR, c.unit, c.selector, camera.vc_if, static_cast<uint16_t>(c.data.size()), c.data),
        xu_subject(c.unit, c.selector));
    if (!out.ok()) return out.error;
    return xu_line(c.unit, c.selector, c.data);
}

bool rules_another(const std::string& name) {
    const auto table = control_mapping_table();
    return std::any_of(table.begin(), table.end(),
                       [&name](const ControlMapping& m) { return m.ruled_by != nullptr && name == m.ruled_by; });
}

}  // namespace

const char* request_name(uint8_t request) {
    for (const RequestNameRow& row : REQUEST_NAMES) {
        if (row.request == request) return row.name;
    }
    return "request";
}

CameraControls camera_controls(std::span<const ControlUnit> units, uint16_t bcd_uvc, int32_t vc_if) {
    CameraControls camera;
    camera.vc_if = vc_if;
    camera.bcd_uvc = bcd_uvc;
    camera.offered = offered_controls(units, bcd_uvc);
    // The cache points into `offered`: room for every entry, so that it
    // never moves.
    camera.cache.reserve(camera.offered.size());
    return camera;
}

void remember_setting(ViewerSettings& settings, const std::string& name, int64_t value) {
    auto& v = settings.values;
    v.erase(std::remove_if(v.begin(), v.end(), [&name](const auto& s) { return s.first == name; }), v.end());
    v.emplace_back(name, value);
}

std::vector<std::pair<std::string, int64_t>> restore_order(const ViewerSettings& settings) {
    // Two passes rather than std::stable_partition, whose temporary buffer
    // libstdc++ 12 allocates and frees in a way AddressSanitizer takes for a
    // mismatch under clang.
    std::vector<std::pair<std::string, int64_t>> order;
    order.reserve(settings.values.size());
    for (const bool rulers : {true, false}) {
        for (const auto& s : settings.values)
            if (rules_another(s.first) == rulers) order.push_back(s);
    }
    return order;
}

std::vector<std::string> run_control_command(const Command& command, CameraControls& camera,
                                             const CameraRequester& request, ViewerSettings& settings) {
    switch (command.kind) {
    case CommandKind::controls:
        return controls_command(camera, request);
    case CommandKind::get:
        return {get_command(camera, request, command.name)};
    case CommandKind::set:
        return {set_command(camera, request, command.name, command.value, &settings)};
    case CommandKind::xu_get:
        return {xu_get_command(camera, request, command)};
    case CommandKind::xu_set:
        return {xu_set_command(camera, request, command)};
    case CommandKind::mode:   // the main thread's (mode_change.h)
    case CommandKind::still:  // the still's own requests (stills.h)
        break;
    }
    return {};
}

std::string restore_setting(const std::string& name, int64_t value, CameraControls& camera,
                            const CameraRequester& request) {
    return set_command(camera, request, name, value, nullptr);
}

std::vector<std::string> status_packet_lines(std::span<const OfferedControl> offered, std::span<const uint8_t> packet) {
    std::vector<std::string> lines;
    const std::optional<ControlChange> change = read_control_change(packet);
    if (!change || change->attribute != CONTROL_CHANGE_VALUE) return lines;
    for (const OfferedControl* o : controls_changed(offered, change->unit_id, change->selector)) {
        if (const auto value = decode_value(*o->mapping, change->value))
            lines.push_back(value_line(o->mapping->name, *value));
    }
    return lines;
}

std::string request_error_line(const RequestAnswer& answer, uint8_t request, const std::string& subject, int32_t vc_if,
                               const CameraRequester& requester) {
    return answer_error(answer, request, subject, vc_if, requester);
}
