// Long runs of tavrik against the emulated camera.
//
//   tavrik_soak stream [--minutes M | --seconds S] [--warmup S] [--sample-every S]
//                      [--rss-growth-kb K] [--no-rss-check] [--keep]
//       Streams 1920x1080 at 30 fps for M minutes (default 10) and checks that
//       every frame the camera sent arrived intact and in order (by CRC-32,
//       against camsim's trace), that tavrik's resident memory does not grow
//       after the warm-up (default: the first minute, or a third of a shorter
//       run) and that its count of open file descriptors does not grow at all.
//       Frames camsim marks as damaged on its side (a gap while the host fell
//       behind, a fault) are counted, not expected; one that lost payloads in
//       a gap must never arrive at all, and frames tavrik says it dropped for
//       a slow reader may be missing.
//
//   tavrik_soak cycles [--count N]
//       Starts and stops tavrik N times in a row (default 200): each time it
//       waits for the first frame, sends SIGTERM, and expects status 0, the
//       clean-exit line and the camera bound to its kernel driver again.
//       Prints the time per cycle (median, 90th percentile, slowest), and of
//       the stop: from before the signal to camsim's exit, and from the
//       signal sent to tavrik's exit as camsim's trace has it.
//
// Both print their figures and end with status 0 when every check held, 1
// when one failed, 2 for a bad command line. The stream's standard output is
// checked as it arrives and never kept, so a run of any length needs only
// the memory of its frame list and camsim's trace file on disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "images.h"
#include "record_stream.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Nanos;
using nlohmann::json;

const std::string clean_exit = "STATUS libusb helper exited cleanly.";

double seconds_of(Nanos ns) { return double(ns) / 1e9; }

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "tavrik_soak: %s\n"
                 "usage: tavrik_soak stream [--minutes M | --seconds S] [--warmup S] [--sample-every S]\n"
                 "                          [--rss-growth-kb K] [--no-rss-check] [--keep]\n"
                 "       tavrik_soak cycles [--count N]\n",
                 why);
    std::exit(2);
}

// Counts failed checks and says what each was.
struct Verdict {
    int failures = 0;
    void fail(const std::string& what) {
        ++failures;
        std::printf("FAIL: %s\n", what.c_str());
    }
    void expect(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }
};

// --- /proc -----------------------------------------------------------------------

std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

// The process below `root` that runs `exe`.
std::optional<pid_t> find_below(pid_t root, const std::string& exe) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(exe, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) != wanted || link_ec) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        for (std::optional<pid_t> p = parent_of(pid); p && *p > 1; p = parent_of(*p))
            if (*p == root) return pid;
    }
    return std::nullopt;
}

struct Sample {
    Nanos t = 0;
    long rss_kb = -1;
    long fds = -1;
    double cpu_s = -1;  // user + system time so far
};

// A sanitizer build symbolizes a stack the first time it needs one (to match
// a suppression, say) by starting llvm-symbolizer as a child, which it then
// keeps, talking to it over two pipes. Those two descriptors are the
// sanitizer's, not tavrik's: they are not counted.
long sanitizer_symbolizer_fds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long fds = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream children(it->path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("llvm-symbolizer", 0) == 0) fds += 2;
        }
    }
    return fds;
}

