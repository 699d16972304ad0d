// tavrik-frames: saves the images of a tavrik record stream as numbered JPEG
// files, for looking at what a camera delivered, or passes them on as a plain
// MJPEG stream (the JPEG images back to back, nothing between them), which
// ffmpeg, ffplay and GStreamer read as it is, or prints one line per frame
// from the frame information records (sequence, times, size, losses).
//
//     tavrik | tavrik-frames shots/
//     tavrik | tavrik-frames --mjpeg | ffplay -f mjpeg -framerate 30 -i -
//     tavrik --frame-info | tavrik-frames --info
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
#include <optional>
#include <span>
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
    "       tavrik-frames --info\n"
    "       tavrik-frames --help | --version\n"
    "Reads tavrik frame records (\"VSCP\", u32 little-endian length, JPEG image) from standard\n"
    "input and writes each image to DIR/frame-000001.jpg, frame-000002.jpg, ... (DIR is\n"
    "created if missing; still images go to still-000001.jpg, ...), or with --mjpeg to\n"
    "standard output as a plain MJPEG stream (the images back to back, no stills), or with\n"
    "--info one line per frame or still to standard output: its sequence number, times, size\n"
    "and losses from the frame information records, or only its length without them.\n"
    "Prints \"N frames, F fps\" to standard error once a second and a summary at the end;\n"
    "exits 1 on a malformed stream. A DIR that begins with '-' is given as ./-name.\n";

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

std::string image_name(const char* kind, std::uint64_t number) {
    char name[40];
    std::snprintf(name, sizeof name, "%s-%06llu.jpg", kind, static_cast<unsigned long long>(number));
    return name;
}

// The --info line of an image record, with the info record that came just
// before it, if any:
//   frame seq=41 capture=8123456789012 first=8123457301000 last=8123468102000 size=1280x720 lost=0 bytes=61234 flags=-
//   frame bytes=61234
std::string info_line(const tavrik_records::Record& image, const std::optional<tavrik_frame_info>& info) {
    const char* kind = image.kind == tavrik_records::RecordKind::still ? "still" : "frame";
    char line[320];
    if (!info) {
        std::snprintf(line, sizeof line, "%s bytes=%zu\n", kind, image.image.size());
        return line;
    }
    std::string flags;
    const auto flag = [&](std::uint16_t bit, const char* name) {
        if ((info->flags & bit) == 0) return;
        if (!flags.empty()) flags += ',';
        flags += name;
    };
    flag(TAVRIK_FRAME_STILL, "still");
    flag(TAVRIK_FRAME_RETIMED, "retimed");
    flag(TAVRIK_FRAME_ARRIVAL, "arrival");
    std::snprintf(line, sizeof line,
                  "%s seq=%llu capture=%lld first=%lld last=%lld size=%ux%u lost=%u bytes=%zu flags=%s\n", kind,
                  static_cast<unsigned long long>(info->sequence), static_cast<long long>(info->capture_ns),
                  static_cast<long long>(info->first_arrival_ns), static_cast<long long>(info->last_arrival_ns),
                  unsigned(info->width), unsigned(info->height), unsigned(info->lost_before), image.image.size(),
                  flags.empty() ? "-" : flags.c_str());
    return line;
}

bool write_image(const fs::path& path, const std::vector<std::uint8_t>& image) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    file.close();
    return !file.fail();
}

// The whole image (or line) to standard output, so that the reader never
// sees two interleaved or one cut short while this process runs.
bool write_all(int fd, std::span<const std::uint8_t> image) {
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
    const bool info_lines = argc == 2 && std::string_view(argv[1]) == "--info";
    const bool to_stdout = (argc == 2 && std::string_view(argv[1]) == "--mjpeg") || info_lines;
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

    // Strict: a type it does not know is taken as a damaged stream (a
    // flipped bit in a record's type), as it always was.
    tavrik_records::RecordParser parser;
    std::vector<tavrik_records::Record> records;
    std::optional<tavrik_frame_info> last_info;  // of the image record that follows
    std::uint64_t stills = 0;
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
            using tavrik_records::RecordKind;
            if (record.kind == RecordKind::frame_info) last_info = record.info;
            if (record.kind != RecordKind::frame && record.kind != RecordKind::still) continue;
            const bool still = record.kind == RecordKind::still;
            std::optional<tavrik_frame_info> info;
            info.swap(last_info);
            if (still) {
                ++stills;
            } else {
                ++frames;
                image_bytes += record.image.size();
            }
            if (info_lines) {
                const std::string line = info_line(record, info);
                if (!write_all(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})) {
                    std::fprintf(stderr, "tavrik-frames: cannot write standard output: %s\n", std::strerror(errno));
                    status = 3;
                    break;
                }
                continue;
            }
            if (to_stdout) {
                // A still may have another size: a player of the video
                // stream would take it for a frame.
                if (still) continue;
                if (!write_all(STDOUT_FILENO, record.image)) {
                    std::fprintf(stderr, "tavrik-frames: cannot write standard output: %s\n", std::strerror(errno));
                    status = 3;
                    break;
                }
                continue;
            }
            const fs::path path = folder / image_name(still ? "still" : "frame", still ? stills : frames);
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
    std::string stills_part;
    if (stills > 0) stills_part = " and " + std::to_string(stills) + (stills == 1 ? " still" : " stills");
    std::fprintf(stderr, "%llu frames, %llu image bytes in %.1f s (%.1f fps)%s written to %s\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(image_bytes), seconds,
                 seconds > 0 ? double(frames) / seconds : 0.0, stills_part.c_str(),
                 to_stdout ? "standard output" : folder.c_str());
    return status;
}
