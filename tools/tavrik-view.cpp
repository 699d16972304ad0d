// tavrik-view: a reference viewer. It starts tavrik as its child, exactly as
// a desktop viewer should, and shows what comes back on a local web page: the
// live picture, the camera's controls, a mode picker, a still button, the
// button presses and the status lines.
//
//     tavrik-view [--http-port N] [--listen ADDR] [--tavrik PATH] [--stills DIR] [tavrik options...]
//
// What a viewer must take care of, and where this file does it:
//   - Both pipes are read, each on its own thread (read_records, read_lines):
//     a viewer that stops reading standard error while it waits for a frame,
//     or the other way round, holds nothing up in tavrik but loses what it
//     does not read.
//   - Commands go to tavrik's standard input one at a time, each after the
//     answer to the one before (send_commands): the answers carry no command
//     number, so the next line that ends an answer belongs to the command
//     written last.
//   - The stop (stop_tavrik): SIGTERM to tavrik, then both pipes read to their
//     end, then the exit status. tavrik hands the camera back before it exits;
//     a viewer that exits first, or kills it, leaves the camera without its
//     driver.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrik/records.h"
#include "view_lines.h"
#include "view_page.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int default_http_port = 8093;
constexpr std::size_t kept_lines = 1000;
// A listing of every control can take a while on a slow camera (each control
// is several requests, each allowed 1 s); nothing else comes near this.
constexpr auto reply_timeout = 15s;

constexpr const char* usage =
    "Usage: tavrik-view [--http-port N] [--listen ADDR] [--tavrik PATH] [--stills DIR] [tavrik options...]\n"
    "  --http-port N   the page's port on the address (default 8093; 0: any free port)\n"
    "  --listen ADDR   the address to serve on (default 127.0.0.1: this machine only)\n"
    "  --tavrik PATH   the tavrik to start (default: the one beside tavrik-view)\n"
    "  --stills DIR    where stills are saved (default: the current directory)\n"
    "  --help          prints this text\n"
    "  --version       prints tavrik-view and its version\n"
    "Every other argument goes to tavrik as it is (--vid, --pid, --serial, --port, --width, --height, --fps, "
    "--wait, ...).\n";

struct Options {
    int http_port = default_http_port;
    std::string listen = "127.0.0.1";
    std::string tavrik;
    std::string stills = ".";
    std::vector<std::string> tavrik_args;
};

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// --- the child ---------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int to_stdin = -1;     // our end of its standard input (-1: /dev/null)
    int from_stdout = -1;  // our end of its standard output
    int from_stderr = -1;  // our end of its standard error (-1: ours)
};

