// The video data path in one process, against the least work it could do.
//
// A few real JPEG frames are cut into UVC payloads the way a camera sends
// them (3060 image bytes behind each payload header, FID toggling per frame,
// EOF on the last payload) and laid out like the buffers of completed
// isochronous transfers: 32 packets a transfer, each packet at its fixed
// 3072-byte slot. Three ways through the same bytes:
//
//   handler     every packet goes the completion handler's way
//               (take_video_packet): handle_video_payload gathers the frame,
//               and each finished one goes out as a "VSCP" record to
//               standard output;
//   floor       the true floor: no copy in user space at all, one writev per
//               frame straight from the packet slots (the record header and
//               one iovec per payload), so the only copy is the kernel's;
//   copy_once   one memcpy per packet into one buffer and one writev of
//               header and image per frame: the least a program that gives
//               its transfers back to the camera at once can do.
//
// Standard output is /dev/null (the writes cost next to nothing, what is
// left is the work in user space: stable from run to run) or a pipe (1 MiB)
// drained by another thread, where the pipe and the reader's scheduling set
// much of the figure; both are reported, each with its spread over the
// repetitions. The figure is time per frame; the repetitions of all
// benchmarks are interleaved so that every way sees the same machine. After
// the run a summary gives, per case, the median and the range of each way
// and the ratios of the medians.
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "connection.h"
#include "shared_state.h"
#include "test_support.h"
#include "video_path.h"

namespace {

constexpr uint32_t slot_size = 3072;         // wMaxPacketSize of the streaming alt setting
constexpr uint32_t data_per_payload = 3060;  // image bytes behind every header
constexpr int packets_per_transfer = 32;
constexpr int frames_per_pass = 4;  // even, so that FID keeps toggling from pass to pass
constexpr int pipe_bytes = 1 << 20;

constexpr uint8_t uvc_eof = 0x02;
constexpr uint8_t uvc_pts = 0x04;
constexpr uint8_t uvc_scr = 0x08;
constexpr uint8_t uvc_eoh = 0x80;

// Where standard output goes while a benchmark runs.
enum class Sink {
    pipe,      // a pipe drained by another thread, as the viewer reads it
    dev_null,  // /dev/null: the writes cost next to nothing, leaving the memory work
};

struct Case {
    const char* name;
    int width;
    int height;
    uint8_t header_length;  // 12 (with PTS and SCR) or 2
    Sink sink;
};

constexpr Case cases[] = {
    {"1080p_hdr12_devnull", 1920, 1080, 12, Sink::dev_null},
    {"480p_hdr12_devnull", 640, 480, 12, Sink::dev_null},
    {"1080p_hdr2_devnull", 1920, 1080, 2, Sink::dev_null},
    {"1080p_hdr12", 1920, 1080, 12, Sink::pipe},
    {"480p_hdr12", 640, 480, 12, Sink::pipe},
};

// The packets of one pass over the frames, as the buffers of completed
// transfers hold them.
struct Stream {
    std::vector<uint8_t> slots;     // packet i at i * slot_size
    std::vector<uint32_t> lengths;  // received bytes of packet i
    std::vector<size_t> frame_bytes;
    uint64_t image_bytes = 0;  // per pass
};

Stream build_stream(const Case& c) {
    Stream s;
    uint32_t pts = 0;
    for (int f = 0; f < frames_per_pass; ++f) {
        const std::vector<uint8_t> jpeg = test_support::encode_test_pattern(c.width, c.height, f);
        s.frame_bytes.push_back(jpeg.size());
        s.image_bytes += jpeg.size();
        const uint8_t fid = static_cast<uint8_t>(f & 1);
        pts += 1600000;  // 33.3 ms at a 48 MHz clock
        for (size_t off = 0; off < jpeg.size(); off += data_per_payload) {
            const size_t n = std::min<size_t>(data_per_payload, jpeg.size() - off);
            const bool last = off + n == jpeg.size();
            uint8_t header[12] = {};
            header[0] = c.header_length;
            header[1] = static_cast<uint8_t>(uvc_eoh | fid | (last ? uvc_eof : 0));
            if (c.header_length == 12) {
                header[1] |= uvc_pts | uvc_scr;
                std::memcpy(header + 2, &pts, 4);
                std::memcpy(header + 6, &pts, 4);  // SCR: source time, then the SOF counter
            }
            const size_t at = s.slots.size();
            s.slots.resize(at + slot_size, 0);
            std::memcpy(&s.slots[at], header, c.header_length);
            std::memcpy(&s.slots[at + c.header_length], &jpeg[off], n);
            s.lengths.push_back(static_cast<uint32_t>(c.header_length + n));
        }
    }
    // The last transfer of a pass is filled up with empty packets, which a
    // camera also sends between frames.
    while (s.lengths.size() % packets_per_transfer != 0) {
        s.slots.resize(s.slots.size() + slot_size, 0);
        s.lengths.push_back(0);
    }
    return s;
}

const Stream& stream_for(const Case& c) {
    static std::map<std::string, std::unique_ptr<Stream>> streams;
    auto& s = streams[c.name];
    if (!s) s = std::make_unique<Stream>(build_stream(c));
    return *s;
}

// Standard output (and, while the handler writes its status lines,
// standard error) redirected for the time of one benchmark run: fd 1 is the
// write end of a pipe that a thread drains, or /dev/null; fd 2 is /dev/null.
struct Redirect {
    int saved_out = -1;
    int saved_err = -1;
    int read_end = -1;
    std::thread drain;
    std::atomic<uint64_t> drained{0};

