// The command channel against the emulated camera:
//
// - the `set` round trip: from the command written to tavrik's standard
//   input to its VALUE line read, one command at a time, brightness set to
//   a new value each time (range reads are made once, by the first);
// - a camera that answers every control request a second late while the
//   viewer keeps asking: the largest gap between two records the viewer
//   read, beside the largest gap between two frames the camera finished (its
//   own), and the press latency (camsim firing a photo press to the viewer
//   reading EVENT PHOTO) meanwhile.
//
// Prints one markdown table row per figure and SUMMARY lines a script can
// pick up. Nothing passes or fails on a figure.
//
//   bench_commands [--sets N] [--seconds S] [--tavrik PATH]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using json = nlohmann::json;
using e2e::Nanos;

struct Options {
    int sets = 300;
    double seconds = 6;
    std::string tavrik = e2e::tavrik_binary();
};

const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical "
    "Zoom+/Zoom-/Photo are handled by helper.";

double ms(Nanos n) { return static_cast<double>(n) / 1e6; }

Nanos percentile(std::vector<Nanos> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

e2e::RunPlan plan_of(const Options& o, json scenario) {
    e2e::RunPlan plan;
    plan.program = o.tavrik;
    plan.under_camsim = true;
    plan.stdin_pipe = true;
    plan.scenario = std::move(scenario);
    plan.args = {"--width", "640", "--height", "480"};
    plan.timeout = std::chrono::milliseconds(static_cast<int>(1000 * (o.seconds + o.sets * 0.2 + 60)));
    return plan;
}

void round_trip_case(const Options& o) {
    e2e::Run run = e2e::start(plan_of(o, nullptr));
    if (!e2e::wait_for_records(run, 10)) std::fprintf(stderr, "no record\n");
    std::vector<Nanos> lat;
    std::vector<Nanos> written_at;
    for (int i = 0; i < o.sets; ++i) {
        const int value = i % 100 - 50;
        const std::string answer = "VALUE brightness " + std::to_string(value);
        const Nanos written = e2e::monotonic_now();
        if (!e2e::write_stdin(run, "set brightness " + std::to_string(value) + "\n")) break;
        written_at.push_back(written);
        Nanos seen = 0;
        const bool got = e2e::wait_for_line(
            run,
            [&](const e2e::Line& l) {
                if (l.text != answer || l.t < written) return false;
                seen = l.t;
                return true;
            },
            std::chrono::seconds(10));
        if (!got) {
            std::fprintf(stderr, "set %d: no answer\n", i);
            break;
        }
        lat.push_back(seen - written);
    }
    e2e::send_signal(run, SIGTERM);
    const e2e::RunResult r = e2e::finish(run);
    // Where the time goes: from the write to the camera seeing the SET_CUR,
    // and from there to the line read.
    const auto sets =
        e2e::events(r.trace, "control", [](const json& e) { return e.value("name", "") == "BRIGHTNESS SET_CUR"; });
    std::vector<Nanos> to_request, from_request;
    for (size_t i = 0; i < std::min(sets.size(), lat.size()); ++i) {
        const Nanos at = sets[i].value("t", Nanos{0});
        to_request.push_back(at - written_at[i]);
        from_request.push_back(written_at[i] + lat[i] - at);
    }
    std::printf("| set round trip (command written to VALUE line read) | %zu sets | %.3f | %.3f | %.3f |\n", lat.size(),
                ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)));
    std::printf("| ... of which: written to the camera's SET_CUR | | %.3f | %.3f | %.3f |\n",
                ms(percentile(to_request, 0.5)), ms(percentile(to_request, 0.99)), ms(percentile(to_request, 1.0)));
    std::printf("| ... of which: the camera's SET_CUR to the VALUE line read | | %.3f | %.3f | %.3f |\n",
                ms(percentile(from_request, 0.5)), ms(percentile(from_request, 0.99)),
                ms(percentile(from_request, 1.0)));
    std::printf("SUMMARY set_round_trip sets=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", lat.size(),
                ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)), ms(percentile(lat, 1.0)));
    std::fflush(stdout);
}

