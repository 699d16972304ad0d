// bench_e2e: tavrik against the libusb-based peer a user would otherwise
// pick (uvc_peer, on Debian's libuvc), end to end, on the emulated camera.
//
// Every run is
//
//   camsim --trace T -- rusage_exec --out R [--preload malloc_counter.so] -- PROGRAM --width W ...
//
// with this process as the viewer: it reads standard output, stamps every
// record with CLOCK_MONOTONIC when its last byte is in, and stops the
// program with SIGTERM once it has the wanted number of records. camsim's
// trace says when the URB that carried each frame's last payload completed
// (and when the program reaped it); rusage_exec reports the program's own
// CPU time and peak RSS from wait4, so the emulator's work is not charged to
// it; malloc_counter counts heap calls, marked by SIGUSR2 one second after
// the first record and again just before the stop.
//
// Modes:
//   e2e         rounds x sizes x programs, interleaved (the order of the
//               programs alternates from round to round), the same number of
//               frames each; a table per size.
//   start-stop  exec -> first record and SIGTERM -> exit, medians of N runs
//               per program, interleaved.
//   all         both (the default).
//
// Figures that depend on the machine are compared as ratios of runs made
// side by side; nothing here passes or fails.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_reader.h"

namespace {

using json = nlohmann::json;

// ---- options -----------------------------------------------------------------

struct Size {
    int width = 0;
    int height = 0;
};

// The name picks the row, the map key and the reference role in the tables, and the path is what
// gets executed. RunPlan keeps a plain pointer to one of these, so the vector built in main must
// be complete and stay unchanged while runs are made.
struct Program {
    std::string name;
    std::string path;
};

struct Options {
    std::string mode = "all";
    int frames = 300;
    int rounds = 3;
    int fps = 30;
    int start_stop_runs = 20;
    std::vector<Size> sizes{{1920, 1080}, {640, 480}};
    // The order here is the order of the table rows and the starting order of the rotation in each
    // round. The names uvc_peer and reap_floor also serve as references for the ratios, so leaving
    // one out of the list drops its ratio rows.
    std::vector<std::string> program_names{"tavrik", "uvc_peer", "reap_floor"};
    // What the camera sends in microframes without image data: "empty"
    // (camsim's default) and "header" (a header-only payload, as many real
    // cameras send); every size runs with each.
    std::vector<std::string> idles{"empty", "header"};
    std::string camsim;
    std::string tavrik;
    std::string tavrik_lean;  // the same program linked without a shared libstdc++ (bench/CMakeLists.txt)
    std::string uvc_peer;
    std::string reap_floor;
    std::string rusage_exec;
    std::string malloc_counter;
    std::string io_timeline;
    std::string work = "/tmp/tavrik-bench-e2e";
    int pipe_size = 0;  // F_SETPIPE_SZ of the stdout pipe; 0: the kernel's default, as a viewer gets
    // Keeps the trace and log files of successful runs. Those of a failed run stay on disk
    // whatever this says, because run_once unlinks them only after success.
    bool keep = false;
    bool verbose = false;
};

std::string self_dir() {
    char buf[4096];
    // readlink does not write a terminating NUL, so the string is built from the returned length.
    // On failure the result is ".", which makes the sibling paths relative to the current
    // directory.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// The build's own paths, or the binaries next to this one, or nothing.
std::string default_path(const char* built, const std::string& sibling) {
    // The path compiled in by the build wins over the binary next to this one. An empty result is
    // not an error yet: main's need() reports it, and only for a program that was actually asked
    // for.
    if (built != nullptr && executable(built)) return built;
    if (executable(sibling)) return sibling;
    return {};
}

[[noreturn]] void usage_exit(int status) {
    std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: bench_e2e [--mode e2e|start-stop|all] [--frames N] [--rounds N] [--fps N]\n"
        "                 [--sizes WxH,WxH] [--programs tavrik,uvc_peer,reap_floor,tavrik_lean] [--idle empty,header]\n"
        "                 [--start-stop-runs N] [--reap-floor PATH]\n"
        "                 [--camsim PATH] [--tavrik PATH] [--tavrik-lean PATH] [--uvc-peer PATH] [--rusage-exec PATH]\n"
        "                 [--malloc-counter PATH] [--io-timeline PATH] [--pipe-size BYTES] [--work DIR]\n"
        "                 [--keep] [--verbose]\n");
    std::exit(status);
}

// Empty items are dropped, so "a,,b" and "a,b," both give two entries, and an empty string gives
// an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep)) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

Options parse_options(int argc, char** argv) {
    // Paths are filled in from the build's macros first and the command line is read afterwards,
    // so an explicit option replaces the default. When an option is given twice, the later one
    // stands.
    Options o;
    const std::string here = self_dir();
#ifdef BENCH_CAMSIM
    o.camsim = default_path(BENCH_CAMSIM, here + "/../camsim/camsim");
#else
    o.camsim = default_path(nullptr, here + "/../camsim/camsim");
#endif
#ifdef BENCH_TAVRIK
    o.tavrik = default_path(BENCH_TAVRIK, here + "/../tavrik");
#endif
#ifdef BENCH_TAVRIK_LEAN
    o.tavrik_lean = default_path(BENCH_TAVRIK_LEAN, here + "/tavrik_lean");
#else
    o.tavrik_lean = default_path(nullptr, here + "/tavrik_lean");
#endif
#ifdef BENCH_UVC_PEER
    o.uvc_peer = default_path(BENCH_UVC_PEER, here + "/uvc_peer");
#else
    o.uvc_peer = default_path(nullptr, here + "/uvc_peer");
#endif
#ifdef BENCH_REAP_FLOOR
    o.reap_floor = default_path(BENCH_REAP_FLOOR, here + "/reap_floor");
#else
    o.reap_floor = default_path(nullptr, here + "/reap_floor");
#endif
#ifdef BENCH_RUSAGE_EXEC
    o.rusage_exec = default_path(BENCH_RUSAGE_EXEC, here + "/rusage_exec");
#endif
#ifdef BENCH_MALLOC_COUNTER
    // These two libraries are not tested for existence here. run_e2e looks at the counter before
    // each run and does without both preloads when it can't be read.
    o.malloc_counter = BENCH_MALLOC_COUNTER;
    o.io_timeline = BENCH_IO_TIMELINE;
#else
    o.malloc_counter = here + "/malloc_counter.so";
    o.io_timeline = here + "/io_timeline.so";
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing the loop's own index, so the loop carries on
        // after the value. An option at the very end with no value exits with the usage text and
        // status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_exit(2);
            return argv[++i];
        };
        if (a == "--mode")
            o.mode = value();
        else if (a == "--frames")
            o.frames = std::stoi(value());
        else if (a == "--rounds")
            o.rounds = std::stoi(value());
        else if (a == "--fps")
            o.fps = std::stoi(value());
        else if (a == "--start-stop-runs")
            o.start_stop_runs = std::stoi(value());
        else if (a == "--sizes") {
            // The defaults go as soon as the option appears, so the list given replaces them
            // instead of adding to them. For "1920x1080,640x480" split gives two strings and
            // sscanf must fill both numbers of each, otherwise the usage text is printed.
            o.sizes.clear();
            for (const std::string& s : split(value(), ',')) {
                Size z;
                if (std::sscanf(s.c_str(), "%dx%d", &z.width, &z.height) != 2) usage_exit(2);
                o.sizes.push_back(z);
            }
        } else if (a == "--programs")
            o.program_names = split(value(), ',');
        else if (a == "--idle")
            o.idles = split(value(), ',');
        else if (a == "--reap-floor")
            o.reap_floor = value();
        else if (a == "--camsim")
            o.camsim = value();
        else if (a == "--tavrik")
            o.tavrik = value();
        else if (a == "--tavrik-lean")
            o.tavrik_lean = value();
        else if (a == "--uvc-peer")
            o.uvc_peer = value();
        else if (a == "--rusage-exec")
            o.rusage_exec = value();
        else if (a == "--malloc-counter")
            o.malloc_counter = value();
        else if (a == "--io-timeline")
            o.io_timeline = value();
        else if (a == "--work")
            o.work = value();
        else if (a == "--pipe-size")
            o.pipe_size = std::stoi(value());
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--help")
            usage_exit(0);
        else
            usage_exit(2);
    }
    if (o.mode != "e2e" && o.mode != "start-stop" && o.mode != "all") usage_exit(2);
    return o;
}