    explicit Redirect(Sink sink) {
        std::fflush(stdout);
        std::cout.flush();
        std::fflush(stderr);
        saved_out = ::dup(STDOUT_FILENO);
        saved_err = ::dup(STDERR_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDERR_FILENO);
        if (sink == Sink::dev_null) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
            return;
        }
        ::close(null_fd);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        ::fcntl(fds[1], F_SETPIPE_SZ, pipe_bytes);
        read_end = fds[0];
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        drain = std::thread([this] {
            std::vector<uint8_t> buf(pipe_bytes);
            for (;;) {
                const ssize_t n = ::read(read_end, buf.data(), buf.size());
                if (n > 0) {
                    drained.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                } else if (n == 0 || errno != EINTR) {
                    return;
                }
            }
        });
    }

    // Puts fd 1 and 2 back; the pipe's last write end closes with it, so
    // the drain reads what is left, sees the end and is joined. Returns the
    // bytes that went through the pipe.
    uint64_t finish() {
        if (saved_out >= 0) {
            ::dup2(saved_out, STDOUT_FILENO);
            ::dup2(saved_err, STDERR_FILENO);
            ::close(saved_out);
            ::close(saved_err);
            saved_out = saved_err = -1;
            if (read_end >= 0) {
                drain.join();
                ::close(read_end);
            }
        }
        return drained.load();
    }

    ~Redirect() { finish(); }
};

// What the program has settled by the time the transfers are submitted.
void negotiate_like_the_program(SharedState& state, const Case& c) {
    state.width = c.width;
    state.height = c.height;
    state.format_index = 1;
    state.frame_index = 1;
    state.interval = 333333;
    state.payload_size = static_cast<int32_t>(slot_size);
    state.packets_per_transfer = packets_per_transfer;
    state.max_frame_size = static_cast<uint32_t>(c.width) * static_cast<uint32_t>(c.height) * 2;
}

// One pass over the frames through tavrik's handler.
[[gnu::noinline]] void handler_pass(Connection& connection, const Stream& s) {
    const size_t packets = s.lengths.size();
    for (size_t p = 0; p < packets; ++p) take_video_packet(connection, 0, s.lengths[p], &s.slots[p * slot_size]);
}

bool write_all(int fd, iovec* iov, int count);

// One pass over the frames the least costly way: one copy per payload, one
// writev per frame. Returns the frames written, or -1 after a failed write.
[[gnu::noinline]] int copy_once_pass(const Stream& s, std::vector<uint8_t>& frame) {
    const size_t packets = s.lengths.size();
    size_t fill = 0;
    int frames = 0;
    bool ok = true;
    for (size_t p = 0; p < packets; ++p) {
        const uint32_t length = s.lengths[p];
        if (length <= 2) continue;
        const uint8_t* data = &s.slots[p * slot_size];
        const uint32_t header_length = data[0];
        std::memcpy(frame.data() + fill, data + header_length, length - header_length);
        fill += length - header_length;
        if (data[1] & uvc_eof) {
            const auto n = static_cast<uint32_t>(fill);
            uint8_t header[8] = {'V',
                                 'S',
                                 'C',
                                 'P',
                                 static_cast<uint8_t>(n),
                                 static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 24)};
            iovec iov[2] = {{header, sizeof(header)}, {frame.data(), fill}};
            ok = write_all(STDOUT_FILENO, iov, 2) && ok;
            ++frames;
            fill = 0;
        }
    }
    return ok ? frames : -1;
}