void slow_camera_case(const Options& o) {
    json events = json::array();
    const int presses = static_cast<int>(o.seconds / 0.3);
    for (int i = 0; i < presses; ++i) events.push_back({{"at", 0.5 + 0.3 * i}, {"kind", "press"}});
    e2e::Run run = e2e::start(plan_of(o, {{"controls", {{"delay_ms", 1000}}}, {"events", events}}));
    if (!e2e::wait_for_line(run, streaming)) std::fprintf(stderr, "not streaming\n");
    // Enough gets to keep a request waiting on the camera for the whole run.
    const Nanos from = e2e::monotonic_now();
    std::string gets;
    for (int i = 0; i < static_cast<int>(o.seconds) + 2; ++i) gets += "get brightness\n";
    e2e::write_stdin(run, gets);
    int answers = 0;
    e2e::wait_for_line(
        run,
        [&](const e2e::Line& l) { return l.text == "VALUE brightness 0" && ++answers >= static_cast<int>(o.seconds); },
        std::chrono::milliseconds(static_cast<int>(1000 * (o.seconds + 30))));
    const Nanos to = e2e::monotonic_now();
    e2e::send_signal(run, SIGTERM);
    const e2e::RunResult r = e2e::finish(run);

    size_t values = 0;
    std::vector<Nanos> reported;
    for (const e2e::Line& l : r.lines) {
        if (l.text == "VALUE brightness 0") ++values;
        if (l.text == "EVENT PHOTO") reported.push_back(l.t);
    }
    Nanos record_gap = 0;
    for (size_t k = 1; k < r.records.size(); ++k) {
        if (r.records[k - 1].t < from || r.records[k].t > to) continue;
        record_gap = std::max(record_gap, r.records[k].t - r.records[k - 1].t);
    }
    Nanos camera_gap = 0;
    Nanos last = 0;
    for (const json& f : e2e::events(r.trace, "frame")) {
        const Nanos t = f.value("t_complete", Nanos{0});
        if (t < from || t > to) continue;
        if (last != 0) camera_gap = std::max(camera_gap, t - last);
        last = t;
    }
    const auto fired = e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", "") == "press"; });
    std::vector<Nanos> lat;
    for (size_t i = 0; i < std::min(fired.size(), reported.size()); ++i)
        lat.push_back(reported[i] - fired[i].value("t", Nanos{0}));

    std::printf(
        "| largest gap between records read, every control answered 1 s late | %zu answers in %.1f s | %.1f "
        "(the camera's own: %.1f, beyond it: %.1f) | | |\n",
        values, ms(to - from) / 1000, ms(record_gap), ms(camera_gap), ms(std::max<Nanos>(0, record_gap - camera_gap)));
    std::printf("| press latency, every control answered 1 s late | %zu of %zu presses | %.3f | %.3f | %.3f |\n",
                reported.size(), fired.size(), ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)),
                ms(percentile(lat, 1.0)));
    std::printf("SUMMARY slow_control answers=%zu record_gap_ms=%.2f camera_gap_ms=%.2f beyond_ms=%.2f goal_ms=100\n",
                values, ms(record_gap), ms(camera_gap), ms(std::max<Nanos>(0, record_gap - camera_gap)));
    std::printf("SUMMARY slow_control_press presses=%zu reported=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f goal_ms=10\n",
                fired.size(), reported.size(), ms(percentile(lat, 0.5)), ms(percentile(lat, 0.99)),
                ms(percentile(lat, 1.0)));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--sets") {
            o.sets = std::atoi(v);
        } else if (a == "--seconds") {
            o.seconds = std::atof(v);
        } else if (a == "--tavrik") {
            o.tavrik = v;
        } else {
            std::fprintf(stderr, "usage: bench_commands [--sets N] [--seconds S] [--tavrik PATH]\n");
            return 2;
        }
    }
    std::printf("| case | n | p50 ms | p99 ms | max ms |\n|---|---|---|---|---|\n");
    round_trip_case(o);
    slow_camera_case(o);
    return 0;
}