// Starts `program` with its standard output on a pipe, and standard input and
// error too when `talk` (else /dev/null and our own standard error). It gets
// a process group of its own, so that a Ctrl-C on the terminal reaches only
// us and we stop it in order, and the default signal dispositions and an
// empty signal mask, whatever we block or ignore.
std::optional<Child> spawn(const std::string& program, const std::vector<std::string>& args, bool talk) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (talk && (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)))
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (talk) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Child child;
    const int failed = posix_spawnp(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (const int fd : {in[0], out[1], err[1]})
        if (fd >= 0) close(fd);
    if (failed != 0) {
        for (const int fd : {in[1], out[0], err[0]})
            if (fd >= 0) close(fd);
        errno = failed;
        return std::nullopt;
    }
    child.to_stdin = in[1];
    child.from_stdout = out[0];
    child.from_stderr = err[0];
    return child;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// `tavrik OPTIONS --list --json`: the camera the same options open, its name,
// port and modes, for the page's header and mode picker.
std::string camera_listing(const Options& options) {
    std::vector<std::string> args = options.tavrik_args;
    args.emplace_back("--list");
    args.emplace_back("--json");
    auto child = spawn(options.tavrik, args, false);
    if (!child) return "null";
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(child->from_stdout, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(child->from_stdout);
    int status = 0;
    waitpid(child->pid, &status, 0);
    if (exit_code_of(status) != 0 || !text.starts_with("{")) return "null";
    // One camera a line; the page's state goes out as one line of an event.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// --- what the page shows ------------------------------------------------------

struct Command {
    std::string line;
    std::vector<std::string> reply;  // the lines of the answer, the last one ending it
    bool done = false;
    std::string still;  // a still's answer: the URL of the saved image
};

// Everything the three threads and the page share, under one lock.
struct View {
    std::mutex lock;
    std::condition_variable changed;  // a frame, a line, an answer, the stop
    bool stopping = false;

    // The picture: the newest frame record as tavrik wrote it, header and all.
    std::shared_ptr<const std::string> frame;
    std::uint64_t frames = 0;
    std::deque<Clock::time_point> frame_times;  // the last two seconds, for the rate

    std::deque<std::string> lines;   // tavrik's standard error, the newest kept_lines
    std::uint64_t lines_before = 0;  // lines dropped from the front

    std::string listing = "null";  // tavrik --list --json
    std::string connection = "starting";
    std::optional<view::AgreedMode> agreed;
    std::uint64_t lost_damaged = 0;
    std::uint64_t lost_slow = 0;
    std::vector<std::string> controls;  // the CONTROL lines of the last listing
    std::string still;                  // URL of the last still saved
    std::string address;                // where the page is served
    std::string tavrik_exit;            // empty while tavrik runs

    // Commands: the queue, and the one whose answer is awaited.
    std::deque<std::shared_ptr<Command>> queue;
    std::shared_ptr<Command> current;
    std::vector<std::string> listing_in_progress;
};

double frame_rate(View& view, Clock::time_point now) {
    while (!view.frame_times.empty() && now - view.frame_times.front() > 2s) view.frame_times.pop_front();
    if (view.frame_times.size() < 2) return 0;
    const std::chrono::duration<double> span = view.frame_times.back() - view.frame_times.front();
    return span.count() > 0 ? static_cast<double>(view.frame_times.size() - 1) / span.count() : 0;
}

// Built by appending: g++ 12's hardened build takes a string added to a
// short literal for an overlapping copy (-Wrestrict).
std::string json_string(std::string_view text) {
    std::string out(1, '"');
    out.append(view::json_escape(text));
    out.push_back('"');
    return out;
}

std::string json_list(const std::vector<std::string>& texts) {
    std::string out(1, '[');
    for (const auto& text : texts) {
        if (out.size() > 1) out.push_back(',');
        out.append(json_string(text));
    }
    out.push_back(']');
    return out;
}

std::string state_json(View& view) {
    std::ostringstream out;
    out.precision(4);
    out << R"({"connection":)" << json_string(view.connection) << R"(,"listing":)" << view.listing << R"(,"address":)"
        << json_string(view.address) << R"(,"frames":)" << view.frames << R"(,"fps":)" << frame_rate(view, Clock::now())
        << R"(,"lost_damaged":)" << view.lost_damaged << R"(,"lost_slow":)" << view.lost_slow << R"(,"now_ns":)"
        << monotonic_ns();
    if (view.agreed)
        out << R"(,"agreed":{"width":)" << view.agreed->width << R"(,"height":)" << view.agreed->height
            << R"(,"interval":)" << view.agreed->interval << "}";
    out << R"(,"still":)" << json_string(view.still) << R"(,"tavrik_exit":)" << json_string(view.tavrik_exit)
        << R"(,"controls":)" << json_list(view.controls) << "}";
    return out.str();
}

// Queues a command for tavrik; with `wait`, blocks until it is answered.
std::shared_ptr<Command> queue_command(View& view, std::string line, bool wait) {
    auto command = std::make_shared<Command>();
    command->line = std::move(line);
    std::unique_lock guard(view.lock);
    view.queue.push_back(command);
    view.changed.notify_all();
    if (wait) view.changed.wait_for(guard, reply_timeout * 2, [&] { return command->done || view.stopping; });
    return command;
}

// --- the pipes ------------------------------------------------------------------

std::string next_still_name(const std::string& dir) {
    for (int n = 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "still-%06d.jpg", n);
        if (!fs::exists(fs::path(dir) / name)) return name;
    }
}

// Standard output: nothing but records. A reader that knows a kind uses it
// and passes over the others by their length, as tavrik asks of every reader.
void read_records(View& view, int fd, const std::string& stills_dir) {
    tavrik_reader reader = TAVRIK_READER_INIT;
    tavrik_record record{};
    int result = 0;
    while ((result = tavrik_read_record(fd, &reader, &record)) == 1) {
        if (tavrik_record_is(&record, TAVRIK_RECORD_FRAME)) {
            auto frame = std::make_shared<std::string>(TAVRIK_RECORD_HEADER_SIZE + record.length, '\0');
            std::memcpy(frame->data(), TAVRIK_RECORD_FRAME, 4);
            for (int i = 0; i < 4; ++i) (*frame)[4 + i] = static_cast<char>((record.length >> (8 * i)) & 0xff);
            std::memcpy(frame->data() + TAVRIK_RECORD_HEADER_SIZE, record.data, record.length);
            const std::lock_guard guard(view.lock);
            view.frame = std::move(frame);
            ++view.frames;
            view.frame_times.push_back(Clock::now());
            // Frames end a stretch without pictures, which no line does. Not
            // a disconnection: records written before the unplug may still
            // come after its line, since the two pipes are read apart.
            if (view.connection == "no picture") view.connection = "streaming";
            view.changed.notify_all();
        } else if (tavrik_record_is(&record, TAVRIK_RECORD_STILL)) {
            const std::string name = next_still_name(stills_dir);
            std::ofstream(fs::path(stills_dir) / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(record.data), static_cast<std::streamsize>(record.length));
            std::fprintf(stderr, "tavrik-view: still saved as %s\n", (fs::path(stills_dir) / name).c_str());
            const std::lock_guard guard(view.lock);
            view.still = "/stills/" + name;
            if (view.current && view.current->line.starts_with("still")) {
                view.current->still = view.still;
                view.current->done = true;
            }
            view.changed.notify_all();
        }
    }
    if (result < 0) std::fprintf(stderr, "tavrik-view: tavrik's standard output: %s\n", tavrik_reader_error(result));
    tavrik_reader_free(&reader);
}

// What one line of standard error changes on the page, and whether it
// answers the command being waited for.
void take_line(View& view, const std::string& line) {
    if (auto agreed = view::parse_agreed(line)) view.agreed = agreed;
    if (auto connection = view::connection_after(line)) view.connection = std::string(*connection);
    if (auto lost = view::parse_lost(line)) (lost->damaged ? view.lost_damaged : view.lost_slow) = lost->count;
    if (line.starts_with("STATUS Streaming started") || line == "STATUS Camera reconnected.")
        view.queue.push_back(std::make_shared<Command>(Command{"controls", {}, false, {}}));
    view.lines.push_back(line);
    if (view.lines.size() > kept_lines) {
        view.lines.pop_front();
        ++view.lines_before;
    }
    auto& command = view.current;
    if (!command || command->done) return;
    if (command->line == "controls" && line.starts_with("CONTROL ")) view.listing_in_progress.push_back(line);
    if (!view::ends_reply(command->line, line)) return;
    command->reply.push_back(line);
    command->done = true;
    if (command->line == "controls" && line.starts_with("CONTROLS END")) view.controls = view.listing_in_progress;
    view.listing_in_progress.clear();
}

// Standard error: one line per report. Each goes on to our own standard error
// too, so that a terminal shows what tavrik says.
void read_lines(View& view, int fd) {
    std::string pending;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        pending.append(buffer, static_cast<size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::fprintf(stderr, "%s\n", line.c_str());
            const std::lock_guard guard(view.lock);
            take_line(view, line);
            view.changed.notify_all();
        }
    }
}

// Standard input: one command, then its answer, then the next. A command
// whose answer does not come in time (a tavrik that does not read commands)
// is given up, so that the page is never stuck behind it.
void send_commands(View& view, int fd) {
    std::unique_lock guard(view.lock);
    for (;;) {
        view.changed.wait(guard, [&] { return view.stopping || !view.queue.empty(); });
        if (view.stopping) break;
        auto command = view.queue.front();
        view.queue.pop_front();
        view.current = command;
        view.listing_in_progress.clear();
        const std::string text = command->line + "\n";
        guard.unlock();
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        guard.lock();
        if (!written)
            command->reply.emplace_back("tavrik-view: cannot write the command: " + std::string(std::strerror(errno)));
        else if (!view.changed.wait_for(guard, reply_timeout, [&] { return command->done || view.stopping; }))
            command->reply.emplace_back("tavrik-view: no answer from tavrik within 15 s");
        command->done = true;
        view.current.reset();
        view.changed.notify_all();
    }
    for (auto& command : view.queue) command->done = true;
    if (view.current) view.current->done = true;
}

// --- the page -------------------------------------------------------------------

std::string reply_json(const Command& command) {
    const bool ok = !command.reply.empty() && !command.reply.back().starts_with("ERROR") &&
                    !command.reply.back().starts_with("tavrik-view:");
    return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"reply":)" + json_list(command.reply) +
           R"(,"still":)" + json_string(command.still) + "}";
}

