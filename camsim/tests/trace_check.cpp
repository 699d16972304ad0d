// Checks a camsim trace against what a host wrote: every image of a VSCP record file must be
// one the camera sent (its CRC-32 among the trace's "frame" events), in the order sent.
//
//   trace_check TRACE.jsonl OUT.vscp [--min-frames N] [--allow-gap-frames] [--port P]
//                                    [--untouched P]... [--bus-rate PERCENT] [--headers FILE]
//                                    [--stills N]
//
// Every trace line must carry a "port" (a device's port path, or null for camsim's own).
// --port P: only the frames of the device at port P count. --untouched P: the device at P
// must not have been used: no interface claimed, no alt setting selected, no stream, no
// isochronous or interrupt transfer, and nothing claimed at the end.
//
// --bus-rate: the frames the camera sent must come at the rate the bus allows, within
// PERCENT: from the trace's own time stamps (the URB completions that carried each frame's
// end) against what the last "stream" event says of the bus: one payload per isochronous
// service interval, or for bulk each frame's bytes and headers in max-packet-size packets
// at the bus's packet time; a frame never comes sooner than the committed frame interval.
// Faster than that by more than PERCENT always fails: the camera would be using bandwidth
// the bus does not have. Slower fails by the same PERCENT only where the rate is the bus's
// alone: an isochronous stream whose host kept up (no frame lost in a gap). A host that fell
// behind (a loaded machine), or a bulk stream, which waits for the host, may be slower, down
// to half the rate.
//
// --allow-gap-frames: a host that fell behind (e.g. one run under a memory checker) misses
// payloads of images it cannot tell are damaged. An image that is not one the camera sent is
// then accepted if the sequence number in its COM marker names an image the trace reports
// with the fault "gap"; the order is still checked.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "images.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// The device clock a "stream" event describes, as a real number of ticks at host time t:
// (t - clock_origin) x clock_hz x (1 + drift_ppm / 10^6) / 10^9. Worked out here on its own,
// not with camsim's code, so that a fault there does not hide itself.
long double ticks_at(const json& on, long double t) {
    const long double hz = on["clock_hz"].get<double>() * (1 + on["drift_ppm"].get<double>() / 1e6L);
    return (t - on["clock_origin"].get<double>()) * hz / 1e9L;
}

// How far a 32-bit clock value is from a real number of ticks, modulo 2^32.
long double ticks_off(uint32_t got, long double expect) {
    const uint32_t lo = uint32_t(int64_t(std::floor(expect)));  // before the origin too
    return (long double)int32_t(got - lo) - (expect - std::floor(expect));
}

struct SentWithStream {
    json frame;
    json stream_on;
};

