/*
 * Starts a program, directly or under camsim, and collects its stdout, stderr, exit status and
 * trace into one RunResult. start() forks and execs, then hands the descriptors to a reader
 * thread; that thread runs reader_loop(), which timestamps what arrives, enforces the deadline and
 * reaps the child. Test-thread calls change flags in the shared Live under its mutex, write a byte
 * to wake the reader, and wait on `changed` for the effect. finish() comes last and once: it waits
 * for the reader, reads the trace and runs the installed hook. The remaining helpers search traces
 * and decode images.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// After <cstdio>: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

Nanos to_nanos(std::chrono::milliseconds ms) { return static_cast<Nanos>(ms.count()) * 1'000'000; }

[[noreturn]] void throw_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Moves a new descriptor above 0, 1 and 2. When the test binary runs with
// one of those closed, the next pipe or open would land there, and the
// child's dup2 onto its standard streams would then clobber or keep it.
int above_standard(int fd) {
    // A negative descriptor passes through unchanged, so a caller can wrap open() directly and
    // test the result once, as start() does for standard input.
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The low descriptor is closed even when the duplication failed; the caller then gets -1 and
    // owns nothing.
    close(fd);
    return moved;
}

}  // namespace

// Reads to the end of file instead of asking for the size first, because files under /proc report
// a size of 0. A file that cannot be opened gives an empty string, which parent_map() treats as a
// process that has gone.
std::string read_small_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Only an interrupted read goes round again. The end of the file and every other error
            // leave the loop, and what was read up to then is returned.
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return text;
}

namespace {

// --- processes below ours ----------------------------------------------------

// Parent of every process, from /proc/PID/stat. (Other processes come and
// go while the list is read: one that has gone is simply not on it.)
std::map<pid_t, pid_t> parent_map() {
    std::map<pid_t, pid_t> parents;
    DIR* proc = opendir("/proc");
    if (!proc) return parents;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips the entries of /proc that are not processes: a name such as "self" stops strtol at
        // its first letter, so `*end` is not the terminator.
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = read_small_file(std::string("/proc/") + entry->d_name + "/stat");
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid) parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(proc);
    return parents;
}

// Every process below `root`, parents before children.
std::vector<pid_t> descendants(pid_t root) {
    const auto parents = parent_map();
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// The path of the executable a process runs, or an empty string when the link cannot be read, for
// instance because the process has ended. For a script the link names its interpreter, so
// find_program() can only find real binaries.
std::string exe_of(pid_t pid) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// /proc/PID/exe holds a resolved path, so the plan's program must be resolved too before the two
// can be compared. A path that cannot be resolved is returned as it was given.
std::string canonical_or_same(const std::string& path) {
    std::error_code ec;
    const auto c = fs::canonical(path, ec);
    return ec ? path : c.string();
}

// --- JSON lines ------------------------------------------------------------

void read_trace(const fs::path& path, RunResult& result) {
    std::ifstream file(path);
    if (!file) {
        result.trace_error = "no trace file " + path.string();
        return;
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty()) continue;
        auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (event.is_discarded() || !event.is_object()) {
            result.trace_error = "trace line " + std::to_string(number) + " is not a JSON object: " + line;
            return;
        }
        result.trace.push_back(std::move(event));
    }
}

}  // namespace

// Nanoseconds on the monotonic clock, which setting the wall clock does not move. Deadlines,
// pauses and the times of lines and records are all on this one scale and can be compared with
// each other.
Nanos monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string tavrik_binary() { return TAVRIK_BINARY; }
std::string frames_tool_binary() { return TAVRIK_FRAMES_BINARY; }
std::string camsim_binary() { return CAMSIM_BINARY; }

ExitStatus exited(int code) { return ExitStatus{false, code, 0}; }
ExitStatus killed_by(int signal) { return ExitStatus{true, 0, signal}; }

// Compares only the member that has a meaning for the kind of ending: the signal for a killed
// process, the code for one that exited. An exit with code 9 therefore never equals a kill by
// signal 9.
bool operator==(const ExitStatus& a, const ExitStatus& b) {
    return a.signaled == b.signaled && (a.signaled ? a.signal == b.signal : a.code == b.code);
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.signaled) return out << "killed by signal " << status.signal << " (" << strsignal(status.signal) << ")";
    return out << "exit status " << status.code;
}

// True as well for a run that wrote nothing the parser objected to. finish() sets stream_error, so
// the answer is about the whole stream and not about a moment within it.
bool is_record_stream(const RunResult& result) { return !result.stream_error.has_value(); }

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}

namespace {

void describe_lines(std::ostringstream& out, const std::vector<Line>& lines) {
    out << "stderr (" << lines.size() << " lines):\n";
    for (const auto& line : lines) out << "  | " << line.text << (line.complete ? "\n" : "   <no newline>\n");
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

}  // namespace

std::string describe(const RunResult& result) {
    std::ostringstream out;
    out << "command: " << join(result.command) << "\n";
    if (!result.scenario.empty()) out << "scenario: " << result.scenario << "\n";
    out << result.exit << (result.timed_out ? " (timed out, killed)" : "") << "\n";
    describe_lines(out, result.lines);
    out << "stdout: " << result.stdout_bytes.size() << " bytes, " << result.records.size() << " records";
    if (result.stream_error) out << "; not a clean record stream " << result.stream_error->message;
    out << "\n";
    if (!result.trace.empty() || !result.trace_error.empty())
        out << "trace: " << result.trace.size() << " events" << (result.trace_error.empty() ? "" : "; ")
            << result.trace_error << "\n";
    return out.str();
}

// --- the live run -----------------------------------------------------------

struct Live {
    RunPlan plan;
    fs::path folder;  // temporary files of this run
    fs::path trace_path;

    pid_t pid = -1;
    int pidfd = -1;
    // While the reader runs, it alone reads and closes this descriptor; the change to -1 is made
    // under `mutex` and tells close_stdout_reader() that the pipe is gone.
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;      // our end of the program's standard input (RunPlan::stdin_pipe)
    int wake_read = -1;  // the test thread writes a byte to wake the reader
    int wake_write = -1;
    std::thread reader;

    std::mutex mutex;
    std::condition_variable changed;
    // Everything below is guarded by `mutex`.
    RunResult result;
    // Keeps the bytes of a record that has begun but not ended in `pending`, from which the paced
    // reading and the pause at a record's start tell where in the stream the reader stands.
    tavrik_records::RecordParser parser;
    // Bytes of stderr after the last newline. They become a Line when their newline arrives, or an
    // incomplete one in end_stderr() when the stream ends first.
    std::string partial_line;
    bool out_done = false;  // stdout ended, broke, or was closed by us
    bool err_done = false;
    // Set once the child has been reaped. From then on its pid may belong to another process, so
    // send_signal() and the destructor look here first.
    bool has_exited = false;
    bool paused = false;
    Nanos resume_at = 0;         // 0: paused until resume_reading()
    bool pause_seen = false;     // the reader has left stdout out of its poll set
    std::size_t slow_chunk = 0;  // read_slowly: bytes per read (0: as fast as it can)
    Nanos slow_period = 0;       // ... and the time between two reads
    Nanos record_period = 0;     // read_records_paced: the time from one whole record to the next read
    bool err_paused = false;
    bool pause_at_record = false;  // pause_reading_at_record_start: read on until a record begins
    bool close_requested = false;
    bool reader_done = false;
    bool finished = false;
    // On the monotonic_now() scale. start() sets it from the plan's timeout, and stop_reader()
    // pulls it forward to end a run that was dropped.
    Nanos deadline = 0;
    // Stamped for runs under camsim only; a directly started program leaves it 0.
    Nanos first_signal = 0;  // when send_signal first signalled the program

    // The pipe does not block, so this can be called with `mutex` held. If the pipe is full the
    // write fails and nothing is lost: the bytes already in it wake the reader just as well.
    void wake() const {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_write, &byte, 1);
    }
    ~Live();
};

namespace {

// How much a reader that takes one record at a time reads next: the rest of
// the record under way as its header gives it, or the header.
std::size_t paced_chunk(const tavrik_records::RecordParser& parser) {
    const auto& pending = parser.pending;
    if (pending.size() < 8) return 8 - pending.size();
    const std::size_t length = std::size_t(pending[4]) | std::size_t(pending[5]) << 8 | std::size_t(pending[6]) << 16 |
                               std::size_t(pending[7]) << 24;
    return length + 8 > pending.size() ? length + 8 - pending.size() : 8;
}

// The two ends of the viewer's channel to one of the program's standard
// descriptors: [0] ours to read, [1] the program's. A pipe, or a UNIX
// socketpair.
void open_channel(bool socket, int fds[2]) {
    if (socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 : pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string(socket ? "socketpair: " : "pipe2: ") + std::strerror(errno));
}

// The pid must be that of a child not yet reaped: kill() with -1 would reach every process it may
// signal. SIGKILL also ends a stopped process, so the first SIGSTOP needs no SIGCONT after it.
void kill_everything(Live& live) {
    // Stopped first, so that it cannot run on (and, say, exit by itself once
    // its children are gone) between the kills below: a timed-out run always
    // ends killed.
    kill(live.pid, SIGSTOP);
    // Below the started process first, while the parent links still hold:
    // camsim may have put helpers into sessions of their own.
    for (pid_t pid : descendants(live.pid)) kill(pid, SIGKILL);
    killpg(live.pid, SIGKILL);
    kill(live.pid, SIGKILL);
}

// Called with the lock held. The raw bytes are kept next to the parsed records, and each record
// completed by this chunk gets the chunk's time of arrival, so several records from one read carry
// the same time.
void take_stdout(Live& live, const std::uint8_t* data, std::size_t n, Nanos now) {
    live.result.stdout_bytes.insert(live.result.stdout_bytes.end(), data, data + n);
    std::vector<tavrik_records::Record> complete;
    tavrik_records::feed(live.parser, {data, n}, complete);
    for (auto& record : complete)
        live.result.records.push_back(Record{std::move(record.image), now, record.offset, record.kind});
}

// A line gets the time of the chunk that brought its newline. With "ab" left over and "c\nde"
// arriving, the line "abc" is stored and "de" stays in partial_line for the next chunk.
void take_stderr(Live& live, const char* data, std::size_t n, Nanos now) {
    live.result.stderr_bytes.append(data, n);
    live.partial_line.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = live.partial_line.find('\n', start)) != std::string::npos; start = nl + 1)
        live.result.lines.push_back(Line{live.partial_line.substr(start, nl - start), now, true});
    live.partial_line.erase(0, start);
}

// Text left without a newline still becomes a line, marked as incomplete, so that a program's last
// words are not lost and the checks can see that they were cut off.
void end_stderr(Live& live, Nanos now) {
    if (!live.partial_line.empty()) {
        live.result.lines.push_back(Line{live.partial_line, now, false});
        live.result.partial_last_line = true;
        live.partial_line.clear();
    }
    live.err_done = true;
}

// Reads one chunk from `fd`. Returns the byte count, 0 at the end of the
// pipe (or when it broke), -1 when there was nothing to read after all.
ssize_t read_chunk(int fd, std::vector<std::uint8_t>& buffer) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) return -1;
    return 0;
}

// The largest read while a pause at a record's start is wanted. A small read leaves most of a
// large record in the pipe; records that end within the chunk leave nothing pending and the
// reading goes on.
constexpr std::size_t record_start_chunk = 4096;

// Above the complexity ceiling on purpose: the harness's one poll loop over the child's pipes, its deadline, pauses and
// close; each branch is a moment of the run. NOLINTNEXTLINE(readability-function-cognitive-complexity)
void reader_loop(Live& live) {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::unique_lock lock(live.mutex);
    for (;;) {
        Nanos now = monotonic_now();
        // The close happens here, on the thread that polls the descriptor, so it cannot be closed
        // and its number reused while a poll or a read on it is under way.
        if (live.close_requested && live.out_fd >= 0) {
            close(live.out_fd);
            live.out_fd = -1;
            live.out_done = true;
            live.result.stdout_closed_by_us = true;
            live.changed.notify_all();
        }
        // Only pauses with an end are lifted here. A resume_at of 0 means that the test must call
        // resume_reading(), finish() or the like.
        if (live.paused && live.resume_at != 0 && now >= live.resume_at) live.paused = false;
        // timed_out is set once and keeps this branch from running again. The loop then goes on
        // for the exit status and the last output of the killed processes instead of leaving at
        // once.
        if (now >= live.deadline && !live.result.timed_out && !(live.has_exited && live.out_done && live.err_done)) {
            // Too late: whatever still runs or holds our pipes goes.
            live.result.timed_out = true;
            if (!live.has_exited)
                kill_everything(live);
            else
                killpg(live.pid, SIGKILL);
        }
        // The exit alone does not end the loop: output may still be in the pipes, and a process
        // left behind by the program may hold their other ends.
        if (live.has_exited && live.out_done && live.err_done) break;
        if (live.result.timed_out && live.has_exited && now >= live.deadline + to_nanos(std::chrono::seconds(5))) {
            // Something outside our reach keeps a pipe open; stop waiting.
            live.out_done = true;
            if (!live.err_done) end_stderr(live, now);
            break;
        }

        std::array<pollfd, 4> fds{};
        std::size_t count = 0;
        fds[count++] = {live.wake_read, POLLIN, 0};
        const int pid_slot = live.has_exited ? -1 : static_cast<int>(count);
        if (!live.has_exited) fds[count++] = {live.pidfd, POLLIN, 0};
        // A paused pipe is left out of the poll set altogether. Were it only left unread, poll()
        // would return at once for its waiting data and the loop would spin.
        const bool read_out = !live.out_done && !live.paused;
        const int out_slot = read_out ? static_cast<int>(count) : -1;
        if (read_out) fds[count++] = {live.out_fd, POLLIN, 0};
        const bool read_err = !live.err_done && !live.err_paused;
        const int err_slot = read_err ? static_cast<int>(count) : -1;
        if (read_err) fds[count++] = {live.err_fd, POLLIN, 0};
        // Reported only when this turn's poll set has been built without stdout, so
        // pause_reading() returns when no further read of it can begin.
        if (live.paused && !live.pause_seen) {
            live.pause_seen = true;
            live.changed.notify_all();
        }

        Nanos wake_at = live.deadline;
        if (live.result.timed_out) wake_at = now + to_nanos(std::chrono::milliseconds(100));
        if (live.paused && live.resume_at != 0) wake_at = std::min(wake_at, live.resume_at);
        // The added millisecond rounds up: with 0.4 ms left the division gives 0, and polling with
        // 0 would spin until the time came. The upper limit of 1000 ms makes the loop look at its
        // state at least once a second.
        const int timeout_ms = static_cast<int>(std::clamp<Nanos>((wake_at - now) / 1'000'000 + 1, 0, 1000));

        lock.unlock();
        const int ready = poll(fds.data(), count, timeout_ms);
        lock.lock();
        if (ready <= 0) continue;
        now = monotonic_now();

        // All wake bytes are drained in one go, since several calls may have written one each. The
        // state they changed is read at the top of the next turn, not here.
        if (fds[0].revents) {
            char drain[64];
            while (read(live.wake_read, drain, sizeof drain) > 0) {
            }
        }
        if (pid_slot >= 0 && fds[pid_slot].revents) {
            siginfo_t info{};
            // This wait reaps the child. For any ending but a normal exit si_status holds the
            // signal, also when a core was dumped.
            if (waitid(P_PIDFD, static_cast<id_t>(live.pidfd), &info, WEXITED) == 0) {
                live.has_exited = true;
                live.result.exited_at = now;
                live.result.exit = info.si_code == CLD_EXITED ? exited(info.si_status) : killed_by(info.si_status);
                live.changed.notify_all();
            }
        }
        // The pipes are read without the lock, so that the test thread never
        // waits for a copy; only this thread touches their descriptors.
        if (out_slot >= 0 && fds[out_slot].revents && !live.paused && !live.close_requested) {
            const int fd = live.out_fd;
            // A paced reader takes one record at a time: no more than the
            // rest of the record under way (or its header) per read.
            std::size_t chunk = live.pause_at_record ? record_start_chunk : live.slow_chunk;
            if (live.record_period > 0) chunk = paced_chunk(live.parser);
            // Compared after the read to see whether it completed a record. A record larger than
            // the buffer takes several reads, and the pause must follow only the last of them.
            const std::size_t records_before = live.result.records.size();
            lock.unlock();
            std::vector<std::uint8_t> small;
            if (chunk > 0) small.resize(std::min(chunk, buffer.size()));
            std::vector<std::uint8_t>& into = chunk > 0 ? small : buffer;
            const ssize_t n = read_chunk(fd, into);
            const Nanos at = monotonic_now();
            lock.lock();
            if (n > 0) take_stdout(live, into.data(), static_cast<std::size_t>(n), at);
            if (n == 0) live.out_done = true;
            // A record of more than a chunk has begun within this one.
            if (n > 0 && live.pause_at_record && !live.parser.pending.empty() &&
                live.parser.pending.size() <= record_start_chunk) {
                live.pause_at_record = false;
                live.paused = true;
                live.resume_at = 0;
                live.pause_seen = false;
            } else if (n > 0 && live.slow_chunk > 0 && !live.paused) {
                live.paused = true;
                live.pause_seen = false;
                live.resume_at = at + live.slow_period;
            } else if (n > 0 && live.record_period > 0 && !live.paused && records_before < live.result.records.size()) {
                live.paused = true;
                live.pause_seen = false;
                live.resume_at = at + live.record_period;
            }
            live.changed.notify_all();
        }
        if (err_slot >= 0 && fds[err_slot].revents) {
            lock.unlock();
            const ssize_t n = read_chunk(live.err_fd, buffer);
            const Nanos at = monotonic_now();
            lock.lock();
            if (n > 0) take_stderr(live, reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n), at);
            if (n == 0) end_stderr(live, at);
            live.changed.notify_all();
        }
    }
    // Set after both streams are over and the exit is known, or given up on, so it is never
    // earlier than the last line or record.
    live.result.finished = monotonic_now();
    live.reader_done = true;
    live.changed.notify_all();
}

// Ends the reader of a run that was dropped without finish(). Moving the deadline to now makes
// reader_loop() kill the processes and collect their exit. The pauses are lifted because a pipe
// that is not polled never shows its end.
void stop_reader(Live& live) {
    if (!live.reader.joinable()) return;
    {
        std::lock_guard lock(live.mutex);
        if (!live.reader_done) {
            live.deadline = std::min(live.deadline, monotonic_now());
            live.paused = false;
            live.slow_chunk = 0;
            live.record_period = 0;
            live.err_paused = false;
        }
    }
    live.wake();
    live.reader.join();
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

// Dropping a Run in the middle, as a failed assertion does, comes through here. The reader is
// joined first, since it uses the descriptors closed below, and after the join has_exited can be
// read without the lock. The folder goes last and stays if the plan keeps its files.
Live::~Live() {
    stop_reader(*this);
    if (pid > 0 && !has_exited) {
        // The reader ended early (it never does without the exit); reap anyway.
        kill_everything(*this);
        waitpid(pid, nullptr, 0);
    }
    close_fd(pidfd);
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(wake_read);
    close_fd(wake_write);
    if (!folder.empty() && !plan.keep_files) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

// Defaulted here, where Live is a complete type: destroying or replacing the Live that a Run owns
// needs its definition.
Run::Run() = default;
Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&&) noexcept = default;
Run::~Run() = default;

namespace {

Live& live_of(Run& run) {
    if (!run.live) throw std::logic_error("e2e::Run has no process");
    return *run.live;
}

// mkdtemp() replaces the six X in place and creates the folder for this user alone, so parallel
// runs get separate folders. An empty TMPDIR is treated like one that is not set.
std::string make_folder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw_errno("mkdtemp " + pattern);
    return pattern;
}

// Writes scenario.json into the run's folder when there is a scenario, and notes the trace path
// that finish() reads later. The "--" ends camsim's own options, so that the program's arguments
// are not taken for them.
std::vector<std::string> build_command(Live& live) {
    const RunPlan& plan = live.plan;
    std::vector<std::string> argv;
    if (plan.under_camsim) {
        argv.push_back(camsim_binary());
        if (!plan.scenario.is_null()) {
            const auto path = live.folder / "scenario.json";
            std::ofstream(path) << plan.scenario.dump(2) << "\n";
            argv.insert(argv.end(), {"--scenario", path.string()});
        }
        if (plan.trace) {
            live.trace_path = live.folder / "trace.jsonl";
            argv.insert(argv.end(), {"--trace", live.trace_path.string()});
        }
        argv.insert(argv.end(), plan.camsim_args.begin(), plan.camsim_args.end());
        argv.emplace_back("--");
    }
    if (!plan.closed_fds.empty()) {
        // The shell closes the descriptors and then becomes the program under the same pid. The
        // program follows the script as $0 and its arguments as "$@", so neither needs quoting.
        // For closed_fds {0} the script is: exec "$0" "$@" 0>&-
        std::string script = R"(exec "$0" "$@")";
        for (int fd : plan.closed_fds) script += " " + std::to_string(fd) + ">&-";
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
    }
    argv.push_back(plan.program);
    argv.insert(argv.end(), plan.args.begin(), plan.args.end());
    return argv;
}

// The pointers lead into `strings`, which must outlive the exec and not change until then. The
// closing null pointer is what execve() needs to find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size());
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Tells the parent why the child could not exec.
[[noreturn]] void die_in_child(int report_fd) {
    // Saved first, because the write may change errno. _exit() then leaves without running the
    // exit handlers or flushing the stdio buffers that fork copied from the test binary.
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(report_fd, &err, sizeof err);
    _exit(127);
}

// Between fork and exec only async-signal-safe calls: other threads of the
// test binary may hold locks.
[[noreturn]] void exec_child(int stdin_fd, int out_write, int err_write, int report_fd, bool ignore_sigpipe,
                             char** argv, char** envp) {
    const auto die = [report_fd] { die_in_child(report_fd); };
    // A process group of its own lets the harness kill the program together with its children, and
    // keeps signals sent to the test binary's group from reaching them.
    if (setpgid(0, 0) != 0) die();
    // dup2() leaves the copy without close-on-exec, which is how these three survive. It does so
    // only if source and target differ, hence the move above 2 that start() made beforehand.
    if (dup2(stdin_fd, STDIN_FILENO) < 0 || dup2(out_write, STDOUT_FILENO) < 0 || dup2(err_write, STDERR_FILENO) < 0)
        die();
    // Everything else closes at exec, the report pipe included, which tells
    // the parent that exec succeeded.
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) die();
    // A clean signal state: nothing the test binary set up may leak into the
    // program's own handling.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    // Exec resets handlers by itself but passes ignored signals and the blocked mask on, so both
    // are cleared here. Signals the C library keeps for itself are refused, and that result is not
    // looked at.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &action, nullptr);
    if (ignore_sigpipe) {
        action.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    die_in_child(report_fd);
}

}  // namespace

// Throws if anything up to the exec fails, so a Run that is returned has a program that was really
// started. The Live is filled step by step, and its destructor cleans up what an exception leaves
// behind.
Run start(const RunPlan& plan) {
    Run run;
    run.live = std::make_unique<Live>();
    Live& live = *run.live;
    live.plan = plan;
    live.folder = make_folder("tavrik-e2e");

    std::vector<std::string> command = build_command(live);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), plan.env.begin(), plan.env.end());
    // All vectors are built before the fork, because the child may not allocate memory between
    // fork and exec.
    std::vector<char*> argv = c_strings(command);
    std::vector<char*> envp = c_strings(env_strings);

    const std::string stdin_path = plan.stdin_file.empty() ? "/dev/null" : plan.stdin_file;
    int stdin_fd = -1;
    if (plan.stdin_pipe) {
        int in_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw_errno("pipe2");
        stdin_fd = above_standard(in_pipe[0]);
        live.in_fd = above_standard(in_pipe[1]);
    } else {
        stdin_fd = above_standard(open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (stdin_fd < 0) throw_errno("open " + stdin_path);
    int out_pipe[2], err_pipe[2], report_pipe[2], wake_pipe[2];
    open_channel(plan.stdout_socket, out_pipe);
    open_channel(plan.stderr_socket, err_pipe);
    if (pipe2(report_pipe, O_CLOEXEC) != 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
    // The moves come after all pipes are made. The wake pipe needs none: the four channel
    // descriptors opened before it have already taken whichever of 0, 1 and 2 were free.
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report_pipe[0], &report_pipe[1]})
        *fd = above_standard(*fd);
    if (plan.stdout_pipe_size > 0 && !plan.stdout_socket && fcntl(out_pipe[0], F_SETPIPE_SZ, plan.stdout_pipe_size) < 0)
        throw_errno("F_SETPIPE_SZ");
    if (plan.stderr_pipe_size > 0 && !plan.stderr_socket && fcntl(err_pipe[0], F_SETPIPE_SZ, plan.stderr_pipe_size) < 0)
        throw_errno("F_SETPIPE_SZ");
    // A socket's room is its sender's buffer (the kernel doubles what it is
    // given, and keeps a floor of its own).
    if (plan.stdout_pipe_size > 0 && plan.stdout_socket)
        setsockopt(out_pipe[1], SOL_SOCKET, SO_SNDBUF, &plan.stdout_pipe_size, sizeof plan.stdout_pipe_size);
    if (plan.stderr_pipe_size > 0 && plan.stderr_socket)
        setsockopt(err_pipe[1], SOL_SOCKET, SO_SNDBUF, &plan.stderr_pipe_size, sizeof plan.stderr_pipe_size);
    live.out_fd = out_pipe[0];
    live.err_fd = err_pipe[0];
    live.wake_read = wake_pipe[0];
    live.wake_write = wake_pipe[1];

    live.result.command = command;
    live.result.traced = plan.under_camsim && plan.trace;
    if (plan.under_camsim && !plan.scenario.is_null()) live.result.scenario = plan.scenario.dump();
    live.result.waived = plan.waive;
    live.result.started = monotonic_now();
    live.deadline = live.result.started + to_nanos(plan.timeout);
    const pid_t pid = fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0)
        exec_child(stdin_fd, out_pipe[1], err_pipe[1], report_pipe[1], plan.ignore_sigpipe, argv.data(), envp.data());

    live.pid = pid;
    setpgid(pid, pid);  // both sides set it, so that no signal finds it unset
    close(stdin_fd);
    // The parent must drop its copies of the write ends, or the reader would never see the end of
    // stdout and stderr, nor the read below the end of the report pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);
    int exec_errno = 0;
    // Blocks until the exec is decided. Success closes the child's end and gives 0 bytes; failure
    // gives the child's errno, which is thrown in the parent as if the call had failed here.
    const ssize_t got = read(report_pipe[0], &exec_errno, sizeof exec_errno);
    close(report_pipe[0]);
    // Opened before anyone can have reaped the child, so the pid still names it, even if it has
    // already exited.
    live.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (got > 0 || live.pidfd < 0) {
        const int err = got > 0 ? exec_errno : errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The child was reaped just above; this tells the destructor not to kill or wait for that
        // pid again. errno is put back because kill() and waitpid() may have changed it.
        live.has_exited = true;
        errno = err;
        throw_errno(got > 0 ? "cannot execute " + command[0] : std::string("pidfd_open"));
    }
    // Started last, when the members it uses are set. From here on the shared state needs the
    // lock.
    live.reader = std::thread(reader_loop, std::ref(live));
    return run;
}

// The whole line must match, without its newline. The regex overload looks for a match anywhere in
// the line.
bool wait_for_line(Run& run, std::string_view exact, std::chrono::milliseconds timeout) {
    return wait_for_line(run, std::function<bool(const Line&)>([exact](const Line& l) { return l.text == exact; }),
                         timeout);
}

bool wait_for_line(Run& run, const std::regex& pattern, std::chrono::milliseconds timeout) {
    return wait_for_line(
        run, std::function<bool(const Line&)>([&pattern](const Line& l) { return std::regex_search(l.text, pattern); }),
        timeout);
}

// Looks at the lines from the first one on, so a line that came before the call counts, and a
// second call with the same condition finds the same line again. The predicate runs with the run's
// lock held and must not call functions that take the Run.
bool wait_for_line(Run& run, const std::function<bool(const Line&)>& predicate, std::chrono::milliseconds timeout) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    std::size_t checked = 0;
    return live.changed.wait_for(lock, timeout, [&] {
        for (; checked < live.result.lines.size(); ++checked)
            if (predicate(live.result.lines[checked])) return true;
        // No line can follow the end of stderr, so the wait ends early. `checked` then equals the
        // number of lines, and the test after the wait turns that into false.
        return live.err_done;
    }) && checked < live.result.lines.size();
}

// Counts from the start of the run, not from the call. It gives up early once stdout is over,
// since no record can follow.
bool wait_for_records(Run& run, std::size_t n, std::chrono::milliseconds timeout) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    live.changed.wait_for(lock, timeout, [&] { return live.result.records.size() >= n || live.out_done; });
    return live.result.records.size() >= n;
}

namespace {

// camsim runs the program as a child of its own (or deeper); find it by its
// executable. Right after start camsim may not have exec'd it yet.
std::optional<pid_t> find_program(Live& live) {
    const std::string wanted = canonical_or_same(live.plan.program);
    const Nanos give_up = monotonic_now() + to_nanos(generous);
    for (;;) {
        // The scan runs without the lock, so the reader keeps emptying the pipes meanwhile.
        // Parents come before children, so the match nearest to the started process wins.
        for (pid_t pid : descendants(live.pid))
            if (exe_of(pid) == wanted) return pid;
        std::unique_lock lock(live.mutex);
        if (live.has_exited || monotonic_now() >= give_up) return std::nullopt;
        // Nothing announces the exec; look again shortly (or at once if the
        // run ends meanwhile).
        live.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace

std::optional<pid_t> program_pid(Run& run) {
    Live& live = live_of(run);
    if (!live.plan.under_camsim) return live.pid;
    return find_program(live);
}

// User plus system time of the process in clock ticks, or -1 if its stat file cannot be read. Two
// characters are skipped after the parenthesis, the parenthesis and a space, so the first field
// read is the state.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Blocks for the period. 1.0 is one core fully used, and several threads can exceed it. With 100
// ticks a second, 25 ticks over 0.5 s give 25 / 100 / 0.5 = 0.5. The time is measured, because a
// sleep may last longer than asked. -1 means the process could not be read.
double cpu_share_over(pid_t pid, std::chrono::milliseconds period) {
    const long ticks_before = cpu_ticks(pid);
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(period);
    const long ticks_after = cpu_ticks(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    if (ticks_before < 0 || ticks_after < 0) return -1;
    return double(ticks_after - ticks_before) / double(sysconf(_SC_CLK_TCK)) / seconds;
}

// Under camsim the signal goes to the program itself and not to camsim. The lock is released
// before find_program(), which takes it again; holding it here would deadlock.
bool send_signal(Run& run, int signal) {
    Live& live = live_of(run);
    {
        std::lock_guard lock(live.mutex);
        if (live.has_exited) return false;
    }
    // Through the pidfd, so that a pid reused after the exit is never hit.
    if (!live.plan.under_camsim) return syscall(SYS_pidfd_send_signal, live.pidfd, signal, nullptr, 0) == 0;
    const std::optional<pid_t> pid = find_program(live);
    if (!pid) return false;
    {
        std::lock_guard stamp(live.mutex);
        // Stamped before the signal is sent, so that no line it causes can carry an earlier time.
        // finish() relies on this to tell which lines came after the signal.
        if (live.first_signal == 0) live.first_signal = monotonic_now();
    }
    return kill(*pid, signal) == 0;
}

// Returns only once the reader has confirmed the pause, so the program's output piles up in the
// pipe from then on. The pause has no end of its own.
void pause_reading(Run& run) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    live.paused = true;
    live.resume_at = 0;
    live.pause_seen = false;
    live.wake();
    live.changed.wait(lock, [&] { return live.pause_seen || live.reader_done; });
}

void pause_reading(Run& run, std::chrono::milliseconds duration) {
    pause_reading(run);
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    // The duration counts from the confirmed pause and not from the call, so a read still under
    // way does not shorten it.
    live.resume_at = monotonic_now() + to_nanos(duration);
    live.wake();
}

void resume_reading(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    live.paused = false;
    live.wake();
}

// Each read takes at most `chunk` bytes and is followed by a pause: 1000 bytes every 10 ms is
// about 100 kB/s at most. A chunk of 0 goes back to full speed.
void read_slowly(Run& run, std::size_t chunk, std::chrono::milliseconds period) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    live.slow_chunk = chunk;
    live.slow_period = to_nanos(period);
    live.wake();
}

// The reading must not be paused when this is called, since the reader has to read on to find a
// record's start. True means it now stands near the start of an unfinished record and stays there
// until resume_reading().
bool pause_reading_at_record_start(Run& run, std::chrono::milliseconds timeout) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    live.pause_at_record = true;
    live.wake();
    const bool paused = live.changed.wait_for(lock, timeout, [&] {
        return (live.paused && live.pause_seen && !live.pause_at_record) || live.out_done || live.reader_done;
    });
    // Withdrawn on a timeout too; otherwise a later read would still pause the run when the test
    // no longer expects it.
    live.pause_at_record = false;
    return paused && live.paused && !live.out_done;
}

void read_records_paced(Run& run, std::chrono::milliseconds period) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    live.record_period = to_nanos(period);
    live.wake();
}

bool set_stdout_pipe_size(Run& run, int bytes) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    // The kernel may round the size up, so any capacity of at least `bytes` counts. It refuses to
    // shrink a pipe below what it holds, and a socket has no such size; both give false.
    return live.out_fd >= 0 && fcntl(live.out_fd, F_SETPIPE_SZ, bytes) >= bytes;
}

// Does not wait for the reader: a read whose poll has already returned may still take one chunk.
void pause_stderr_reading(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    live.err_paused = true;
    live.wake();
}

void resume_stderr_reading(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    live.err_paused = false;
    live.wake();
}

// On return the read end is closed, so the program's next write to stdout fails. finish() will not
// count a record cut short by this as an error of the stream.
void close_stdout_reader(Run& run) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    live.close_requested = true;
    live.wake();
    live.changed.wait(lock, [&] { return live.out_fd < 0 || live.reader_done; });
    if (live.out_fd >= 0) {  // the reader had already ended
        close_fd(live.out_fd);
        live.out_done = true;
        live.result.stdout_closed_by_us = true;
    }
}

// Returns as soon as the exit is known, which may be before the last output has been read;
// finish() collects the rest.
std::optional<ExitStatus> wait_for_exit(Run& run, std::chrono::milliseconds timeout) {
    Live& live = live_of(run);
    std::unique_lock lock(live.mutex);
    if (!live.changed.wait_for(lock, timeout, [&] { return live.has_exited; })) return std::nullopt;
    return live.result.exit;
}

std::vector<Line> lines_so_far(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    return live.result.lines;
}

// Makes sense only while the reading is paused, as the reader would otherwise empty the pipe. A
// full pipe announces nothing, so it is looked at every 10 ms. With a capacity of 65536 bytes,
// 61440 unread are enough. A socket has no pipe capacity, so the wait runs into its timeout.
bool wait_for_full_stdout_pipe(Run& run, std::chrono::milliseconds timeout) {
    Live& live = live_of(run);
    const Nanos give_up = monotonic_now() + to_nanos(timeout);
    for (;;) {
        {
            std::lock_guard lock(live.mutex);
            if (live.out_fd < 0) return false;
            int unread = 0;
            const int capacity = fcntl(live.out_fd, F_GETPIPE_SZ);
            // A writer that waits for room has filled every page but
            // perhaps the last one.
            if (capacity > 0 && ioctl(live.out_fd, FIONREAD, &unread) == 0 &&
                unread >= (capacity > 4096 ? capacity - 4096 : capacity))
                return true;
        }
        if (monotonic_now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t records_so_far(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    return live.result.records.size();
}

std::string describe(Run& run) {
    Live& live = live_of(run);
    std::lock_guard lock(live.mutex);
    std::ostringstream out;
    out << "command: " << join(live.result.command) << "\n";
    if (live.has_exited)
        out << live.result.exit << "\n";
    else
        out << "still running\n";
    describe_lines(out, live.result.lines);
    if (!live.partial_line.empty()) out << "  | " << live.partial_line << "   <line still open>\n";
    out << "stdout: " << tavrik_records::bytes_seen(live.parser) << " bytes, " << live.result.records.size()
        << " records";
    if (live.parser.error) out << "; not a clean record stream " << live.parser.error->message;
    out << "\n";
    return out.str();
}

namespace {

// A function-local static, so that a hook installed by another file's static
// initializer finds it constructed.
FinishHook& finish_hook() {
    static FinishHook hook = nullptr;
    return hook;
}

// umockdev's preload forwards every usbfs ioctl over a socket; a stop signal
// that lands while it waits for camsim's answer to a reap can come back to
// libusb as EINTR, which libusb reports as an I/O error of its event
// handling. A kernel never fails a non-blocking reap that way, so the line
// this gives is the emulation's, not tavrik's: it is taken out of `lines`
// (stderr_bytes keeps it) and counted. Seen in about 1 run in 70.
void drop_interrupted_reap_lines(Nanos first_signal, RunResult& result) {
    // A run that was not signalled keeps such a line, so there it still shows up in the checks.
    if (first_signal == 0) return;
    std::erase_if(result.lines, [&](const Line& line) {
        const bool artifact = line.t >= first_signal && line.text == "STATUS libusb_handle_events: LIBUSB_ERROR_IO";
        if (artifact) ++result.interrupted_reap_lines;
        return artifact;
    });
}

}  // namespace

// Loops because a write may take only part of the text, and blocks while the pipe is full. False
// means that the plan asked for no pipe, that it is closed, or that the write failed.
bool write_stdin(Run& run, std::string_view text) {
    Live& live = live_of(run);
    if (live.in_fd < 0) return false;
    while (!text.empty()) {
        const ssize_t n = write(live.in_fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the program the end of its input. finish() does not do this, so a program that waits for
// that end needs this call first, or it runs into the deadline.
void close_stdin(Run& run) { close_fd(live_of(run).in_fd); }

// Waits for the program to end by itself or by the deadline; it sends no signal. All pauses are
// lifted first, because a program blocked on a full pipe would not exit and a pipe that is not
// polled never shows its end.
RunResult finish(Run& run) {
    Live& live = live_of(run);
    {
        std::unique_lock lock(live.mutex);
        if (live.finished) throw std::logic_error("e2e::finish called twice");
        live.finished = true;
        live.paused = false;
        live.slow_chunk = 0;
        live.record_period = 0;
        live.pause_at_record = false;
        live.err_paused = false;
        live.wake();
        live.changed.wait(lock, [&] { return live.reader_done; });
    }
    live.reader.join();
    RunResult result = std::move(live.result);
    // A record cut short by our own close is not the stream's fault.
    if (!result.stdout_closed_by_us || live.parser.error) {
        tavrik_records::finish(live.parser);
        result.stream_error = live.parser.error;
    }
    // Read while the run's folder still exists, as the destructor of Live removes it, and after
    // the started process has exited.
    if (live.plan.under_camsim && live.plan.trace) read_trace(live.trace_path, result);
    if (live.plan.under_camsim) drop_interrupted_reap_lines(live.first_signal, result);
    if (const FinishHook hook = finish_hook()) hook(result);
    return result;
}

// There is one hook for the whole process: a new one replaces the last, and a null pointer turns
// it off.
void set_finish_hook(FinishHook hook) { finish_hook() = hook; }

RunResult run_to_completion(const RunPlan& plan) {
    Run run = start(plan);
    return finish(run);
}

// --- trace -------------------------------------------------------------------

namespace {

bool has_ev(const nlohmann::json& event, std::string_view ev) {
    const auto it = event.find("ev");
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == ev;
}

}  // namespace

// Returns copies in trace order, so they outlive the trace. An empty predicate accepts every event
// of that name.
std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& trace, std::string_view ev,
                                   const std::function<bool(const nlohmann::json&)>& predicate) {
    std::vector<nlohmann::json> out;
    for (const auto& event : trace)
        if (has_ev(event, ev) && (!predicate || predicate(event))) out.push_back(event);
    return out;
}

// The pointer leads into `trace` and holds only as long as that vector is neither changed nor
// destroyed. No match gives null.
const nlohmann::json* first_event(const std::vector<nlohmann::json>& trace, std::string_view ev,
                                  const std::function<bool(const nlohmann::json&)>& predicate) {
    for (const auto& event : trace)
        if (has_ev(event, ev) && (!predicate || predicate(event))) return &event;
    return nullptr;
}

// With no field named, "crc32" is preferred to "crc". Strings are always read as hexadecimal, with
// or without 0x, so "0x1A" is 26 and "10" is 16. A missing field, a value beyond 32 bits or any
// other type gives no value.
std::optional<std::uint32_t> crc_field(const nlohmann::json& event, const std::string& field) {
    if (field.empty()) {
        if (event.contains("crc32")) return crc_field(event, "crc32");
        return crc_field(event, "crc");
    }
    const auto it = event.find(field);
    if (it == event.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
        // At most eight hex digits fit 32 bits, so the conversion below can neither overflow nor
        // meet a stray character.
        if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    }
    return std::nullopt;
}

// --- images --------------------------------------------------------------------

namespace {

// `mgr` must stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that to the whole struct.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf escape;
    char first_warning[JMSG_LENGTH_MAX];
    bool warned;
};

// libjpeg requires that this handler does not return, and its default one ends the process. The
// jump lands in decode_into(), which frees the decoder and reports the message.
void on_jpeg_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::longjmp(errors->escape, 1);
}

void on_jpeg_message(j_common_ptr cinfo, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    // Negative levels are warnings about damaged data, the others are trace output. Only the first
    // is kept, as later ones often follow from it.
    if (level < 0 && !errors->warned) {
        errors->warned = true;
        cinfo->err->format_message(cinfo, errors->first_warning);
    }
}

// Only trivially destructible objects live in this frame, so the longjmp
// out of libjpeg skips no destructor.
bool decode_into(const std::uint8_t* data, std::size_t size, JpegInfo& info, char* message) {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = on_jpeg_error;
    errors.mgr.emit_message = on_jpeg_message;
    // Set before the first libjpeg call, since any of them may fail. The decoder struct is zeroed,
    // so destroying it works however far the setup got.
    if (setjmp(errors.escape)) {
        errors.mgr.format_message(reinterpret_cast<j_common_ptr>(&cinfo), message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY row =
        (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                   cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
    const std::size_t row_samples = cinfo.output_width * static_cast<std::size_t>(cinfo.output_components);
    std::uint64_t sum = 0;
    // Every row is decoded, not just the header, so damage further down is found too. libjpeg
    // covers data that ends early with a warning, which makes the result false below.
    while (cinfo.output_scanline < cinfo.output_height) {
        jpeg_read_scanlines(&cinfo, row, 1);
        for (std::size_t k = 0; k < row_samples; ++k) sum += row[0][k];
    }
    const std::uint64_t samples = row_samples * cinfo.output_height;
    // The mean over all samples of all components: a grey image with the two pixels 10 and 20
    // gives 15.
    info.mean_level = samples == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(samples);
    jpeg_finish_decompress(&cinfo);
    info.width = static_cast<int>(cinfo.image_width);
    info.height = static_cast<int>(cinfo.image_height);
    info.components = cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    if (errors.warned) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.first_warning);
        return false;
    }
    return true;
}

}  // namespace

// An image is ok only if it decodes without error or warning. After a mere warning the size and
// mean are filled in although ok is false.
JpegInfo decode_jpeg(std::span<const std::uint8_t> image) {
    JpegInfo info;
    char message[JMSG_LENGTH_MAX] = {};
    if (image.empty()) {
        info.error = "empty image";
        return info;
    }
    info.ok = decode_into(image.data(), image.size(), info, message);
    if (!info.ok) info.error = message;
    return info;
}

ScratchDir::ScratchDir(const std::string& prefix) : path(make_folder(prefix)) {}

// The error code form of remove_all() is used because a destructor must not throw; a folder that
// cannot be removed is left behind.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Reads the ten digits after the first occurrence of the prefix: "camsim frame 0000000042" gives
// 42. If the prefix is missing, search() returns the end, the distance is 0, and the length test
// below covers that case along with a number cut off by the end of the image.
std::optional<std::uint64_t> camsim_frame_number(std::span<const std::uint8_t> image) {
    static constexpr std::string_view prefix = "camsim frame ";
    constexpr std::size_t digits = 10;
    const auto at = std::search(image.begin(), image.end(), prefix.begin(), prefix.end());
    if (static_cast<std::size_t>(image.end() - at) < prefix.size() + digits) return std::nullopt;
    std::uint64_t number = 0;
    for (std::size_t k = prefix.size(); k < prefix.size() + digits; ++k) {
        const std::uint8_t d = at[static_cast<std::ptrdiff_t>(k)];
        if (d < '0' || d > '9') return std::nullopt;
        number = number * 10 + (d - '0');
    }
    return number;
}

}  // namespace e2e
