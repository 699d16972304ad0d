// The stand-in parent for end-to-end tests: starts the real tavrik (alone,
// or under the emulated camera `camsim`), reads its two pipes the way the
// viewer does, and lets a test steer it while it runs: wait for a line or a
// number of records, send a stop signal, stop draining standard output,
// close it.
//
// Every time stamp is a CLOCK_MONOTONIC reading in nanoseconds, the clock
// camsim's trace uses, so lines, records and trace events can be put on one
// time line.
//
// Waits never sleep for a guessed time: each one blocks until the condition
// holds, until it can no longer come true (the pipe ended, the process
// exited) or until its timeout. Timeouts are generous on purpose; the tests
// run on a shared, noisy machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_stream.h"

namespace e2e {

using Nanos = std::int64_t;  // CLOCK_MONOTONIC, nanoseconds

Nanos monotonic_now();

// For waits on things that normally take well under a second.
inline constexpr std::chrono::milliseconds generous{20000};

// --- binaries --------------------------------------------------------------

std::string tavrik_binary();
std::string frames_tool_binary();
std::string camsim_binary();

// A fresh folder under $TMPDIR (or /tmp), named after `prefix`, removed
// with everything in it when the object goes.
struct ScratchDir {
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};

// Reads a small file (a /proc entry, say) whole. Empty when it cannot be
// read, also when the process behind a /proc entry went away meanwhile (a
// std::ifstream throws then).
std::string read_small_file(const std::string& path);

// --- exit status -----------------------------------------------------------

struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than exit()
    int code = 0;           // exit code when !signaled
    int signal = 0;         // terminating signal when signaled
};

ExitStatus exited(int code);
ExitStatus killed_by(int signal);
bool operator==(const ExitStatus& a, const ExitStatus& b);
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// --- what to run -----------------------------------------------------------

// finish() hands every result to the checks each end-to-end run is held to
// (camera_checks.h): its stderr lines are whole; under camsim the camera is
// left as tavrik must leave it and every record is one of the camera's
// frames. A run where one of them does not hold by design says which here,
// and why: an empty reason means the check applies.
struct Waivers {
    std::string lines_whole;         // stderr may end inside a line
    std::string camera_handed_back;  // the camera need not be closed, released and bound again
    std::string record_stream;       // standard output need not be a whole record stream
    // Records that may be no frame the camera sent, beyond those camsim
    // reports the host lost payloads of: frames the scenario damages on
    // purpose that still reach the reader. -1: any number (a test that holds
    // each damaged frame to what it must become itself).
    int damaged_records = 0;
};

struct RunPlan {
    std::string program = tavrik_binary();
    std::vector<std::string> args;

    // Under camsim the command becomes
    //   camsim [--scenario FILE] [--trace FILE] CAMSIM_ARGS... -- PROGRAM ARGS...
    bool under_camsim = false;
    nlohmann::json scenario;  // null: camsim's default scenario
    std::vector<std::string> camsim_args;
    bool trace = true;  // ask camsim for a trace and parse it after the run

    // After this the whole process group (and every process below the one we
    // started) is SIGKILLed and the result marked timed_out.
    std::chrono::milliseconds timeout{60000};

    std::string stdin_file;  // empty: /dev/null
    // Standard input a pipe instead, which the test writes with
    // write_stdin() and may close with close_stdin(); left open (and
    // silent) otherwise until the run is over.
    bool stdin_pipe = false;
    bool ignore_sigpipe = false;  // start the child with SIGPIPE ignored
    int stdout_pipe_size = 0;     // bytes (F_SETPIPE_SZ); 0: the kernel's default
    int stderr_pipe_size = 0;     // the same for standard error
    // Standard output, standard error or both on a UNIX socketpair instead
    // of a pipe, as a viewer built on Node or Electron gives its children.
    bool stdout_socket = false;
    bool stderr_socket = false;
    std::vector<std::string> env;  // extra "NAME=value" entries
    bool keep_files = false;       // keep the run's temporary folder
    // Standard descriptors (0, 1, 2) the program starts with closed; the
    // others of its command (camsim, say) still get theirs. A shell closes
    // them just before it execs the program.
    std::vector<int> closed_fds;
    Waivers waive;  // post-run checks that do not apply to this run, and why
};

// --- what came back --------------------------------------------------------

struct Line {
    std::string text;      // without the newline
    Nanos t = 0;           // when the read that completed the line returned
    bool complete = true;  // false for a last line without its newline
};

