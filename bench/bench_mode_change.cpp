// Mode changes against the emulated camera's default camera: one tavrik run,
// `mode` commands alternating between 640x480 at 15 fps and 1920x1080 at
// 30 fps, each written once the previous one's new size is streaming.
// Per change:
//
// - the answer: from the command written to its `STATUS Camera agreed:`
//   line read;
// - the first picture: from the command written to the first record of the
//   new size read whole;
// - the gap in the picture: from the last record of the old size to the
//   first of the new, which a viewer sees as the picture standing still
//   (beside the old and new frame intervals, 33 and 67 ms).
//
// Prints one markdown table row per figure and SUMMARY lines a script can
// pick up. Nothing passes or fails on a figure.
//
//   bench_mode_change [--changes N] [--tavrik PATH]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Nanos;

struct Options {
    int changes = 20;
    std::string tavrik = e2e::tavrik_binary();
};

double ms(Nanos n) { return static_cast<double>(n) / 1e6; }

Nanos percentile(std::vector<Nanos> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void row(const char* what, const std::vector<Nanos>& v) {
    std::printf("| %s | %zu | %.1f | %.1f | %.1f |\n", what, v.size(), ms(percentile(v, 0.5)), ms(percentile(v, 0.99)),
                ms(v.empty() ? 0 : *std::max_element(v.begin(), v.end())));
    std::printf("SUMMARY %s p50_ms=%.2f p99_ms=%.2f max_ms=%.2f n=%zu\n", what, ms(percentile(v, 0.5)),
                ms(percentile(v, 0.99)), ms(v.empty() ? 0 : *std::max_element(v.begin(), v.end())), v.size());
}

struct Change {
    int width = 0;
    Nanos written = 0;
    Nanos answered = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--changes") o.changes = std::atoi(argv[i + 1]);
        if (a == "--tavrik") o.tavrik = argv[i + 1];
    }
    e2e::RunPlan plan;
    plan.program = o.tavrik;
    plan.under_camsim = true;
    plan.stdin_pipe = true;
    plan.trace = false;
    plan.timeout = std::chrono::milliseconds(60000 + o.changes * 5000);
    e2e::Run run = e2e::start(plan);
    if (!e2e::wait_for_records(run, 10)) {
        std::fprintf(stderr, "no stream\n%s", e2e::describe(run).c_str());
        return 1;
    }
    std::vector<Change> changes;
    for (int n = 0; n < o.changes; ++n) {
        const bool small = n % 2 == 0;
        const std::string agreed = small ? "STATUS Camera agreed: 640x480 " : "STATUS Camera agreed: 1920x1080 ";
        Change change;
        change.width = small ? 640 : 1920;
        change.written = e2e::monotonic_now();
        if (!e2e::write_stdin(run, small ? "mode 640x480 15\n" : "mode 1920x1080 30\n")) break;
        if (!e2e::wait_for_line(
                run, [&](const e2e::Line& l) { return l.t >= change.written && l.text.rfind(agreed, 0) == 0; }))
            break;
        for (const e2e::Line& l : e2e::lines_so_far(run))
            if (l.t >= change.written && l.text.rfind(agreed, 0) == 0) change.answered = l.t;
        changes.push_back(change);
        // A few frames of the new size before the next change.
        if (!e2e::wait_for_records(run, e2e::records_so_far(run) + 8)) break;
    }
    e2e::send_signal(run, SIGTERM);
    const e2e::RunResult r = e2e::finish(run);

    std::vector<int> widths;
    for (const e2e::Record& record : r.records) widths.push_back(e2e::decode_jpeg(record.image).width);
    std::vector<Nanos> answer, first_picture, gap;
    size_t at = 0;
    for (const Change& change : changes) {
        answer.push_back(change.answered - change.written);
        // The first record of the new size after the command, and the last
        // record before it.
        while (at < r.records.size() && (r.records[at].t < change.written || widths[at] != change.width)) ++at;
        if (at == 0 || at >= r.records.size()) break;
        first_picture.push_back(r.records[at].t - change.written);
        gap.push_back(r.records[at].t - r.records[at - 1].t);
    }
    std::printf("| mode change, %d changes | n | p50 ms | p99 ms | max ms |\n|---|---|---|---|---|\n", o.changes);
    row("command to agreed line", answer);
    row("command to first record of the new size", first_picture);
    row("last old record to first new record", gap);
    return r.exit.code == 0 && !r.exit.signaled ? 0 : 1;
}