// ---- processes -------------------------------------------------------------

int64_t now_ns() { return bench::monotonic_ns(); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A file that can't be opened reads as an empty string. The /proc readers below depend on that: a
// process or thread may vanish between the directory listing and the read, and then its empty text
// is skipped or counts as zero.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Children of `parent` whose command name is `comm` (or any, when empty).
std::vector<pid_t> children_of(pid_t parent, const std::string& comm = {}) {
    // Walks /proc once and compares the parent PID in each process's stat file with the one asked
    // for. The result is a snapshot: a child that starts after its directory was passed is missed,
    // which is why find_program repeats the call.
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only directories named entirely by digits are processes; "self" or "meminfo" fail this
        // test.
        if (end == e->d_name || *end != '\0') continue;
        const std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // its end is the last ')' in the line and not the first. From "123 (rusage_exec) S 77 ..."
        // come the name rusage_exec, the state S and the parent 77. The kernel cuts this name to
        // 15 characters, so a longer name passed as `comm` would not match.
        const size_t close = stat.rfind(')');
        const size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && (comm.empty() || name == comm)) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// CPU time of every live thread of `pid`, in nanoseconds (schedstat).
int64_t thread_cpu_ns(pid_t pid) {
    // Returns -1 when the process has no task directory any more, which figures_of takes as "no
    // mark". The value is a running total, so it is useful only as the difference between two
    // calls.
    int64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string s = read_text(dir + "/" + e->d_name + "/schedstat");
        // The first field of schedstat is the time spent on the CPU in nanoseconds; strtoll stops
        // at the blank after it.
        total += std::strtoll(s.c_str(), nullptr, 10);
    }
    ::closedir(d);
    return total;
}

// ---- one run -------------------------------------------------------------------

struct RunResult;
void read_memory(pid_t pid, RunResult& r);

// One "frame" line of camsim's trace. The checksum and the byte count identify the frame among the
// records read, and both times are on the same monotonic clock as the record stamps, so they can
// be subtracted directly.
struct FrameEvent {
    uint64_t seq = 0;
    uint32_t crc = 0;
    uint32_t bytes = 0;
    int64_t t_complete = 0;  // the URB with the frame's last payload completed
    int64_t t_reaped = 0;    // the program reaped that URB
};

// From io_timeline: a URB reaped, or a write to standard output.
struct IoEvent {
    // Start and end of the call. Both lists are sorted by t0 after loading, which the binary
    // searches in add_io_split need.
    int64_t t0 = 0;
    int64_t t1 = 0;
    int64_t endpoint = 0;  // reaps
    int64_t bytes = 0;     // writes: bytes written (negative: -errno)
};

// A running total at one moment. Snapshots whose reason is "signal" are the answers to the SIGUSR2
// marks, and the steady figures are the difference between the first two of them.
struct Snapshot {
    std::string reason;
    int64_t t = 0;
    uint64_t allocs = 0;
    uint64_t frees = 0;
};

struct Site {
    std::string object;
    std::string symbol;
    uint64_t offset = 0;
    uint64_t count = 0;
    // The site's count at each mark, in order, so marks[1] - marks[0] is what the site allocated
    // in the steady part of the run.
    std::vector<uint64_t> marks;
};

// Everything one run left behind, still raw: run_once fills it and figures_of turns it into
// numbers. An empty `error` is what makes `ok` true, and figures_of must be given a result that is
// ok.
struct RunResult {
    std::string program;
    Size size;
    bool ok = false;
    std::string error;
    std::vector<bench::StampedRecord> records;
    std::string stream_error;
    std::vector<FrameEvent> frames;
    std::vector<int64_t> frames_lost;  // camsim sent these while no URB covered them (when)
    json rusage;
    std::vector<Snapshot> snapshots;
    std::vector<Site> sites;
    std::vector<IoEvent> reaps;
    std::vector<IoEvent> writes;
    // Taken just before the stop signal is sent. It is the start of the stop time and also the
    // cut-off for counting the frames camsim sent.
    int64_t t_term = 0;
    // /proc/PID/smaps_rollup just before the stop, kB.
    int64_t rss_kb = -1, pss_kb = -1, private_kb = -1;
    // -1 means that no mark was taken, as in the start-stop runs, and figures_of then leaves the
    // steady CPU time at zero.
    int64_t cpu_mark1 = -1, cpu_mark2 = -1;
    int64_t t_cpu_mark1 = 0, t_cpu_mark2 = 0;
    int exit_status = -1;
};

struct RunPlan {
    // Borrowed, not owned; it must outlive run_once.
    const Program* program = nullptr;
    Size size;
    int fps = 30;
    int frames = 300;               // stop after this many records
    bool count_heap = true;         // preload malloc_counter and io_timeline, mark the heap counts
    std::string idle = "empty";     // camsim stream.idle
    // Above zero this selects the short path of run_once, which takes no heap, CPU or memory marks
    // and does not wait for `frames` records.
    int settle_ms_after_first = 0;  // start-stop: wait this long after the first record, then stop
};

// Resident, proportional (shared pages divided among the processes that map
// them) and private memory of `pid` now, from smaps_rollup.
void read_memory(pid_t pid, RunResult& r) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    int64_t private_kb = 0;
    // Tells a process with 0 kB of private memory from one whose smaps_rollup could not be read.
    // In the second case private_kb keeps its -1 and is printed as n/a.
    bool any_private = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        int64_t value = 0;
        if (!(fields >> key >> value)) continue;  // the first line names the mapping
        if (key == "Rss:")
            r.rss_kb = value;
        else if (key == "Pss:")
            r.pss_kb = value;
        else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            // Clean and dirty private pages are listed on separate lines, so 300 kB clean and 500
            // kB dirty give 800 kB.
            private_kb += value;
            any_private = true;
        }
    }
    if (any_private) r.private_kb = private_kb;
}

