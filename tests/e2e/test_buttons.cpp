// The camera's buttons, end to end: the photo button arrives as a UVC status
// packet on the VideoControl interrupt endpoint, the zoom buttons as changes
// of a vendor control (extension unit 5, selector 2) that tavrik's second
// thread polls. The emulated camera plays a timeline of presses, status
// packets, zoom values and faults; the checks read tavrik's lines and the
// camera's trace on one CLOCK_MONOTONIC time line.
//
// What is observable and sound: the order of lines in the one stderr pipe is
// the order of their writes; a line's arrival time (Line.t) is later than its
// write; a trace event's time is when the camera saw the request (a reap's
// time is before the program got the answer). Lower bounds built from these
// hold on any machine; upper bounds on latency do not, so there are none.
//
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Nanos;
using e2e::RunResult;
using nlohmann::json;

constexpr Nanos ms = 1'000'000;
// The failed completions tavrik resubmits at once before it backs off.
constexpr std::size_t status_failures_before_retry_e2e = 3;

const std::string clean_exit = "STATUS libusb helper exited cleanly.";
const std::string streaming_started =
    "STATUS Streaming started through libusb. Preview should be active; physical Zoom+/Zoom-/Photo are "
    "handled by helper.";
const std::string photo_enabled_83 = "STATUS Photo interrupt endpoint enabled: 0x83";
const std::string photo_unplugged = "STATUS resubmit photo interrupt: LIBUSB_ERROR_NO_DEVICE";

// Debounce windows of the two buttons.
constexpr Nanos photo_window = 251 * ms;
constexpr Nanos zoom_window = 300 * ms;

// Two clock readings of the same instant can differ by the clock's
// granularity; nothing else is allowed for in the lower bounds.
constexpr Nanos clock_slack = ms / 2;

// --- scenario timeline (times in seconds from the first isochronous submit) --

json press(double at) { return {{"at", at}, {"kind", "press"}}; }
json release(double at) { return {{"at", at}, {"kind", "release"}}; }
json status_packet(double at, const std::string& hex) { return {{"at", at}, {"kind", "status"}, {"data", hex}}; }
json zoom(double at, const std::string& value) { return {{"at", at}, {"kind", "zoom"}, {"value", value}}; }
json zoom_fault(double at, const std::string& fault) { return {{"at", at}, {"kind", "zoom_fault"}, {"fault", fault}}; }
json unplug(double at) { return {{"at", at}, {"kind", "unplug"}}; }

e2e::RunPlan camera_plan(json scenario, std::vector<std::string> args = {}) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = std::move(args);
    return plan;
}

// --- lines ------------------------------------------------------------------

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

std::size_t index_of(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& pred) {
    return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), pred) - lines.begin());
}

bool is_zoom_line(const std::string& line) {
    return starts_with(line, "RAW ZOOM ") || line == "EVENT ZOOM_IN" || line == "EVENT ZOOM_OUT";
}

// The zoom thread's lines, in the order they were written.
std::vector<std::string> zoom_lines(const RunResult& r) {
    std::vector<std::string> out;
    for (const auto& line : r.lines)
        if (is_zoom_line(line.text)) out.push_back(line.text);
    return out;
}

std::vector<Nanos> arrival_times(const RunResult& r, const std::string& text) {
    std::vector<Nanos> out;
    for (const auto& line : r.lines)
        if (line.text == text) out.push_back(line.t);
    return out;
}

// Both threads write standard error. A line handed over in pieces would, sooner
// or later, get a piece of the other thread's line in the middle. Every run's
// post-run checks look for a kind word inside a line and a last line without
// its newline; in these runs every line must also be one of tavrik's kinds,
// which a line torn in two is not.
void expect_lines_known(const RunResult& r) {
    static const std::regex kinds(
        "STATUS [ -~]+|ERROR [ -~]+|EVENT (PHOTO|ZOOM_IN|ZOOM_OUT)|RAW ZOOM [0-9A-F]{2} [0-9A-F]{2}");
    for (std::size_t i = 0; i < r.lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(r.lines[i].text, kinds))
            << "line " << i << " is not a whole line of a known kind: \"" << r.lines[i].text << "\"";
}

// --- the camera's trace -----------------------------------------------------

std::string hex_upper_compact(const std::string& hex) {
    std::string out;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(c)));
    return out;
}

Nanos t_of(const json& event) { return event.value("t", Nanos{0}); }

// One GET_CUR of the zoom control, as the camera saw it: when it was asked,
// how it was answered, and when the program reaped the answer (0: never).
struct ZoomRead {
    Nanos asked = 0;
    Nanos reaped = 0;
    std::string status;  // "ok", "stall" or "hang"
    std::string in;      // the answer's bytes, upper-case hex without blanks
    json control;
};

std::vector<ZoomRead> zoom_reads(const RunResult& r) {
    std::map<long long, Nanos> reap_of;
    for (const auto& reap : e2e::events(r.trace, "reap"))
        if (reap.value("type", "") == "ctrl") reap_of[reap.value("urb", -1LL)] = t_of(reap);
    std::vector<ZoomRead> out;
    for (const auto& c :
         e2e::events(r.trace, "control", [](const json& e) { return e.value("name", "") == "ZOOM GET_CUR"; })) {
        ZoomRead read;
        read.asked = t_of(c);
        const auto it = reap_of.find(c.value("urb", -1LL));
        read.reaped = it == reap_of.end() ? 0 : it->second;
        read.status = c.value("status", "");
        read.in = hex_upper_compact(c.value("in", ""));
        read.control = c;
        out.push_back(std::move(read));
    }
    return out;
}

// The RAW ZOOM lines the camera's answers call for: one for every successful
// two-byte answer that differs from the last one reported. Failed and short
// reads neither report nor forget anything.
std::vector<std::string> raw_zoom_lines_from_answers(const std::vector<ZoomRead>& reads) {
    std::vector<std::string> out;
    std::string remembered;
    for (const auto& read : reads) {
        if (read.status != "ok" || read.in.size() != 4) continue;
        const std::string text = read.in.substr(0, 2) + " " + read.in.substr(2, 2);
        if (text == remembered) continue;
        remembered = text;
        out.push_back("RAW ZOOM " + text);
    }
    return out;
}

std::vector<json> submits_of_type(const RunResult& r, const std::string& type) {
    return e2e::events(r.trace, "submit", [&](const json& e) { return e.value("type", "") == type; });
}

// The zoom control is read with the request the camera knows (class GET_CUR
// to entity 5, selector 2, interface 0, 2 bytes), and the next read comes at
// least one polling period (10 ms at the least) after the answer to the
// previous one: the pause follows the read. A slow machine only makes the
// gaps longer. Hence never more than 100 reads in any one second.
Nanos poll_period(int poll_ms) { return std::max(poll_ms, 10) * ms; }

Nanos answered_at(const ZoomRead& read) { return read.reaped != 0 ? read.reaped : read.asked; }