// One pass the true floor's way: nothing is copied in user space; at each
// EOF the record header and the data part of every payload of the frame,
// where it lies in its packet slot, go out with one writev (or a few, if a
// frame has more payloads than one writev takes). Returns the frames
// written, or -1 after a failed write.
[[gnu::noinline]] int floor_pass(const Stream& s, std::vector<iovec>& iov) {
    const size_t packets = s.lengths.size();
    int frames = 0;
    bool ok = true;
    uint8_t header[8] = {'V', 'S', 'C', 'P', 0, 0, 0, 0};
    iov.clear();
    iov.push_back({header, sizeof(header)});
    size_t fill = 0;
    for (size_t p = 0; p < packets; ++p) {
        const uint32_t length = s.lengths[p];
        if (length <= 2) continue;
        const uint8_t* data = &s.slots[p * slot_size];
        const uint32_t header_length = data[0];
        iov.push_back({const_cast<uint8_t*>(data + header_length), length - header_length});
        fill += length - header_length;
        if (data[1] & uvc_eof) {
            const auto n = static_cast<uint32_t>(fill);
            header[4] = static_cast<uint8_t>(n);
            header[5] = static_cast<uint8_t>(n >> 8);
            header[6] = static_cast<uint8_t>(n >> 16);
            header[7] = static_cast<uint8_t>(n >> 24);
            for (size_t at = 0; at < iov.size(); at += IOV_MAX) {
                const int count = static_cast<int>(std::min<size_t>(IOV_MAX, iov.size() - at));
                ok = write_all(STDOUT_FILENO, &iov[at], count) && ok;
            }
            ++frames;
            fill = 0;
            iov.resize(1);
            iov[0] = {header, sizeof(header)};
        }
    }
    return ok ? frames : -1;
}

void bm_handler(benchmark::State& st, const Case& c) {
    const Stream& s = stream_for(c);
    Connection connection;
    SharedState& state = connection.state;
    negotiate_like_the_program(state, c);
    uint64_t passes = 0;
    uint64_t drained = 0;
    {
        Redirect out(c.sink);
        for (auto _ : st) {
            handler_pass(connection, s);
            ++passes;
        }
        drained = out.finish();
    }
    if (state.frames_delivered != passes * frames_per_pass || connection.output.failed.load() ||
        (c.sink == Sink::pipe && drained != passes * (s.image_bytes + 8 * uint64_t(frames_per_pass)))) {
        st.SkipWithError(("handler delivered " + std::to_string(state.frames_delivered) + " of " +
                          std::to_string(passes * frames_per_pass) + " frames")
                             .c_str());
        return;
    }
    st.SetBytesProcessed(static_cast<int64_t>(passes * s.image_bytes));
    st.SetItemsProcessed(static_cast<int64_t>(passes * frames_per_pass));
}

bool write_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

// Runs `pass` (one pass over the case's frames, returning the frames it
// wrote, or -1) for as long as Google Benchmark asks, and checks that every
// frame and, through a pipe, every byte went out.
template <typename Pass>
void run_reference(benchmark::State& st, const Case& c, const Stream& s, const char* failure, Pass pass) {
    uint64_t passes = 0;
    uint64_t frames = 0;
    bool ok = true;
    uint64_t drained = 0;
    {
        Redirect out(c.sink);
        for (auto _ : st) {
            const int n = pass();
            ok = ok && n >= 0;
            frames += static_cast<uint64_t>(std::max(n, 0));
            ++passes;
        }
        drained = out.finish();
    }
    if (!ok || frames != passes * frames_per_pass ||
        (c.sink == Sink::pipe && drained != passes * (s.image_bytes + 8 * uint64_t(frames_per_pass)))) {
        st.SkipWithError(failure);
        return;
    }
    st.SetBytesProcessed(static_cast<int64_t>(passes * s.image_bytes));
    st.SetItemsProcessed(static_cast<int64_t>(frames));
}

void bm_copy_once(benchmark::State& st, const Case& c) {
    const Stream& s = stream_for(c);
    std::vector<uint8_t> frame(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 2);
    run_reference(st, c, s, "copy-once writes failed", [&] { return copy_once_pass(s, frame); });
}

void bm_floor(benchmark::State& st, const Case& c) {
    const Stream& s = stream_for(c);
    std::vector<iovec> iov;
    iov.reserve(s.lengths.size() + 1);
    run_reference(st, c, s, "floor writes failed", [&] { return floor_pass(s, iov); });
}