// Above the complexity ceiling on purpose: one run from the start of camsim to its figures, its steps in the order they
// happen, sharing the run's file names and clocks. NOLINTNEXTLINE(readability-function-cognitive-complexity)
RunResult run_once(const Options& o, const RunPlan& plan, int index) {
    // In order: fork camsim with its standard output on a pipe, read records on a second thread,
    // find the program's PID, take the marks, send SIGTERM, reap camsim, join the reader and only
    // then parse the log files. The parsing has to come last because the files are complete only
    // once their writers have ended.
    RunResult r;
    r.program = plan.program->name;
    r.size = plan.size;
    // The index grows over both modes, so no two runs of one invocation share file names. Files of
    // an earlier invocation in the same directory can have the same names and are unlinked below,
    // otherwise a run that wrote nothing would be judged by old logs.
    const std::string base = o.work + "/run" + std::to_string(index) + "-" + plan.program->name + "-" +
                             std::to_string(plan.size.width) + "x" + std::to_string(plan.size.height) + "-" + plan.idle;
    const std::string trace = base + ".trace.jsonl";
    const std::string rusage = base + ".rusage.json";
    const std::string heap = base + ".heap.jsonl";
    const std::string err_log = base + ".stderr.txt";
    const std::string io = base + ".io.txt";
    for (const std::string* f : {&trace, &rusage, &heap, &err_log, &io}) ::unlink(f->c_str());

    // The command is nested: camsim runs what follows its "--", which is rusage_exec, which in
    // turn runs what follows the second "--". Options for a layer must therefore be added before
    // that layer's separator.
    std::vector<std::string> args{o.camsim, "--trace", trace};
    if (plan.idle != "empty") args.insert(args.end(), {"--set", "stream.idle=" + plan.idle});
    args.insert(args.end(), {"--", o.rusage_exec, "--out", rusage});
    if (plan.count_heap) {
        // io_timeline before umockdev's preload, which camsim has put in
        // LD_PRELOAD already: it must see libusb's ioctl calls first.
        args.insert(args.end(), {"--preload", o.malloc_counter + ":" + o.io_timeline, "--env",
                                 "MALLOC_COUNTER_OUT=" + heap, "--env", "IO_TIMELINE_OUT=" + io});
    }
    args.insert(args.end(), {"--", plan.program->path, "--width", std::to_string(plan.size.width), "--height",
                             std::to_string(plan.size.height), "--fps", std::to_string(plan.fps)});

    int out_pipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the executed program. The copy that
    // dup2 puts on fd 1 does not inherit the flag and so survives the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        r.error = "pipe2 failed";
        return r;
    }
    // The size belongs to the pipe as a whole, so setting it through the read end is enough.
    if (o.pipe_size > 0) ::fcntl(out_pipe[0], F_SETPIPE_SZ, o.pipe_size);
    const pid_t camsim_pid = ::fork();
    // From here to _exit is the child. Both the child and the parent call setpgid, so the new
    // group exists no matter which of them runs first, and the later kill(-camsim_pid) can reach
    // the whole tree without touching this process.
    if (camsim_pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The pointers refer to the strings in `args`, which stays in place until execv replaces
        // the process. execv needs the null pointer at the end.
        std::vector<char*> argv;
        argv.reserve(args.size());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the flushing of stdio, which would print the
        // parent's buffered output a second time from the forked copy; 127 is the shell's status
        // for a command that could not be run.
        _exit(127);
    }
    ::close(out_pipe[1]);
    // The parent's write end has just been closed. If it stayed open, the reader would not see the
    // end of the stream after the program exits, and the join further down would hang.
    if (camsim_pid < 0) {
        ::close(out_pipe[0]);
        r.error = "fork failed";
        return r;
    }
    ::setpgid(camsim_pid, camsim_pid);

    // Guards `records` and `stream_done` as long as the reader thread runs. The lambdas below take
    // it themselves, so they must not be called with it held.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bench::StampedRecord> records;
    bool stream_done = false;
    // Reading starts straight after the fork and goes on during the marks and the stop, so the
    // program isn't held up by a full pipe while this thread sleeps or looks through /proc.
    std::thread reader([&] {
        std::string error = bench::read_records(out_pipe[0], [&](const bench::StampedRecord& rec) {
            std::lock_guard<std::mutex> g(lock);
            records.push_back(rec);
            changed.notify_all();
        });
        // The end of the stream also wakes the waiters, so a program that dies early ends
        // wait_records at once instead of running into its deadline.
        std::lock_guard<std::mutex> g(lock);
        r.stream_error = error;
        stream_done = true;
        changed.notify_all();
    });

    // Waits until there are n records, the stream has ended or the absolute monotonic deadline has
    // passed, and returns true only in the first case. Each wait is cut to 50 ms at most, after
    // which the time left is worked out again.
    auto wait_records = [&](size_t n, int64_t deadline_ns) {
        std::unique_lock<std::mutex> g(lock);
        while (records.size() < n && !stream_done) {
            const int64_t left = deadline_ns - now_ns();
            if (left <= 0) break;
            changed.wait_for(g, std::chrono::nanoseconds(std::min<int64_t>(left, 50000000)));
        }
        return records.size() >= n;
    };
    // Zero stands for "no record yet"; the calls below come after the first record has been seen.
    auto first_record_t = [&]() {
        std::lock_guard<std::mutex> g(lock);
        return records.empty() ? int64_t{0} : records.front().t_ns;
    };

    // The program is camsim's grandchild, below rusage_exec.
    pid_t wrapper = 0, program = 0;
    auto find_program = [&]() {
        // Up to 400 tries 5 ms apart, so about two seconds plus the time of the /proc scans. The
        // wrapper is looked up by name and remembered once found; its child is accepted under any
        // name, because the program's name differs from run to run. `program` stays 0 if nothing
        // turns up.
        for (int i = 0; i < 400 && program == 0; ++i) {
            if (wrapper == 0) {
                const auto w = children_of(camsim_pid, "rusage_exec");
                if (!w.empty()) wrapper = w.front();
            }
            if (wrapper != 0) {
                const auto p = children_of(wrapper);
                if (!p.empty()) program = p.front();
            }
            if (program == 0) sleep_ms(5);
        }
    };

    auto count_signal_snapshots = [&]() {
        // Reads the file again from the start on each call; every matching line adds one, because
        // the comparison converts to 0 or 1.
        int n = 0;
        std::ifstream in(heap);
        std::string line;
        while (std::getline(in, line)) n += line.find(R"("reason":"signal")") != std::string::npos;
        return n;
    };

    // The time the frames should take at the nominal rate: 300 frames at 30 fps are 10 s. The max
    // keeps a rate of zero from dividing by zero.
    const double run_seconds = static_cast<double>(plan.frames) / std::max(1, plan.fps);
    const int64_t start = now_ns();
    bool got_first = wait_records(1, start + 30'000'000'000LL);
    // Looked up even if no record came, so that a program which runs but stays silent can still be
    // sent SIGTERM in the error branch.
    find_program();
    if (got_first && program != 0) {
        if (plan.settle_ms_after_first > 0) {
            const int64_t until = first_record_t() + int64_t{plan.settle_ms_after_first} * 1000000;
            while (now_ns() < until) sleep_ms(1);
        } else {
            // Mark the heap counts one second after the first record, and
            // again once the run has its frames.
            const int64_t mark1 = first_record_t() + 1'000'000'000LL;
            while (now_ns() < mark1) sleep_ms(1);
            // Both CPU marks are read before their SIGUSR2. Whatever the first signal makes the
            // program do falls inside the measured stretch, and what the second one causes falls
            // outside it.
            r.cpu_mark1 = thread_cpu_ns(program);
            r.t_cpu_mark1 = now_ns();
            if (plan.count_heap) ::kill(program, SIGUSR2);
            // Twice the nominal run time plus 20 s: for 300 frames at 30 fps that is 10 * 2 + 20 =
            // 40 s. Reaching the deadline does not fail the run; it goes on to the second mark
            // with the records it has.
            const int64_t deadline = now_ns() + static_cast<int64_t>((run_seconds * 2 + 20) * 1e9);
            wait_records(static_cast<size_t>(plan.frames), deadline);
            r.cpu_mark2 = thread_cpu_ns(program);
            r.t_cpu_mark2 = now_ns();
            read_memory(program, r);
            if (plan.count_heap) {
                ::kill(program, SIGUSR2);
                // Gives the program up to a second (200 * 5 ms) to write its second snapshot. A
                // SIGTERM sent right behind SIGUSR2 could end it first, and without two signal
                // snapshots there is no allocation figure.
                for (int i = 0; i < 200 && count_signal_snapshots() < 2; ++i) sleep_ms(5);
            }
        }
        // Read before the kill, so the stop time includes the delivery of the signal.
        r.t_term = now_ns();
        ::kill(program, SIGTERM);
    } else {
        r.error = program == 0 ? "the program never started under camsim" : "no record within 30 s";
        r.t_term = now_ns();
        // The test for zero matters: kill(0, ...) would signal this benchmark's own process group.
        // With no PID known, nothing is signalled here, and camsim either ends by itself or is
        // killed with its group when the wait below runs out.
        if (program != 0) ::kill(program, SIGTERM);
    }

    // Wait for everything to end; a hung run is killed whole.
    int status = 0;
    const int64_t kill_at = now_ns() + 30'000'000'000LL;
    for (;;) {
        // Polled, so that a hang can be noticed. The 2 ms between polls don't blur the stop time,
        // which is taken from the exit time in the rusage report and not from this loop.
        const pid_t w = ::waitpid(camsim_pid, &status, WNOHANG);
        if (w == camsim_pid) break;
        if (now_ns() > kill_at) {
            ::kill(-camsim_pid, SIGKILL);
            ::waitpid(camsim_pid, &status, 0);
            // An earlier error is kept, since it is closer to the cause than the hang that
            // followed it.
            if (r.error.empty()) r.error = "killed after hanging at the stop";
            break;
        }
        sleep_ms(2);
    }
    // Death by a signal is mapped the way shells do it, for example 128 + 9 = 137 for SIGKILL.
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The reader returns when the last write end of the pipe is closed. After the join no other
    // thread touches `records`, so it can be moved out without the lock.
    reader.join();
    ::close(out_pipe[0]);
    r.records = std::move(records);

    // camsim's trace: the frames it sent.
    {
        std::ifstream in(trace);
        std::string line;
        while (std::getline(in, line)) {
            // A cheap test on the text before the JSON parse. The pattern has no closing quote on
            // purpose, so it lets through both "frame" and "frame_lost"; the exact comparisons
            // below tell them apart.
            if (line.find(R"("ev":"frame)") == std::string::npos) continue;
            // With the third argument false a broken line gives a discarded value instead of an
            // exception, so a line cut short by a kill is skipped.
            const json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (j.value("ev", "") == "frame_lost") {
                r.frames_lost.push_back(j.value("t", int64_t{0}));
                continue;
            }
            if (j.value("ev", "") != "frame") continue;
            FrameEvent f;
            f.seq = j.value("seq", uint64_t{0});
            f.crc = j.value("crc32", uint32_t{0});
            f.bytes = j.value("bytes", uint32_t{0});
            f.t_complete = j.value("t_complete", int64_t{0});
            f.t_reaped = j.value("t", int64_t{0});
            r.frames.push_back(f);
        }
    }
    {
        std::ifstream in(rusage);
        std::string line;
        // If the report is missing, `rusage` stays null and the check further down turns that into
        // the error "no rusage report".
        if (std::getline(in, line)) r.rusage = json::parse(line, nullptr, false);
    }
    if (plan.count_heap) {
        std::ifstream in(heap);
        std::string line;
        while (std::getline(in, line)) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (j.value("ev", "") == "snapshot") {
                r.snapshots.push_back({j.value("reason", ""), j.value("t", int64_t{0}), j.value("allocs", uint64_t{0}),
                                       j.value("free", uint64_t{0}) + j.value("delete", uint64_t{0})});
            } else if (j.value("ev", "") == "site") {
                Site s{j.value("object", ""),
                       j.value("symbol", ""),
                       j.value("offset", uint64_t{0}),
                       j.value("count", uint64_t{0}),
                       {}};
                if (j.contains("marks")) s.marks = j["marks"].get<std::vector<uint64_t>>();
                r.sites.push_back(s);
            }
        }
    }
    if (plan.count_heap) {
        std::ifstream in(io);
        std::string line;
        while (std::getline(in, line)) {
            IoEvent e;
            long long a = 0, b = 0, c = 0, d = 0, x = 0;
            // A reap line holds five numbers: start, end, endpoint, one that is not used here, and
            // the byte count. A write line holds start, end and the result. An empty line is
            // harmless, since line[0] of an empty string is the NUL character.
            if (line[0] == 'R' && std::sscanf(line.c_str() + 1, "%lld %lld %lld %lld %lld", &a, &b, &c, &d, &x) == 5) {
                e.t0 = a, e.t1 = b, e.endpoint = c, e.bytes = x;
                r.reaps.push_back(e);
            } else if (line[0] == 'W' && std::sscanf(line.c_str() + 1, "%lld %lld %lld", &a, &b, &c) == 3) {
                e.t0 = a, e.t1 = b, e.bytes = c;
                // Failed and zero-length writes are left out because write_offsets adds up the
                // byte counts as unsigned numbers; one negative errno value would throw off every
                // offset after it.
                if (c > 0) r.writes.push_back(e);
            }
        }
        auto by_start = [](const IoEvent& x, const IoEvent& y) { return x.t0 < y.t0; };
        std::sort(r.reaps.begin(), r.reaps.end(), by_start);
        std::sort(r.writes.begin(), r.writes.end(), by_start);
    }
    // The first error found is the one reported, so these checks apply only to a run that got this
    // far without one.
    if (r.error.empty() && (!r.rusage.is_object() || r.rusage.is_discarded())) r.error = "no rusage report";
    if (r.error.empty() && r.records.empty()) r.error = "no records";
    r.ok = r.error.empty();
    if (!o.keep && r.ok) {
        for (const std::string* f : {&trace, &rusage, &heap, &err_log, &io}) ::unlink(f->c_str());
    }
    if (!r.ok)
        std::fprintf(stderr, "bench_e2e: run %d (%s) failed: %s; logs kept under %s.*\n", index,
                     plan.program->name.c_str(), r.error.c_str(), base.c_str());
    return r;
}