void expect_zoom_polling(const RunResult& r, int poll_ms) {
    const std::vector<ZoomRead> reads = zoom_reads(r);
    ASSERT_FALSE(reads.empty()) << "the zoom control was never read";
    const Nanos period = poll_period(poll_ms);
    std::size_t bad_requests = 0, early = 0;
    Nanos shortest_gap = period;
    std::size_t first = 0, most_in_a_second = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const json& c = reads[i].control;
        if (c.value("bmRequestType", -1) != 0xA1 || c.value("bRequest", -1) != 0x81 ||
            c.value("wValue", -1) != 0x0200 || c.value("wIndex", -1) != 0x0500 || c.value("wLength", -1) != 2) {
            ++bad_requests;
            ADD_FAILURE() << "zoom read " << i
                          << " is not GET_CUR(entity 5, selector 2, interface 0, 2 bytes): " << c.dump();
        }
        while (reads[i].asked - reads[first].asked >= 1000 * ms) ++first;
        most_in_a_second = std::max(most_in_a_second, i - first + 1);
        if (i == 0) continue;
        const Nanos gap = reads[i].asked - answered_at(reads[i - 1]);
        shortest_gap = std::min(shortest_gap, gap);
        if (gap < period - clock_slack) ++early;
    }
    EXPECT_EQ(early, 0u) << early << " of " << reads.size() << " zoom reads came less than " << period / ms
                         << " ms after the answer to the previous one; the shortest gap was " << shortest_gap / 1000
                         << " us";
    EXPECT_LE(most_in_a_second, 100u) << "zoom reads within one second";
    EXPECT_EQ(bad_requests, 0u);
}

// Start-up and stop as the camera and the pipe see them:
// - the status transfer is submitted before the first isochronous one;
// - the zoom thread reads only once the eight video transfers are submitted
//   (the trace), and its first report follows the streaming-started line in
//   the pipe (so the thread was started after that line was written);
// - at the stop the zoom thread has been joined before alternate setting 0
//   is selected and the interfaces are released: its last read was answered
//   before those requests (the stop cuts the pause after it short).
void expect_start_and_stop_order(const RunResult& r, bool has_status_endpoint) {
    const auto& trace = r.trace;
    auto position = [&](const json* e) { return e ? static_cast<std::size_t>(e - trace.data()) : trace.size(); };
    const json* first_iso =
        e2e::first_event(trace, "submit", [](const json& e) { return e.value("type", "") == "iso"; });
    const json* eighth_iso = e2e::first_event(
        trace, "submit", [](const json& e) { return e.value("type", "") == "iso" && e.value("n", 0) == 8; });
    ASSERT_TRUE(first_iso && eighth_iso) << "fewer than eight isochronous submits";
    const json* first_int =
        e2e::first_event(trace, "submit", [](const json& e) { return e.value("type", "") == "int"; });
    if (has_status_endpoint) {
        ASSERT_NE(first_int, nullptr) << "no interrupt submit";
        EXPECT_LT(position(first_int), position(first_iso));
        EXPECT_LE(t_of(*first_int), t_of(*first_iso));
    } else {
        EXPECT_EQ(first_int, nullptr) << "an interrupt submit without a status endpoint: "
                                      << (first_int ? first_int->dump() : std::string());
    }

    const std::vector<ZoomRead> reads = zoom_reads(r);
    ASSERT_FALSE(reads.empty());
    EXPECT_GT(reads.front().asked, t_of(*eighth_iso)) << "the zoom thread read before streaming had started";

    const std::vector<std::string> lines = e2e::texts(r.lines);
    const std::size_t started_at = index_of(lines, [](const std::string& l) { return l == streaming_started; });
    const std::size_t first_zoom_at = index_of(lines, is_zoom_line);
    EXPECT_LT(started_at, lines.size());
    EXPECT_LT(started_at, first_zoom_at);

    const Nanos joined = answered_at(reads.back()) - clock_slack;
    const auto alt0 = e2e::events(
        trace, "ioctl", [](const json& e) { return e.value("req", "") == "SETINTERFACE" && e.value("alt", -1) == 0; });
    const auto releases =
        e2e::events(trace, "ioctl", [](const json& e) { return e.value("req", "") == "RELEASEINTERFACE"; });
    EXPECT_FALSE(releases.empty());
    if (!alt0.empty()) {
        EXPECT_GE(t_of(alt0.back()), joined) << "alt 0 requested before the zoom thread had ended";
    }
    for (const auto& release : releases)
        EXPECT_GE(t_of(release), joined) << "released before the zoom thread had ended: " << release.dump();
}

// The common end of a run stopped by the viewer: status 0 with the clean-exit
// line last, nothing marked ERROR, every line of a known kind (the post-run
// checks hold the lines to being whole and the camera to being handed back).
void expect_clean_stop(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, clean_exit);
    for (const auto& line : r.lines) EXPECT_FALSE(starts_with(line.text, "ERROR"));
    expect_lines_known(r);
}

// When the program read its clock for a press, as far as the trace can
// tell: no earlier than the camera's reap of the packet or answer that
// carried it (the program gets the data after that), no later than the
// next request the same thread made (it reads the clock before that). A
// loaded machine can put a long way between the two.
struct Stamp {
    Nanos earliest = 0;
    Nanos latest = 0;
};

// Which presses a debounce of `window` reports: a press counts when it
// comes at least `window` after the last reported one, on the program's
// clock. Known only when every gap between two presses lies wholly on one
// side of the window whatever the clock readings within their stamps were;
// nothing when the machine stretched some gap across it.
std::optional<std::vector<bool>> certain_debounce(const std::vector<Stamp>& stamps, Nanos window) {
    std::vector<bool> reported;
    const Stamp* last = nullptr;
    for (const Stamp& stamp : stamps) {
        bool ok = true;
        if (last != nullptr) {
            const Nanos shortest = stamp.earliest - last->latest;
            const Nanos longest = stamp.latest - last->earliest;
            if (shortest >= window + clock_slack) {
                ok = true;
            } else if (longest < window - clock_slack) {
                ok = false;
            } else {
                return std::nullopt;
            }
        }
        if (ok) last = &stamp;
        reported.push_back(ok);
    }
    return reported;
}

// --- every write(2) to standard error, seen from outside ----------------------

// The lines' shape cannot show a line handed over in two writes unless the
// other thread happens to write in between, which takes microseconds to miss.
// strace, attached to the running tavrik, shows every write itself. Started
// and ended here, by its pid; when the machine has no strace, or does not let
// it attach, the check is not made and the test says so.
struct WriteTracer {
    pid_t pid = -1;
    std::filesystem::path out;

