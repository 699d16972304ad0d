// camsim: runs a command against an emulated USB Video Class camera.
//
//   camsim [options] -- COMMAND ARGS...
//
// The command runs under umockdev's preload library, so the real libusb inside it finds the
// emulated camera in an emulated sysfs and talks to it through usbfs ioctls that this process
// answers. camsim exits with the command's status (128+N if it died of signal N), or with 70
// and a "camsim: ..." line when the emulator itself fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "descriptors.h"
#include "scenario.h"
#include "testbed.h"
#include "trace.h"

using namespace camsim;

namespace {

constexpr int emulator_failure = 70;

const char* usage_text =
    "Usage: camsim [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND against an emulated UVC camera (umockdev preload, usbfs ioctls).\n"
    "  --scenario FILE           scenario JSON (camera, kernel drivers, events, faults)\n"
    "  --set KEY=VALUE           override one scenario field, e.g. --set kernel.bound=none\n"
    "                            or --set faults.commit=stall (VALUE is JSON or a string)\n"
    "  --config-descriptor FILE  serve this configuration descriptor (binary or hex text)\n"
    "  --device-descriptor FILE  serve this device descriptor (binary or hex text)\n"
    "  --trace FILE              write the JSON-lines trace of everything the camera saw\n"
    "  --seconds N               send SIGTERM to COMMAND after N seconds, then wait for it\n"
    "  --kill-after N            SIGKILL COMMAND N seconds after that SIGTERM (default 10)\n"
    "  --print-descriptors       print the device and configuration descriptors as hex and exit\n"
    "  --help                    this text\n"
    "Exit status: COMMAND's, 128+N if it died of signal N, 70 if the emulator failed.\n";

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "camsim: %s\n", msg.c_str());
    std::exit(emulator_failure);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Args {
    std::string scenario, config_descriptor, device_descriptor, trace;
    std::vector<std::string> overrides;
    double seconds = -1;
    double kill_after = 10;
    bool print_descriptors = false;
    std::vector<char*> command;
};

Args parse_args(int argc, char** argv) {
    Args a;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) die(std::string("missing value for ") + name);
        return argv[++i];
    };
    auto number = [&](const char* name) {
        const std::string v = value(name);
        char* end = nullptr;
        const double d = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end || !(d >= 0)) die(std::string(name) + ": expected a number of seconds, got " + v);
        return d;
    };
    for (; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--") {
            ++i;
            break;
        }
        if (o == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (o == "--scenario")
            a.scenario = value("--scenario");
        else if (o == "--set")
            a.overrides.push_back(value("--set"));
        else if (o == "--config-descriptor")
            a.config_descriptor = value("--config-descriptor");
        else if (o == "--device-descriptor")
            a.device_descriptor = value("--device-descriptor");
        else if (o == "--trace")
            a.trace = value("--trace");
        else if (o == "--seconds")
            a.seconds = number("--seconds");
        else if (o == "--kill-after")
            a.kill_after = number("--kill-after");
        else if (o == "--print-descriptors")
            a.print_descriptors = true;
        else if (o.rfind("--", 0) == 0)
            die("unknown option " + o + " (see --help)");
        else
            break;
    }
    for (; i < argc; ++i) a.command.push_back(argv[i]);
    a.command.push_back(nullptr);
    return a;
}

// COMMAND starts as a viewer would start it: every signal at its default disposition and
// none blocked. camsim's own process has SIGPIPE ignored (GLib's socket code sets it) and
// blocks the signals it waits for; without this the command would inherit both, and a
// program that forgot to handle SIGPIPE would survive a closed reader here and nowhere else.
void reset_signals(bool sigpipe_ignored) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &sa, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
    if (sigpipe_ignored) signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t spawn(std::vector<char*>& command, bool sigpipe_ignored) {
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    const pid_t pid = fork();
    if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        reset_signals(sigpipe_ignored);
        execvp(command[0], command.data());
        std::fprintf(stderr, "camsim: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return emulator_failure;
}

timespec to_timespec(double s) {
    timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
    return ts;
}

// The descriptors a device serves: built from its scenario, or read from its files.
std::optional<DeviceModel> device_model(const Scenario& sc, std::string* err) {
    Bytes dev = build_device_descriptor(sc.camera);
    Bytes cfg = build_config_descriptor(sc.camera);
    if (!sc.device_descriptor_file.empty()) {
        auto d = read_descriptor_file(sc.device_descriptor_file, err);
        if (!d) return std::nullopt;
        dev = *d;
    }
    if (!sc.config_descriptor_file.empty()) {
        auto c = read_descriptor_file(sc.config_descriptor_file, err);
        if (!c) return std::nullopt;
        cfg = *c;
    }
    auto model = parse_descriptors(dev, cfg, err);
    if (!model) *err = "descriptors: " + *err;
    return model;
}

}  // namespace