// ---- figures of one run ------------------------------------------------------

struct Figures {
    // The numbers drawn from one run. NAN marks a figure that could not be measured: fmt prints it
    // as n/a and median ignores it, so it isn't mistaken for a zero.
    double cpu_s = 0;         // user + sys, whole run (wait4)
    double steady_cpu_s = 0;  // between the two marks (schedstat)
    uint64_t steady_frames = 0;
    uint64_t delivered = 0;             // records that match a frame the camera sent
    uint64_t unmatched = 0;             // records that match none
    uint64_t sent = 0;                  // frames whose last URB completed before the stop, and frames lost before it
    std::vector<double> latency_ms;     // URB completion -> record read
    std::vector<double> reap_ms;        // URB completion -> reaped by the program
    std::vector<double> after_reap_ms;  // reaped -> record read
    // With io_timeline: the same way, split at the program's own calls.
    std::vector<double> wake_ms;       // URB completion -> the program's reap call
    std::vector<double> reap_call_ms;  // the reap call itself (the emulator moves the URB's data)
    std::vector<double> process_ms;    // reap returned -> the record's first write begins
    std::vector<double> deliver_ms;    // first write begins -> the reader has the whole record
    std::vector<double> own_ms;        // reap returned -> the reader has the whole record
    double maxrss_mib = 0;
    double rss_mib = NAN, pss_mib = NAN, private_mib = NAN;  // smaps_rollup before the stop
    double allocs_per_frame = NAN;                           // between the marks
    uint64_t steady_allocs = 0;
    std::map<std::string, uint64_t> allocs_by_object;  // between the marks
    double start_ms = NAN;                             // exec -> first record
    double stop_ms = NAN;                              // SIGTERM -> exit
};

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stream offset at which each write began.
std::vector<uint64_t> write_offsets(const std::vector<IoEvent>& writes) {
    // A running sum of the bytes written before each write: writes of 8, 100 and 50 bytes begin at
    // 0, 8 and 108. This matches the reader's record offsets only if the writes are in the order
    // they were made and failed ones have been removed, as run_once does.
    std::vector<uint64_t> offsets;
    offsets.reserve(writes.size());
    uint64_t at = 0;
    for (const IoEvent& w : writes) {
        offsets.push_back(at);
        at += static_cast<uint64_t>(w.bytes);
    }
    return offsets;
}