// A page elsewhere on the web may send requests to 127.0.0.1 through the
// browser, or reach it through a host name it points at 127.0.0.1: only a
// request that names this address in its Host header is answered, so that no
// other site can look through the camera.
bool host_allowed(const httplib::Request& request, const Options& options, int port) {
    if (options.listen != "127.0.0.1" && options.listen != "::1") return true;
    const std::string host = request.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix || host == "[::1]" + suffix;
}

// The frames, one response for as long as the browser keeps it: as tavrik's
// records for the page's script, or as a multipart MJPEG stream for an <img>
// element or a player (ffplay http://127.0.0.1:8093/api/mjpeg).
void serve_frames(View& view, httplib::Response& response, bool multipart) {
    response.set_header("Cache-Control", "no-store");
    const char* type = multipart ? "multipart/x-mixed-replace; boundary=frame" : "application/octet-stream";
    response.set_chunked_content_provider(type, [&view, multipart, sent = std::uint64_t{0}, first = true](
                                                    size_t, httplib::DataSink& sink) mutable {
        std::shared_ptr<const std::string> frame;
        {
            std::unique_lock guard(view.lock);
            // A browser slower than the camera gets the newest frame each time
            // it is ready for one, never a queue of old ones.
            view.changed.wait_for(guard, 500ms, [&] { return view.stopping || view.frames != sent; });
            if (view.stopping) return false;
            if (view.frames == sent) return sink.is_writable();
            frame = view.frame;
            sent = view.frames;
        }
        if (!multipart) return sink.write(frame->data(), frame->size());
        // Each part ends with the next boundary: a browser shows a part
        // only once it sees the boundary after it (Chromium does not go by
        // Content-Length), which would otherwise cost a whole frame.
        const std::size_t length = frame->size() - TAVRIK_RECORD_HEADER_SIZE;
        const std::string head = std::string(first ? "--frame\r\n" : "") +
                                 "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        first = false;
        constexpr std::string_view tail = "\r\n--frame\r\n";
        return sink.write(head.data(), head.size()) && sink.write(frame->data() + TAVRIK_RECORD_HEADER_SIZE, length) &&
               sink.write(tail.data(), tail.size());
    });
}

