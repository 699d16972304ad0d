#include "camera_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "test_support.h"

namespace e2e {

using nlohmann::json;

namespace {

// The port of the device a trace event is about ("" for camsim's own).
std::string port_of(const json& e) {
    const auto it = e.find("port");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ev_of(const json& e) { return e.value("ev", std::string()); }

std::uint64_t seq_of(const json& frame) { return frame.value("seq", std::uint64_t{0}); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Nanos t_of(const json& event) { return event.value("t", Nanos{0}); }
long urb_of(const json& event) { return event.value("urb", -1L); }
bool is_type(const json& event, const char* type) { return event.value("type", std::string()) == type; }
bool accepted(const json& submit) { return submit.contains("urb"); }  // only accepted submits get an id
bool is_ioctl(const json& event, const char* req) {
    return ev_of(event) == "ioctl" && event.value("req", std::string()) == req;
}

}  // namespace

void expect_lines_whole(const RunResult& r) {
    EXPECT_FALSE(r.partial_last_line) << "standard error ends inside a line";
    static constexpr std::string_view kinds[] = {"STATUS ", "ERROR ", "EVENT ", "RAW ZOOM "};
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        const std::string_view text = r.lines[i].text;
        bool tavriks = false;
        for (std::string_view kind : kinds) tavriks = tavriks || starts_with(text, kind);
        if (!tavriks) continue;
        for (std::string_view kind : kinds)
            EXPECT_EQ(text.find(kind, 1), std::string_view::npos)
                << "line " << i << " holds a piece of another line: \"" << text << "\"";
    }
}

void expect_camera_handed_back(const RunResult& r) {
    ASSERT_TRUE(r.trace_error.empty()) << r.trace_error;
    // One start per connection (a re-plug brings another), one end per
    // device about its latest connection, one close per client.
    std::map<std::string, const json*> first_start, end;
    for (const json& e : r.trace) {
        const std::string ev = ev_of(e);
        if (ev == "start" && !first_start.contains(port_of(e))) first_start[port_of(e)] = &e;
        if (ev == "end") end[port_of(e)] = &e;
        if (ev == "close") {
            EXPECT_EQ(e.value("in_flight", json()), json::array()) << "URBs in flight at the close: " << e.dump();
        }
    }
    ASSERT_FALSE(first_start.empty()) << "no start event in the trace";
    for (const auto& [port, start] : first_start) {
        SCOPED_TRACE("camera at " + port);
        ASSERT_TRUE(end.count(port)) << "no end event";
        const json& last = *end.at(port);
        // camsim writes its end event once the node has closed (it waits for
        // that), so what is claimed or in flight there is what the close left.
        EXPECT_EQ(last.value("clients_open", -1), 0) << "the node was never closed: " << last.dump();
        EXPECT_EQ(last.value("in_flight", json()), json::array()) << last.dump();
        EXPECT_EQ(last.value("claimed", json()), start->value("claimed", json::array()))
            << "claims left behind\nstart " << start->dump() << "\nend " << last.dump();
        if (last.value("gone", false)) continue;  // an unplugged camera has no driver to bind
        const json bound_at_start = start->value("bound", json::object());
        const json bound_at_end = last.value("bound", json::object());
        for (const auto& [intf, bound] : bound_at_start.items())
            if (bound.is_boolean() && bound.get<bool>()) {
                EXPECT_TRUE(bound_at_end.value(intf, false))
                    << "interface " << intf << " lost its kernel driver\nstart " << start->dump() << "\nend "
                    << last.dump();
            }
    }
}

void expect_camera_frames(const std::vector<json>& trace, const std::vector<std::span<const std::uint8_t>>& images,
                          const std::string& port, int damaged_allowed) {
    std::vector<const json*> frames;  // in the order sent, which is the order of `seq`
    std::set<std::uint64_t> faulted;
    for (const json& e : trace) {
        if (!port.empty() && port_of(e) != port) continue;
        if (ev_of(e) != "frame") continue;
        const std::string faults = e.value("faults", std::string());
        if (faults.find("gap") == std::string::npos && (!faults.empty() || e.value("urb_status", 0) != 0))
            faulted.insert(seq_of(e));
        frames.push_back(&e);
    }
    std::size_t next = 0;                   // the first frame a later image may be
    std::optional<std::uint64_t> last_seq;  // the frame of the previous image
    int damaged = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::uint32_t crc = test_support::crc32(images[i]);
        std::size_t k = next;
        while (k < frames.size() && crc_field(*frames[k]) != crc) ++k;
        if (k < frames.size()) {
            last_seq = seq_of(*frames[k]);
            next = k + 1;
            continue;
        }
        const std::optional<std::uint64_t> number = camsim_frame_number(images[i]);
        const std::string what = "image " + std::to_string(i) + " (" + std::to_string(images[i].size()) +
                                 " bytes, frame number " + (number ? std::to_string(*number) : "none") + ")";
        ++damaged;
        if (damaged_allowed >= 0 && damaged > damaged_allowed)
            ADD_FAILURE() << what << " is no later frame the camera sent (" << damaged << " such, " << damaged_allowed
                          << " allowed; "
                          << (number && faulted.contains(*number) ? "its frame was damaged by the scenario"
                                                                  : "no frame of that number was damaged on purpose")
                          << ")";
        if (!number) continue;
        EXPECT_TRUE(!last_seq || *number > *last_seq)
            << what << " comes after the image of frame " << *last_seq << ": out of order";
        last_seq = number;
        while (next < frames.size() && seq_of(*frames[next]) <= *number) ++next;
    }
}

void expect_records_are_camera_frames(const RunResult& r) {
    if (r.waived.record_stream.empty()) {
        EXPECT_TRUE(is_record_stream(r)) << "standard output is not a whole record stream";
    }
    std::vector<std::span<const std::uint8_t>> images;
    std::vector<std::span<const std::uint8_t>> stills;
    for (const Record& record : r.records)
        (record.kind == tavrik_records::RecordKind::still ? stills : images).emplace_back(record.image);
    expect_camera_frames(r.trace, images, {}, r.waived.damaged_records);
    // A still is one the camera sent as a still (its trace event says so)
    // or, from a camera without a still method, one of its video frames.
    for (const auto& still : stills) {
        const std::uint32_t crc = test_support::crc32(still);
        EXPECT_TRUE(e2e::first_event(r.trace, "frame", [&](const json& e) { return crc_field(e) == crc; }))
            << "a still record of " << still.size() << " bytes is no image the camera sent";
    }
}

void expect_post_run_checks(const RunResult& r) {
    SCOPED_TRACE("post-run checks of\n" + describe(r));
    if (r.waived.lines_whole.empty()) expect_lines_whole(r);
    // Checks of the camera's side need its trace.
    if (!r.traced) return;
    if (r.waived.camera_handed_back.empty()) expect_camera_handed_back(r);
    expect_records_are_camera_frames(r);
}

void expect_stopped_on_the_bus(const RunResult& r, const StopCheck& stop) {
    const auto& trace = r.trace;
    const auto* const release_1 = e2e::first_event(
        trace, "ioctl", [](const json& e) { return is_ioctl(e, "RELEASEINTERFACE") && e.value("if", -1) == 1; });
    const auto* const release_0 = e2e::first_event(
        trace, "ioctl", [](const json& e) { return is_ioctl(e, "RELEASEINTERFACE") && e.value("if", -1) == 0; });
    ASSERT_TRUE(release_1 && release_0) << "an interface was never released";
    EXPECT_LT(t_of(*release_1), t_of(*release_0)) << "the streaming interface goes back first";

    const auto alt0_requests = e2e::events(
        trace, "ioctl", [](const json& e) { return is_ioctl(e, "SETINTERFACE") && e.value("alt", -1) == 0; });
    if (stop.alt0) {
        ASSERT_EQ(alt0_requests.size(), 1u);
        EXPECT_EQ(alt0_requests[0].value("if", -1), 1);
        EXPECT_GT(t_of(alt0_requests[0]), stop.requested);
        EXPECT_LT(t_of(alt0_requests[0]), t_of(*release_1));
    } else {
        EXPECT_TRUE(alt0_requests.empty()) << alt0_requests[0].dump();
    }

    if (!stop.transfers_live) {
        // Nothing is left on the bus, and nothing goes on it again.
        for (const json& submit : e2e::events(trace, "submit", [&](const json& e) {
                 return is_type(e, "iso") && accepted(e) && t_of(e) > stop.requested;
             }))
            ADD_FAILURE() << "isochronous submit after the stop: " << submit.dump();
        return;
    }

    // The stop's cancellation is the first DISCARDURB after the request that
    // takes a video or status URB off the bus. Not just any DISCARDURB: on a
    // loaded machine libusb may give up on a zoom read (80 ms timeout) whose
    // answer the camera had long given but nobody had reaped yet, and that
    // DISCARDURB fails, names no URB, and can come at any moment.
    const json* first_discard = e2e::first_event(trace, "discard", [&](const json& e) {
        return t_of(e) >= stop.requested && (is_type(e, "iso") || is_type(e, "int"));
    });
    ASSERT_TRUE(first_discard) << "nothing was cancelled after the stop";
    const Nanos stopped = t_of(*first_discard);

    for (const json& submit :
         e2e::events(trace, "submit", [&](const json& e) { return is_type(e, "iso") && t_of(e) > stopped; }))
        ADD_FAILURE() << "isochronous submit after the stop took effect: " << submit.dump();

    // Everything on the bus at the stop: discarded, then reaped before the release.
    std::set<long> in_flight;
    for (const json& event : trace) {
        if (t_of(event) >= stopped) break;
        const std::string ev = event.value("ev", std::string());
        if (is_type(event, "ctrl")) continue;
        if (ev == "submit" && accepted(event)) in_flight.insert(urb_of(event));
        if (ev == "reap") in_flight.erase(urb_of(event));
    }
    // A DISCARDURB of a URB the camera has completed but the host not yet
    // reaped fails and names no URB; such a URB counts as cancelled if it
    // completed before the last discard. Such failed ones may also come just
    // before the first that named a URB, so those since the request count.
    // (Zoom reads are not on this list: their DISCARDURBs do not count.)
    //
    // While the main thread cancels, the zoom thread may be handling libusb's
    // events (its control read waits that way when nobody else does): a URB
    // it reaps in the meantime has come back and needs no cancelling, and
    // libusb asks for none. Such a URB was reaped before the last DISCARDURB.
    const auto discards = e2e::events(trace, "discard", [&](const json& e) {
        return !is_type(e, "ctrl") && (t_of(e) >= stopped || (t_of(e) >= stop.requested && !e.contains("urb")));
    });
    EXPECT_FALSE(in_flight.empty());
    ASSERT_FALSE(discards.empty());
    std::size_t back_meanwhile = 0;
    for (long urb : in_flight) {
        if (e2e::first_event(trace, "discard", [&](const json& e) { return urb_of(e) == urb; })) continue;
        const json* reap = e2e::first_event(trace, "reap", [&](const json& e) { return urb_of(e) == urb; });
        if (reap && t_of(*reap) < t_of(discards.back())) ++back_meanwhile;
    }
    EXPECT_GE(discards.size() + back_meanwhile, in_flight.size())
        << "one DISCARDURB per URB on the bus (" << back_meanwhile << " came back while they were being cancelled)";
    for (long urb : in_flight) {
        const json* reap = e2e::first_event(trace, "reap", [&](const json& e) { return urb_of(e) == urb; });
        ASSERT_TRUE(reap && t_of(*reap) < t_of(*release_1))
            << "URB " << urb << " was not reaped before the streaming interface was released";
        const bool discarded = e2e::first_event(trace, "discard", [&](const json& e) { return urb_of(e) == urb; });
        EXPECT_TRUE(discarded || reap->value("t_complete", Nanos{0}) <= t_of(discards.back()))
            << "URB " << urb << " was on the bus at the stop and never discarded: " << reap->dump();
    }
    const json* close = e2e::first_event(trace, "close");
    ASSERT_TRUE(close) << "no close of the node";
    EXPECT_EQ(close->value("in_flight", json()), json::array()) << close->dump();

    std::set<std::uint32_t> record_crcs;
    for (const auto& record : r.records) record_crcs.insert(test_support::crc32(record.image));
    for (const json& frame : e2e::events(trace, "frame", [&](const json& e) { return t_of(e) > stopped; }))
        EXPECT_FALSE(record_crcs.count(*e2e::crc_field(frame)))
            << "frame " << frame.dump() << " came after the stop took effect and was still written";
}

namespace {

// Every run any test finishes goes through the checks; installed before
// main() runs a test.
[[maybe_unused]] const bool installed = [] {
    set_finish_hook(expect_post_run_checks);
    return true;
}();

}  // namespace

std::vector<std::vector<std::string>> doc_table(const std::string& path, const std::string& section) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::vector<std::string>> rows;
    bool in_section = false, in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (starts_with(line, "## ")) {
            if (in_section) break;
            in_section = line == "## " + section;
            continue;
        }
        if (!in_section) continue;
        if (!in_table) {
            in_table = starts_with(line, "| Row |");  // the header
            continue;
        }
        if (!starts_with(line, "|")) break;
        if (starts_with(line, "|---")) continue;
        std::vector<std::string> cells;
        std::string cell;
        bool code = false;  // a | inside `...` is text, not a cell border
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '`') code = !code;
            if (line[i] == '|' && !code) {
                const std::size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
                cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(std::move(cells));
    }
    EXPECT_TRUE(in_table) << "no table under \"## " << section << "\" in " << path;
    return rows;
}

std::vector<int> documented_statuses(const std::string& cell) {
    std::set<int> statuses;
    for (std::size_t at = 0; (at = cell.find_first_of("0123456789", at)) != std::string::npos;) {
        std::size_t end = cell.find_first_not_of("0123456789", at);
        if (end == std::string::npos) end = cell.size();
        statuses.insert(std::stoi(cell.substr(at, end - at)));
        at = end;
    }
    return {statuses.begin(), statuses.end()};
}

}  // namespace e2e