// Where the time of one delivered frame went: the reap call during which
// camsim handed over its last URB, and the write that carried the record's
// first byte. Nothing when the timeline does not show them.
void add_io_split(Figures& f, const RunResult& r, const std::vector<uint64_t>& write_offset, const FrameEvent& e,
                  const bench::StampedRecord& rec) {
    // Without the preloaded timeline both lists are empty and the split is left out; the plain
    // latency figures don't depend on it.
    if (r.reaps.empty() || r.writes.empty()) return;
    // The reap call during which camsim handed over the frame's last URB.
    auto rit = std::upper_bound(r.reaps.begin(), r.reaps.end(), e.t_reaped,
                                [](int64_t t, const IoEvent& x) { return t < x.t0; });
    // upper_bound finds the first reap that began after the hand-over, so the one before it is the
    // last that could contain it. If there is none before, or if it had already returned by then,
    // the frame gets no split at all.
    if (rit == r.reaps.begin()) return;
    const IoEvent& reap = *std::prev(rit);
    if (reap.t1 < e.t_reaped) return;
    // The write that carried the record's first byte.
    auto wit = std::upper_bound(write_offset.begin(), write_offset.end(), rec.offset);
    if (wit == write_offset.begin()) return;
    // The same search on stream offsets. With writes beginning at 0, 8 and 108, a record at offset
    // 50 finds 108, and the step back gives the write that began at 8. write_offset and r.writes
    // share their indices.
    const IoEvent& w = r.writes[static_cast<size_t>(std::prev(wit) - write_offset.begin())];
    // The first four parts join end to end, so their sum is this frame's latency from URB
    // completion to the record read; own_ms is the last two together. The first part is negative
    // when the program was already inside the reap call as the URB completed.
    f.wake_ms.push_back(static_cast<double>(reap.t0 - e.t_complete) / 1e6);
    f.reap_call_ms.push_back(static_cast<double>(reap.t1 - reap.t0) / 1e6);
    f.process_ms.push_back(static_cast<double>(w.t0 - reap.t1) / 1e6);
    f.deliver_ms.push_back(static_cast<double>(rec.t_ns - w.t0) / 1e6);
    f.own_ms.push_back(static_cast<double>(rec.t_ns - reap.t1) / 1e6);
}

// Allocations between the two signal snapshots (the steady part of the run):
// in all, per frame and per allocating site.
void add_steady_allocations(Figures& f, const RunResult& r) {
    // The first two snapshots with reason "signal" are the marks; snapshots with another reason
    // are passed over. With fewer than two, allocs_per_frame stays NAN and steady_frames stays 0.
    const Snapshot* m1 = nullptr;
    const Snapshot* m2 = nullptr;
    for (const Snapshot& s : r.snapshots) {
        if (s.reason != "signal") continue;
        if (m1 == nullptr)
            m1 = &s;
        else if (m2 == nullptr)
            m2 = &s;
    }
    if (m1 != nullptr && m2 != nullptr) {
        uint64_t frames = 0;
        // Counts the records read after the first mark and up to and including the second, the
        // same stretch over which the allocation counts are subtracted.
        for (const bench::StampedRecord& rec : r.records) frames += rec.t_ns > m1->t && rec.t_ns <= m2->t;
        f.steady_frames = frames;
        f.steady_allocs = m2->allocs - m1->allocs;
        if (frames > 0) f.allocs_per_frame = static_cast<double>(f.steady_allocs) / static_cast<double>(frames);
        for (const Site& s : r.sites) {
            // A site with fewer than two marks has no difference to take.
            if (s.marks.size() < 2) continue;
            const uint64_t d = s.marks[1] - s.marks[0];
            // Sites with the same library and symbol are added together under one key, whatever
            // their offsets; a site without a symbol goes under the library's bare name.
            if (d > 0) f.allocs_by_object[base_name(s.object) + (s.symbol.empty() ? "" : " " + s.symbol)] += d;
        }
    }
}

Figures figures_of(const RunResult& r) {
    Figures f;
    // Must be a JSON object, because value() throws on any other type. run_once makes sure of that
    // for a result that is ok.
    const json& ru = r.rusage;
    f.cpu_s = (ru.value("utime_us", 0.0) + ru.value("stime_us", 0.0)) / 1e6;
    f.maxrss_mib = ru.value("maxrss_kb", 0.0) / 1024.0;
    if (r.rss_kb >= 0) f.rss_mib = static_cast<double>(r.rss_kb) / 1024.0;
    if (r.pss_kb >= 0) f.pss_mib = static_cast<double>(r.pss_kb) / 1024.0;
    if (r.private_kb >= 0) f.private_mib = static_cast<double>(r.private_kb) / 1024.0;
    // Stream offsets of the writes, for finding the write that began a record.
    const std::vector<uint64_t> write_offset = write_offsets(r.writes);
    // Records are matched to frames by checksum and not by position, so a lost frame doesn't shift
    // the ones after it. If two frames have the same checksum, the later one in the trace stands.
    // The pointers go into r.frames, which is not changed here.
    std::unordered_map<uint32_t, const FrameEvent*> by_crc;
    for (const FrameEvent& e : r.frames) {
        by_crc[e.crc] = &e;
        if (e.t_complete <= r.t_term) ++f.sent;
    }
    for (const int64_t t : r.frames_lost) f.sent += t <= r.t_term;
    for (const bench::StampedRecord& rec : r.records) {
        auto it = by_crc.find(rec.crc);
        // A record counts as delivered only if its length agrees as well, so an equal checksum
        // alone is not enough.
        if (it == by_crc.end() || it->second->bytes != rec.length) {
            ++f.unmatched;
            continue;
        }
        ++f.delivered;
        const FrameEvent& e = *it->second;
        // For a matched frame, the time to the reap and the time after it add up to this latency.
        f.latency_ms.push_back(static_cast<double>(rec.t_ns - e.t_complete) / 1e6);
        f.reap_ms.push_back(static_cast<double>(e.t_reaped - e.t_complete) / 1e6);
        f.after_reap_ms.push_back(static_cast<double>(rec.t_ns - e.t_reaped) / 1e6);
        add_io_split(f, r, write_offset, e, rec);
    }
    if (!r.records.empty()) {
        f.start_ms = static_cast<double>(r.records.front().t_ns - ru.value("exec_ns", int64_t{0})) / 1e6;
    }
    if (ru.contains("exit_ns")) f.stop_ms = static_cast<double>(ru.value("exit_ns", int64_t{0}) - r.t_term) / 1e6;

    // Has to come before the block below, which falls back to its own frame count only if this
    // call left steady_frames at zero.
    add_steady_allocations(f, r);
    if (r.cpu_mark1 >= 0 && r.cpu_mark2 >= 0) {
        f.steady_cpu_s = static_cast<double>(r.cpu_mark2 - r.cpu_mark1) / 1e9;
        // Without heap snapshots the frames are counted between the two CPU marks instead, so the
        // steady CPU time per frame is still available when the counter was not preloaded.
        if (f.steady_frames == 0) {
            for (const bench::StampedRecord& rec : r.records) {
                f.steady_frames += rec.t_ns > r.t_cpu_mark1 && rec.t_ns <= r.t_cpu_mark2;
            }
        }
    }
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank: the result is a value that was measured, not an interpolation. For 200 values
    // and p = 99 the rank is 198 and the index 197; p = 50 of five values gives ceil(2.5) = 3,
    // index 2. The clamp turns p = 0 into the smallest value, and an empty list gives NAN.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    const size_t i = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(v.size()))) - 1;
    return v[i];
}

