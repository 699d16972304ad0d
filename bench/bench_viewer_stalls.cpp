// How a viewer's reading affects what it gets, against the emulated camera:
//
// - press latency: from camsim's firing of a photo press (the status packet
//   ready on the bus) to the viewer having read `EVENT PHOTO`, with standard
//   output read at full speed and with it paused for the whole run;
// - frame latency: from the frame's end on the bus (camsim completing the
//   URB with its last payload) to the viewer having read its record whole,
//   with a viewer that takes 5 or 10 records a second or reads at full
//   speed, for tavrik and, where it is built, the libuvc peer (uvc_peer).
//
// Prints one markdown table row per case and a SUMMARY line per case that a
// script can pick up. Nothing passes or fails on a figure.
//
//   bench_viewer_stalls [--seconds S] [--presses N] [--width W --height H] [--tavrik PATH]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;
using e2e::Nanos;

struct Options {
    double seconds = 8;
    int presses = 30;
    int width = 1920;
    int height = 1080;
    std::string tavrik = e2e::tavrik_binary();  // --tavrik: another build's, for a before-and-after
};

double ms(Nanos n) { return static_cast<double>(n) / 1e6; }

Nanos percentile(std::vector<Nanos> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::uint64_t slow_reader_dropped(const e2e::RunResult& r) {
    const std::string prefix = "STATUS Dropped MJPEG frames for a slow reader: ";
    std::uint64_t n = 0;
    for (const e2e::Line& l : r.lines)
        if (l.text.rfind(prefix, 0) == 0) n = std::stoull(l.text.substr(prefix.size()));
    return n;
}

e2e::RunPlan plan_of(const std::string& program, const Options& o, json scenario = nullptr) {
    e2e::RunPlan plan;
    plan.program = program;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = {"--width", std::to_string(o.width), "--height", std::to_string(o.height)};
    return plan;
}

void press_case(const Options& o, bool paused) {
    json events = json::array();
    for (int i = 0; i < o.presses; ++i) events.push_back({{"at", 1.0 + 0.3 * i}, {"kind", "press"}});
    e2e::Run run = e2e::start(plan_of(o.tavrik, o, {{"events", events}}));
    if (!e2e::wait_for_records(run, 1)) std::fprintf(stderr, "no record\n");
    if (paused) e2e::pause_reading(run);
    int seen = 0;
    e2e::wait_for_line(
        run, [&](const e2e::Line& l) { return l.text == "EVENT PHOTO" && ++seen == o.presses; },
        std::chrono::milliseconds(static_cast<int>(1000 * (o.presses * 0.3 + 10))));
    e2e::resume_reading(run);
    e2e::send_signal(run, SIGTERM);
    const e2e::RunResult r = e2e::finish(run);
    const auto fired = e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", "") == "press"; });
    std::vector<Nanos> reported;
    for (const e2e::Line& l : r.lines)
        if (l.text == "EVENT PHOTO") reported.push_back(l.t);
    std::vector<Nanos> lat;
    for (size_t i = 0; i < std::min(fired.size(), reported.size()); ++i)
        lat.push_back(reported[i] - fired[i].value("t", Nanos{0}));
    const char* reader = paused ? "stdout paused for the whole run" : "stdout read at full speed";
    std::printf("| press latency, %s | %zu of %zu presses | %.2f | %.2f | %.2f |\n", reader, reported.size(),
                fired.size(), ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)));
    std::printf("SUMMARY press reader=%s presses=%zu reported=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
                paused ? "paused" : "full", fired.size(), reported.size(), ms(percentile(lat, 0.5)),
                ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)));
    std::fflush(stdout);
}

void frame_case(const Options& o, const std::string& name, const std::string& program, int per_second) {
    e2e::Run run = e2e::start(plan_of(program, o));
    if (!e2e::wait_for_records(run, 1)) std::fprintf(stderr, "%s: no record\n", name.c_str());
    if (per_second > 0) e2e::read_records_paced(run, std::chrono::milliseconds(1000 / per_second));
    const Nanos from = e2e::monotonic_now() + 1'000'000'000;  // a second to settle
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * o.seconds)));
    const Nanos stop = e2e::monotonic_now();
    e2e::send_signal(run, SIGTERM);
    const e2e::RunResult r = e2e::finish(run);
    std::map<std::uint32_t, Nanos> frame_end;
    for (const json& f : e2e::events(r.trace, "frame")) frame_end[*e2e::crc_field(f)] = f.value("t_complete", Nanos{0});
    std::vector<Nanos> lat;
    size_t unmatched = 0;
    for (const e2e::Record& rec : r.records) {
        if (rec.t < from || rec.t > stop) continue;
        const auto it = frame_end.find(test_support::crc32(rec.image));
        if (it == frame_end.end()) {
            ++unmatched;
            continue;
        }
        lat.push_back(rec.t - it->second);
    }
    const std::string reader = per_second > 0 ? std::to_string(per_second) + " records/s" : "full speed";
    const double period_ms = per_second > 0 ? 1000.0 / per_second : 0;
    std::printf(
        "| frame latency, %s, reader at %s | %zu records (%zu no frame), %llu dropped for the reader | %.1f | %.1f | "
        "%.1f |\n",
        name.c_str(), reader.c_str(), lat.size(), unmatched, static_cast<unsigned long long>(slow_reader_dropped(r)),
        ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)));
    std::printf(
        "SUMMARY frame program=%s reader_per_s=%d records=%zu unmatched=%zu dropped=%llu p50_ms=%.2f p99_ms=%.2f "
        "max_ms=%.2f goal_p99_ms=%.0f\n",
        name.c_str(), per_second, lat.size(), unmatched, static_cast<unsigned long long>(slow_reader_dropped(r)),
        ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)),
        per_second > 0 ? 2 * period_ms : 2 * 1000.0 / 30);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--seconds")
            o.seconds = std::atof(v);
        else if (a == "--presses")
            o.presses = std::atoi(v);
        else if (a == "--width")
            o.width = std::atoi(v);
        else if (a == "--height")
            o.height = std::atoi(v);
        else if (a == "--tavrik")
            o.tavrik = v;
        else {
            std::fprintf(
                stderr,
                "usage: bench_viewer_stalls [--seconds S] [--presses N] [--width W --height H] [--tavrik PATH]\n");
            return 2;
        }
    }
    std::printf("%dx%d MJPEG from camsim's default camera (30 frames/s asked), tavrik %s\n\n", o.width, o.height,
                o.tavrik.c_str());
    std::printf("| case | what came | p50 ms | p99 ms | max ms |\n|---|---|---|---|---|\n");
    press_case(o, false);
    press_case(o, true);
    struct Program {
        std::string name, path;
    };
    std::vector<Program> programs = {{"tavrik", o.tavrik}};
#ifdef BENCH_UVC_PEER
    programs.push_back({"uvc_peer", BENCH_UVC_PEER});
#endif
    for (const int per_second : {5, 10, 0})
        for (const Program& p : programs) frame_case(o, p.name, p.path, per_second);
    return 0;
}
