// The fault matrix: one row per (fault, moment), each row one run of tavrik
// under the emulated camera. A row says what the camera does wrong (or what
// the viewer does: a stop signal, a reader that stalls or goes away), when
// that happens (descriptor scan, interface claim, negotiation, transfer
// submission, streaming, the stop's drain), what the parent does meanwhile,
// and what must come out:
//
//   - the stderr lines, exactly, in order. The zoom thread's lines and the
//     frame counting lines are held apart (their place among the others
//     depends on timing) and checked on their own. Where the count of a line
//     depends on timing (a runaway frame is dropped every half second, say)
//     the row gives a range; where the very moment a fault lands decides
//     which request meets it (the camera unplugged right after an anchor),
//     the row lists every outcome it accepts. These are the only tolerances.
//   - the exit status, and that the process neither crashed nor hung (the
//     harness kills a run after its timeout and the row then fails);
//   - from camsim's trace, beyond the post-run checks every run gets (no URB
//     in flight when the node closes, both interfaces released and bound to
//     their kernel driver again where one had been bound, the records the
//     camera's own frames in the camera's order): the alternate-setting-0
//     request on the normal shutdown only, nothing submitted once the stop
//     took effect.
//
// Set-up failures that end the run by themselves are the set-up table's
// (test_setup.cpp); a camera that vanishes during the set-up is here, as its
// outcome depends on the moment.
//
// docs/faults.md is this table written out for viewer developers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "camera_checks.h"
#include "harness.h"
#include "test_support.h"