double median(std::vector<double> v) {
    // NAN compares false with everything, which breaks the strict ordering std::sort requires, so
    // these values must go before the sort.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An even count takes the mean of the middle two: 1, 2, 3, 10 give 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the comparison ----------------------------------------------------------

struct Pooled {
    // The successful runs of one program in one variant. Times and counts are summed before they
    // are divided, so the rates weigh every frame alike instead of averaging per-run averages, and
    // the percentiles are taken over the frames of all these runs together.
    std::vector<Figures> runs;
    double cpu_s = 0, steady_cpu_s = 0;
    uint64_t delivered = 0, sent = 0, unmatched = 0, steady_frames = 0, steady_allocs = 0;
    std::vector<double> latency, reap, after_reap, wake, reap_call, process, deliver, own;
    std::vector<double> rss, pss, priv;
    std::map<std::string, uint64_t> allocs_by_object;
    int failed = 0;

    void add(const Figures& f) {
        runs.push_back(f);
        cpu_s += f.cpu_s;
        steady_cpu_s += f.steady_cpu_s;
        delivered += f.delivered;
        sent += f.sent;
        unmatched += f.unmatched;
        steady_frames += f.steady_frames;
        steady_allocs += f.steady_allocs;
        latency.insert(latency.end(), f.latency_ms.begin(), f.latency_ms.end());
        reap.insert(reap.end(), f.reap_ms.begin(), f.reap_ms.end());
        after_reap.insert(after_reap.end(), f.after_reap_ms.begin(), f.after_reap_ms.end());
        wake.insert(wake.end(), f.wake_ms.begin(), f.wake_ms.end());
        reap_call.insert(reap_call.end(), f.reap_call_ms.begin(), f.reap_call_ms.end());
        process.insert(process.end(), f.process_ms.begin(), f.process_ms.end());
        deliver.insert(deliver.end(), f.deliver_ms.begin(), f.deliver_ms.end());
        own.insert(own.end(), f.own_ms.begin(), f.own_ms.end());
        // This list holds the peak RSS that wait4 reported, not the resident size read just before
        // the stop.
        rss.push_back(f.maxrss_mib);
        if (!std::isnan(f.pss_mib)) pss.push_back(f.pss_mib);
        if (!std::isnan(f.private_mib)) priv.push_back(f.private_mib);
        for (const auto& [k, v] : f.allocs_by_object) allocs_by_object[k] += v;
    }
    // For example, 1.8 s of CPU over 900 delivered frames gives 2.0 s per 1000. With nothing
    // delivered it is NAN rather than a division by zero.
    double cpu_per_1000() const { return delivered ? cpu_s / static_cast<double>(delivered) * 1000 : NAN; }
    double steady_cpu_per_1000() const {
        return steady_frames ? steady_cpu_s / static_cast<double>(steady_frames) * 1000 : NAN;
    }
    double allocs_per_frame() const {
        return steady_frames ? static_cast<double>(steady_allocs) / static_cast<double>(steady_frames) : NAN;
    }
};

std::string fmt(const char* f, double v) {
    // `f` must be a format for exactly one double, and the result is cut at 63 characters.
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), f, v);
    return buf;
}

std::string top_objects(const std::map<std::string, uint64_t>& by, uint64_t frames, int n = 4) {
    std::vector<std::pair<uint64_t, std::string>> v;
    v.reserve(by.size());
    for (const auto& [k, c] : by) v.emplace_back(c, k);
    // The count comes first in the pair, so sorting backwards puts the largest contributors first.
    // They are shown per frame, and the list stops after n entries.
    std::sort(v.rbegin(), v.rend());
    std::string out;
    for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) {
        if (!out.empty()) out += "; ";
        out += v[static_cast<size_t>(i)].second + " " +
               fmt("%.3f",
                   frames ? static_cast<double>(v[static_cast<size_t>(i)].first) / static_cast<double>(frames) : NAN);
    }
    return out.empty() ? "-" : out;
}