// Above the complexity ceiling on purpose: the command line, one branch per option, then the run's steps in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    Args args = parse_args(argc, argv);

    std::string err;
    auto scenarios =
        load_devices(args.scenario.empty() ? std::string() : read_file(args.scenario), args.overrides, &err);
    if (!scenarios) die("scenario: " + err);
    // --device-descriptor and --config-descriptor name the first device's files.
    if (!args.device_descriptor.empty()) scenarios->front().device_descriptor_file = args.device_descriptor;
    if (!args.config_descriptor.empty()) scenarios->front().config_descriptor_file = args.config_descriptor;

    std::vector<DeviceModel> models;
    for (size_t n = 0; n < scenarios->size(); ++n) {
        auto model = device_model((*scenarios)[n], &err);
        if (!model) die((n ? "devices[" + std::to_string(n) + "]: " : std::string()) + err);
        // The speed: the scenario's, or what the served descriptors say (SuperSpeed companions).
        Scenario& sc = (*scenarios)[n];
        model->speed = sc.speed_given ? sc.speed : default_speed(*model);
        sc.speed = model->speed;
        models.push_back(*model);
    }
    const DeviceModel& first = models.front();
    if (args.print_descriptors) {
        std::printf("device %s\nconfig %s\n", to_hex(first.device_descriptor).c_str(),
                    to_hex(first.config_descriptor).c_str());
        for (const std::string& n : first.notes) std::printf("note %s\n", n.c_str());
        return 0;
    }
    if (args.command.size() < 2) die("no COMMAND given (see --help)");

    Trace trace;
    if (!args.trace.empty() && !trace_open(trace, args.trace, &err)) die(err);

    // Signals are taken synchronously: SIGCHLD for the command's end, SIGINT/SIGTERM/SIGHUP
    // to pass on to it.
    sigset_t mask, old_mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, &old_mask);

    auto emu = testbed_create(*scenarios, models, args.trace.empty() ? nullptr : &trace, &err);
    if (!err.empty()) die(err);

    const pid_t child = spawn(args.command, scenarios->front().command_sigpipe_ignored);
    // Lines of camsim itself, not of a device, carry "port": null.
    trace_emit(args.trace.empty() ? nullptr : &trace, "spawn",
               {{"pid", child}, {"command", args.command[0]}, {"port", nullptr}});

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsed = [&] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
    };
    bool termed = false, killed = false;
    double term_at = -1;
    int wstatus = 0;
    for (;;) {
        const pid_t w = waitpid(child, &wstatus, WNOHANG);
        if (w == child) break;
        if (w < 0 && errno != EINTR) die(std::string("waitpid: ") + std::strerror(errno));
        double wait = 3600;
        const double t = elapsed();
        if (args.seconds >= 0 && !termed) {
            if (t >= args.seconds) {
                kill(child, SIGTERM);
                termed = true;
                term_at = t;
                trace_emit(args.trace.empty() ? nullptr : &trace, "signal",
                           {{"signal", "SIGTERM"}, {"reason", "--seconds"}, {"port", nullptr}});
                continue;
            }
            wait = args.seconds - t;
        } else if (termed && !killed) {
            if (t >= term_at + args.kill_after) {
                kill(child, SIGKILL);
                killed = true;
                trace_emit(args.trace.empty() ? nullptr : &trace, "signal",
                           {{"signal", "SIGKILL"}, {"reason", "--kill-after"}, {"port", nullptr}});
                continue;
            }
            wait = term_at + args.kill_after - t;
        }
        const timespec ts = to_timespec(std::max(wait, 0.0));
        const int sig = sigtimedwait(&mask, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            kill(child, sig);
            if (!termed) {
                termed = true;
                term_at = elapsed();
            }
        }
    }
    const int status = status_of(wstatus);
    testbed_finish(*emu, status);
    const std::string failure = testbed_failure(*emu);
    emu.reset();
    trace_close(trace);
    if (!failure.empty()) die(failure);
    return status;
}