// --headers FILE: every frame the host reassembled, with the PTS, the SCR clock and SOF of
// each of its payloads ("frame SEQ P S F P S F ..."; "still N ..." for a still), must agree
// with the trace: PTS is the device clock at t_capture, within one tick, in every payload;
// each SCR clock lies between the capture and the last payload's completion (within one
// tick), never goes back within the frame, and its SOF is the bus frame number of the
// moment it names; the first and last payloads' SCR are the clock at t_first_sent and
// t_last_sent.
bool check_headers(const std::string& path, const std::map<std::pair<bool, int64_t>, SentWithStream>& sent) {
    std::ifstream in(path);
    std::string line;
    long checked = 0, payloads = 0;
    long double worst = 0;
    while (std::getline(in, line)) {
        char kind[16] = {};
        long long number = -1;
        int used = 0;
        if (std::sscanf(line.c_str(), "%15s %lld%n", kind, &number, &used) < 2) continue;
        const bool still = std::string(kind) == "still";
        auto it = sent.find({still, number});
        if (it == sent.end()) {
            std::fprintf(stderr, "trace_check: headers of %s %lld, which the trace does not have\n", kind, number);
            return false;
        }
        const json& f = it->second.frame;
        const json& on = it->second.stream_on;
        if (!on.contains("clock_hz") || !f.contains("pts")) {
            std::fprintf(stderr, "trace_check: %s %lld: the trace gives no clock for it\n", kind, number);
            return false;
        }
        const long double capture = f["t_capture"].get<double>(), last = f["t_last_payload"].get<double>();
        const long double tick_ns = 1e9L / on["clock_hz"].get<double>();
        const long double first_sent = f["t_first_sent"].get<double>(), last_sent = f["t_last_sent"].get<double>();
        std::vector<uint32_t> v;
        for (const char* p = line.c_str() + used; *p;) {
            char* end = nullptr;
            const unsigned long x = std::strtoul(p, &end, 10);
            if (end == p) break;
            v.push_back(uint32_t(x));
            p = end;
        }
        if (v.empty() || v.size() % 3) {
            std::fprintf(stderr, "trace_check: %s %lld: no payload headers with a clock\n", kind, number);
            return false;
        }
        auto fail = [&](size_t i, const char* what, long double off) {
            std::fprintf(stderr, "trace_check: %s %lld payload %zu: %s (%.2Lf ticks off)\n", kind, number, i / 3, what,
                         off);
            return false;
        };
        long double prev = -1e30L;
        for (size_t i = 0; i < v.size(); i += 3) {
            const long double pts_off = ticks_off(v[i], ticks_at(on, capture));
            if (std::fabs(pts_off) > 1) return fail(i, "PTS is not the device clock at t_capture", pts_off);
            worst = std::max(worst, std::fabs(pts_off));
            const long double after_capture = ticks_off(v[i + 1], ticks_at(on, capture));
            const long double before_last = ticks_off(v[i + 1], ticks_at(on, last));
            if (after_capture < -1 || before_last > 1)
                return fail(i, "SCR is outside the frame's capture to last payload", after_capture);
            if (after_capture < prev) return fail(i, "SCR went back", after_capture - prev);
            prev = after_capture;
            // The host time the SCR clock names, and the bus frame number there.
            const long double t = capture + after_capture * tick_ns * (1 - on["drift_ppm"].get<double>() / 1e6L);
            const auto frame_at = [&](long double at) {
                return uint32_t(int64_t((at - on["clock_origin"].get<double>()) / 1000000)) & 0x7ff;
            };
            if (v[i + 2] != frame_at(t) && v[i + 2] != frame_at(t + tick_ns) && v[i + 2] != frame_at(t - tick_ns))
                return fail(i, "SOF is not the bus frame of the SCR's moment", 0);
            ++payloads;
        }
        // The first and last payloads' SCR: the device clock when they went out (unless the
        // host missed payloads of the frame in a gap).
        if (f.value("faults", "").find("gap") != std::string::npos) {
            ++checked;
            continue;
        }
        const long double first_off = ticks_off(v[1], ticks_at(on, first_sent));
        if (std::fabs(first_off) > 1) return fail(0, "the first SCR is not the clock at t_first_sent", first_off);
        const long double last_off = ticks_off(v[v.size() - 2], ticks_at(on, last_sent));
        if (std::fabs(last_off) > 1)
            return fail(v.size() - 3, "the last SCR is not the clock at t_last_sent", last_off);
        ++checked;
    }
    if (checked == 0) {
        std::fprintf(stderr, "trace_check: %s: no frame headers\n", path.c_str());
        return false;
    }
    std::printf("trace_check: the clock of %ld frames (%ld payloads) agrees with the trace (PTS within %.2Lf ticks)\n",
                checked, payloads, worst);
    return true;
}

}  // namespace