    // The tavrik process started by this test run (a descendant of ours).
    static std::optional<pid_t> find_tavrik() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path binary = fs::canonical(e2e::tavrik_binary(), ec);
        if (ec) return std::nullopt;
        auto parent_of = [](pid_t p) -> pid_t {
            const std::string text = e2e::read_small_file("/proc/" + std::to_string(p) + "/stat");
            const auto close = text.rfind(')');
            if (close == std::string::npos) return 0;
            char state = 0;
            int ppid = 0;
            return std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
        };
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::error_code e;
            if (fs::read_symlink(entry.path() / "exe", e) != binary || e) continue;
            const pid_t candidate = std::stoi(name);
            for (pid_t p = candidate, depth = 0; p > 1 && depth < 16; p = parent_of(p), ++depth)
                if (p == getpid()) return candidate;
        }
        return std::nullopt;
    }

    bool attach(pid_t target) {
        out = std::filesystem::temp_directory_path() / ("buttons-strace-" + std::to_string(getpid()) + ".txt");
        const std::string target_text = std::to_string(target);
        const std::string out_text = out.string();
        pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execlp("strace", "strace", "-f", "-qq", "-e", "trace=write,writev", "-e", "signal=none", "-s", "512", "-o",
                   out_text.c_str(), "-p", target_text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid > 0;
    }

    // Detaches strace (SIGINT makes it let go of the process and end).
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

    ~WriteTracer() {
        stop();
        if (!out.empty()) std::filesystem::remove(out);
    }

    // The bytes of every write and writev to fd 2, in order; a write whose
    // bytes strace cut short is marked by a leading NUL.
    std::vector<std::string> stderr_writes() const {
        static const std::regex write_call(R"re(^\d+ +write\(2, "((?:[^"\\]|\\.)*)"(\.\.\.)?, )re");
        static const std::regex writev_call(R"re(^\d+ +writev\(2, \[(.*)\], \d+)re");
        static const std::regex iov(R"re(iov_base="((?:[^"\\]|\\.)*)"(\.\.\.)?)re");
        std::vector<std::string> writes;
        std::ifstream in(out);
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, write_call)) {
                writes.push_back((m[2].matched ? std::string(1, '\0') : "") + unescape(m[1].str()));
            } else if (std::regex_search(line, m, writev_call)) {
                std::string joined;
                const std::string list = m[1].str();
                for (auto it = std::sregex_iterator(list.begin(), list.end(), iov); it != std::sregex_iterator(); ++it)
                    joined += ((*it)[2].matched ? std::string(1, '\0') : "") + unescape((*it)[1].str());
                writes.push_back(joined);
            }
        }
        return writes;
    }

    static std::string unescape(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\' || i + 1 == s.size()) {
                out.push_back(s[i]);
                continue;
            }
            const char c = s[++i];
            switch (c) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'x':
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            default:
                if (c >= '0' && c <= '7') {
                    std::size_t n = 1;
                    while (n < 3 && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '7') ++n;
                    out.push_back(static_cast<char>(std::stoi(s.substr(i, n), nullptr, 8)));
                    i += n - 1;
                } else {
                    out.push_back(c);
                }
            }
        }
        return out;
    }
};

// --- photo button -----------------------------------------------------------

// One run through the status packets a camera sends: the first press right
// after start-up, a bounce 100 ms later, a press 500 ms after the first, and
// then packets that are not presses of stream 1, each far enough from the
// last reported press that only its contents can keep it silent; last a
// press packet with a fifth byte. The endpoint announces 8-byte packets, the
// buffer still holds 16.
TEST(ButtonsPhoto, PressesDebouncedAndOtherStatusPacketsSilent) {
    struct Packet {
        json event;
        std::string data;  // what the camera sends
        bool press;        // 02 01 00 01 ...
        bool reported;     // under the timeline as planned
    };
    const std::vector<Packet> packets = {
        {press(0.0), "02010001", true, true},
        {press(0.1), "02010001", true, false},  // 100 ms after a reported press
        {press(0.5), "02010001", true, true},   // 500 ms after it
        {release(1.0), "02010000", false, false},
        {status_packet(1.4, "02 02 00 01"), "02020001", false, false},  // streaming interface 2
        {status_packet(1.8, "01 01 00 01"), "01010001", false, false},  // VideoControl originator
        {status_packet(2.2, "02 01 01 01"), "02010101", false, false},  // stream error event
        {status_packet(2.6, "02 01 00"), "020100", false, false},       // too short
        {status_packet(3.0, "02 01 00 01 05"), "0201000105", true, true},
    };
    json events = json::array();
    for (const auto& p : packets) events.push_back(p.event);
    events.push_back(zoom(3.3, "5A 5A"));  // a line to wait for once every packet is through
    e2e::Run run = e2e::start(camera_plan({{"camera", {{"status_ep_size", 8}}}, {"events", events}}));
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 5A 5A")) << e2e::describe(run);
    const Nanos signalled = e2e::monotonic_now();
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    expect_clean_stop(r);
    expect_start_and_stop_order(r, true);
    expect_zoom_polling(r, 40);

    // Announced once, after the commit line and before the streaming line.
    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(count_of(lines, photo_enabled_83), 1u);
    const std::size_t commit_at =
        index_of(lines, [](const std::string& l) { return starts_with(l, "STATUS UVC commit:"); });
    const std::size_t enabled_at = index_of(lines, [](const std::string& l) { return l == photo_enabled_83; });
    const std::size_t started_at = index_of(lines, [](const std::string& l) { return l == streaming_started; });
    EXPECT_LT(commit_at, enabled_at);
    EXPECT_LT(enabled_at, started_at);

    // The camera handed over every packet, in order, each to a transfer of
    // 16 bytes, and the transfer went back after each one: the first submit
    // plus one per packet, and none after the stop's cancellation. (A packet
    // only comes while a transfer waits for it, so every packet but the last
    // shows its resubmit; the one after the last packet is missing only when
    // the stop came before its handler ran, which a loaded machine may make
    // happen after the line we wait for.)
    const auto int_submits = submits_of_type(r, "int");
    for (const auto& s : int_submits) EXPECT_EQ(s.value("len", -1), 16) << s.dump();
    const auto packet_reaps =
        e2e::events(r.trace, "reap", [](const json& e) { return e.value("type", "") == "int" && e.contains("data"); });
    ASSERT_EQ(packet_reaps.size(), packets.size());
    EXPECT_LE(int_submits.size(), packets.size() + 1);
    EXPECT_GE(int_submits.size(), packets.size());
    const bool last_handled_before_stop = std::any_of(int_submits.begin(), int_submits.end(), [&](const json& s) {
        return t_of(s) > t_of(packet_reaps.back()) && t_of(s) < signalled;
    });
    if (last_handled_before_stop) {
        EXPECT_EQ(int_submits.size(), packets.size() + 1);
    }
    // The stop's cancellation: the first DISCARDURB after the signal that
    // takes a status or video URB off the bus (one that fails names no URB,
    // and may also be libusb giving up on a zoom read that a loaded machine
    // had left unreaped).
    const json* stopped = e2e::first_event(r.trace, "discard", [&](const json& e) {
        return t_of(e) >= signalled && (e.value("type", "") == "int" || e.value("type", "") == "iso");
    });
    ASSERT_NE(stopped, nullptr) << "nothing was cancelled at the stop";
    for (const auto& s : int_submits)
        EXPECT_LT(t_of(s), t_of(*stopped)) << "status transfer submitted after the stop's cancellation: " << s.dump();

    // Where each press was handled: after its reap, before the handler's
    // resubmit (the line is written first), or the end of the run.
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_NE(end, nullptr);
    std::vector<Stamp> press_stamps;
    std::vector<Nanos> press_times;
    std::vector<bool> planned;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(hex_upper_compact(packet_reaps[i].value("data", "")), packets[i].data) << packet_reaps[i].dump();
        if (!packets[i].press) continue;
        const Nanos reaped = t_of(packet_reaps[i]);
        const json* resubmit = e2e::first_event(
            r.trace, "submit", [&](const json& e) { return e.value("type", "") == "int" && t_of(e) > reaped; });
        press_stamps.push_back({reaped, resubmit != nullptr ? t_of(*resubmit) : t_of(*end)});
        press_times.push_back(reaped);
        planned.push_back(packets[i].reported);
    }
    const std::optional<std::vector<bool>> decided = certain_debounce(press_stamps, photo_window);
    if (!decided) GTEST_SKIP() << "the machine stretched the timeline across the debounce window";
    const std::vector<bool>& reported = *decided;
    if (reported != planned) std::printf("note: the machine stretched the timeline; checked against what it made\n");

    // One line per reported press, each after the packet that caused it.
    const std::vector<Nanos> photo_lines = arrival_times(r, "EVENT PHOTO");
    std::vector<Nanos> reported_at;
    for (std::size_t i = 0; i < press_times.size(); ++i)
        if (reported[i]) reported_at.push_back(press_times[i]);
    ASSERT_EQ(photo_lines.size(), reported_at.size());
    for (std::size_t k = 0; k < photo_lines.size(); ++k)
        EXPECT_GT(photo_lines[k], reported_at[k]) << "EVENT PHOTO " << k << " arrived before its press was reaped";
}