// Above the complexity ceiling on purpose: the loop over programs, sizes and repeats, printing each figure as it comes.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int run_e2e(const Options& o, const std::vector<Program>& programs, int& index) {
    std::printf("## End-to-end under camsim: %d frames per run, %d rounds, programs interleaved\n\n", o.frames,
                o.rounds);
    std::fflush(stdout);
    struct Variant {
        Size size;
        std::string idle;
        // Key of the result maps, such as "1920x1080 idle=empty". It contains a blank, so the
        // SUMMARY lines print the size and the idle mode as separate fields.
        std::string key;
    };
    std::vector<Variant> variants;
    for (const std::string& idle : o.idles) {
        for (const Size& size : o.sizes) {
            variants.push_back(
                {size, idle, std::to_string(size.width) + "x" + std::to_string(size.height) + " idle=" + idle});
        }
    }
    // results[variant][program]
    std::map<std::string, std::map<std::string, Pooled>> results;
    // Against each reference program, per variant and program, one value per
    // round: ratio[reference][variant][program].
    using Ratios = std::map<std::string, std::map<std::string, std::vector<double>>>;
    // Ratios are formed within a round and summarised afterwards, so a machine that is slower
    // during one round affects both sides of that round's ratio.
    std::map<std::string, Ratios> cpu_ratio, steady_ratio, rss_ratio, pss_ratio, private_ratio;
    for (int round = 0; round < o.rounds; ++round) {
        for (const Variant& v : variants) {
            std::map<std::string, Figures> this_round;
            for (size_t k = 0; k < programs.size(); ++k) {
                // The starting program moves by one each round: three programs run as 0 1 2, then
                // 1 2 0, then 2 0 1, so no program keeps the same place next to the others.
                const Program& p = programs[(k + static_cast<size_t>(round)) % programs.size()];
                RunPlan plan;
                plan.program = &p;
                plan.size = v.size;
                plan.idle = v.idle;
                plan.fps = o.fps;
                plan.frames = o.frames;
                // A shared library only has to be readable to be preloaded. If it is neither
                // executable nor readable, the runs go ahead without the preloads, and the heap
                // figures and the latency split come out as n/a.
                plan.count_heap = executable(o.malloc_counter) || ::access(o.malloc_counter.c_str(), R_OK) == 0;
                const RunResult r = run_once(o, plan, index++);
                // The entry is created before the check for failure, so a program whose runs all
                // failed still has its row with the number of failures.
                Pooled& pool = results[v.key][p.name];
                if (!r.ok) {
                    ++pool.failed;
                    continue;
                }
                const Figures f = figures_of(r);
                pool.add(f);
                this_round[p.name] = f;
                if (o.verbose) {
                    std::fprintf(stderr,
                                 "round %d %s %s: %lu/%lu frames, cpu %.3f s, steady %.3f s/%lu frames, "
                                 "p50 %.3f ms, rss %.1f MiB, pss %.1f MiB, allocs/frame %.2f\n",
                                 round, v.key.c_str(), p.name.c_str(), (unsigned long)f.delivered,
                                 (unsigned long)f.sent, f.cpu_s, f.steady_cpu_s, (unsigned long)f.steady_frames,
                                 percentile(f.latency_ms, 50), f.maxrss_mib, f.pss_mib, f.allocs_per_frame);
                }
            }
            for (const std::string ref : {"uvc_peer", "reap_floor"}) {
                // If the reference failed in this round, the round adds no ratio against it.
                // contains() is used because operator[] would insert an empty set of figures.
                if (!this_round.contains(ref)) continue;
                const Figures& b = this_round[ref];
                for (const auto& [name, a] : this_round) {
                    // Every other program of the round is compared, including the other reference,
                    // so uvc_peer / reap_floor appears as well.
                    if (name == ref) continue;
                    if (a.delivered && b.delivered) {
                        cpu_ratio[ref][v.key][name].push_back((a.cpu_s / static_cast<double>(a.delivered)) /
                                                              (b.cpu_s / static_cast<double>(b.delivered)));
                    }
                    if (a.steady_frames && b.steady_frames && b.steady_cpu_s > 0) {
                        steady_ratio[ref][v.key][name].push_back(
                            (a.steady_cpu_s / static_cast<double>(a.steady_frames)) /
                            (b.steady_cpu_s / static_cast<double>(b.steady_frames)));
                    }
                    // These tests guard the division and also drop a reference that was not
                    // measured, because NAN > 0 is false.
                    if (b.maxrss_mib > 0) rss_ratio[ref][v.key][name].push_back(a.maxrss_mib / b.maxrss_mib);
                    if (b.pss_mib > 0) pss_ratio[ref][v.key][name].push_back(a.pss_mib / b.pss_mib);
                    if (b.private_mib > 0) private_ratio[ref][v.key][name].push_back(a.private_mib / b.private_mib);
                }
            }
        }
    }

    auto p50_99 = [](const std::vector<double>& v) {
        return fmt("%.3f", percentile(v, 50)) + " / " + fmt("%.3f", percentile(v, 99));
    };
    // "median (min - max)" of the runs
    auto spread = [](const std::vector<double>& v, const char* f) {
        if (v.empty()) return std::string("n/a");
        return fmt(f, median(v)) + " (" + fmt(f, *std::min_element(v.begin(), v.end())) + " - " +
               fmt(f, *std::max_element(v.begin(), v.end())) + ")";
    };
    auto range = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("n/a");
        return fmt("%.3f", median(v)) + " (" + fmt("%.3f", *std::min_element(v.begin(), v.end())) + " - " +
               fmt("%.3f", *std::max_element(v.begin(), v.end())) + ")";
    };
    for (const Variant& v : variants) {
        const std::string& k = v.key;
        std::printf("### %dx%d @ %d fps, idle microframes: %s\n\n", v.size.width, v.size.height, o.fps,
                    v.idle == "header" ? "header-only payloads (stream.idle=header)" : "empty (camsim's default)");
        std::printf(
            "| program | runs | CPU s / 1000 frames, whole run | CPU s / 1000 frames, steady | delivered / sent "
            "| latency p50 / p99 / max, ms | peak RSS MiB | PSS MiB, median (min - max) | private MiB, median "
            "(min - max) | heap allocs / frame, steady |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (const Program& p : programs) {
            const Pooled& pool = results[k][p.name];
            // The c_str() pointers here come from temporary strings that live until the end of
            // this call. They must stay inside the argument list; stored in a variable beforehand
            // they would dangle.
            std::printf(
                "| %s | %zu%s | %s | %s | %lu / %lu%s | %s / %s / %s | %s | %s | %s | %s |\n", p.name.c_str(),
                pool.runs.size(), pool.failed ? (" (+" + std::to_string(pool.failed) + " failed)").c_str() : "",
                fmt("%.3f", pool.cpu_per_1000()).c_str(), fmt("%.3f", pool.steady_cpu_per_1000()).c_str(),
                (unsigned long)pool.delivered, (unsigned long)pool.sent,
                pool.unmatched ? (" (" + std::to_string(pool.unmatched) + " unmatched)").c_str() : "",
                fmt("%.3f", percentile(pool.latency, 50)).c_str(), fmt("%.3f", percentile(pool.latency, 99)).c_str(),
                fmt("%.3f", percentile(pool.latency, 100)).c_str(),
                fmt("%.1f", pool.rss.empty() ? NAN : *std::max_element(pool.rss.begin(), pool.rss.end())).c_str(),
                spread(pool.pss, "%.2f").c_str(), spread(pool.priv, "%.2f").c_str(),
                fmt("%.2f", pool.allocs_per_frame()).c_str());
        }
        std::printf("\nRatios, median of the per-round ratios (min - max):\n\n");
        std::printf(
            "| program / reference | CPU per frame, whole run | CPU per frame, steady | peak RSS | PSS | private |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const std::string ref : {"uvc_peer", "reap_floor"}) {
            // The rows follow the programs that have a CPU ratio. For the other figures operator[]
            // gives an empty list when nothing was collected, and range prints that as n/a.
            for (const auto& [name, ratios] : cpu_ratio[ref][k]) {
                std::printf("| %s / %s | %s | %s | %s | %s | %s |\n", name.c_str(), ref.c_str(), range(ratios).c_str(),
                            range(steady_ratio[ref][k][name]).c_str(), range(rss_ratio[ref][k][name]).c_str(),
                            range(pss_ratio[ref][k][name]).c_str(), range(private_ratio[ref][k][name]).c_str());
            }
        }
        std::printf(
            "\nLatency split, p50 / p99 in ms (URB completion -> reap call -> reap returns -> first write of "
            "the record -> the reader has all of it):\n\n");
        std::printf(
            "| program | completion -> reap call | reap call (emulator) | reap returned -> write | write -> "
            "read whole | reap returned -> read whole |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const Program& p : programs) {
            const Pooled& pool = results[k][p.name];
            std::printf("| %s | %s | %s | %s | %s | %s |\n", p.name.c_str(), p50_99(pool.wake).c_str(),
                        p50_99(pool.reap_call).c_str(), p50_99(pool.process).c_str(), p50_99(pool.deliver).c_str(),
                        p50_99(pool.own).c_str());
        }
        std::printf("\nHeap allocations per frame in the steady stretch, by calling library:\n\n");
        for (const Program& p : programs) {
            const Pooled& pool = results[k][p.name];
            std::printf("- %s: %s\n", p.name.c_str(),
                        top_objects(pool.allocs_by_object, pool.steady_frames, 6).c_str());
        }
        std::printf("\n");
        const std::string skey = std::to_string(v.size.width) + "x" + std::to_string(v.size.height);
        for (const Program& p : programs) {
            const Pooled& pool = results[k][p.name];
            std::printf(
                "SUMMARY e2e size=%s idle=%s program=%s runs=%zu failed=%d cpu_per_1000=%s "
                "steady_cpu_per_1000=%s delivered=%lu sent=%lu unmatched=%lu lat_p50_ms=%s lat_p99_ms=%s "
                "lat_max_ms=%s own_p50_ms=%s own_p99_ms=%s rss_max_mib=%s pss_mib=%s private_mib=%s "
                "allocs_per_frame=%s\n",
                skey.c_str(), v.idle.c_str(), p.name.c_str(), pool.runs.size(), pool.failed,
                fmt("%.4f", pool.cpu_per_1000()).c_str(), fmt("%.4f", pool.steady_cpu_per_1000()).c_str(),
                (unsigned long)pool.delivered, (unsigned long)pool.sent, (unsigned long)pool.unmatched,
                fmt("%.4f", percentile(pool.latency, 50)).c_str(), fmt("%.4f", percentile(pool.latency, 99)).c_str(),
                fmt("%.4f", percentile(pool.latency, 100)).c_str(), fmt("%.4f", percentile(pool.own, 50)).c_str(),
                fmt("%.4f", percentile(pool.own, 99)).c_str(),
                fmt("%.2f", pool.rss.empty() ? NAN : *std::max_element(pool.rss.begin(), pool.rss.end())).c_str(),
                fmt("%.2f", median(pool.pss)).c_str(), fmt("%.2f", median(pool.priv)).c_str(),
                fmt("%.3f", pool.allocs_per_frame()).c_str());
        }
        for (const std::string ref : {"uvc_peer", "reap_floor"}) {
            for (const auto& [name, ratios] : cpu_ratio[ref][k]) {
                std::printf(
                    "SUMMARY e2e_ratio size=%s idle=%s program=%s reference=%s cpu=%s steady_cpu=%s rss=%s "
                    "pss=%s private=%s\n",
                    skey.c_str(), v.idle.c_str(), name.c_str(), ref.c_str(), fmt("%.4f", median(ratios)).c_str(),
                    fmt("%.4f", median(steady_ratio[ref][k][name])).c_str(),
                    fmt("%.4f", median(rss_ratio[ref][k][name])).c_str(),
                    fmt("%.4f", median(pss_ratio[ref][k][name])).c_str(),
                    fmt("%.4f", median(private_ratio[ref][k][name])).c_str());
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

int run_start_stop(const Options& o, const std::vector<Program>& programs, int& index) {
    // Only the first of the configured sizes is used, with camsim's default idle mode.
    const Size size = o.sizes.front();
    std::printf("## Start and stop under camsim: %d runs per program, %dx%d @ %d fps, interleaved\n\n",
                o.start_stop_runs, size.width, size.height, o.fps);
    std::fflush(stdout);
    std::map<std::string, std::vector<double>> start, stop;
    std::map<std::string, int> failed;
    for (int i = 0; i < o.start_stop_runs; ++i) {
        for (size_t k = 0; k < programs.size(); ++k) {
            const Program& p = programs[(k + static_cast<size_t>(i)) % programs.size()];
            RunPlan plan;
            plan.program = &p;
            plan.size = size;
            plan.fps = o.fps;
            plan.frames = 1;
            // No preloads here: loading and running them would be part of the time from exec to
            // the first record.
            plan.count_heap = false;
            // tavrik's stop used to wait for the zoom thread to finish its sleep, up to one poll
            // period (tavrik runs here with its default --zoom-poll-ms). A SIGTERM at a fixed
            // moment after the first record meets the poll at much the same phase in every run,
            // so the median lands anywhere between the drain alone and the drain plus a period,
            // from one run of this benchmark to the next. The moment moves through one period
            // over the runs instead, the same moments for every program.
            constexpr int zoom_poll_period_ms = 40;
            // The product is formed before the integer division: with 20 runs, i = 0 waits 300 ms,
            // i = 10 waits 320 ms and i = 19 waits 300 + 760 / 20 = 338 ms. Dividing i by the runs
            // first would give 0 each time. The result is above zero, which is what selects the
            // settle path in run_once.
            plan.settle_ms_after_first = 300 + zoom_poll_period_ms * i / o.start_stop_runs;
            const RunResult r = run_once(o, plan, index++);
            if (!r.ok) {
                ++failed[p.name];
                continue;
            }
            const Figures f = figures_of(r);
            start[p.name].push_back(f.start_ms);
            stop[p.name].push_back(f.stop_ms);
        }
    }
    std::printf(
        "| program | runs | exec -> first record, ms: median (min - max) | SIGTERM -> exit, ms: median (min - max) "
        "|\n");
    std::printf("|---|---|---|---|\n");
    for (const Program& p : programs) {
        auto& a = start[p.name];
        auto& b = stop[p.name];
        auto range = [](const std::vector<double>& v) {
            if (v.empty()) return std::string("n/a");
            return fmt("%.1f", median(v)) + " (" + fmt("%.1f", *std::min_element(v.begin(), v.end())) + " - " +
                   fmt("%.1f", *std::max_element(v.begin(), v.end())) + ")";
        };
        std::printf("| %s | %zu%s | %s | %s |\n", p.name.c_str(), a.size(),
                    failed[p.name] ? (" (+" + std::to_string(failed[p.name]) + " failed)").c_str() : "",
                    range(a).c_str(), range(b).c_str());
    }
    std::printf("\n");
    for (const Program& p : programs) {
        std::printf("SUMMARY start_stop program=%s runs=%zu start_median_ms=%s stop_median_ms=%s\n", p.name.c_str(),
                    start[p.name].size(), fmt("%.2f", median(start[p.name])).c_str(),
                    fmt("%.2f", median(stop[p.name])).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    // Filled completely before the first run, because each RunPlan points at an element and a
    // growing vector would move them. An unknown name stops the benchmark before anything is
    // started.
    std::vector<Program> programs;
    for (const std::string& name : o.program_names) {
        if (name == "tavrik")
            programs.push_back({name, o.tavrik});
        else if (name == "tavrik_lean")
            programs.push_back({name, o.tavrik_lean});
        else if (name == "uvc_peer")
            programs.push_back({name, o.uvc_peer});
        else if (name == "reap_floor")
            programs.push_back({name, o.reap_floor});
        else {
            std::fprintf(stderr, "bench_e2e: unknown program %s\n", name.c_str());
            return 2;
        }
    }
    bool missing = false;
    // Notes what is missing and goes on, so one invocation lists everything that still has to be
    // built before main returns 2. The preload libraries are not asked for, since run_e2e can do
    // without them.
    auto need = [&](const std::string& what, const std::string& path) {
        if (!executable(path)) {
            std::fprintf(stderr, "bench_e2e: %s not found%s%s\n", what.c_str(), path.empty() ? "" : ": ", path.c_str());
            missing = true;
        }
    };
    need("camsim (build target camsim, or --camsim PATH)", o.camsim);
    need("rusage_exec", o.rusage_exec);
    for (const Program& p : programs) need(p.name, p.path);
    if (missing) return 2;
    ::mkdir(o.work.c_str(), 0755);
    // An ignored signal stays ignored across fork and exec, so camsim and the programs below it
    // also start with SIGPIPE ignored unless they change that themselves.
    signal(SIGPIPE, SIG_IGN);

    std::printf("machine: %ld cores online (nproc), programs: ", sysconf(_SC_NPROCESSORS_ONLN));
    for (const Program& p : programs) std::printf("%s=%s ", p.name.c_str(), p.path.c_str());
    std::printf("\n\n");
    // Passed by reference to both modes, so the run numbers, and with them the log file names,
    // continue from one to the other.
    int index = 0;
    if (o.mode == "e2e" || o.mode == "all") run_e2e(o, programs, index);
    if (o.mode == "start-stop" || o.mode == "all") run_start_stop(o, programs, index);
    // Failed runs show up in the tables and on standard error, not in the exit status.
    return 0;
}