namespace {

using e2e::Nanos;
using e2e::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

// --- the lines -------------------------------------------------------------------

const std::string exclusive = "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=5 video_ep=0x81 status_ep=0x83";
const std::string detached0 = "STATUS Detached kernel driver from interface 0";
const std::string detached1 = "STATUS Detached kernel driver from interface 1";
const std::string committed =
    "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333 payload=3072 alt=5 ep=0x81";
const std::string agreed = "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=3072";
const std::string photo_enabled = "STATUS Photo interrupt endpoint enabled: 0x83";
const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical Zoom+/Zoom-/Photo are handled by "
    "helper.";
const std::string reattached0 = "STATUS Reattached kernel driver to interface 0";
const std::string reattached1 = "STATUS Reattached kernel driver to interface 1";
const std::string clean_exit = "STATUS libusb helper exited cleanly.";
const std::string negotiation_failed = "ERROR UVC stream negotiation failed";
const std::string broken_pipe = "ERROR cannot write frame record: Broken pipe";
const std::string video_gone = "ERROR resubmit video: LIBUSB_ERROR_NO_DEVICE";
const std::string photo_gone = "STATUS resubmit photo interrupt: LIBUSB_ERROR_NO_DEVICE";
const std::string transfer_error = "STATUS video transfer: LIBUSB_TRANSFER_ERROR";
const std::string transfer_timed_out = "STATUS video transfer: LIBUSB_TRANSFER_TIMED_OUT";
const std::string first_frame = "STATUS First MJPEG frame delivered to UI.";
const std::string delivered_prefix = "STATUS libusb MJPEG frames delivered: ";
const std::string raw_zoom_idle = "RAW ZOOM 00 00";
// The status endpoint stops working, and works again.
std::string photo_endpoint_down(const std::string& status) {
    return "STATUS Photo button endpoint stopped working: " + status;
}
const std::string photo_endpoint_up = "STATUS Photo button endpoint working again.";
// A frame that lost bytes on the bus is dropped and counted, the running
// total written at most once a second.
std::string dropped(int n) { return "STATUS Dropped damaged MJPEG frames: " + std::to_string(n); }

// Not tavrik's doing: umockdev's preload library, through which every usbfs
// request reaches camsim, ends each emulated ioctl with a zero-length
// nanosleep, and a signal that lands in it overwrites the errno of a request
// that failed. The REAPURBNDELAY that finds nothing to reap (EAGAIN, many
// times a second) then fails with EINTR, which libusb reports as an I/O error
// of the event handling. A stop signal sent while tavrik streams may
// therefore bring this one line, which the event loop survives as it should.
const std::string interrupted_reap = "STATUS libusb_handle_events: LIBUSB_ERROR_IO";
// A camera lost while streaming is waited for; the stop may come first.
const std::string disconnected = "STATUS Camera disconnected.";

// 1080p frames are 1920 x 1080 x 2 bytes at most, so a runaway frame is
// dropped once it passes three times that; the camera's 3072-byte payloads
// (12-byte headers) pile up whole, to the first size above the limit.
std::string oversize_line() {
    const std::uint64_t limit = 3ull * 1920 * 1080 * 2;
    const std::uint64_t payload = 3072 - 12;
    return "STATUS Dropped oversized partial MJPEG buffer: " + std::to_string((limit / payload + 1) * payload) +
           " bytes";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The zoom thread writes these whenever its poll comes round.
bool is_zoom_line(const std::string& line) {
    return starts_with(line, "RAW ZOOM ") || starts_with(line, "EVENT ZOOM_");
}
// Frame counting: written as frames are delivered, among whatever else the
// stream brings.
bool is_count_line(const std::string& line) { return line == first_frame || starts_with(line, delivered_prefix); }
// Frames dropped for a reader that fell behind: whenever the reader is
// slow, which a paused one is and a loaded machine's may be.
bool is_slow_reader_line(const std::string& line) {
    return starts_with(line, "STATUS Dropped MJPEG frames for a slow reader: ");
}

// --- line patterns ----------------------------------------------------------------
//
// A tiny pattern language over whole lines: a line exactly; a line that may
// be missing; a line repeated within a range; a bag of lines in any order
// with a range for each. (A row that accepts several sequences lists them
// as separate outcomes.)

struct Pat {
    enum class Kind { line, repeat, bag } kind = Kind::line;
    std::string text;
    int min = 1, max = 1;
    std::vector<std::tuple<std::string, int, int>> bag;  // text, min, max
};
using Pattern = std::vector<Pat>;
constexpr int unbounded = 1 << 30;

// The pattern language's four words are capitalised so that the expected traces below read as
// a grammar (L for one line, Rep, Opt, Bag).
// NOLINTBEGIN(readability-identifier-naming)
Pat L(std::string text) {
    Pat p;
    p.text = std::move(text);
    return p;
}
Pat Rep(std::string text, int min, int max) {
    Pat p;
    p.kind = Pat::Kind::repeat;
    p.text = std::move(text);
    p.min = min;
    p.max = max;
    return p;
}
Pat Opt(std::string text) { return Rep(std::move(text), 0, 1); }
Pat Bag(std::vector<std::tuple<std::string, int, int>> lines) {
    Pat p;
    p.kind = Pat::Kind::bag;
    p.bag = std::move(lines);
    return p;
}
// NOLINTEND(readability-identifier-naming)

Pattern operator+(Pattern a, const Pattern& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool line_is(const Pat& p, const std::string& line) { return line == p.text; }

using Lines = std::vector<std::string>;

// Matches pat[i..] against lines[j..], then hands the position reached to
// `rest`; backtracks over repeat counts.
bool match(const Pattern& pat, std::size_t i, const Lines& lines, std::size_t j,
           const std::function<bool(std::size_t)>& rest) {
    if (i == pat.size()) return rest(j);
    const Pat& p = pat[i];
    const auto next = [&](std::size_t k) { return match(pat, i + 1, lines, k, rest); };
    switch (p.kind) {
    case Pat::Kind::line:
        return j < lines.size() && line_is(p, lines[j]) && next(j + 1);
    case Pat::Kind::repeat: {
        std::size_t k = j;
        int n = 0;
        while (n < p.min) {
            if (k >= lines.size() || !line_is(p, lines[k])) return false;
            ++k, ++n;
        }
        std::vector<std::size_t> ends{k};
        while (n < p.max && k < lines.size() && line_is(p, lines[k])) ends.push_back(++k), ++n;
        for (auto it = ends.rbegin(); it != ends.rend(); ++it)
            if (next(*it)) return true;
        return false;
    }
    case Pat::Kind::bag: {
        std::vector<int> counts(p.bag.size(), 0);
        std::size_t k = j;
        for (; k < lines.size(); ++k) {
            std::size_t b = 0;
            while (b < p.bag.size() && std::get<0>(p.bag[b]) != lines[k]) ++b;
            if (b == p.bag.size()) break;
            ++counts[b];
        }
        for (std::size_t b = 0; b < p.bag.size(); ++b)
            if (counts[b] < std::get<1>(p.bag[b]) || counts[b] > std::get<2>(p.bag[b])) return false;
        return next(k);
    }
    }
    return false;
}

bool matches(const Pattern& pat, const Lines& lines) {
    return match(pat, 0, lines, 0, [&](std::size_t j) { return j == lines.size(); });
}

void show(std::ostream& out, const Pattern& pat, const std::string& indent) {
    for (const Pat& p : pat) {
        switch (p.kind) {
        case Pat::Kind::line:
            out << indent << "| " << p.text << "\n";
            break;
        case Pat::Kind::repeat:
            out << indent << "| " << p.text << "   (" << p.min << " to "
                << (p.max == unbounded ? std::string("any") : std::to_string(p.max)) << " times)\n";
            break;
        case Pat::Kind::bag:
            out << indent << "in any order:\n";
            for (const auto& [text, min, max] : p.bag)
                out << indent << "  | " << text << "   (" << min << " to " << max << ")\n";
            break;
        }
    }
}

std::string show(const Pattern& pat) {
    std::ostringstream out;
    show(out, pat, "  ");
    return out.str();
}

// --- the rows ------------------------------------------------------------------------

// What the stand-in parent does, in order, while the run goes on.
struct Step {
    enum class Kind {
        line,          // wait for `text` to have appeared `n` times
        records,       // wait for `n` records in all
        more_records,  // wait for `n` records more than so far
        signal,        // send `sig` to tavrik (it must still be running)
        signal_if_running,
        pause,  // let `ms` pass: the moment of the next step is the fault itself
        close_reader,
        pause_reading,
        resume_reading,
        exit_or_line,  // wait until tavrik exits by itself or `text` appeared `n` times
        handlers,      // wait until tavrik catches SIGINT and SIGTERM (its first act)
        freeze,        // SIGSTOP tavrik and wait until it has stopped
        thaw,          // SIGCONT: signals sent meanwhile are handled first thing
    } kind = Kind::line;
    std::string text;
    int n = 1;
    int sig = 0;
    int ms = 0;
};

Step make_step(Step::Kind kind, std::string text = {}, int n = 1, int sig = 0, int ms = 0) {
    Step step;
    step.kind = kind;
    step.text = std::move(text);
    step.n = n;
    step.sig = sig;
    step.ms = ms;
    return step;
}
Step on_line(std::string text, int n = 1) { return make_step(Step::Kind::line, std::move(text), n); }
Step records(int n) { return make_step(Step::Kind::records, {}, n); }
Step more_records(int n) { return make_step(Step::Kind::more_records, {}, n); }
Step signal(int sig) { return make_step(Step::Kind::signal, {}, 1, sig); }
Step signal_if_running(int sig) { return make_step(Step::Kind::signal_if_running, {}, 1, sig); }
Step pause(int ms) { return make_step(Step::Kind::pause, {}, 1, 0, ms); }
Step close_reader() { return make_step(Step::Kind::close_reader); }
Step pause_reading() { return make_step(Step::Kind::pause_reading); }
Step resume_reading() { return make_step(Step::Kind::resume_reading); }
Step exit_or_line(std::string text, int n) { return make_step(Step::Kind::exit_or_line, std::move(text), n); }
Step handlers_installed() { return make_step(Step::Kind::handlers); }
Step freeze() { return make_step(Step::Kind::freeze); }
Step thaw() { return make_step(Step::Kind::thaw); }

enum class Path { normal, error };      // normal shutdown (after a stop) or the error path
enum class Frames { none, some, any };  // records the parent gets

// One way the run may end. Most rows accept exactly one.
struct Outcome {
    std::string name;
    int status = 0;
    Path path = Path::normal;
    Pattern lines;                      // every line but the zoom and counting lines
    Pattern zoom = {L(raw_zoom_idle)};  // the zoom thread's lines
    Frames frames = Frames::some;
};

struct Ctx;  // what the parent did, and when

struct Row {
    std::string name;
    std::string moment;  // scan, claim, negotiation, submission, streaming, drain
    json scenario;
    std::vector<std::string> camsim_args;
    std::vector<std::string> tavrik_args;
    std::vector<Step> steps;
    std::vector<Outcome> outcomes;
    bool gone = false;  // the camera is unplugged during the run
    // Records that may be no frame the camera sent, beyond those the host lost
    // payloads of (-1: any number): the post-run checks hold the rest to the
    // camera's frames in the camera's order.
    int max_damaged = 0;
    bool signal_in_setup = false;  // the row's stop signal is meant to land during set-up
    std::function<void(const RunResult&, const Ctx&)> check;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Ctx {
    pid_t pid = -1;  // tavrik itself, once found
    int pidfd = -1;
    Nanos stop_requested = 0;     // just before the first signal or the closing of the reader
    Nanos first_signal_sent = 0;  // just after the first signal had gone out
    std::vector<Nanos> signals_sent;
};

// --- the camera's side ----------------------------------------------------------------

Nanos t_of(const json& e) { return e.value("t", Nanos{0}); }
long urb_of(const json& e) { return e.value("urb", -1L); }
bool is_type(const json& e, const char* type) { return e.value("type", std::string()) == type; }
bool accepted(const json& submit) { return submit.contains("urb"); }
bool is_request(const json& e, const char* req, int intf = -1) {
    return e.value("ev", std::string()) == "ioctl" && e.value("req", std::string()) == req &&
           (intf < 0 || e.value("if", -2) == intf);
}

std::vector<json> matching(const std::vector<json>& trace, const std::function<bool(const json&)>& m) {
    std::vector<json> out;
    for (const json& e : trace)
        if (m(e)) out.push_back(e);
    return out;
}

// The isochronous submit with submission count n (1-based, over the run).
const json* iso_submit(const RunResult& r, int n) {
    return e2e::first_event(r.trace, "submit",
                            [n](const json& e) { return is_type(e, "iso") && e.value("n", 0) == n; });
}

const json* reap_of(const RunResult& r, long urb) {
    return e2e::first_event(r.trace, "reap", [urb](const json& e) { return urb_of(e) == urb; });
}

std::set<int> int_set(const json& list) {
    std::set<int> out;
    if (list.is_array())
        for (const json& v : list)
            if (v.is_number_integer()) out.insert(v.get<int>());
    return out;
}

// The camera after the run, beyond what the post-run checks hold every run
// to (nothing in flight, no claim left, drivers bound again): camsim saw the status tavrik
// ended with and the unplug the row makes; every interface tavrik claimed was
// released before the close, the streaming one first; the shutdown selected
// alternate setting 0 once, before the release, on the normal path only.
void expect_camera_left_as_the_row_says(const RunResult& r, const Row& row, const Outcome& outcome) {
    const json* start = e2e::first_event(r.trace, "start");
    const json* close = e2e::first_event(r.trace, "close");
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_TRUE(start && end) << "no start or end event in the trace";
    ASSERT_TRUE(close) << "tavrik never closed the camera";
    EXPECT_EQ(end->value("exit_status", -1), outcome.status) << end->dump();
    EXPECT_EQ(end->value("gone", false), row.gone) << end->dump();

    const std::set<int> others = int_set(start->value("claimed", json()));
    const std::set<int> at_close = int_set(close->value("claimed", json()));
    if (row.gone) return;  // a vanished camera takes no release and binds no driver

    EXPECT_EQ(at_close, others) << "still claimed when the node closed: " << close->dump();
    const json alts = close->value("alt", json::object());
    for (const auto& [intf, alt] : alts.items())
        EXPECT_EQ(alt, 0) << "interface " << intf << " not at alternate setting 0 at the close: " << close->dump();
    EXPECT_EQ(end->value("bound", json()), start->value("bound", json()))
        << "kernel drivers not as at the start\nstart " << start->dump() << "\nend " << end->dump();

    const json* release1 =
        e2e::first_event(r.trace, "ioctl", [](const json& e) { return is_request(e, "RELEASEINTERFACE", 1); });
    const json* release0 =
        e2e::first_event(r.trace, "ioctl", [](const json& e) { return is_request(e, "RELEASEINTERFACE", 0); });
    if (release1 && release0) {
        EXPECT_LT(t_of(*release1), t_of(*release0)) << "the streaming interface goes back first";
    }
    const auto alt0 =
        matching(r.trace, [](const json& e) { return is_request(e, "SETINTERFACE", 1) && e.value("alt", -1) == 0; });
    if (outcome.path == Path::normal) {
        ASSERT_EQ(alt0.size(), 1u) << "the normal shutdown selects alternate setting 0 once";
        ASSERT_TRUE(release1);
        EXPECT_LT(t_of(alt0[0]), t_of(*release1)) << "alternate setting 0 before the release";
    } else {
        EXPECT_TRUE(alt0.empty()) << "the error path sends no alternate-setting-0 request: " << alt0[0].dump();
    }
}

// Once the stop took effect on the bus (the first DISCARDURB after it was
// requested), no isochronous URB goes on the bus again.
void expect_nothing_submitted_after_the_stop(const RunResult& r, Nanos requested) {
    const json* discard = e2e::first_event(r.trace, "discard", [&](const json& e) { return t_of(e) >= requested; });
    if (!discard) return;  // nothing was left to cancel (the camera had gone)
    for (const json& submit : matching(r.trace, [&](const json& e) {
             return e.value("ev", std::string()) == "submit" && is_type(e, "iso") && accepted(e) &&
                    t_of(e) > t_of(*discard);
         }))
        ADD_FAILURE() << "isochronous submit after the stop took effect: " << submit.dump();
}

// The counting lines: the first-frame line once, then one line per 120
// frames, in order. Every record we read was written in full, so there are
// at least as many deliveries as records; when we never closed the pipe,
// exactly as many.
void expect_count_lines(const RunResult& r, const Lines& counting, const Outcome& outcome) {
    const std::size_t got = r.records.size();
    if (outcome.frames == Frames::none) {
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(counting.empty());
        return;
    }
    if (outcome.frames == Frames::some) {
        EXPECT_GT(got, 0u) << "no frame arrived";
    }
    if (got > 0) {
        ASSERT_FALSE(counting.empty());
    }
    if (counting.empty()) return;
    EXPECT_EQ(counting.front(), first_frame);
    for (std::size_t i = 1; i < counting.size(); ++i)
        EXPECT_EQ(counting[i], delivered_prefix + std::to_string(120 * i));
    if (!r.stdout_closed_by_us) {
        EXPECT_EQ(counting.size() - 1, got / 120) << "counting lines for " << got << " records";
    } else {
        EXPECT_GE(counting.size() - 1, got / 120);
    }
}

// --- patterns shared by the rows ------------------------------------------------

// The set-up as it always goes with the default camera.
Pattern setup() {
    return {L(exclusive), L(detached0), L(detached1), L(committed), L(agreed), L(photo_enabled), L(streaming)};
}
Pattern handed_back() { return {L(reattached1), L(reattached0)}; }
Pattern clean_stop() { return {L(reattached1), L(reattached0), L(clean_exit)}; }
// The end of a run stopped by a signal while it streamed.
Pattern signal_stop() { return Pattern{Opt(interrupted_reap)} + clean_stop(); }

// A run that streams until a stop signal and ends normally; `during` are
// the lines the fault brings while it streams.
Outcome streams_and_stops(const Pattern& during = {}, Frames frames = Frames::some) {
    return {"normal stop", 0, Path::normal, setup() + during + signal_stop(), {L(raw_zoom_idle)}, frames};
}

// A stop signal meant for the set-up: the set-up completes and the normal
// stop follows, whether or not the signal came in time for the loop to run
// no iteration.
Outcome stops_after_setup() {
    return {"normal stop", 0, Path::normal, setup() + signal_stop(), {Opt(raw_zoom_idle)}, Frames::any};
}

// A set-up failure: the lines up to it, nothing streamed, status 3.
Outcome fails_in_setup(Pattern lines) { return {"set-up failure", 3, Path::error, std::move(lines), {}, Frames::none}; }

// The camera vanished during set-up. The request that meets it first fails
// with libusb's no-device error; which request that is depends on when the
// unplug lands after its anchor, so every step from `earliest` on is
// accepted. The error path then has no camera to give anything back to:
// no re-attach line. A run that got all the way to streaming sees every
// transfer come back and fail its resubmission, and ends at the stop.
enum class Cut { claim_vc, claim_vs, probe, commit, alt_setting, transfers };

std::vector<Outcome> unplugged_from(Cut earliest) {
    const std::string no_device = "LIBUSB_ERROR_NO_DEVICE";
    const std::string claim_failed = "ERROR claim interface failed: " + no_device;
    const std::string submit_failed = "ERROR submit iso failed: " + no_device;
    const Pattern claimed = {L(exclusive), L(detached0), L(detached1)};
    const Pattern negotiated = claimed + Pattern{L(committed), L(agreed)};
    std::vector<std::pair<Cut, Outcome>> cuts = {
        {Cut::claim_vc, fails_in_setup({L(exclusive), Opt(detached0), Opt("STATUS detach interface 0: " + no_device),
                                        L(claim_failed)})},
        {Cut::claim_vs, fails_in_setup({L(exclusive), L(detached0), Opt(detached1),
                                        Opt("STATUS detach interface 1: " + no_device), L(claim_failed)})},
        {Cut::probe,
         fails_in_setup(claimed + Pattern{L("ERROR VS_PROBE SET_CUR failed: " + no_device), L(negotiation_failed)})},
        {Cut::probe,
         fails_in_setup(claimed + Pattern{L("ERROR VS_PROBE GET_CUR failed: " + no_device), L(negotiation_failed)})},
        {Cut::commit,
         fails_in_setup(claimed + Pattern{L("ERROR VS_COMMIT SET_CUR failed: " + no_device), L(negotiation_failed)})},
        {Cut::alt_setting, fails_in_setup(negotiated + Pattern{L("ERROR set alt setting failed: " + no_device)})},
        {Cut::transfers, fails_in_setup(negotiated + Pattern{L("STATUS Photo interrupt submit failed: " + no_device),
                                                             L(submit_failed)})},
        {Cut::transfers, fails_in_setup(negotiated + Pattern{L(photo_enabled), L(submit_failed)})},
    };
    std::vector<Outcome> out;
    for (auto& [cut, outcome] : cuts) {
        if (cut < earliest) continue;
        outcome.name = "unplugged in set-up";
        out.push_back(std::move(outcome));
    }
    out.push_back({"unplugged while streaming",
                   0,
                   Path::normal,
                   setup() + Pattern{Bag({{photo_gone, 0, 1}, {video_gone, 8, 8}}), Opt(disconnected),
                                     Opt(interrupted_reap), L(clean_exit)},
                   {Opt(raw_zoom_idle)},
                   Frames::any});
    return out;
}

// Steps for a row whose camera vanishes: tavrik either fails by itself or
// streams into the void until told to stop.
std::vector<Step> until_exit_or_gone() { return {exit_or_line(video_gone, 8), signal_if_running(SIGTERM)}; }

json faults(json f) { return {{"faults", std::move(f)}}; }
json unplug_at(double at, const char* from) {
    return {{"events", json::array({{{"at", at}, {"from", from}, {"kind", "unplug"}}})}};
}
json zoom_fault_from_open(const char* fault) {
    return {{"events", json::array({{{"at", 0}, {"from", "open"}, {"kind", "zoom_fault"}, {"fault", fault}}})}};
}

// Faults on the isochronous URBs with submission counts first..last: each
// field set as given; `packets` spreads a status over every packet.
json urb_faults(int first, int last, const json& fields, bool packets = false) {
    json list = json::array();
    for (int n = first; n <= last; ++n) {
        if (packets) {
            for (int p = 0; p < 32; ++p) {
                json f = fields;
                f["n"] = n;
                f["packet"] = p;
                list.push_back(f);
            }
        } else {
            json f = fields;
            f["n"] = n;
            list.push_back(f);
        }
    }
    return faults({{"urbs", list}});
}

json frame_fault(const char* kind, int from, int count = 1) {
    return faults({{"frames", json::array({{{"from", from}, {"count", count}, {"kind", kind}}})}});
}

// --- checks particular to some rows ------------------------------------------------

// The URB with submission count n came back with this errno, and the
// transfer went back on the bus afterwards.
std::function<void(const RunResult&, const Ctx&)> urb_came_back_with(int n, const std::string& errno_name) {
    return [n, errno_name](const RunResult& r, const Ctx&) {
        const json* submit = iso_submit(r, n);
        ASSERT_TRUE(submit && accepted(*submit)) << "no isochronous submit " << n;
        const json* reap = reap_of(r, urb_of(*submit));
        ASSERT_TRUE(reap) << "URB " << submit->dump() << " never reaped";
        EXPECT_EQ(reap->value("errno", std::string()), errno_name) << reap->dump();
        EXPECT_TRUE(e2e::first_event(r.trace, "submit", [&](const json& e) {
            return is_type(e, "iso") && accepted(e) && t_of(e) > t_of(*reap);
        })) << "nothing submitted after the failed transfer";
    };
}

// No frame whose last payload came in the URBs with submission counts
// first..last (whose packets were all flagged) arrives intact.
std::function<void(const RunResult&, const Ctx&)> frames_in_urbs_never_intact(int first, int last) {
    return [first, last](const RunResult& r, const Ctx&) {
        const json* from = iso_submit(r, first);
        const json* to = iso_submit(r, last);
        ASSERT_TRUE(from && to);
        std::set<std::uint32_t> records;
        for (const auto& record : r.records) records.insert(test_support::crc32(record.image));
        std::size_t hit = 0;
        for (const json& frame : e2e::events(r.trace, "frame", [&](const json& e) {
                 return urb_of(e) >= urb_of(*from) && urb_of(e) <= urb_of(*to);
             })) {
            ++hit;
            EXPECT_FALSE(records.count(*e2e::crc_field(frame))) << "frame arrived intact: " << frame.dump();
        }
        EXPECT_GT(hit, 0u) << "the flagged transfers carried the end of no frame";
        const json* after = e2e::first_event(r.trace, "frame", [&](const json& e) {
            return urb_of(e) > urb_of(*to) && records.contains(*e2e::crc_field(e));
        });
        EXPECT_TRUE(after) << "no frame arrived after the faults";
    };
}

// Frame `seq` (faulted) does not arrive intact; later frames do.
std::function<void(const RunResult&, const Ctx&)> frame_never_intact_then_stream_recovers(std::uint64_t seq) {
    return [seq](const RunResult& r, const Ctx&) {
        const auto is_it = [&](const json& e) { return e.value("seq", 0ull) == seq; };
        // A frame the host lost the end of (it fell behind) cannot arrive
        // at all; camsim reports that instead.
        const json* frame = e2e::first_event(r.trace, "frame", is_it);
        if (!frame) frame = e2e::first_event(r.trace, "frame_lost", is_it);
        ASSERT_TRUE(frame) << "camsim never sent frame " << seq;
        std::set<std::uint32_t> records;
        for (const auto& record : r.records) records.insert(test_support::crc32(record.image));
        EXPECT_FALSE(records.count(*e2e::crc_field(*frame))) << "faulted frame arrived intact: " << frame->dump();
        EXPECT_TRUE(e2e::first_event(r.trace, "frame", [&](const json& e) {
            return e.value("seq", 0ull) > seq && records.contains(*e2e::crc_field(e));
        })) << "no frame arrived after the fault";
    };
}

// The camera sent at least `n` frames (of garbage, say) that tavrik let pass.
std::function<void(const RunResult&, const Ctx&)> camera_sent_frames(std::size_t n) {
    return [n](const RunResult& r, const Ctx&) { EXPECT_GE(e2e::events(r.trace, "frame").size(), n); };
}

// The stop signal went out during the negotiation (after the first probe
// request reached the camera, before the commit was answered), and the
// negotiation went on to its commit all the same.
void signal_landed_in_negotiation(const RunResult& r, const Ctx& ctx) {
    const auto streaming_requests = matching(r.trace, [](const json& e) {
        const std::string name = e.value("name", std::string());
        return e.value("ev", std::string()) == "control" &&
               (name.rfind("VS_PROBE", 0) == 0 || name.rfind("VS_COMMIT", 0) == 0);
    });
    ASSERT_FALSE(streaming_requests.empty());
    const json& commit = streaming_requests.back();
    ASSERT_EQ(commit.value("name", std::string()), "VS_COMMIT SET_CUR");
    const json* answered = reap_of(r, urb_of(commit));
    ASSERT_TRUE(answered) << "the commit was never reaped";
    EXPECT_LT(t_of(streaming_requests.front()), ctx.first_signal_sent) << "the signal came before the negotiation";
    EXPECT_LT(ctx.first_signal_sent, t_of(*answered)) << "the signal came after the commit";
}

// The zoom control never answered: every poll was a GET_CUR the camera left
// hanging, which libusb's 80 ms timeout took back. Records the poll rate.
void zoom_polls_hang(const RunResult& r, const Ctx&) {
    const auto polls = matching(r.trace, [](const json& e) {
        return e.value("ev", std::string()) == "control" && e.value("name", std::string()) == "ZOOM GET_CUR";
    });
    ASSERT_FALSE(polls.empty()) << "the zoom control was never polled";
    for (const json& poll : polls) {
        EXPECT_EQ(poll.value("status", std::string()), "hang") << poll.dump();
        EXPECT_TRUE(e2e::first_event(r.trace, "discard", [&](const json& e) { return urb_of(e) == urb_of(poll); }))
            << "the hung zoom read was never taken back: " << poll.dump();
    }
    if (polls.size() > 1) {
        const double seconds = double(t_of(polls.back()) - t_of(polls.front())) / 1e9;
        ::testing::Test::RecordProperty("zoom_polls_per_second", std::to_string(double(polls.size() - 1) / seconds));
    }
}

// The reader stalled long enough to hold tavrik up: for a good part of the
// second the reader stood still (up to the stop, or between two
// submissions) no isochronous URB went on the bus.
void reader_held_nothing_up(const RunResult& r, const Ctx& ctx) {
    // The reader stopped in the second before the stop; the transfers went
    // round all through it (some 250; a loaded machine manages fewer).
    const auto in_pause = matching(r.trace, [&](const json& e) {
        return e.value("ev", std::string()) == "submit" && is_type(e, "iso") && accepted(e) &&
               t_of(e) > ctx.stop_requested - 800'000'000 && t_of(e) < ctx.stop_requested;
    });
    EXPECT_GE(in_pause.size(), 25u) << "the stalled reader held the transfers up";
}

// The unplug was timed to land while tavrik was held with the stop signal
// pending. Records where it landed.
void unplug_landed(const RunResult& r, const Ctx& ctx) {
    const json* unplug =
        e2e::first_event(r.trace, "event", [](const json& e) { return e.value("kind", "") == "unplug"; });
    ASSERT_TRUE(unplug);
    const bool in_stop = ctx.first_signal_sent != 0 && ctx.first_signal_sent < t_of(*unplug);
    ::testing::Test::RecordProperty("unplug_landed", in_stop ? "in the stop" : "before the stop");
    expect_nothing_submitted_after_the_stop(r, ctx.stop_requested);
}

// After the first few failed completions the status transfer is retried a
// few times a second at most, and the halt is cleared once: how often it
// was submitted.
void status_resubmissions(const RunResult& r, const Ctx&) {
    const auto submits = matching(r.trace, [](const json& e) {
        return e.value("ev", std::string()) == "submit" && is_type(e, "int") && accepted(e);
    });
    ASSERT_GT(submits.size(), 3u) << "the failed status transfer was not retried";
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_TRUE(end);
    const double seconds = double(t_of(*end) - t_of(submits.front())) / 1e9;
    ::testing::Test::RecordProperty("status_submits", static_cast<int>(submits.size()));
    ::testing::Test::RecordProperty("status_submits_per_second", std::to_string(double(submits.size()) / seconds));
    EXPECT_LE(submits.size(), 4 + 10 * std::size_t(seconds + 1)) << "retried faster than ten times a second";
    EXPECT_EQ(matching(r.trace, [](const json& e) { return is_request(e, "CLEAR_HALT"); }).size(), 1u)
        << "the halt is cleared once";
}

// The camera unplugged while streaming: every frame it finished before it
// went arrived; the stop found nothing on the bus, put nothing on it again
// and asked no alternate setting of the vanished camera.
void unplugged_while_streaming(const RunResult& r, const Ctx& ctx) {
    const json* unplug =
        e2e::first_event(r.trace, "event", [](const json& e) { return e.value("kind", "") == "unplug"; });
    ASSERT_TRUE(unplug);
    std::set<std::uint32_t> records;
    for (const auto& record : r.records) records.insert(test_support::crc32(record.image));
    for (const json& frame : e2e::events(r.trace, "frame", [&](const json& e) {
             return t_of(e) < t_of(*unplug) && !e.contains("faults") && e.value("urb_status", 0) == 0;
         }))
        EXPECT_TRUE(records.count(*e2e::crc_field(frame)))
            << "finished before the unplug, never arrived: " << frame.dump();
    e2e::expect_stopped_on_the_bus(r, {ctx.stop_requested, /*alt0=*/false, /*transfers_live=*/false});
}

// The reader went away while tavrik streamed: the failed write stopped the
// stream as a stop signal would.
void stopped_by_the_failed_write(const RunResult& r, const Ctx& ctx) {
    e2e::expect_stopped_on_the_bus(r, {ctx.stop_requested});
}

// --- the table -------------------------------------------------------------------------

// The tables name only the fields a row sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

std::vector<Row> rows() {
    const std::string no_device = "LIBUSB_ERROR_NO_DEVICE";
    const std::string oversize = oversize_line();
    return {
        // ---- descriptor scan ----
        // A stop right at the start, as soon as tavrik catches the signals
        // (its first act). To be sure it lands before the set-up is over
        // (camsim answers within microseconds), tavrik is held with SIGSTOP
        // while the signal is sent. The whole set-up still runs, all eight
        // transfers go out, then the loop runs no iteration and the normal
        // stop follows.
        {.name = "SigtermAtStart",
         .moment = "scan",
         .steps = {handlers_installed(), freeze(), signal(SIGTERM), thaw()},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true},
        // Signals sent as the line of a set-up step appears. camsim answers
        // so fast that the rest of the set-up is often over by the time the
        // signal arrives (a millisecond or so); either way the run streams
        // no more than a moment and stops cleanly.
        {.name = "SigtermAfterScanLine",
         .moment = "scan",
         .steps = {on_line(exclusive), signal(SIGTERM)},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true},

        // ---- interface claim ----
        {.name = "SigintAfterDetachLine",
         .moment = "claim",
         .steps = {on_line(detached0), signal(SIGINT)},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true},
        {.name = "UnplugAtOpen",
         .moment = "claim",
         .scenario = unplug_at(0, "open"),
         .steps = until_exit_or_gone(),
         .outcomes = unplugged_from(Cut::claim_vc),
         .gone = true},
        {.name = "UnplugAtFirstClaim",
         .moment = "claim",
         .scenario = unplug_at(0, "claim"),
         .steps = until_exit_or_gone(),
         .outcomes = unplugged_from(Cut::claim_vs),
         .gone = true},

        // ---- negotiation ----
        // The camera stalls 34-byte probe requests, so the negotiation takes
        // its 26-byte retry while the stop may be pending.
        {.name = "SigintBeforeNegotiationWithRetries",
         .moment = "negotiation",
         .scenario = faults({{"probe_set", "stall34"}, {"probe_get", "stall34"}}),
         .steps = {on_line(detached1), signal(SIGINT)},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true},
        // The camera takes 400 ms over each probe and commit request, so a
        // stop sent 200 ms after the detach lands in the middle of the
        // negotiation: it still completes, and the normal stop follows.
        {.name = "SigtermWhileTheCameraAnswersTheProbe",
         .moment = "negotiation",
         .scenario = faults({{"vs_control_delay_ms", 400}}),
         .steps = {on_line(detached1), pause(200), signal(SIGTERM)},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true,
         .check = signal_landed_in_negotiation},
        {.name = "UnplugAtCommit",
         .moment = "negotiation",
         .scenario = unplug_at(0, "commit"),
         .steps = until_exit_or_gone(),
         .outcomes = unplugged_from(Cut::commit),
         .gone = true},
        // 50 us after the commit: libusb has seen the camera go by the time
        // the alternate setting is asked for.
        {.name = "UnplugBetweenCommitAndAltSetting",
         .moment = "negotiation",
         .scenario = unplug_at(0.00005, "commit"),
         .steps = until_exit_or_gone(),
         .outcomes = unplugged_from(Cut::alt_setting),
         .gone = true},

        // ---- transfer submission ----
        {.name = "SigtermAfterCommitLine",
         .moment = "submission",
         .steps = {on_line(committed), signal(SIGTERM)},
         .outcomes = {stops_after_setup()},
         .signal_in_setup = true},
        {.name = "UnplugAtFirstTransfer",
         .moment = "submission",
         .scenario = unplug_at(0, "stream"),
         .steps = until_exit_or_gone(),
         .outcomes = unplugged_from(Cut::transfers),
         .gone = true},
        // The status endpoint is halted from the start: after three stalls in
        // a row one line, the halt cleared, the transfer back on the endpoint,
        // and a second later the line that it works again; the video is
        // untouched.
        {.name = "StatusEndpointStalled",
         .moment = "submission",
         .scenario = faults({{"status_stall", true}}),
         .steps = {on_line(photo_endpoint_up), records(20), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(photo_endpoint_down("LIBUSB_TRANSFER_STALL")), L(photo_endpoint_up)})},
         .check = status_resubmissions},
        // The status endpoint fails whatever tavrik does: one line, the halt
        // cleared once to no avail, retries four times a second.
        {.name = "StatusEndpointFails",
         .moment = "submission",
         .scenario = faults({{"status_fail", "EPROTO"}}),
         .steps = {on_line(photo_endpoint_down("LIBUSB_TRANSFER_ERROR")), records(60), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(photo_endpoint_down("LIBUSB_TRANSFER_ERROR"))})},
         .check = status_resubmissions},

        // ---- streaming ----
        {.name = "SigintWhileStreaming",
         .moment = "streaming",
         .steps = {records(10), signal(SIGINT)},
         .outcomes = {streams_and_stops()}},
        {.name = "UnplugWhileStreaming",
         .moment = "streaming",
         .scenario = unplug_at(0.5, "stream"),
         .steps = {on_line(video_gone, 8), signal(SIGTERM)},
         .outcomes = {{"unplugged while streaming", 0, Path::normal,
                       setup() + Pattern{Bag({{photo_gone, 0, 1}, {video_gone, 8, 8}}), Opt(disconnected),
                                         Opt(interrupted_reap), L(clean_exit)}}},
         .gone = true,
         .check = unplugged_while_streaming},
        // Whole transfers that fail: libusb names most URB errors a transfer
        // error; one line each, and the transfer goes back.
        {.name = "TransferFailsEPROTO",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"status", "EPROTO"}}),
         .steps = {on_line(transfer_error), more_records(5), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(transfer_error), Opt(dropped(1))})},
         .check = urb_came_back_with(100, "EPROTO")},
        {.name = "TransferFailsStall",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"status", "EPIPE"}}),
         .steps = {on_line(transfer_error), more_records(5), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(transfer_error), Opt(dropped(1))})},
         .check = urb_came_back_with(100, "EPIPE")},
        {.name = "TransferFailsOverflow",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"status", "EOVERFLOW"}}),
         .steps = {on_line(transfer_error), more_records(5), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(transfer_error), Opt(dropped(1))})},
         .check = urb_came_back_with(100, "EOVERFLOW")},
        // Statuses libusb reports as a vanished device or a cancellation:
        // silent, and the transfer goes back (the camera is still there).
        {.name = "TransferEndsAsIfDeviceGone",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"status", "ESHUTDOWN"}}),
         .steps = {records(30), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Opt(dropped(1))})},
         .check = urb_came_back_with(100, "ESHUTDOWN")},
        {.name = "TransferEndsAsIfCancelled",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"status", "ECONNRESET"}}),
         .steps = {records(30), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Opt(dropped(1))})},
         .check = urb_came_back_with(100, "ECONNRESET")},
        // Every packet of nine transfers in a row (36 ms, more than a frame
        // interval) flagged: their data is never used, so the frames that
        // ended there never arrive. A frame that began before the faults is
        // dropped and counted (one line, and the second drop, if any, a
        // second later); one that began inside them has no start of image
        // and is refused without a word.
        {.name = "PacketsFailForAFrame",
         .moment = "streaming",
         .scenario = urb_faults(100, 108, {{"status", "EPROTO"}}, /*packets=*/true),
         .steps = {records(30), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Opt(dropped(1)), Opt(dropped(2))})},
         .check = frames_in_urbs_never_intact(100, 108)},
        {.name = "PacketsOverflowForAFrame",
         .moment = "streaming",
         .scenario = urb_faults(100, 108, {{"status", "EOVERFLOW"}}, /*packets=*/true),
         .steps = {records(30), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Opt(dropped(1)), Opt(dropped(2))})},
         .check = frames_in_urbs_never_intact(100, 108)},
        // A transfer the camera never completes: libusb's 1000 ms timeout
        // takes it back, one line, and it circulates again. Its packets are
        // not looked at, so a frame being gathered then is dropped.
        {.name = "TransferHangs",
         .moment = "streaming",
         .scenario = urb_faults(100, 100, {{"hang", true}}),
         .steps = {on_line(transfer_timed_out), more_records(5), signal(SIGTERM)},
         .outcomes = {streams_and_stops({L(transfer_timed_out), Opt(dropped(1))})},
         .check =
             [](const RunResult& r, const Ctx& ctx) {
                 const json* hung = iso_submit(r, 100);
                 ASSERT_TRUE(hung && hung->value("hang", false));
                 const json* discard =
                     e2e::first_event(r.trace, "discard", [&](const json& e) { return urb_of(e) == urb_of(*hung); });
                 ASSERT_TRUE(discard) << "the hung URB was never taken back";
                 EXPECT_LT(t_of(*discard), ctx.stop_requested) << "taken back by the stop, not by the timeout";
             }},
        // A camera that never completes an isochronous URB: a line per
        // transfer per second, no frame; the stop then cancels the second
        // round of hung transfers. (Count: 8 per round, one or two rounds.)
        {.name = "EveryTransferHangs",
         .moment = "streaming",
         .scenario = urb_faults(1, 64, {{"hang", true}}),
         .steps = {on_line(transfer_timed_out, 8), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Rep(transfer_timed_out, 8, 16)}, Frames::none)}},
        // Frames the camera got wrong, and garbage.
        {.name = "FrameFlaggedError",
         .moment = "streaming",
         .scenario = frame_fault("err", 5),
         .steps = {records(15), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .check = frame_never_intact_then_stream_recovers(5)},
        {.name = "FrameWithBogusHeader",
         .moment = "streaming",
         .scenario = frame_fault("bogus_header", 5),
         .steps = {records(15), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .max_damaged = 1,
         .check = frame_never_intact_then_stream_recovers(5)},
        {.name = "FrameTruncated",
         .moment = "streaming",
         .scenario = frame_fault("truncate", 5),
         .steps = {records(15), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .check = frame_never_intact_then_stream_recovers(5)},
        // From frame 5 on the camera sends filler for ever: dropped every
        // time it passes the oversize limit (about twice a second).
        {.name = "FrameNeverEnds",
         .moment = "streaming",
         .scenario = frame_fault("endless", 5),
         .steps = {on_line(oversize, 2), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Rep(oversize, 2, 3)})}},
        {.name = "EndlessFromTheFirstFrame",
         .moment = "streaming",
         .scenario = frame_fault("endless", 0),
         .steps = {on_line(oversize, 2), signal(SIGTERM)},
         .outcomes = {streams_and_stops({Rep(oversize, 2, 3)}, Frames::none)}},
        {.name = "EveryFrameFlaggedError",
         .moment = "streaming",
         .scenario = frame_fault("err", 0, -1),
         .steps = {on_line(streaming), pause(1500), signal(SIGTERM)},
         .outcomes = {streams_and_stops({}, Frames::none)},
         .check = camera_sent_frames(10)},
        // Every frame loses one payload to an impossible header length: each
        // is written (start and end of image are there) but none is intact.
        {.name = "EveryFrameWithBogusHeader",
         .moment = "streaming",
         .scenario = frame_fault("bogus_header", 0, -1),
         .steps = {records(10), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .max_damaged = -1,
         .check =
             [](const RunResult& r, const Ctx&) {
                 std::set<std::uint32_t> sent;
                 for (const json& frame : e2e::events(r.trace, "frame")) sent.insert(*e2e::crc_field(frame));
                 for (std::size_t i = 0; i < r.records.size(); ++i)
                     EXPECT_FALSE(sent.count(test_support::crc32(r.records[i].image)))
                         << "record " << i << " is intact";
             }},
        // Ten frames of pure noise, headers included: random header
        // lengths, random FID, EOF and ERR bits, random bytes. tavrik keeps
        // running without a line, passes on whatever the noise happens to
        // frame as a JPEG (a damaged record, or none), and picks up the
        // clean frames after it at their start-of-image.
        {.name = "NoisePayloadsForTenFrames",
         .moment = "streaming",
         .scenario = frame_fault("random", 5, 10),
         .steps = {records(3), pause(1500), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .max_damaged = -1,
         .check = frame_never_intact_then_stream_recovers(14)},
        // Nothing but noise after three frames, for three seconds: now and
        // then a noise "frame" holds FF D8 and later FF D9, but a start of
        // image not followed by a marker is no JPEG, and every record is
        // one of the three clean frames.
        {.name = "NoisePayloadsGiveNoRecord",
         .moment = "streaming",
         .scenario = frame_fault("random", 3, -1),
         .steps = {records(3), pause(3000), signal(SIGTERM)},
         .outcomes = {streams_and_stops()},
         .check = camera_sent_frames(20)},
        // The zoom control fails every read from the start: no zoom line
        // ever; video and stop as usual. A read that times out takes the
        // whole 80 ms, so the control is polled every 120 ms or so.
        {.name = "ZoomReadTimesOutAlways",
         .moment = "streaming",
         .scenario = zoom_fault_from_open("timeout"),
         .steps = {records(20), signal(SIGTERM)},
         .outcomes = {{"normal stop", 0, Path::normal, setup() + signal_stop(), {}, Frames::some}},
         .check = zoom_polls_hang},
        {.name = "ZoomReadStallsAlways",
         .moment = "streaming",
         .scenario = zoom_fault_from_open("stall"),
         .steps = {records(20), signal(SIGTERM)},
         .outcomes = {{"normal stop", 0, Path::normal, setup() + signal_stop(), {}, Frames::some}}},
        {.name = "ZoomReadShortAlways",
         .moment = "streaming",
         .scenario = zoom_fault_from_open("short"),
         .steps = {records(20), signal(SIGTERM)},
         .outcomes = {{"normal stop", 0, Path::normal, setup() + signal_stop(), {}, Frames::some}}},
        // The viewer closes its end of standard output. The next record
        // fails, once, and the run takes the normal shutdown (alternate
        // setting 0, both interfaces back) but ends with status 3.
        {.name = "ReaderGoneBeforeFirstRecord",
         .moment = "streaming",
         .steps = {close_reader()},
         .outcomes = {{"reader gone",
                       3,
                       Path::normal,
                       setup() + Pattern{L(broken_pipe)} + handed_back(),
                       {Opt(raw_zoom_idle)},
                       Frames::none}}},
        {.name = "ReaderGoneAfterFirstRecord",
         .moment = "streaming",
         .steps = {records(1), close_reader()},
         .outcomes = {{"reader gone",
                       3,
                       Path::normal,
                       setup() + Pattern{L(broken_pipe)} + handed_back(),
                       {L(raw_zoom_idle)},
                       Frames::some}},
         .check = stopped_by_the_failed_write},
        // The viewer stops reading for a second (tavrik goes on without it,
        // dropping the frames it cannot take), is told to stop meanwhile, and
        // reads again within the second the output is given after the stop:
        // what waited goes out, the stop goes on as usual.
        {.name = "ReaderStalledAtStop",
         .moment = "drain",
         .steps = {records(5), pause_reading(), pause(1000), signal(SIGTERM), pause(200), resume_reading()},
         .outcomes = {streams_and_stops()},
         .check = reader_held_nothing_up},

        // ---- the stop's drain ----
        // The stop takes a few tens of milliseconds now; the second signal
        // follows the first closely, and may find tavrik gone.
        {.name = "SecondSignalDuringDrain",
         .moment = "drain",
         .steps = {records(5), signal(SIGTERM), pause(5), signal_if_running(SIGINT)},
         .outcomes = {streams_and_stops()}},
        // Signals every 60 ms from the stop until tavrik has gone: through
        // the drain, the join, the release.
        {.name = "SignalsKeepComingUntilExit",
         .moment = "drain",
         .steps =
             [] {
                 std::vector<Step> steps = {records(5), signal(SIGINT)};
                 for (int i = 0; i < 20; ++i) {
                     steps.push_back(pause(60));
                     steps.push_back(signal_if_running(i % 2 ? SIGINT : SIGTERM));
                 }
                 return steps;
             }(),
         .outcomes = {streams_and_stops()}},
        // Once the stop took effect nothing is written, so a reader that goes
        // away during the drain costs nothing.
        {.name = "ReaderGoneDuringDrain",
         .moment = "drain",
         .steps = {records(5), signal(SIGTERM), pause(20), close_reader()},
         .outcomes = {streams_and_stops()}},
        // ... unless a record was still going out to a reader that had
        // stalled: that write fails, and the run ends with status 3. The
        // records that wait fit the pipe, so they have usually gone out whole
        // before the reader goes.
        {.name = "ReaderStalledThenGoneAtStop",
         .moment = "drain",
         .steps = {records(5), pause_reading(), pause(1000), signal(SIGTERM), pause(200), close_reader()},
         .outcomes = {streams_and_stops(),
                      {"reader gone", 3, Path::normal, setup() + Pattern{L(broken_pipe)} + handed_back()}}},
        // The stop meets a camera that has just vanished: tavrik is held
        // (SIGSTOP) with the SIGTERM pending while camsim unplugs the camera
        // (1.5 s after streaming began), and handles the signal first thing
        // when it goes on. Its cancels, its drain, the alternate-setting
        // guard and the hand-back all meet the vanished device: nothing to
        // hand back, no alternate-setting request on it, a clean exit. On a
        // slow machine the hold may come after the unplug; then the camera
        // is lost while streaming and the stop comes while tavrik waits.
        {.name = "UnplugDuringStop",
         .moment = "drain",
         .scenario = unplug_at(1.5, "stream"),
         .steps = {on_line(streaming), pause(1000), freeze(), signal(SIGTERM), pause(1000), thaw()},
         .outcomes = {{"unplugged in the stop",
                       0,
                       Path::normal,
                       setup() + Pattern{Opt(interrupted_reap), L(clean_exit)},
                       {Opt(raw_zoom_idle)}},
                      {"unplugged before the stop",
                       0,
                       Path::normal,
                       setup() + Pattern{Bag({{photo_gone, 0, 1}, {video_gone, 8, 8}}), Opt(disconnected),
                                         Opt(interrupted_reap), L(clean_exit)},
                       {Opt(raw_zoom_idle)}}},
         .gone = true,
         .check = unplug_landed},
    };
}

#pragma GCC diagnostic pop

// --- the run -------------------------------------------------------------------------------

// The process below us that runs tavrik, and a pidfd for it (so that a pid
// reused after its exit is never signalled); -1s when there is none yet.
// Walks the children lists down from this process, which is quick enough to
// be repeated every few hundred microseconds while camsim starts tavrik.
std::pair<pid_t, int> find_tavrik() {
    namespace fs = std::filesystem;
    std::error_code ec;
    static const fs::path wanted = fs::canonical(e2e::tavrik_binary(), ec);
    std::vector<pid_t> queue{getpid()};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::string proc = "/proc/" + std::to_string(queue[i]);
        for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child; children >> child;) queue.push_back(child);
        }
        if (i == 0) continue;
        std::error_code link_ec;
        if (fs::read_symlink(proc + "/exe", link_ec) == wanted && !link_ec) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, queue[i], 0));
            if (pidfd >= 0) return {queue[i], pidfd};
        }
    }
    return {-1, -1};
}