// --count PASSES CASE: no timing, just PASSES passes of each way over the
// case's frames with standard output on /dev/null, for an instruction count
// under callgrind (see bench/run_all.sh): the inclusive counts of
// handler_pass, floor_pass and copy_once_pass divided by the frames give instructions
// per frame.
int count_mode(int passes, const char* name) {
    for (const Case& c : cases) {
        if (std::strcmp(c.name, name) != 0) continue;
        const Stream& s = stream_for(c);
        Connection connection;
        SharedState& state = connection.state;
        negotiate_like_the_program(state, c);
        std::vector<uint8_t> frame(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 2);
        std::vector<iovec> iov;
        iov.reserve(s.lengths.size() + 1);
        {
            Redirect out(Sink::dev_null);
            for (int i = 0; i < passes; ++i) handler_pass(connection, s);
            for (int i = 0; i < passes; ++i) floor_pass(s, iov);
            for (int i = 0; i < passes; ++i) copy_once_pass(s, frame);
        }
        std::printf("COUNT case=%s frames=%d\n", c.name, passes * frames_per_pass);
        return 0;
    }
    std::fprintf(stderr, "bench_data_path: no case %s\n", name);
    return 2;
}

// Keeps the time per frame of every repetition of each benchmark for the
// summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> us_per_frame;  // by benchmark, in the order they ran

    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || it->second.value <= 0) continue;
            us_per_frame[run.run_name.function_name].push_back(1e6 / it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min - max)"
std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "n/a";
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%.2f (%.2f - %.2f)", median_of(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return buf;
}

// The ratio a/b of the i-th repetitions (interleaved, so they ran close in
// time), as "min - max" over the repetitions.
std::string ratio_range(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
    if (r.empty()) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f - %.2f", *std::min_element(r.begin(), r.end()),
                  *std::max_element(r.begin(), r.end()));
    return buf;
}

bool has_flag(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) return count_mode(std::atoi(argv[2]), argv[3]);
    // Defaults for a shared machine: several repetitions, interleaved, and
    // medians. Any of them given on the command line wins.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=15";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string min_time = "--benchmark_min_time=0.2";
    if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(reps.data());
    if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    if (!has_flag(argc, argv, "--benchmark_min_time")) args.push_back(min_time.data());
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    for (const Case& c : cases) {
        benchmark::RegisterBenchmark((std::string("data_path/handler/") + c.name).c_str(),
                                     [&c](benchmark::State& st) { bm_handler(st, c); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("data_path/floor/") + c.name).c_str(),
                                     [&c](benchmark::State& st) { bm_floor(st, c); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("data_path/copy_once/") + c.name).c_str(),
                                     [&c](benchmark::State& st) { bm_copy_once(st, c); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Encode the pictures before anything is timed.
    for (const Case& c : cases) stream_for(c);

    SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                     : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\ndata path summary: microseconds per frame, median (min - max) of the repetitions\n\n");
    std::printf(
        "| case | frame KiB | reps | handler | floor (writev from the slots) | copy_once | handler / floor "
        "| handler / copy_once | per repetition: handler / floor, handler / copy_once |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        const auto& h = reporter.us_per_frame[std::string("data_path/handler/") + c.name];
        const auto& f = reporter.us_per_frame[std::string("data_path/floor/") + c.name];
        const auto& o = reporter.us_per_frame[std::string("data_path/copy_once/") + c.name];
        if (h.empty() || f.empty() || o.empty()) continue;
        const Stream& s = stream_for(c);
        std::printf("| %s | %.1f | %zu | %s | %s | %s | %.2f | %.2f | %s; %s |\n", c.name,
                    static_cast<double>(s.image_bytes) / frames_per_pass / 1024.0, h.size(), spread(h).c_str(),
                    spread(f).c_str(), spread(o).c_str(), median_of(h) / median_of(f), median_of(h) / median_of(o),
                    ratio_range(h, f).c_str(), ratio_range(h, o).c_str());
    }
    std::printf("\n");
    for (const Case& c : cases) {
        const auto& h = reporter.us_per_frame[std::string("data_path/handler/") + c.name];
        const auto& f = reporter.us_per_frame[std::string("data_path/floor/") + c.name];
        const auto& o = reporter.us_per_frame[std::string("data_path/copy_once/") + c.name];
        if (h.empty() || f.empty() || o.empty()) continue;
        std::printf(
            "SUMMARY data_path case=%s handler_us=%.3f floor_us=%.3f copy_once_us=%.3f handler_over_floor=%.3f "
            "handler_over_copy_once=%.3f\n",
            c.name, median_of(h), median_of(f), median_of(o), median_of(h) / median_of(f), median_of(h) / median_of(o));
    }
    return 0;
}