struct Record {
    std::vector<std::uint8_t> image;  // the JPEG bytes
    Nanos t = 0;                      // when the whole record had been read
    std::uint64_t offset = 0;         // stream offset of its "VSCP"
    // A frame ("VSCP") unless the run asked for other kinds: a still image
    // ("VSST") is no frame of the video.
    tavrik_records::RecordKind kind = tavrik_records::RecordKind::frame;
};

struct RunResult {
    std::vector<std::string> command;  // the argv that was started
    std::string scenario;              // camsim's scenario as given (compact JSON; empty: the default)
    bool traced = false;               // run under camsim, with its trace read
    Waivers waived;                    // the plan's

    ExitStatus exit;
    bool timed_out = false;

    std::string stderr_bytes;  // all of standard error, as written
    std::vector<Line> lines;   // the same, split into lines (see interrupted_reap_lines)
    // Under camsim: "STATUS libusb_handle_events: LIBUSB_ERROR_IO" lines that
    // arrived after a stop signal and were taken out of `lines`, because they
    // come from the emulation (a reap interrupted inside umockdev's preload),
    // not from anything a kernel would do.
    int interrupted_reap_lines = 0;
    bool partial_last_line = false;

    // Standard output is kept raw and parsed as records. A stream that is not
    // a record stream at all (the usage line of --help, say) is a stream
    // error at offset 0; see is_record_stream().
    std::vector<std::uint8_t> stdout_bytes;
    std::vector<Record> records;
    std::optional<tavrik_records::StreamError> stream_error;
    bool stdout_closed_by_us = false;  // close_stdout_reader() was called

    std::vector<nlohmann::json> trace;  // camsim's trace, one object per line
    std::string trace_error;            // why the trace could not be read fully

    Nanos started = 0;    // just before the fork
    Nanos exited_at = 0;  // when the exit was seen (0: never)
    Nanos finished = 0;   // when both pipes had ended
};

// True when standard output parsed as records from its first byte to its
// last (an empty stream counts).
bool is_record_stream(const RunResult& result);

// The lines' texts, in order (partial last line included).
std::vector<std::string> texts(const std::vector<Line>& lines);

// A report for assertion messages (a test puts it in one SCOPED_TRACE per
// run): command, scenario, exit, every stderr line, the record count and
// any stream or trace fault.
std::string describe(const RunResult& result);

// --- a run in progress ------------------------------------------------------

struct Live;  // the running process and its reader thread

// Owns one run. Destroying it before finish() kills the processes.
struct Run {
    std::unique_ptr<Live> live;
    Run();
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    ~Run();
};

// Forks and execs the plan's command with stdin from /dev/null (or
// stdin_file) and stdout and stderr on pipes, in a process group of its
// own. Throws std::runtime_error when it cannot start.
Run start(const RunPlan& plan);

// Blocks until a stderr line (any line so far, or a later one) satisfies the
// condition. False on timeout, or once stderr has ended without one.
// `exact` compares the whole line; the regex is searched in the line. The
// predicate runs under the harness's lock: keep it to looking at the line.
bool wait_for_line(Run& run, std::string_view exact, std::chrono::milliseconds timeout = generous);
bool wait_for_line(Run& run, const std::regex& pattern, std::chrono::milliseconds timeout = generous);
bool wait_for_line(Run& run, const std::function<bool(const Line&)>& predicate,
                   std::chrono::milliseconds timeout = generous);

// Blocks until at least n records have been read. False on timeout, or once
// standard output has ended (or was closed by us) with fewer.
bool wait_for_records(Run& run, std::size_t n, std::chrono::milliseconds timeout = generous);

// Sends `signal` to the program itself, as the viewer would: the started
// process, or under camsim the process below camsim that runs the program
// (waiting for camsim to have started it). False when there is none.
bool send_signal(Run& run, int signal);

// The pid of the program itself (under camsim, the process below camsim
// that runs it), waiting for camsim to have started it. Nothing when the
// run has ended first.
std::optional<pid_t> program_pid(Run& run);

// The processor time (user + system) a process has used so far, in clock
// ticks (sysconf(_SC_CLK_TCK) a second), from /proc; -1 when it is gone.
long cpu_ticks(pid_t pid);

// The share of one core that process `pid` used over the next `period`
// (user and system time over wall time); negative when /proc cannot tell.
double cpu_share_over(pid_t pid, std::chrono::milliseconds period);