void serve_events(View& view, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [&view, next = std::uint64_t{0}, last_state = Clock::time_point{}](size_t, httplib::DataSink& sink) mutable {
            std::string out;
            {
                std::unique_lock guard(view.lock);
                const auto total = [&] { return view.lines_before + view.lines.size(); };
                view.changed.wait_for(guard, 250ms, [&] { return view.stopping || total() != next; });
                if (view.stopping) return false;
                next = std::max(next, view.lines_before);
                for (; next < total(); ++next)
                    out += "event: line\ndata: " + view.lines[next - view.lines_before] + "\n\n";
                if (Clock::now() - last_state >= 250ms || !out.empty()) {
                    out += "event: state\ndata: " + state_json(view) + "\n\n";
                    last_state = Clock::now();
                }
            }
            return out.empty() ? sink.is_writable() : sink.write(out.data(), out.size());
        });
}

void add_routes(httplib::Server& server, View& view, const Options& options, int port) {
    server.set_pre_routing_handler([&options, port](const httplib::Request& request, httplib::Response& response) {
        if (host_allowed(request, options, port)) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("this page is served to its own address only\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(view::page_html, "text/html; charset=utf-8");
    });
    server.Get("/api/frames",
               [&view](const httplib::Request&, httplib::Response& response) { serve_frames(view, response, false); });
    server.Get("/api/mjpeg",
               [&view](const httplib::Request&, httplib::Response& response) { serve_frames(view, response, true); });
    server.Get("/api/events",
               [&view](const httplib::Request&, httplib::Response& response) { serve_events(view, response); });
    server.Get("/api/state", [&view](const httplib::Request&, httplib::Response& response) {
        const std::lock_guard guard(view.lock);
        response.set_content(state_json(view), "application/json");
    });
    // A command from the page: `set brightness 10`, `mode 640x480 15`,
    // `still`, ... tavrik checks it; its answer goes back as it is.
    server.Post("/api/command", [&view](const httplib::Request& request, httplib::Response& response) {
        const std::string line = request.get_param_value("line");
        if (line.empty() || line.size() > 4096 || line.find_first_of("\r\n") != std::string::npos) {
            response.status = 400;
            response.set_content(R"({"ok":false,"reply":["one command line, please"]})", "application/json");
            return;
        }
        const auto command = queue_command(view, line, true);
        const std::string answer = [&] {
            const std::lock_guard guard(view.lock);
            return reply_json(*command);
        }();
        // A control set may turn an automatic mode on or off, and with it
        // whether the controls it rules are inactive: list them again.
        if (line.starts_with("set ") && answer.starts_with(R"({"ok":true)")) queue_command(view, "controls", false);
        response.set_content(answer, "application/json");
    });
    server.Get(R"(/stills/(still-\d{6}\.jpg))",
               [&options](const httplib::Request& request, httplib::Response& response) {
                   std::ifstream file(fs::path(options.stills) / request.matches[1].str(), std::ios::binary);
                   if (!file) {
                       response.status = 404;
                       return;
                   }
                   std::ostringstream bytes;
                   bytes << file.rdbuf();
                   response.set_content(bytes.str(), "image/jpeg");
               });
}

// --- start and stop ---------------------------------------------------------------

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "--version") {
            std::fputs(arg == "--help" ? usage : "tavrik-view " TAVRIK_VERSION "\n", stdout);
            std::exit(0);
        }
        const bool ours = arg == "--http-port" || arg == "--listen" || arg == "--tavrik" || arg == "--stills";
        if (!ours) {
            options.tavrik_args.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "tavrik-view: missing value for %s\n%s", arg.c_str(), usage);
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (arg == "--http-port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "tavrik-view: invalid value for --http-port: %s\n", value.c_str());
                return std::nullopt;
            }
            options.http_port = static_cast<int>(port);
        } else {
            (arg == "--listen" ? options.listen : arg == "--tavrik" ? options.tavrik : options.stills) = value;
        }
    }
    if (options.tavrik.empty()) {
        // The installed tavrik sits beside us; from a build tree, one folder up.
        const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
        options.tavrik =
            fs::exists(self / "tavrik") ? (self / "tavrik").string() : (self.parent_path() / "tavrik").string();
    }
    return options;
}