Sample sample_of(pid_t pid) {
    Sample s;
    s.t = e2e::monotonic_now();
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    std::error_code ec;
    long fds = 0;
    for (auto it = fs::directory_iterator(dir + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++fds;
    if (!ec) s.fds = fds - sanitizer_symbolizer_fds(pid);
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        // After the name: state is field 3, utime 14, stime 15 (1-based).
        if (fields.size() > 12)
            s.cpu_s =
                double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
    }
    return s;
}

// --- the stream ---------------------------------------------------------------------

struct StreamOptions {
    double seconds = 600;
    double warmup = -1;  // -1: a minute, or a third of a shorter run
    double sample_every = 5;
    long rss_growth_kb = 512;
    bool rss_check = true;
    bool keep = false;
};

struct Arrived {
    std::uint32_t crc = 0;
    std::size_t bytes = 0;
    std::int64_t seq = -1;  // from the image's own COM marker
    Nanos t = 0;
};

struct Frame {
    std::uint64_t seq = 0;
    std::uint32_t crc = 0;
    std::string faults;
    int urb_status = 0;
    Nanos t = 0;
};

struct TraceSummary {
    std::vector<Frame> frames;
    std::size_t lost = 0;  // frame_lost events
    json start, close, end;
    std::size_t events = 0;
    std::string error;
};

TraceSummary read_trace(const fs::path& path) {
    TraceSummary s;
    std::ifstream in(path);
    if (!in) {
        s.error = "no trace " + path.string();
        return s;
    }
    for (std::string line; std::getline(in, line);) {
        ++s.events;
        // Most lines are submits and reaps: skip them unparsed.
        const bool wanted =
            line.find(R"("ev":"frame)") != std::string::npos || line.find(R"("ev":"start")") != std::string::npos ||
            line.find(R"("ev":"close")") != std::string::npos || line.find(R"("ev":"end")") != std::string::npos;
        if (!wanted) continue;
        const json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) {
            s.error = "trace line " + std::to_string(s.events) + " is not JSON";
            return s;
        }
        const std::string ev = e.value("ev", "");
        if (ev == "frame") {
            s.frames.push_back({e.value("seq", std::uint64_t{0}), e.value("crc32", std::uint32_t{0}),
                                e.value("faults", ""), e.value("urb_status", 0), e.value("t", Nanos{0})});
        } else if (ev == "frame_lost") {
            ++s.lost;
        } else if (ev == "start") {
            s.start = e;
        } else if (ev == "close" && s.close.is_null()) {
            s.close = e;
        } else if (ev == "end") {
            s.end = e;
        }
    }
    return s;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child spawn(const std::vector<std::string>& command) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The viewer's defaults: nothing ignored, nothing blocked.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        argv.reserve(command.size());
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

// Above the complexity ceiling on purpose: the soak's one long run: start, a sample every few seconds, stop and
// verdict, sharing the samples. NOLINTNEXTLINE(readability-function-cognitive-complexity)
int run_stream(const StreamOptions& opt) {
    Verdict v;
    const double warmup = opt.warmup >= 0 ? opt.warmup : std::min(60.0, opt.seconds / 3);
    std::string pattern = (fs::temp_directory_path() / "tavrik-soak-XXXXXX").string();
    if (!mkdtemp(pattern.data())) usage("cannot make a temporary folder");
    const fs::path dir = pattern;
    const fs::path trace = dir / "trace.jsonl";
    std::printf("soak: 1920x1080 at 30 fps for %.0f s (warm-up %.0f s, a sample every %.0f s); trace %s\n", opt.seconds,
                warmup, opt.sample_every, trace.c_str());
    std::fflush(stdout);

    const Child child = spawn({e2e::camsim_binary(), "--trace", trace.string(), "--", e2e::tavrik_binary(), "--width",
                               "1920", "--height", "1080", "--fps", "30"});
    const Nanos started = e2e::monotonic_now();
    const Nanos stop_at = started + Nanos(opt.seconds * 1e9);
    std::optional<pid_t> tavrik;
    Nanos next_sample = started;
    Nanos stopped = 0;
    std::vector<Sample> samples;

    tavrik_records::RecordParser parser;
    std::vector<tavrik_records::Record> complete;
    std::vector<Arrived> arrived;
    std::string err_text;
    std::vector<std::uint8_t> buffer(1 << 20);
    bool out_open = true, err_open = true;

    while (out_open || err_open) {
        const Nanos now = e2e::monotonic_now();
        if (!tavrik && now - started < Nanos(20e9)) tavrik = find_below(child.pid, e2e::tavrik_binary());
        if (tavrik && stopped == 0 && now >= next_sample) {
            const Sample s = sample_of(*tavrik);
            samples.push_back(s);
            next_sample += Nanos(opt.sample_every * 1e9);
            std::printf("  t=%5.0fs records=%zu rss=%ld kB fds=%ld cpu=%.1fs\n", seconds_of(s.t - started),
                        arrived.size(), s.rss_kb, s.fds, s.cpu_s);
            std::fflush(stdout);
        }
        if (stopped == 0 && now >= stop_at) {
            if (tavrik)
                kill(*tavrik, SIGTERM);
            else
                kill(-child.pid, SIGTERM);
            stopped = now;
        }
        if (stopped != 0 && now - stopped > Nanos(30e9)) {
            v.fail("still running 30 s after SIGTERM");
            kill(-child.pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0}, {err_open ? child.err : -1, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        if (out_open && fds[0].revents) {
            const ssize_t n = read(child.out, buffer.data(), buffer.size());
            if (n <= 0) {
                out_open = false;
            } else {
                const Nanos at = e2e::monotonic_now();
                complete.clear();
                tavrik_records::feed(parser, {buffer.data(), std::size_t(n)}, complete);
                for (const auto& record : complete)
                    arrived.push_back({test_support::crc32(record.image), record.image.size(),
                                       camsim::read_sequence(record.image.data(), record.image.size()), at});
            }
        }
        if (err_open && fds[1].revents) {
            const ssize_t n = read(child.err, buffer.data(), buffer.size());
            if (n <= 0)
                err_open = false;
            else
                err_text.append(reinterpret_cast<const char*>(buffer.data()), std::size_t(n));
        }
    }
    int wstatus = 0;
    waitpid(child.pid, &wstatus, 0);
    close(child.out);
    close(child.err);
    tavrik_records::finish(parser);

    // --- the verdict ---
    std::vector<std::string> lines;
    for (std::size_t from = 0, nl; (nl = err_text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(err_text.substr(from, nl - from));
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    v.expect(status == 0, "exit status " + std::to_string(status));
    v.expect(!lines.empty() && lines.back() == clean_exit, "the last line is not the clean-exit line");
    // A gap while tavrik fell behind costs the frame it hit ("STATUS Dropped
    // damaged ..."), a reader that fell behind the frames it missed: both
    // counted below, not trouble.
    const std::string slow_reader_prefix = "STATUS Dropped MJPEG frames for a slow reader: ";
    std::size_t slow_reader_dropped = 0;
    for (const auto& line : lines) {
        if (line.rfind(slow_reader_prefix, 0) == 0)
            slow_reader_dropped = std::stoul(line.substr(slow_reader_prefix.size()));
        if (line.rfind("ERROR", 0) == 0 || line.rfind("STATUS video transfer", 0) == 0 ||
            line.rfind("STATUS libusb_handle_events", 0) == 0)
            v.fail("trouble line: " + line);
    }
    v.expect(!parser.error.has_value(),
             "standard output is not a clean record stream: " + (parser.error ? parser.error->message : std::string()));

    const TraceSummary t = read_trace(trace);
    v.expect(t.error.empty(), t.error);
    // Each record must be a frame the camera sent, later than the previous
    // one. Frames the camera sent damaged may be missing; one with an error
    // status on its last URB may arrive damaged, when its record at least
    // names it in its COM marker, but one that lost payloads in a gap while
    // tavrik fell behind must not arrive at all. Every other frame finished
    // after the first record and well before the stop must have arrived, but
    // for as many as tavrik says it dropped for a slow reader.
    std::map<std::uint32_t, std::size_t> index_of_crc;
    std::map<std::uint64_t, std::size_t> index_of_seq;
    for (std::size_t i = 0; i < t.frames.size(); ++i) {
        index_of_crc[t.frames[i].crc] = i;
        index_of_seq[t.frames[i].seq] = i;
    }
    const auto damaged_on_camera = [](const Frame& f) { return !f.faults.empty() || f.urb_status != 0; };
    std::vector<bool> got(t.frames.size(), false);
    std::size_t intact = 0, damaged_records = 0, stray = 0, out_of_order = 0;
    std::optional<std::size_t> last;
    for (const Arrived& a : arrived) {
        const auto it = index_of_crc.find(a.crc);
        if (it != index_of_crc.end()) {
            if (last && it->second <= *last) ++out_of_order;
            last = it->second;
            got[it->second] = true;
            ++intact;
            continue;
        }
        const auto by_seq = a.seq >= 0 ? index_of_seq.find(std::uint64_t(a.seq)) : index_of_seq.end();
        if (by_seq != index_of_seq.end() && damaged_on_camera(t.frames[by_seq->second]) &&
            t.frames[by_seq->second].faults.find("gap") == std::string::npos) {
            ++damaged_records;
            last = by_seq->second;
        } else {
            ++stray;
        }
    }
    std::size_t camera_damaged = 0, missing = 0;
    const Nanos first_record = arrived.empty() ? 0 : arrived.front().t;
    for (std::size_t i = 0; i < t.frames.size(); ++i) {
        if (damaged_on_camera(t.frames[i])) {
            ++camera_damaged;
            continue;
        }
        if (!got[i] && first_record != 0 && t.frames[i].t > first_record && t.frames[i].t < stopped - Nanos(1e9)) {
            if (missing < 10) std::printf("  missing: frame %llu\n", static_cast<unsigned long long>(t.frames[i].seq));
            ++missing;
        }
    }
    v.expect(!arrived.empty(), "no frame arrived");
    v.expect(stray == 0, std::to_string(stray) + " records are no frame the camera sent");
    v.expect(out_of_order == 0, std::to_string(out_of_order) + " records out of order");
    v.expect(missing <= slow_reader_dropped, std::to_string(missing) +
                                                 " frames the camera sent intact never arrived (" +
                                                 std::to_string(slow_reader_dropped) + " dropped for a slow reader)");

    // Memory and descriptors, after the warm-up.
    std::vector<Sample> settled;
    for (const Sample& s : samples)
        if (s.t - started >= Nanos(warmup * 1e9) && s.rss_kb >= 0 && s.fds >= 0) settled.push_back(s);
    long rss_base = -1, rss_max = -1, rss_last = -1, fds_base = -1, fds_max = -1;
    if (settled.size() >= 2) {
        rss_base = settled.front().rss_kb;
        fds_base = settled.front().fds;
        rss_last = settled.back().rss_kb;
        for (const Sample& s : settled) {
            rss_max = std::max(rss_max, s.rss_kb);
            fds_max = std::max(fds_max, s.fds);
        }
        if (opt.rss_check)
            v.expect(rss_max - rss_base <= opt.rss_growth_kb,
                     "resident memory grew by " + std::to_string(rss_max - rss_base) + " kB after the warm-up");
        v.expect(fds_max <= fds_base,
                 "open descriptors grew from " + std::to_string(fds_base) + " to " + std::to_string(fds_max));
    } else {
        v.fail("fewer than two samples after the warm-up");
    }

    if (t.start.is_object() && t.end.is_object()) {
        v.expect(t.end.value("claimed", json()) == json::array(), "interfaces still claimed at the end");
        v.expect(t.end.value("bound", json()) == t.start.value("bound", json()), "kernel driver not bound again");
    } else {
        v.fail("no start or end event in the trace");
    }
    if (t.close.is_object())
        v.expect(t.close.value("in_flight", json()) == json::array(), "URBs in flight at the close");

    const double streamed = seconds_of((stopped ? stopped : e2e::monotonic_now()) - started);
    const double cpu = samples.empty() ? 0 : samples.back().cpu_s;
    std::printf(
        "soak result: %.0f s, %zu frames sent by the camera, %zu records: %zu intact, %zu damaged on the camera's side "
        "(%zu frames sent with gap/fault marks, %zu lost in gaps), %zu stray, %zu out of order, %zu missing\n",
        streamed, t.frames.size(), arrived.size(), intact, damaged_records, camera_damaged, t.lost, stray, out_of_order,
        missing);
    std::printf("  %.2f fps delivered; tavrik CPU %.1f s (%.1f%% of a core)\n", double(arrived.size()) / streamed, cpu,
                100 * cpu / streamed);
    std::printf(
        "  VmRSS after the warm-up: first %ld kB, highest %ld kB, last %ld kB (%s)\n", rss_base, rss_max, rss_last,
        opt.rss_check ? ("growth allowed " + std::to_string(opt.rss_growth_kb) + " kB").c_str() : "not checked");
    std::printf("  open descriptors after the warm-up: first %ld, highest %ld\n", fds_base, fds_max);
    std::printf("  trace: %zu events\n", t.events);
    const bool ok = v.failures == 0;
    if (ok && !opt.keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    } else {
        std::printf("  trace kept in %s\n", dir.c_str());
    }
    std::printf("%s\n", ok ? "soak: PASS" : "soak: FAIL");
    return ok ? 0 : 1;
}

// --- the start/stop loop ----------------------------------------------------------------

// What the camera's trace says was left behind after one run: the kernel
// driver not bound again, an interface still claimed, URBs in flight.
void trace_problems(const e2e::RunResult& r, std::vector<std::string>& problems) {
    const json* start = e2e::first_event(r.trace, "start");
    const json* close = e2e::first_event(r.trace, "close");
    const json* end = e2e::first_event(r.trace, "end");
    if (!start || !end || !close) {
        problems.push_back("trace incomplete: " + r.trace_error);
    } else {
        if (end->value("bound", json()) != start->value("bound", json()))
            problems.emplace_back("driver not bound again");
        if (end->value("claimed", json()) != json::array()) problems.emplace_back("still claimed");
        if (close->value("in_flight", json()) != json::array()) problems.emplace_back("URBs in flight at the close");
    }
}

int run_cycles(int count) {
    Verdict v;
    std::vector<double> cycle_s, first_frame_s, stop_s, tavrik_stop_s;
    int clean = 0;
    std::map<std::string, int> other_exits;
    for (int i = 1; i <= count; ++i) {
        e2e::RunPlan plan;
        plan.under_camsim = true;
        plan.timeout = std::chrono::seconds(60);
        const Nanos begun = e2e::monotonic_now();
        e2e::Run run = e2e::start(plan);
        const bool framed = e2e::wait_for_records(run, 1);
        const Nanos framed_at = e2e::monotonic_now();
        const bool signalled = e2e::send_signal(run, SIGTERM);
        const Nanos signalled_at = e2e::monotonic_now();
        const e2e::RunResult r = e2e::finish(run);
        const Nanos done = r.finished ? r.finished : e2e::monotonic_now();

        std::vector<std::string> problems;
        if (!framed) problems.emplace_back("no frame");
        if (!signalled) problems.emplace_back("could not signal");
        if (r.timed_out) problems.emplace_back("timed out");
        if (!(r.exit == e2e::exited(0))) {
            std::ostringstream s;
            s << r.exit;
            problems.push_back(s.str());
            ++other_exits[s.str()];
        }
        if (r.lines.empty() || r.lines.back().text != clean_exit) problems.emplace_back("no clean-exit line");
        const json* end = e2e::first_event(r.trace, "end");
        trace_problems(r, problems);
        if (problems.empty()) {
            ++clean;
            cycle_s.push_back(seconds_of(done - begun));
            first_frame_s.push_back(seconds_of(framed_at - begun));
            stop_s.push_back(seconds_of(r.exited_at - framed_at));
            // camsim writes its end event as soon as tavrik has exited; what
            // follows (its own clean-up) is not tavrik's stop.
            tavrik_stop_s.push_back(seconds_of(end->value("t", Nanos{0}) - signalled_at));
        } else {
            std::string all;
            for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
            v.fail("cycle " + std::to_string(i) + ": " + all + "\n" + e2e::describe(r));
        }
        if (i % 10 == 0 || i == count) {
            std::printf("  %d/%d cycles, %d clean\n", i, count, clean);
            std::fflush(stdout);
        }
    }
    const auto stats = [](std::vector<double> xs, const char* what) {
        if (xs.empty()) return;
        std::sort(xs.begin(), xs.end());
        const auto at = [&](double q) {
            return xs[std::min(xs.size() - 1, std::size_t(std::lround(q * double(xs.size() - 1))))];
        };
        std::printf("  %-26s median %.3f s, p90 %.3f s, fastest %.3f s, slowest %.3f s\n", what, at(0.5), at(0.9),
                    xs.front(), xs.back());
    };
    std::printf("start/stop result: %d cycles, %d clean (status 0, clean-exit line, camera handed back)\n", count,
                clean);
    for (const auto& [exit, n] : other_exits) std::printf("  %d ended with %s\n", n, exit.c_str());
    stats(cycle_s, "whole cycle:");
    stats(first_frame_s, "start to first frame:");
    stats(stop_s, "SIGTERM to exit:");
    stats(tavrik_stop_s, "signal sent to tavrik gone:");
    std::printf("%s\n", v.failures == 0 ? "cycles: PASS" : "cycles: FAIL");
    return v.failures == 0 ? 0 : 1;
}

double number(const char* text, const char* option) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0) usage((std::string("bad value for ") + option).c_str());
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("which run?");
    const std::string mode = argv[1];
    const auto value = [&](int& i) {
        if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a value").c_str());
        return argv[++i];
    };
    if (mode == "stream") {
        StreamOptions opt;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--minutes")
                opt.seconds = 60 * number(value(i), "--minutes");
            else if (a == "--seconds")
                opt.seconds = number(value(i), "--seconds");
            else if (a == "--warmup")
                opt.warmup = number(value(i), "--warmup");
            else if (a == "--sample-every")
                opt.sample_every = std::max(0.5, number(value(i), "--sample-every"));
            else if (a == "--rss-growth-kb")
                opt.rss_growth_kb = long(number(value(i), "--rss-growth-kb"));
            else if (a == "--no-rss-check")
                opt.rss_check = false;
            else if (a == "--keep")
                opt.keep = true;
            else
                usage(("unknown option " + a).c_str());
        }
        if (opt.seconds < 3) usage("a stream of at least 3 s");
        return run_stream(opt);
    }
    if (mode == "cycles") {
        int count = 200;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--count")
                count = std::max(1, int(number(value(i), "--count")));
            else
                usage(("unknown option " + a).c_str());
        }
        return run_cycles(count);
    }
    usage(("unknown run " + mode).c_str());
}