// The state letter of /proc/PID/stat ('T' once stopped).
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether the process catches both stop signals yet: bits 1 and 14 of the
// SigCgt mask in its status file.
bool catches_stop_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
            return (mask & wanted) == wanted;
        }
    return false;
}

// Carries out the row's steps. A wait that fails ends them: the run is then
// stopped so that it does not sit out the harness's timeout.
// Above the complexity ceiling on purpose: the row's steps in order, one branch per kind of step.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void run_steps(e2e::Run& run, const Row& row, Ctx& ctx) {
    const auto mark_stop = [&] {
        if (ctx.stop_requested == 0) ctx.stop_requested = e2e::monotonic_now();
    };
    // A signal meant for a moment of the set-up must not wait for a search
    // of /proc: tavrik is found as soon as camsim has started it, before the
    // first step. Nothing announces the exec, so the process tree is looked
    // at every 200 us until then (or until the run is over).
    if (std::any_of(row.steps.begin(), row.steps.end(), [](const Step& s) { return s.sig != 0; })) {
        const Nanos give_up = e2e::monotonic_now() + 20'000'000'000;
        while (ctx.pidfd < 0 && e2e::monotonic_now() < give_up && !e2e::wait_for_exit(run, 0ms)) {
            std::tie(ctx.pid, ctx.pidfd) = find_tavrik();
            if (ctx.pidfd < 0) std::this_thread::sleep_for(200us);
        }
    }
    for (const Step& step : row.steps) {
        bool ok = true;
        switch (step.kind) {
        case Step::Kind::line: {
            int seen = 0;
            ok = e2e::wait_for_line(run, [&](const e2e::Line& l) { return l.text == step.text && ++seen == step.n; });
            if (!ok)
                ADD_FAILURE() << "waiting for \"" << step.text << "\" (" << step.n << " times)\n" << e2e::describe(run);
            break;
        }
        case Step::Kind::records:
        case Step::Kind::more_records: {
            const std::size_t n =
                std::size_t(step.n) + (step.kind == Step::Kind::more_records ? e2e::records_so_far(run) : 0);
            ok = e2e::wait_for_records(run, n);
            if (!ok) ADD_FAILURE() << "waiting for " << n << " records\n" << e2e::describe(run);
            break;
        }
        case Step::Kind::signal:
        case Step::Kind::signal_if_running: {
            mark_stop();
            const bool sent = ctx.pidfd >= 0 ? syscall(SYS_pidfd_send_signal, ctx.pidfd, step.sig, nullptr, 0) == 0
                                             : e2e::send_signal(run, step.sig);
            const Nanos after = e2e::monotonic_now();
            if (sent) {
                if (ctx.first_signal_sent == 0) ctx.first_signal_sent = after;
                ctx.signals_sent.push_back(after);
            } else if (step.kind == Step::Kind::signal) {
                ADD_FAILURE() << "tavrik was gone before signal " << step.sig << "\n" << e2e::describe(run);
                ok = false;
            }
            break;
        }
        case Step::Kind::pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case Step::Kind::close_reader:
            mark_stop();
            e2e::close_stdout_reader(run);
            break;
        case Step::Kind::handlers: {
            // Nothing announces it; the status file is looked at every
            // 200 us, for the signal to follow as soon after as it can.
            const Nanos give_up = e2e::monotonic_now() + 20'000'000'000;
            while (ctx.pid > 0 && !catches_stop_signals(ctx.pid) && e2e::monotonic_now() < give_up)
                std::this_thread::sleep_for(200us);
            ok = ctx.pid > 0 && catches_stop_signals(ctx.pid);
            if (!ok) ADD_FAILURE() << "tavrik never caught SIGINT and SIGTERM\n" << e2e::describe(run);
            break;
        }
        case Step::Kind::freeze: {
            ok = ctx.pidfd >= 0 && syscall(SYS_pidfd_send_signal, ctx.pidfd, SIGSTOP, nullptr, 0) == 0;
            const Nanos give_up = e2e::monotonic_now() + 20'000'000'000;
            while (ok && state_of(ctx.pid) != 'T' && e2e::monotonic_now() < give_up) std::this_thread::sleep_for(200us);
            ok = ok && state_of(ctx.pid) == 'T';
            if (!ok) ADD_FAILURE() << "could not stop tavrik\n" << e2e::describe(run);
            break;
        }
        case Step::Kind::thaw:
            ok = ctx.pidfd >= 0 && syscall(SYS_pidfd_send_signal, ctx.pidfd, SIGCONT, nullptr, 0) == 0;
            if (!ok) ADD_FAILURE() << "could not continue tavrik\n" << e2e::describe(run);
            break;
        case Step::Kind::pause_reading:
            e2e::pause_reading(run);
            break;
        case Step::Kind::resume_reading:
            e2e::resume_reading(run);
            break;
        case Step::Kind::exit_or_line: {
            int seen = 0;
            const bool found =
                e2e::wait_for_line(run, [&](const e2e::Line& l) { return l.text == step.text && ++seen == step.n; });
            // stderr ends with the exit; camsim reports it a moment later.
            if (!found && !e2e::wait_for_exit(run, 10s)) {
                ADD_FAILURE() << "neither an exit nor \"" << step.text << "\" (" << step.n << " times)\n"
                              << e2e::describe(run);
                ok = false;
            }
            break;
        }
        }
        if (!ok) {
            if (ctx.pidfd >= 0) syscall(SYS_pidfd_send_signal, ctx.pidfd, SIGCONT, nullptr, 0);
            e2e::resume_reading(run);
            e2e::send_signal(run, SIGTERM);
            return;
        }
    }
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, LinesStatusAndCamera) {
    const Row& row = GetParam();
    ::testing::Test::RecordProperty("moment", row.moment);

    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.timeout = 45s;
    if (!row.scenario.is_null()) plan.scenario = row.scenario;
    plan.camsim_args = row.camsim_args;
    plan.args = row.tavrik_args;
    plan.waive.damaged_records = row.max_damaged;

    e2e::Run run = e2e::start(plan);
    Ctx ctx;
    run_steps(run, row, ctx);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    if (ctx.pidfd >= 0) close(ctx.pidfd);

    ASSERT_FALSE(r.timed_out) << "hung: killed after " << plan.timeout.count() << " ms";
    // camsim passes on a death by signal N as status 128 + N.
    ASSERT_FALSE(r.exit.signaled || r.exit.code > 128) << "crashed";
    if (!r.exit.signaled && r.exit.code == 70) FAIL() << "camsim refused the row";

    Lines zoom, counting, rest;
    for (const auto& line : e2e::texts(r.lines)) {
        if (is_zoom_line(line))
            zoom.push_back(line);
        else if (is_count_line(line))
            counting.push_back(line);
        else if (is_slow_reader_line(line))
            continue;
        else
            rest.push_back(line);
    }
    const Outcome* outcome = nullptr;
    for (const Outcome& o : row.outcomes)
        if (!outcome && r.exit == e2e::exited(o.status) && matches(o.lines, rest)) outcome = &o;
    if (!outcome) {
        std::ostringstream want;
        for (const Outcome& o : row.outcomes)
            want << "status " << o.status << " (" << o.name << ") with:\n" << show(o.lines);
        FAIL() << "no accepted outcome. Wanted one of:\n"
               << want.str() << "got " << r.exit << " with:\n"
               << show([&] {
                      Pattern p;
                      for (const auto& line : rest) p.push_back(L(line));
                      return p;
                  }());
    }
    ::testing::Test::RecordProperty("outcome", outcome->name);
    EXPECT_TRUE(matches(outcome->zoom, zoom)) << "zoom lines; wanted:\n" << show(outcome->zoom);
    expect_count_lines(r, counting, *outcome);
    if (outcome->frames == Frames::none || outcome->path == Path::error) {
        EXPECT_TRUE(r.stdout_bytes.empty());
    }
    expect_camera_left_as_the_row_says(r, row, *outcome);
    if (ctx.stop_requested != 0) expect_nothing_submitted_after_the_stop(r, ctx.stop_requested);

    if (row.signal_in_setup) {
        // A stop that was in before the first video transfer went out: the
        // set-up still completes (all eight transfers), the loop runs no
        // iteration, nothing is resubmitted, no frame is looked at, and the
        // zoom thread ends before its first read.
        const json* first = iso_submit(r, 1);
        const bool before = first && ctx.first_signal_sent != 0 && ctx.first_signal_sent < t_of(*first);
        ::testing::Test::RecordProperty("signal_landed", before ? "in set-up" : "after set-up");
        // Held with SIGSTOP while it was signalled, tavrik cannot have got
        // past its first steps.
        if (std::any_of(row.steps.begin(), row.steps.end(),
                        [](const Step& s) { return s.kind == Step::Kind::freeze; })) {
            EXPECT_TRUE(before) << "the stop sent at the start came after the first transfer";
        }
        if (first && ctx.first_signal_sent != 0)
            ::testing::Test::RecordProperty("signal_before_first_transfer_us",
                                            std::to_string((t_of(*first) - ctx.first_signal_sent) / 1000));
        if (before) {
            const auto iso = matching(r.trace, [](const json& e) {
                return e.value("ev", std::string()) == "submit" && is_type(e, "iso") && accepted(e);
            });
            EXPECT_EQ(iso.size(), 8u) << "transfers submitted after a stop that came during set-up";
            EXPECT_TRUE(r.records.empty());
            EXPECT_TRUE(counting.empty());
            EXPECT_TRUE(zoom.empty());
        }
    }
    if (ctx.signals_sent.size() > 1) {
        // Where the later signals landed: between the first cancellation and
        // the release of the streaming interface is the drain and the join.
        const json* discard =
            e2e::first_event(r.trace, "discard", [&](const json& e) { return t_of(e) >= ctx.stop_requested; });
        const json* release =
            e2e::first_event(r.trace, "ioctl", [](const json& e) { return is_request(e, "RELEASEINTERFACE", 1); });
        if (discard && release) {
            const auto in_drain = std::count_if(ctx.signals_sent.begin() + 1, ctx.signals_sent.end(),
                                                [&](Nanos t) { return t > t_of(*discard) && t < t_of(*release); });
            ::testing::Test::RecordProperty("later_signals_in_drain", std::to_string(in_drain) + " of " +
                                                                          std::to_string(ctx.signals_sent.size() - 1));
        }
    }
    if (row.check) row.check(r, ctx);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// docs/faults.md is this table written out for viewer developers: one row per
// row here, in the same order, with the same moment and the same exit
// statuses (a row whose outcomes may end differently names each).
TEST(FaultMatrixDoc, TheDocumentedTableIsThisTable) {
    const std::vector<std::vector<std::string>> documented = e2e::doc_table(TAVRIK_FAULTS_DOC, "The matrix");
    const std::vector<Row> table = rows();
    ASSERT_EQ(documented.size(), table.size()) << "rows in docs/faults.md and in the matrix";
    for (size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        ASSERT_GE(documented[i].size(), 6u) << row.name;
        std::set<int> statuses;
        for (const Outcome& o : row.outcomes) statuses.insert(o.status);
        EXPECT_EQ(documented[i][0], row.name) << "row " << i;
        EXPECT_NE(documented[i][2].find(row.moment), std::string::npos)
            << row.name << ": documented moment " << documented[i][2] << ", matrix " << row.moment;
        EXPECT_EQ(e2e::documented_statuses(documented[i][4]), std::vector<int>(statuses.begin(), statuses.end()))
            << row.name << ": documented status " << documented[i][4];
    }
}

}  // namespace