// A camera without a status endpoint streams as usual; its presses go
// nowhere. The same run has a long zoom period: a stop requested right after
// a zoom read does not wait for the thread's 1500 ms pause to be over (the
// stop wakes the thread), so the process ends before the next read was due.
TEST(ButtonsNoStatusEndpoint, StreamsWithoutPhotoLinesAndStopCutsTheZoomPauseShort) {
    const json scenario = {{"camera", {{"status_endpoint", false}}},
                           {"events", {press(0.0), press(0.4), zoom(1.0, "0A FF")}}};
    e2e::Run run = e2e::start(camera_plan(scenario, {"--zoom-poll-ms", "1500"}));
    // Frames first (normally long there by the time of the zoom line), so
    // that a slow machine cannot leave the run with fewer than it checks.
    EXPECT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    // The second read, about 1.5 s in, sees the new value.
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 0A FF")) << e2e::describe(run);
    const Nanos signalled = e2e::monotonic_now();
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    expect_clean_stop(r);
    expect_start_and_stop_order(r, false);
    expect_zoom_polling(r, 1500);

    const std::vector<std::string> lines = e2e::texts(r.lines);
    for (const auto& line : lines) {
        EXPECT_FALSE(starts_with(line, "STATUS Photo interrupt"));
        EXPECT_NE(line, "EVENT PHOTO");
    }
    EXPECT_GE(r.records.size(), 10u);
    EXPECT_EQ(zoom_lines(r), (std::vector<std::string>{"RAW ZOOM 00 00", "RAW ZOOM 0A FF"}));
    // The presses did happen; the camera had nowhere to send them.
    EXPECT_EQ(e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", "") == "press"; }).size(), 2u);

    const std::vector<ZoomRead> reads = zoom_reads(r);
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_TRUE(end && !reads.empty());
    const Nanos last_answer = answered_at(reads.back());
    // The end event is written once camsim has seen tavrik exit: later than the exit.
    EXPECT_LT(t_of(*end) - last_answer, 1500 * ms)
        << "exit " << (t_of(*end) - last_answer) / ms << " ms after the last zoom answer; signal sent "
        << (signalled - last_answer) / ms << " ms after it";
}

// The status transfer cannot be submitted at all: one line says so, no other
// photo line follows, streaming goes on and the run stops cleanly. Needs the
// camera to fail the SUBMITURB of its status endpoint (faults.status_submit).
TEST(ButtonsPhoto, FirstSubmitFailingCostsOnlyThePhotoButton) {
    const json scenario = {{"faults", {{"status_submit", "ENOMEM"}}},
                           {"events", {press(0.0), press(0.4), zoom(0.8, "5A 5A")}}};
    e2e::Run run = e2e::start(camera_plan(scenario));
    // The frames checked below are waited for, not counted on.
    e2e::wait_for_records(run, 10);
    const bool reached = e2e::wait_for_line(run, "RAW ZOOM 5A 5A");
    if (reached) e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    if (r.exit == e2e::exited(70)) {
        for (const auto& line : r.lines)
            if (starts_with(line.text, "camsim:") && line.text.find("status_submit") != std::string::npos)
                GTEST_SKIP() << "camsim cannot fail the status endpoint's submit yet: " << line.text;
    }
    ASSERT_TRUE(reached);

    expect_clean_stop(r);
    expect_start_and_stop_order(r, true);
    expect_zoom_polling(r, 40);
    const std::vector<std::string> lines = e2e::texts(r.lines);
    const std::string failed = "STATUS Photo interrupt submit failed: LIBUSB_ERROR_NO_MEM";
    EXPECT_EQ(count_of(lines, failed), 1u);
    const std::size_t commit_at =
        index_of(lines, [](const std::string& l) { return starts_with(l, "STATUS UVC commit:"); });
    const std::size_t failed_at = index_of(lines, [&](const std::string& l) { return l == failed; });
    const std::size_t started_at = index_of(lines, [](const std::string& l) { return l == streaming_started; });
    EXPECT_LT(commit_at, failed_at);
    EXPECT_LT(failed_at, started_at);
    for (const auto& line : lines) {
        if (line == failed) continue;
        EXPECT_FALSE(starts_with(line, "STATUS Photo interrupt") || starts_with(line, "STATUS resubmit photo"));
        EXPECT_NE(line, "EVENT PHOTO");
    }
    EXPECT_GE(r.records.size(), 10u);
    const auto int_submits = submits_of_type(r, "int");
    ASSERT_EQ(int_submits.size(), 1u) << "the failed transfer must not be tried again";
    EXPECT_EQ(int_submits[0].value("errno", ""), "ENOMEM") << int_submits[0].dump();
}

// The camera goes away while streaming: the status transfer comes back with
// the device gone, its resubmission fails, one line says so and the photo
// button is silent from then on; the zoom thread keeps polling without a
// word. The viewer's SIGTERM still ends the run cleanly. The zoom control
// already reads 33 00 at start-up: the very first read is a zoom-in.
TEST(ButtonsUnplug, OneResubmitLineThenSilenceAndACleanStop) {
    const json scenario = {{"zoom", "33 00"}, {"events", {press(0.2), unplug(0.6)}}};
    e2e::Run run = e2e::start(camera_plan(scenario));
    ASSERT_TRUE(e2e::wait_for_line(run, photo_unplugged)) << e2e::describe(run);
    // Nothing more may come of the unplug, and no line tells that nothing
    // did: give a transfer that keeps being tried a while to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, clean_exit);
    expect_lines_known(r);
    expect_start_and_stop_order(r, true);
    expect_zoom_polling(r, 40);

    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(count_of(lines, photo_unplugged), 1u);
    EXPECT_EQ(count_of(lines, "EVENT PHOTO"), 1u);
    // The zoom thread's first read (if it came before the unplug, as it does
    // unless the machine is very slow) reports 33 00, and zoom-in with it.
    const std::vector<ZoomRead> answered = zoom_reads(r);
    const bool read_before_unplug = std::any_of(answered.begin(), answered.end(),
                                                [](const ZoomRead& z) { return z.status == "ok" && z.in == "3300"; });
    const std::vector<std::string> expected_zoom =
        read_before_unplug ? std::vector<std::string>{"RAW ZOOM 33 00", "EVENT ZOOM_IN"} : std::vector<std::string>();
    EXPECT_EQ(zoom_lines(r), expected_zoom);
    if (!read_before_unplug) std::printf("note: the camera was gone before the first zoom read\n");

    const json* gone =
        e2e::first_event(r.trace, "event", [](const json& e) { return e.value("kind", "") == "unplug"; });
    ASSERT_NE(gone, nullptr);
    std::size_t int_after = 0, ctrl_after = 0;
    for (const auto& s : e2e::events(r.trace, "submit", [&](const json& e) { return t_of(e) > t_of(*gone); })) {
        if (s.value("type", "") == "int") {
            ++int_after;
            EXPECT_EQ(s.value("errno", ""), "ENODEV") << s.dump();
        }
        if (s.value("type", "") == "ctrl" && s.value("errno", "") == "ENODEV") ++ctrl_after;
    }
    EXPECT_EQ(int_after, 1u) << "the status transfer is tried once after the unplug, then stays idle";
    // The zoom thread follows the camera: it ends with the connection, so
    // the vanished camera is read once or twice more at most (the read in
    // flight at the unplug, and one begun before the loss was noticed),
    // not for as long as tavrik waits for the camera to come back.
    EXPECT_LE(ctrl_after, 2u) << "the zoom thread went on polling the vanished camera";
    EXPECT_EQ(count_of(lines, "STATUS Camera disconnected."), 1u);
}

// --- a halted or failing status endpoint ----------------------------------------

json status_event(double at, const char* kind) { return {{"at", at}, {"kind", kind}}; }

const std::string endpoint_up = "STATUS Photo button endpoint working again.";
std::string endpoint_down(const std::string& status) {
    return "STATUS Photo button endpoint stopped working: " + status;
}

// CPU time (user + system) of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    const std::string text = e2e::read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct EndpointCase {
    const char* name;
    json scenario;
    const char* status;  // libusb's name for the failed completions
    bool recovers;       // the endpoint works again during the run
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class ButtonsStatusEndpoint : public ::testing::TestWithParam<EndpointCase> {};

// The status endpoint halts or fails, from the start or in mid-run. After a
// few failed completions one line says the photo button endpoint stopped
// working; tavrik clears the halt once and retries a few times a second from
// its event loop, never in a tight loop. Where the endpoint comes back (the
// halt cleared, or the failure over), the retry stays on it, a second line
// says so, and the press the camera held back meanwhile arrives. Video is
// not touched.
TEST_P(ButtonsStatusEndpoint, OneLineEachWayAFewRetriesASecondAndVideoGoesOn) {
    const EndpointCase& c = GetParam();
    e2e::Run run = e2e::start(camera_plan(c.scenario));
    const std::string down = endpoint_down(c.status);
    ASSERT_TRUE(e2e::wait_for_line(run, down)) << e2e::describe(run);
    double cpu = -1, window = 0;
    if (c.recovers) {
        ASSERT_TRUE(e2e::wait_for_line(run, endpoint_up)) << e2e::describe(run);
        ASSERT_TRUE(e2e::wait_for_line(run, "EVENT PHOTO")) << e2e::describe(run);
        ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << e2e::describe(run);
    } else {
        // Five seconds of streaming against an endpoint that never comes back.
        const auto pid = e2e::program_pid(run);
        ASSERT_TRUE(pid.has_value()) << e2e::describe(run);
        const double before = cpu_seconds(*pid);
        const Nanos from = e2e::monotonic_now();
        ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 150)) << e2e::describe(run);
        window = double(e2e::monotonic_now() - from) / 1e9;
        cpu = cpu_seconds(*pid) - before;
    }
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    expect_clean_stop(r);
    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(count_of(lines, down), 1u);
    EXPECT_EQ(count_of(lines, endpoint_up), c.recovers ? 1u : 0u);
    EXPECT_EQ(count_of(lines, "EVENT PHOTO"), c.recovers ? 1u : 0u);
    if (c.recovers) {
        const auto at = [&](const std::string& text) {
            return index_of(lines, [&](const std::string& l) { return l == text; });
        };
        EXPECT_LT(at(down), at(endpoint_up));
        EXPECT_LT(at(endpoint_up), at("EVENT PHOTO"));
    }
    for (const auto& line : lines) EXPECT_FALSE(starts_with(line, "STATUS resubmit photo")) << line;
    EXPECT_GE(r.records.size(), 20u);

    // The halt cleared once; the retries at most ten a second: in any one
    // second of the trace after the first failures (a few at once), and on
    // average over the run.
    const auto clears = e2e::events(r.trace, "ioctl", [](const json& e) { return e.value("req", "") == "CLEAR_HALT"; });
    EXPECT_EQ(clears.size(), 1u);
    const auto submits = submits_of_type(r, "int");
    ASSERT_GE(submits.size(), 4u);
    const auto t_of = [](const json& e) { return e.value("t", Nanos{0}); };
    std::size_t worst = 0;
    for (std::size_t i = status_failures_before_retry_e2e; i < submits.size(); ++i) {
        std::size_t j = i;
        while (j < submits.size() && t_of(submits[j]) - t_of(submits[i]) < 1'000'000'000) ++j;
        worst = std::max(worst, j - i);
    }
    EXPECT_LE(worst, 10u) << "status submissions in one second";
    RecordProperty("status_submits_in_worst_second", static_cast<int>(worst));
    if (cpu >= 0) {
        RecordProperty("tavrik_cpu_percent", std::to_string(100.0 * cpu / window));
        RecordProperty("status_submits_total", static_cast<int>(submits.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Halts, ButtonsStatusEndpoint,
    ::testing::Values(EndpointCase{"HaltedFromTheStart",
                                   {{"faults", {{"status_stall", true}}}, {"events", {press(2.5)}}},
                                   "LIBUSB_TRANSFER_STALL",
                                   true},
                      EndpointCase{"HaltedInMidRun",
                                   {{"events", {status_event(0.5, "status_halt"), press(2.5)}}},
                                   "LIBUSB_TRANSFER_STALL",
                                   true},
                      EndpointCase{"FailingForAWhile",
                                   {{"events",
                                     {{{"at", 0.5}, {"kind", "status_fail"}, {"errno", "EPROTO"}},
                                      status_event(2.0, "status_ok"),
                                      press(3.5)}}},
                                   "LIBUSB_TRANSFER_ERROR",
                                   true},
                      EndpointCase{"FailingWhateverTheHostDoes",
                                   {{"faults", {{"status_fail", "EPROTO"}}}, {"events", {press(1.0)}}},
                                   "LIBUSB_TRANSFER_ERROR",
                                   false}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; });

// --- zoom buttons -------------------------------------------------------------

// One run through a zoom timeline, polled every 20 ms:
//   00 00 at start, 33 00, 00 00, 32 00 (400 ms and more apart): both events;
//   33 00 and 150 ms later 32 00: the shared window keeps the zoom-out back;
//   0A FF: upper-case hexadecimal;
//   then the control stalls, never answers, answers one byte, and recovers
//   with the value it had: no line at all, the value is still remembered;
//   33 00 at last: polling went on through the faults.
TEST(ButtonsZoom, ValueChangesEventsAndSilentFaults) {
    const json scenario = {
        {"events",
         {zoom(0.4, "33 00"), zoom(0.8, "00 00"), zoom(1.2, "32 00"), zoom(1.6, "33 00"), zoom(1.75, "32 00"),
          zoom(2.0, "0A FF"), zoom_fault(2.2, "stall"), zoom_fault(2.6, "timeout"), zoom_fault(3.0, "short"),
          zoom_fault(3.4, "none"), zoom(3.6, "33 00"), zoom(4.0, "5A 5A")}}};
    e2e::Run run = e2e::start(camera_plan(scenario, {"--zoom-poll-ms", "20"}));
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 5A 5A")) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    expect_clean_stop(r);
    expect_start_and_stop_order(r, true);
    expect_zoom_polling(r, 20);

    // Every change the camera answered is one RAW ZOOM line, and nothing else is.
    const std::vector<ZoomRead> reads = zoom_reads(r);
    std::vector<std::string> raw;
    for (const auto& line : zoom_lines(r))
        if (starts_with(line, "RAW ZOOM ")) raw.push_back(line);
    EXPECT_EQ(raw, raw_zoom_lines_from_answers(reads));

    // The faults were really met.
    auto count_reads = [&](const std::function<bool(const ZoomRead&)>& pred) {
        return std::count_if(reads.begin(), reads.end(), pred);
    };
    EXPECT_GE(count_reads([](const ZoomRead& z) { return z.status == "stall"; }), 1);
    EXPECT_GE(count_reads([](const ZoomRead& z) { return z.status == "hang"; }), 1);
    EXPECT_GE(count_reads([](const ZoomRead& z) { return z.status == "ok" && z.in.size() == 2; }), 1);
    // A read the camera never answers is given up after the 80 ms timeout:
    // not sooner, and (generously) not anywhere near a stop-delaying second.
    // libusb starts the timeout when the program submits, which the camera
    // sees a little later (the request goes through umockdev's socket); the
    // submit itself comes only after the pause that follows the previous
    // read's answer, so the timeout cannot have started before that.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const ZoomRead& read = reads[i];
        if (read.status != "hang") continue;
        ASSERT_NE(read.reaped, 0) << "an unanswered zoom read was never taken back: " << read.control.dump();
        ASSERT_GT(i, 0u) << "the very first zoom read hung: " << read.control.dump();
        const Nanos submitted_after = answered_at(reads[i - 1]) + poll_period(20);
        EXPECT_GE(read.reaped - submitted_after, 80 * ms - clock_slack)
            << "taken back " << (read.reaped - submitted_after) / 1000
            << " us after the pause ended: " << read.control.dump();
        EXPECT_LT(read.reaped - read.asked, 500 * ms) << read.control.dump();
    }

    // Where the zoom presses were read, and which of them the 300 ms window
    // lets through. The program reads its clock after the answer was reaped
    // and before the pause that precedes its next read.
    std::vector<Stamp> press_stamps;
    std::vector<bool> reported_seen;  // from the lines: an EVENT right after its RAW ZOOM line
    {
        const std::vector<std::string> zl = zoom_lines(r);
        std::size_t change = 0;  // the k-th change answered is the k-th RAW ZOOM line (checked above)
        std::string remembered;
        const json* end = e2e::first_event(r.trace, "end");
        ASSERT_NE(end, nullptr);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const ZoomRead& read = reads[i];
            if (read.status != "ok" || read.in.size() != 4 || read.in == remembered) continue;
            remembered = read.in;
            std::size_t line = 0;
            for (std::size_t seen = 0; line < zl.size(); ++line)
                if (starts_with(zl[line], "RAW ZOOM ") && seen++ == change) break;
            ++change;
            if (read.in != "3300" && read.in != "3200") continue;
            const Nanos before_next = i + 1 < reads.size() ? reads[i + 1].asked - poll_period(20) : t_of(*end);
            press_stamps.push_back({read.reaped, before_next + clock_slack});
            reported_seen.push_back(line + 1 < zl.size() && starts_with(zl[line + 1], "EVENT "));
        }
    }
    const std::optional<std::vector<bool>> decided = certain_debounce(press_stamps, zoom_window);
    if (!decided) GTEST_SKIP() << "the machine stretched the timeline across the debounce window";
    EXPECT_EQ(reported_seen, *decided) << "zoom presses reported, against the 300 ms window";
    const std::vector<bool> planned = {true, true, true, false, true};
    if (*decided != planned) {
        std::printf("note: the machine stretched the timeline; checked against what it made\n");
        return;
    }
    EXPECT_EQ(zoom_lines(r),
              (std::vector<std::string>{"RAW ZOOM 00 00", "RAW ZOOM 33 00", "EVENT ZOOM_IN", "RAW ZOOM 00 00",
                                        "RAW ZOOM 32 00", "EVENT ZOOM_OUT", "RAW ZOOM 33 00", "EVENT ZOOM_IN",
                                        "RAW ZOOM 32 00", "RAW ZOOM 0A FF", "RAW ZOOM 33 00", "EVENT ZOOM_IN",
                                        "RAW ZOOM 5A 5A"}));
}

// A camera that stops answering the zoom read while the connection ends
// under it: the viewer's stop, or an unplug (the camera then comes back and
// is read again). Polled every 10 ms, a read is on the bus waiting for its
// 80 ms timeout nearly all the time. The connection's end must cancel and
// take back the read in flight before the interfaces go back (the handle is
// never closed under it), the zoom thread must ask nothing more of the camera
// once the stop took effect, and the stop must not hang on a read nobody
// answers.
struct UnansweredReadCase {
    const char* name;
    bool unplug;  // unplugged mid-read and plugged in again before the stop
};

void PrintTo(const UnansweredReadCase& c, std::ostream* os) { *os << c.name; }

class ButtonsZoomUnanswered : public ::testing::TestWithParam<UnansweredReadCase> {};

TEST_P(ButtonsZoomUnanswered, ReadInFlightIsTakenBackAndTheEndIsQuick) {
    const UnansweredReadCase& c = GetParam();
    json events = json::array({zoom(0.0, "33 00"), zoom_fault(0.3, "timeout")});
    if (c.unplug) {
        events.push_back(unplug(0.8));
        events.push_back({{"at", 1.3}, {"kind", "replug"}});
        // The camera comes back as new: answering, until it stops again.
        events.push_back(zoom_fault(1.35, "timeout"));
    }
    e2e::Run run = e2e::start(camera_plan({{"events", events}}, {"--zoom-poll-ms", "10"}));
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 33 00")) << e2e::describe(run);
    if (c.unplug) {
        ASSERT_TRUE(e2e::wait_for_line(run, "STATUS Camera reconnected.")) << e2e::describe(run);
    }
    // Several unanswered reads in this connection, one of them on the bus now.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const Nanos signalled = e2e::monotonic_now();
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    const std::vector<std::string> lines = e2e::texts(r.lines);
    expect_zoom_polling(r, 10);
    // One press line from the first read, and the unanswered reads say
    // nothing. The camera that came back answers 00 00 until it stops
    // answering (unless a slow machine set it up only after that).
    std::vector<std::string> zoom_expected = {"RAW ZOOM 33 00", "EVENT ZOOM_IN"};
    if (c.unplug) {
        // The unplug costs the video transfers their resubmission (ERROR
        // lines) and the connection; the stop is clean all the same.
        EXPECT_EQ(r.exit, e2e::exited(0));
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().text, clean_exit);
        expect_lines_known(r);
        EXPECT_EQ(count_of(lines, "STATUS Camera disconnected."), 1u);
        if (count_of(lines, "RAW ZOOM 00 00") != 0) zoom_expected.emplace_back("RAW ZOOM 00 00");
    } else {
        expect_clean_stop(r);
        expect_start_and_stop_order(r, true);
    }
    EXPECT_EQ(zoom_lines(r), zoom_expected);

    const std::vector<ZoomRead> reads = zoom_reads(r);
    const auto releases =
        e2e::events(r.trace, "ioctl", [](const json& e) { return e.value("req", "") == "RELEASEINTERFACE"; });
    ASSERT_FALSE(releases.empty());
    const json* last_release = &releases.back();
    const json* gone =
        e2e::first_event(r.trace, "event", [](const json& e) { return e.value("kind", "") == "unplug"; });
    std::size_t hung_after_stop = 0, hung = 0;
    for (const ZoomRead& read : reads) {
        if (read.status != "hang") continue;
        ++hung;
        // A read the unplug took with the camera is never reaped from it.
        if (gone && read.asked < t_of(*gone) && read.reaped == 0) continue;
        ASSERT_NE(read.reaped, 0) << "a zoom read never taken back: " << read.control.dump();
        if (read.asked > signalled) ++hung_after_stop;
        if (!gone || read.asked > t_of(*gone)) {
            EXPECT_LT(read.reaped, t_of(*last_release))
                << "the interfaces went back under a zoom read in flight: " << read.control.dump();
        }
    }
    EXPECT_GE(hung, 2u) << "the camera hardly left a read unanswered";
    EXPECT_LE(hung_after_stop, 1u) << "the zoom thread went on reading after the stop";
    // Generous: the old synchronous read waited out its 80 ms at worst.
    ASSERT_NE(r.exited_at, 0);
    EXPECT_LT(r.exited_at - signalled, 2000 * ms) << "the stop hung on the unanswered read";
    std::printf("note: exit %.1f ms after the signal\n", double(r.exited_at - signalled) / double(ms));
}

