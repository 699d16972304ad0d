// tavrik-frames: saves the images of a tavrik record stream as numbered JPEG
// files, for looking at what a camera delivered, or passes them on as a plain
// MJPEG stream (the JPEG images back to back, nothing between them), which
// ffmpeg, ffplay and GStreamer read as it is.
//
//     tavrik | tavrik-frames shots/
//     tavrik | tavrik-frames --mjpeg | ffplay -f mjpeg -framerate 30 -i -
//
// Exit status: 0 when the stream ended cleanly (and for --help and
// --version), 1 when it was malformed (the message names the byte offset),
// 2 for a usage error (no argument, or an option it does not know), 3 when
// reading the input or writing a file failed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "record_stream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* usage =
    "Usage: tavrik-frames DIR\n"
    "       tavrik-frames --mjpeg\n"
    "       tavrik-frames --help | --version\n"
    "Reads tavrik frame records (\"VSCP\", u32 little-endian length, JPEG image) from standard\n"
    "input and writes each image to DIR/frame-000001.jpg, frame-000002.jpg, ... (DIR is\n"
    "created if missing), or with --mjpeg to standard output as a plain MJPEG stream (the\n"
    "images back to back). Prints \"N frames, F fps\" to standard error once a second and a\n"
    "summary at the end; exits 1 on a malformed stream. A DIR that begins with '-' is\n"
    "given as ./-name.\n";

// After SIGINT or SIGTERM the writer is usually being stopped too (a Ctrl-C
// reaches the whole pipeline), and it still has records to flush: keep
// reading until it closes the pipe, but not for ever.
constexpr auto stop_grace = std::chrono::seconds(3);

volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) { g_stop_requested = 1; }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll must wake up
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string frame_name(std::uint64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06llu.jpg", static_cast<unsigned long long>(number));
    return name;
}

bool write_image(const fs::path& path, const std::vector<std::uint8_t>& image) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    file.close();
    return !file.fail();
}

// The whole image to standard output, so that the reader never sees two
// images interleaved or one cut short while this process runs.
bool write_all(int fd, const std::vector<std::uint8_t>& image) {
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Above the complexity ceiling on purpose: the command line, one branch per option, then the read loop.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("tavrik-frames " TAVRIK_VERSION "\n", stdout);
        return 0;
    }
    const bool to_stdout = argc == 2 && std::string_view(argv[1]) == "--mjpeg";
    // Any other option is a mistake, not a folder to create.
    if (argc != 2 || argv[1][0] == '\0' || (argv[1][0] == '-' && !to_stdout)) {
        std::fputs(usage, stderr);
        return 2;
    }
    const fs::path folder = to_stdout ? fs::path() : fs::path(argv[1]);
    if (!to_stdout) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            std::fprintf(stderr, "tavrik-frames: cannot create folder %s: %s\n", folder.c_str(),
                         ec ? ec.message().c_str() : "not a folder");
            return 3;
        }
    } else {
        // A player that quits closes the pipe: say so and end, rather than
        // die of SIGPIPE without a word.
        signal(SIGPIPE, SIG_IGN);
    }
    install_stop_handlers();

    tavrik_records::RecordParser parser;
    std::vector<tavrik_records::Record> records;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t frames = 0;
    std::uint64_t image_bytes = 0;
    const auto started = Clock::now();
    auto next_report = started + std::chrono::seconds(1);
    std::uint64_t frames_at_last_report = 0;
    auto last_report = started;
    Clock::time_point give_up{};  // set by the first stop signal
    bool stopped_early = false;
    int status = 0;

    for (;;) {
        auto now = Clock::now();
        if (now >= next_report) {
            const double fps = double(frames - frames_at_last_report) / seconds_between(last_report, now);
            std::fprintf(stderr, "%llu frames, %.1f fps\n", static_cast<unsigned long long>(frames), fps);
            frames_at_last_report = frames;
            last_report = now;
            while (next_report <= now) next_report += std::chrono::seconds(1);
        }
        if (g_stop_requested && give_up == Clock::time_point{}) give_up = now + stop_grace;
        if (give_up != Clock::time_point{} && now >= give_up) {
            stopped_early = true;
            break;
        }
        auto wake = next_report;
        if (give_up != Clock::time_point{} && give_up < wake) wake = give_up;
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();

        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "tavrik-frames: poll: %s\n", std::strerror(errno));
            status = 3;
            break;
        }
        if (ready <= 0) continue;

        const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::fprintf(stderr, "tavrik-frames: cannot read standard input: %s\n", std::strerror(errno));
            status = 3;
            break;
        }
        if (n == 0) {
            if (!tavrik_records::finish(parser)) status = 1;
            break;
        }
        records.clear();
        const bool ok = tavrik_records::feed(parser, {chunk.data(), static_cast<std::size_t>(n)}, records);
        for (const auto& record : records) {
            ++frames;
            image_bytes += record.image.size();
            if (to_stdout) {
                if (!write_all(STDOUT_FILENO, record.image)) {
                    std::fprintf(stderr, "tavrik-frames: cannot write standard output: %s\n", std::strerror(errno));
                    status = 3;
                    break;
                }
                continue;
            }
            const fs::path path = folder / frame_name(frames);
            if (!write_image(path, record.image)) {
                std::fprintf(stderr, "tavrik-frames: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
                status = 3;
                break;
            }
        }
        if (status != 0) break;
        if (!ok) {
            status = 1;
            break;
        }
    }

    if (status == 1) std::fprintf(stderr, "tavrik-frames: malformed stream %s\n", parser.error->message.c_str());
    if (stopped_early) {
        std::fputs("tavrik-frames: stopped by a signal before the input ended", stderr);
        if (!parser.pending.empty())
            std::fprintf(stderr, "; %llu bytes of an unfinished record dropped",
                         static_cast<unsigned long long>(parser.pending.size()));
        std::fputs("\n", stderr);
    }
    const double seconds = seconds_between(started, Clock::now());
    std::fprintf(stderr, "%llu frames, %llu image bytes in %.1f s (%.1f fps) written to %s\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(image_bytes), seconds,
                 seconds > 0 ? double(frames) / seconds : 0.0, to_stdout ? "standard output" : folder.c_str());
    return status;
}