// SIGTERM to tavrik, then its pipes to their end and its exit status: it
// stops streaming, hands the camera back to the kernel's driver and exits 0.
// One that has not exited after 15 s is killed, and the camera then needs
// `tavrik --reattach`.
int stop_tavrik(const Child& child, std::thread& records, std::thread& lines) {
    kill(child.pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 15s;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "tavrik-view: tavrik did not stop within 15 s; killed (run tavrik --reattach)\n");
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    records.join();
    lines.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) return 2;

    // The stop signals are taken by sigwait() below, on this thread only; every
    // thread started from here inherits the mask. A browser that goes away
    // mid-write must not end us.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    View view;
    view.listing = camera_listing(*options);

    httplib::Server server;
    const int port = options->http_port == 0
                         ? server.bind_to_any_port(options->listen)
                         : (server.bind_to_port(options->listen, options->http_port) ? options->http_port : -1);
    if (port < 0) {
        std::fprintf(stderr, "tavrik-view: cannot serve on %s port %d: %s\n", options->listen.c_str(),
                     options->http_port, std::strerror(errno));
        return 2;
    }
    const bool v6 = options->listen.find(':') != std::string::npos;
    view.address = "http://" + (v6 ? "[" + options->listen + "]" : options->listen) + ":" + std::to_string(port) + "/";
    add_routes(server, view, *options, port);
    server.set_keep_alive_timeout(1);  // so that the stop does not wait for idle browsers
    // Every open page holds two requests for as long as it is open (the frames
    // and the events), each on a thread of the pool: room for a dozen pages.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    const auto child = spawn(options->tavrik, options->tavrik_args, true);
    if (!child) {
        std::fprintf(stderr, "tavrik-view: cannot start %s: %s\n", options->tavrik.c_str(), std::strerror(errno));
        return 2;
    }
    std::thread records(read_records, std::ref(view), child->from_stdout, options->stills);
    std::thread lines(read_lines, std::ref(view), child->from_stderr);
    std::thread commands(send_commands, std::ref(view), child->to_stdin);
    std::thread http([&server] { server.listen_after_bind(); });
    std::printf("%s\n", view.address.c_str());
    std::fflush(stdout);

    // Wait for a stop signal, or for tavrik to end by itself (no camera, a
    // failure it cannot survive: its last line says why).
    int status = 0;
    bool stopped = false;
    for (;;) {
        int signal = 0;
        sigwait(&stops, &signal);
        if (signal != SIGCHLD) {
            status = stop_tavrik(*child, records, lines);
            stopped = true;
            break;
        }
        if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
            records.join();
            lines.join();
            break;
        }
    }
    {
        const std::lock_guard guard(view.lock);
        view.stopping = true;
        view.tavrik_exit = std::to_string(exit_code_of(status));
        view.changed.notify_all();
    }
    server.stop();
    http.join();
    commands.join();
    close(child->to_stdin);
    close(child->from_stdout);
    close(child->from_stderr);
    const int code = exit_code_of(status);
    if (!stopped) std::fprintf(stderr, "tavrik-view: tavrik exited with status %d\n", code);
    return stopped && code == 0 ? 0 : (code == 0 ? 1 : code);
}