INSTANTIATE_TEST_SUITE_P(Ends, ButtonsZoomUnanswered,
                         ::testing::Values(UnansweredReadCase{"Stop", false},
                                           UnansweredReadCase{"UnplugThenStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each write to standard error that strace saw carries whole lines.
void expect_whole_lines_per_write(const std::vector<std::string>& writes) {
    if (writes.empty()) {
        std::printf("note: no strace view of the writes (strace missing or not allowed to attach)\n");
        return;
    }
    std::size_t torn = 0;
    for (const auto& w : writes) {
        const bool whole = !w.empty() && w.front() != '\0' && w.back() == '\n';
        if (!whole && torn++ < 5) ADD_FAILURE() << "a write to standard error that tears a line: \"" << w << "\"";
    }
    EXPECT_EQ(torn, 0u) << "of " << writes.size() << " writes to standard error";
    EXPECT_GE(writes.size(), 40u) << "strace saw too few writes to tell";
}

// Both threads write at full tilt while frames stream: the zoom value changes
// every 10 ms and is polled at the floor of 10 ms (--zoom-poll-ms 0), so
// nearly every read is a RAW ZOOM line; on the main thread the photo button
// is pressed every 400 ms (on endpoint 0x8a) and every third video transfer
// fails, each failure a status line. No line may come out torn or mixed, no
// zoom change may be lost, the zoom events keep their window, every press is
// reported. (A line handed over in two writes shows up here only when the
// other thread writes in between; this run makes that likely, not certain.)
TEST(ButtonsStress, LinesOfBothThreadsStayWholeWhileValuesChangeEveryPoll) {
    const std::vector<std::string> values = {"00 00", "33 00", "01 02", "32 00", "0A FF", "FF 00", "33 01", "31 00"};
    json events = json::array();
    int n = 0;
    for (double at = 0.1; at < 2.1; at += 0.010) events.push_back(zoom(at, values[n++ % values.size()]));
    constexpr int presses = 5;
    for (int k = 0; k < presses; ++k) events.push_back(press(0.05 + 0.4 * k));
    events.push_back(zoom(2.2, "7E 7E"));
    json failing_transfers = json::array();
    for (int k = 20; k < 600; k += 3) failing_transfers.push_back({{"n", k}, {"status", "EPROTO"}});
    const json scenario = {{"camera", {{"status_ep", "0x8a"}, {"status_ep_size", 64}}},
                           {"events", events},
                           {"faults", {{"urbs", failing_transfers}}}};
    e2e::Run run = e2e::start(camera_plan(scenario, {"--zoom-poll-ms", "0", "--width", "640", "--height", "480"}));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_started)) << e2e::describe(run);
    WriteTracer tracer;
    const std::optional<pid_t> tavrik = WriteTracer::find_tavrik();
    if (tavrik) tracer.attach(*tavrik);
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 7E 7E")) << e2e::describe(run);
    tracer.stop();
    // The frames checked below are waited for, not counted on.
    EXPECT_TRUE(e2e::wait_for_records(run, 20)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    // Each write to standard error carries whole lines, newline included.
    expect_whole_lines_per_write(tracer.stderr_writes());

    expect_clean_stop(r);
    expect_start_and_stop_order(r, true);
    expect_zoom_polling(r, 0);
    EXPECT_GE(r.records.size(), 20u);

    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(count_of(lines, "STATUS Photo interrupt endpoint enabled: 0x8a"), 1u);
    for (const auto& s : submits_of_type(r, "int")) EXPECT_EQ(s.value("len", -1), 64) << s.dump();

    const std::vector<ZoomRead> reads = zoom_reads(r);
    const std::vector<std::string> zl = zoom_lines(r);
    std::vector<std::string> raw;
    for (const auto& line : zl)
        if (starts_with(line, "RAW ZOOM ")) raw.push_back(line);
    const std::vector<std::string> expected_raw = raw_zoom_lines_from_answers(reads);
    EXPECT_EQ(raw, expected_raw);
    // While the camera changed the value every 10 ms, most reads answered
    // met a new value: reads at least 10 ms apart see the same one only when
    // they fall on the same step of the eight-value cycle. How many reads
    // there were depends on the machine; this holds for any number of them.
    const auto changes = e2e::events(r.trace, "event", [](const json& e) {
        return e.value("kind", "") == "zoom" && hex_upper_compact(e.value("value", "")) != "7E7E";
    });
    ASSERT_FALSE(changes.empty());
    std::size_t while_changing = 0, new_value = 0;
    {
        std::string previous;
        for (const auto& read : reads) {
            if (read.status != "ok" || read.in.size() != 4) continue;
            if (read.asked > t_of(changes.front()) && read.asked < t_of(changes.back())) {
                ++while_changing;
                if (read.in != previous) ++new_value;
            }
            previous = read.in;
        }
    }
    EXPECT_GE(while_changing, 1u) << "no zoom read while the value changed";
    EXPECT_GE(2 * new_value, while_changing)
        << "only " << new_value << " of " << while_changing << " zoom reads met a new value";
    std::printf("zoom reads while the value changed: %zu, with a new value: %zu\n", while_changing, new_value);

    // A zoom event follows the RAW ZOOM line of its value directly, and
    // events are at least 300 ms apart, so over the polling time there can be
    // no more of them than that allows.
    std::size_t zoom_events = 0;
    for (std::size_t i = 0; i < zl.size(); ++i) {
        if (zl[i] == "EVENT ZOOM_IN") {
            EXPECT_TRUE(i > 0 && zl[i - 1] == "RAW ZOOM 33 00") << "line " << i;
        }
        if (zl[i] == "EVENT ZOOM_OUT") {
            EXPECT_TRUE(i > 0 && zl[i - 1] == "RAW ZOOM 32 00") << "line " << i;
        }
        if (starts_with(zl[i], "EVENT ")) ++zoom_events;
    }
    ASSERT_FALSE(reads.empty());
    const Nanos polled = reads.back().reaped - reads.front().asked;
    EXPECT_GE(zoom_events, 1u);
    EXPECT_LE(zoom_events, static_cast<std::size_t>(polled / zoom_window) + 1);

    // Every press is reported. The presses come 400 ms apart, but a loaded
    // machine may reap two of them closer than the debounce window: then
    // what the window lets through is read off the trace (the program reads
    // its clock after the reap, before the resubmit), and where even that
    // cannot tell, the count is not checked.
    std::vector<Stamp> press_stamps;
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_NE(end, nullptr);
    for (const json& reap : e2e::events(r.trace, "reap", [](const json& e) {
             return e.value("type", "") == "int" && hex_upper_compact(e.value("data", "")).rfind("02010001", 0) == 0;
         })) {
        const json* resubmit = e2e::first_event(
            r.trace, "submit", [&](const json& e) { return e.value("type", "") == "int" && t_of(e) > t_of(reap); });
        press_stamps.push_back({t_of(reap), resubmit != nullptr ? t_of(*resubmit) : t_of(*end)});
    }
    ASSERT_EQ(press_stamps.size(), static_cast<std::size_t>(presses));
    const std::optional<std::vector<bool>> decided = certain_debounce(press_stamps, photo_window);
    if (!decided) {
        std::printf("note: the machine stretched the presses across the debounce window; count not checked\n");
        return;
    }
    EXPECT_EQ(count_of(lines, "EVENT PHOTO"),
              static_cast<std::size_t>(std::count(decided->begin(), decided->end(), true)));
    if (std::count(decided->begin(), decided->end(), true) != presses)
        std::printf("note: the machine brought two presses within the debounce window\n");
}

// --- press latency, for the README ---------------------------------------------

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_figures(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    std::printf("%-34s n=%zu  median %.3f ms  p90 %.3f ms  worst %.3f ms  best %.3f ms\n", what, v.size(), median_of(v),
                v[v.size() * 9 / 10], v.back(), v.front());
}

// Fifty photo presses 350 ms apart, from the moment the camera sent the
// status packet (the trace's press event) to the moment the viewer read the
// "EVENT PHOTO" line; with its two halves (camera to reap, reap to line) and,
// from the same run, a zoom change to its RAW ZOOM line at the default 40 ms
// period. Prints figures, asserts only that every press came through.
// Run with --gtest_also_run_disabled_tests --gtest_filter='ButtonsLatency*'.
TEST(ButtonsLatency, DISABLED_PressToEventPhotoLine) {
    constexpr int presses = 50;
    json events = json::array();
    for (int k = 0; k < presses; ++k) {
        events.push_back(press(0.3 + 0.35 * k));
        events.push_back(zoom(0.3 + 0.35 * k + 0.175, k % 2 ? "01 00" : "02 00"));
    }
    events.push_back(zoom(0.3 + 0.35 * presses + 0.1, "7E 7E"));
    e2e::Run run = e2e::start(camera_plan({{"events", events}}));
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 7E 7E", std::chrono::milliseconds(60000))) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    expect_clean_stop(r);

    const auto press_events =
        e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", "") == "press"; });
    const auto press_reaps = e2e::events(r.trace, "reap", [](const json& e) {
        return e.value("type", "") == "int" && hex_upper_compact(e.value("data", "")) == "02010001";
    });
    const std::vector<Nanos> photo_lines = arrival_times(r, "EVENT PHOTO");
    ASSERT_EQ(press_events.size(), static_cast<std::size_t>(presses));
    ASSERT_EQ(press_reaps.size(), static_cast<std::size_t>(presses));
    ASSERT_EQ(photo_lines.size(), static_cast<std::size_t>(presses));
    std::vector<double> total, to_reap, to_line;
    for (int k = 0; k < presses; ++k) {
        total.push_back(double(photo_lines[k] - t_of(press_events[k])) / ms);
        to_reap.push_back(double(t_of(press_reaps[k]) - t_of(press_events[k])) / ms);
        to_line.push_back(double(photo_lines[k] - t_of(press_reaps[k])) / ms);
    }
    // A zoom change waits for the next read (up to one period), then the
    // read's answer becomes a line.
    const std::vector<ZoomRead> reads = zoom_reads(r);
    std::vector<double> zoom_total, zoom_to_read, zoom_to_line;
    for (const auto& z : e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", "") == "zoom"; })) {
        const std::string value = hex_upper_compact(z.value("value", std::string()));
        const auto read = std::find_if(reads.begin(), reads.end(), [&](const ZoomRead& x) {
            return x.asked >= t_of(z) && x.status == "ok" && x.in == value;
        });
        const std::string text = "RAW ZOOM " + value.substr(0, 2) + " " + value.substr(2, 2);
        const auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                       [&](const e2e::Line& l) { return l.text == text && l.t > t_of(z); });
        if (read == reads.end() || line == r.lines.end()) continue;
        zoom_total.push_back(double(line->t - t_of(z)) / ms);
        zoom_to_read.push_back(double(read->reaped - t_of(z)) / ms);
        zoom_to_line.push_back(double(line->t - read->reaped) / ms);
    }
    print_figures("press -> EVENT PHOTO read", total);
    print_figures("  press -> status URB reaped", to_reap);
    print_figures("  reaped -> EVENT PHOTO read", to_line);
    print_figures("zoom change -> RAW ZOOM read", zoom_total);
    print_figures("  change -> answered (40 ms period)", zoom_to_read);
    print_figures("  answered -> RAW ZOOM read", zoom_to_line);
}

}  // namespace