// Stops draining standard output, so that the program blocks once the pipe
// is full; stderr is still read. Returns once no read of stdout is in
// flight. With a duration, reading resumes by itself after it.
void pause_reading(Run& run);
void pause_reading(Run& run, std::chrono::milliseconds duration);
void resume_reading(Run& run);

// From now on standard output is read `chunk` bytes at a time, one read
// every `period`: a viewer that keeps taking bytes, slowly.
void read_slowly(Run& run, std::size_t chunk, std::chrono::milliseconds period);

// From now on standard output is read a record at a time, each read
// `period` after the previous record was read whole: a viewer that takes
// frames at its own pace (5 a second: 200 ms).
void read_records_paced(Run& run, std::chrono::milliseconds period);

// Reads on in small pieces until a record has just begun, and pauses there:
// the program is then held up near the start of its next record (at most a
// pipe's worth into it) rather than anywhere in it. Returns once paused;
// false when standard output ended or `timeout` passed first.
bool pause_reading_at_record_start(Run& run, std::chrono::milliseconds timeout = generous);

// Sets the size of the stdout pipe from our end (the program may have
// widened it). Fails the test's expectations when the kernel refuses (a pipe
// cannot shrink below what it holds): returns false then.
bool set_stdout_pipe_size(Run& run, int bytes);

// Stops reading standard error, or reads it again. finish() reads it again.
void pause_stderr_reading(Run& run);
void resume_stderr_reading(Run& run);

// While reading is paused: blocks until the stdout pipe is full, so that the
// program's next write has to wait for us. False on timeout.
bool wait_for_full_stdout_pipe(Run& run, std::chrono::milliseconds timeout = generous);

// Closes our end of the stdout pipe: the program's next write gets EPIPE
// (or SIGPIPE). Records read so far are kept. Returns once it is closed.
void close_stdout_reader(Run& run);

// With RunPlan::stdin_pipe: writes `text` whole to the program's standard
// input (false when it could not), or closes our end of it.
bool write_stdin(Run& run, std::string_view text);
void close_stdin(Run& run);

// Blocks until the started process has exited. Nothing on timeout.
std::optional<ExitStatus> wait_for_exit(Run& run, std::chrono::milliseconds timeout = generous);

// What has arrived so far.
std::vector<Line> lines_so_far(Run& run);
std::size_t records_so_far(Run& run);
std::string describe(Run& run);

// Waits for the exit and the end of both pipes (killing everything at the
// plan's timeout), reads the trace and hands over the result. Standard
// output is drained again if it was paused. Call it once.
RunResult finish(Run& run);

// start() and finish().
RunResult run_to_completion(const RunPlan& plan);

// What finish() calls with every result before handing it over: the
// end-to-end tests install their post-run checks here (camera_checks.cpp).
// Other users of the harness (the soak run) leave it unset.
using FinishHook = void (*)(const RunResult&);
void set_finish_hook(FinishHook hook);

// --- trace ----------------------------------------------------------------

// The trace events whose "ev" is `ev` and that satisfy `predicate`, in order.
std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& trace, std::string_view ev,
                                   const std::function<bool(const nlohmann::json&)>& predicate = {});

// The first such event, or nullptr.
const nlohmann::json* first_event(const std::vector<nlohmann::json>& trace, std::string_view ev,
                                  const std::function<bool(const nlohmann::json&)>& predicate = {});

// An event's CRC field, written either as a number or as a hexadecimal
// string (with or without "0x"). Without a field name: "crc32", else
// "crc". Nothing when absent or unreadable.
std::optional<std::uint32_t> crc_field(const nlohmann::json& event, const std::string& field = {});

// --- image checks -----------------------------------------------------------

struct JpegInfo {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    double mean_level = 0;  // the mean of every decoded sample (0 to 255): how bright the picture is
    std::string error;      // libjpeg's message when !ok
};

// Decodes the whole image with libjpeg-turbo. Any warning (a truncated or
// corrupt entropy-coded segment, say) counts as a failure: libjpeg would pad
// the picture and carry on, which is exactly what a test must not let pass.
JpegInfo decode_jpeg(std::span<const std::uint8_t> image);

// The frame number camsim writes into the COM marker of every JPEG it sends
// ("camsim frame " and ten decimal digits), which is the `seq` of the frame's
// trace events. It sits in the image's first payload, so it survives when a
// host that fell behind lost later payloads: a damaged record can still be
// told apart from the frames around it. Nothing when the image holds none.
std::optional<std::uint64_t> camsim_frame_number(std::span<const std::uint8_t> image);

}  // namespace e2e