// Above the complexity ceiling on purpose: the command line, one branch per option, then the checks in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: trace_check TRACE OUT.vscp [--min-frames N]\n");
        return 2;
    }
    long min_frames = 1, want_stills = -1;
    bool allow_gaps = false;
    double bus_rate = -1;
    std::string port, headers;
    std::set<std::string> untouched;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--min-frames" && i + 1 < argc)
            min_frames = std::atol(argv[++i]);
        else if (std::string(argv[i]) == "--allow-gap-frames")
            allow_gaps = true;
        else if (std::string(argv[i]) == "--port" && i + 1 < argc)
            port = argv[++i];
        else if (std::string(argv[i]) == "--untouched" && i + 1 < argc)
            untouched.insert(argv[++i]);
        else if (std::string(argv[i]) == "--bus-rate" && i + 1 < argc)
            bus_rate = std::atof(argv[++i]);
        else if (std::string(argv[i]) == "--headers" && i + 1 < argc)
            headers = argv[++i];
        else if (std::string(argv[i]) == "--stills" && i + 1 < argc)
            want_stills = std::atol(argv[++i]);
        else {
            std::fprintf(stderr, "trace_check: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream t(argv[1]);
    std::map<uint32_t, uint64_t> seq_of_crc;  // crc -> seq
    std::set<int64_t> gap_seqs;               // images sent with lost payloads
    std::string line;
    long sent = 0, damaged = 0;
    nlohmann::json stream_on;
    std::vector<nlohmann::json> frames;
    std::map<std::pair<bool, int64_t>, SentWithStream> sent_frames;  // (still, number)
    // Each camera's streams ("stream" "on" events), in order: a frame belongs to the last one
    // that started before its first payload went out (its event comes when it is reaped,
    // which may be after the next stream started).
    std::map<std::string, std::vector<nlohmann::json>> on_by_port;
    const auto stream_of = [&on_by_port](const std::string& at, const nlohmann::json& frame) {
        static const nlohmann::json none;
        const std::vector<nlohmann::json>& ons = on_by_port[at];
        const double sent = frame.value("t_first_sent", 1e300);
        for (auto it = ons.rbegin(); it != ons.rend(); ++it)
            if ((*it)["t"].get<double>() <= sent) return *it;
        return ons.empty() ? none : ons.front();
    };
    std::map<uint32_t, int64_t> still_of_crc;  // crc -> still number
    long still_gaps = 0;                       // stills that lost payloads
    while (std::getline(t, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "trace_check: not JSON: %s\n", line.c_str());
            return 1;
        }
        const std::string ev = j.value("ev", "");
        if (!j.contains("port") || !(j["port"].is_string() || j["port"].is_null())) {
            std::fprintf(stderr, "trace_check: a line without a port: %s\n", line.c_str());
            return 1;
        }
        const std::string at = j["port"].is_string() ? j["port"].get<std::string>() : "";
        if (untouched.contains(at)) {
            const std::string req = j.value("req", "");
            const bool used = (ev == "ioctl" && (req == "implicit_claim" || req == "SETINTERFACE" ||
                                                 (req == "CLAIMINTERFACE" && j.value("result", -1) == 0))) ||
                              (ev == "submit" && j.value("type", "") != "ctrl") || ev == "stream" ||
                              (ev == "end" && !j["claimed"].empty());
            if (used) {
                std::fprintf(stderr, "trace_check: the device at %s was used: %s\n", at.c_str(), line.c_str());
                return 1;
            }
        }
        if (!port.empty() && at != port) continue;
        if (ev == "frame" && j.value("still", false)) {
            // A still: numbered on its own, it may come between any two video frames.
            still_of_crc[j["crc32"].get<uint32_t>()] = j["seq"].get<int64_t>();
            sent_frames[{true, j["seq"].get<int64_t>()}] = {j, stream_of(at, j)};
            if (j.value("faults", "").find("gap") != std::string::npos) ++still_gaps;
            continue;
        }
        if (ev == "frame") {
            seq_of_crc[j["crc32"].get<uint32_t>()] = j["seq"].get<uint64_t>();
            ++sent;
            frames.push_back(j);
            const nlohmann::json on = stream_of(at, j);
            sent_frames[{j.value("still", false), j["seq"].get<int64_t>()}] = {j, on};
            // A video frame is of the size its stream committed: after a new commit, only
            // frames of the new size.
            if (!j.value("still", false) && !on.is_null() &&
                (j["width"] != on["width"] || j["height"] != on["height"])) {
                std::fprintf(stderr, "trace_check: frame %lld is %dx%d in a stream of %dx%d\n",
                             (long long)j["seq"].get<int64_t>(), j["width"].get<int>(), j["height"].get<int>(),
                             on["width"].get<int>(), on["height"].get<int>());
                return 1;
            }
        }
        if (ev == "stream" && j.value("state", "") == "on") {
            on_by_port[at].push_back(j);
            stream_on = j;
            frames.clear();  // the rate of the last stream
        }
        if ((ev == "frame" || ev == "frame_lost") && j.value("faults", "").find("gap") != std::string::npos)
            gap_seqs.insert(j["seq"].get<int64_t>());
    }
    if (bus_rate >= 0) {
        if (stream_on.is_null() || frames.size() < 3) {
            std::fprintf(stderr, "trace_check: --bus-rate needs a stream and at least 3 frames\n");
            return 1;
        }
        const double interval_ns = stream_on["interval"].get<double>() * 100;
        const int header = 12;
        double expect_ns = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            const double payloads = frames[i]["payloads"].get<double>();
            double bus_ns;
            if (stream_on.value("transfer", "iso") == "bulk") {
                const double mps = stream_on["bus_max_packet"].get<double>();
                const double bytes = frames[i]["bytes"].get<double>() + header * payloads;
                bus_ns = std::ceil(bytes / mps) * stream_on["bus_packet_ns"].get<double>();
            } else {
                bus_ns = payloads * stream_on["bus_service_ns"].get<double>();
            }
            expect_ns += std::max(interval_ns, bus_ns);
        }
        const double expect_fps = double(frames.size() - 1) * 1e9 / expect_ns;
        const double span = frames.back()["t_complete"].get<double>() - frames.front()["t_complete"].get<double>();
        const double fps = double(frames.size() - 1) * 1e9 / span;
        std::printf("trace_check: %.2f frames/s, the bus allows %.2f\n", fps, expect_fps);
        const bool bus_bound = stream_on.value("transfer", "iso") != "bulk" && gap_seqs.empty();
        const double slower = bus_bound ? bus_rate : 50;
        if (fps > expect_fps * (1 + bus_rate / 100) || fps < expect_fps * (1 - slower / 100)) {
            std::fprintf(stderr, "trace_check: %.2f frames/s is not within +%.0f/-%.0f %% of the %.2f the bus allows\n",
                         fps, bus_rate, slower, expect_fps);
            return 1;
        }
    }
    if (!headers.empty() && !check_headers(headers, sent_frames)) return 1;
    // The host's client writes what it reassembled, H.264 and YUY2 frames as well as JPEG
    // ones, and a frame damaged by a gap need not end as a JPEG does: only the framing is
    // checked here, the images by their CRC.
    const test_support::RecordRead out = test_support::read_record_file(argv[2], test_support::Images::any);
    if (out.error) {
        std::fprintf(stderr, "trace_check: %s: %s\n", argv[2], out.error->message.c_str());
        return 1;
    }
    long n = 0, stills = 0;
    int64_t last = -1, last_still = -1;
    for (const tavrik_records::Record& record : out.records) {
        const std::vector<uint8_t>& image = record.image;
        if (auto st = still_of_crc.find(test_support::crc32(image)); st != still_of_crc.end()) {
            if (st->second <= last_still) {
                std::fprintf(stderr, "trace_check: still %lld after still %lld\n", (long long)st->second,
                             (long long)last_still);
                return 1;
            }
            last_still = st->second;
            ++stills;
            continue;
        }
        auto it = seq_of_crc.find(test_support::crc32(image));
        int64_t seq = -1;
        if (it != seq_of_crc.end()) {
            seq = int64_t(it->second);
        } else {
            seq = camsim::read_sequence(image.data(), image.size());
            if (!allow_gaps || !gap_seqs.contains(seq)) {
                std::fprintf(stderr, "trace_check: record %ld (%zu bytes, seq %lld in its COM marker) was never sent\n",
                             n, image.size(), (long long)seq);
                return 1;
            }
            ++damaged;
        }
        if (seq <= last) {
            std::fprintf(stderr, "trace_check: record %ld: frame %lld after frame %lld\n", n, (long long)seq,
                         (long long)last);
            return 1;
        }
        last = seq;
        ++n;
    }
    std::printf("trace_check: %ld records, all among the %ld frames sent, in order", n, sent);
    if (damaged) std::printf(" (%ld of them damaged by a gap in the stream)", damaged);
    if (stills) std::printf(", and %ld stills among the %zu sent", stills, still_of_crc.size());
    std::printf("\n");
    // --stills N: the host got N stills, each one the camera sent; fewer only for stills
    // that lost payloads in a gap (a host that fell behind).
    if (want_stills >= 0 && (stills > want_stills || stills < want_stills - still_gaps)) {
        std::fprintf(stderr, "trace_check: %ld stills where %ld were taken\n", stills, want_stills);
        return 1;
    }
    return n >= min_frames ? 0 : 1;
}
