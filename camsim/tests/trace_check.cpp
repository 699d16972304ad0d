// Checks a camsim trace against what a host wrote: every image of a VSCP record file must be
// one the camera sent (its CRC-32 among the trace's "frame" events), in the order sent.
//
//   trace_check TRACE.jsonl OUT.vscp [--min-frames N] [--allow-gap-frames] [--port P]
//                                    [--untouched P]... [--bus-rate PERCENT]
//
// Every trace line must carry a "port" (a device's port path, or null for camsim's own).
// --port P: only the frames of the device at port P count. --untouched P: the device at P
// must not have been used: no interface claimed, no alt setting selected, no stream, no
// isochronous or interrupt transfer, and nothing claimed at the end.
//
// --bus-rate: the frames the camera sent must come at the rate the bus allows, within
// PERCENT: from the trace's own time stamps (the URB completions that carried each frame's
// end) against what the last "stream" event says of the bus: one payload per isochronous
// service interval, or for bulk each frame's bytes and headers in max-packet-size packets
// at the bus's packet time; a frame never comes sooner than the committed frame interval.
// Faster than that by more than PERCENT always fails: the camera would be using bandwidth
// the bus does not have. Slower fails by the same PERCENT only where the rate is the bus's
// alone: an isochronous stream whose host kept up (no frame lost in a gap). A host that fell
// behind (a loaded machine), or a bulk stream, which waits for the host, may be slower, down
// to half the rate.
//
// --allow-gap-frames: a host that fell behind (e.g. one run under a memory checker) misses
// payloads of images it cannot tell are damaged. An image that is not one the camera sent is
// then accepted if the sequence number in its COM marker names an image the trace reports
// with the fault "gap"; the order is still checked.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "images.h"
#include "test_support.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: trace_check TRACE OUT.vscp [--min-frames N]\n");
        return 2;
    }
    long min_frames = 1;
    bool allow_gaps = false;
    double bus_rate = -1;
    std::string port;
    std::set<std::string> untouched;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--min-frames" && i + 1 < argc)
            min_frames = std::atol(argv[++i]);
        else if (std::string(argv[i]) == "--allow-gap-frames")
            allow_gaps = true;
        else if (std::string(argv[i]) == "--port" && i + 1 < argc)
            port = argv[++i];
        else if (std::string(argv[i]) == "--untouched" && i + 1 < argc)
            untouched.insert(argv[++i]);
        else if (std::string(argv[i]) == "--bus-rate" && i + 1 < argc)
            bus_rate = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "trace_check: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream t(argv[1]);
    std::map<uint32_t, uint64_t> seq_of_crc;  // crc -> seq
    std::set<int64_t> gap_seqs;               // images sent with lost payloads
    std::string line;
    long sent = 0, damaged = 0;
    nlohmann::json stream_on;
    std::vector<nlohmann::json> frames;
    while (std::getline(t, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "trace_check: not JSON: %s\n", line.c_str());
            return 1;
        }
        const std::string ev = j.value("ev", "");
        if (!j.contains("port") || !(j["port"].is_string() || j["port"].is_null())) {
            std::fprintf(stderr, "trace_check: a line without a port: %s\n", line.c_str());
            return 1;
        }
        const std::string at = j["port"].is_string() ? j["port"].get<std::string>() : "";
        if (untouched.contains(at)) {
            const std::string req = j.value("req", "");
            const bool used = (ev == "ioctl" && (req == "implicit_claim" || req == "SETINTERFACE" ||
                                                 (req == "CLAIMINTERFACE" && j.value("result", -1) == 0))) ||
                              (ev == "submit" && j.value("type", "") != "ctrl") || ev == "stream" ||
                              (ev == "end" && !j["claimed"].empty());
            if (used) {
                std::fprintf(stderr, "trace_check: the device at %s was used: %s\n", at.c_str(), line.c_str());
                return 1;
            }
        }
        if (!port.empty() && at != port) continue;
        if (ev == "frame") {
            seq_of_crc[j["crc32"].get<uint32_t>()] = j["seq"].get<uint64_t>();
            ++sent;
            frames.push_back(j);
        }
        if (ev == "stream" && j.value("state", "") == "on") {
            stream_on = j;
            frames.clear();  // the rate of the last stream
        }
        if ((ev == "frame" || ev == "frame_lost") && j.value("faults", "").find("gap") != std::string::npos)
            gap_seqs.insert(j["seq"].get<int64_t>());
    }
    if (bus_rate >= 0) {
        if (stream_on.is_null() || frames.size() < 3) {
            std::fprintf(stderr, "trace_check: --bus-rate needs a stream and at least 3 frames\n");
            return 1;
        }
        const double interval_ns = stream_on["interval"].get<double>() * 100;
        const int header = 12;
        double expect_ns = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            const double payloads = frames[i]["payloads"].get<double>();
            double bus_ns;
            if (stream_on.value("transfer", "iso") == "bulk") {
                const double mps = stream_on["bus_max_packet"].get<double>();
                const double bytes = frames[i]["bytes"].get<double>() + header * payloads;
                bus_ns = std::ceil(bytes / mps) * stream_on["bus_packet_ns"].get<double>();
            } else {
                bus_ns = payloads * stream_on["bus_service_ns"].get<double>();
            }
            expect_ns += std::max(interval_ns, bus_ns);
        }
        const double expect_fps = double(frames.size() - 1) * 1e9 / expect_ns;
        const double span = frames.back()["t_complete"].get<double>() - frames.front()["t_complete"].get<double>();
        const double fps = double(frames.size() - 1) * 1e9 / span;
        std::printf("trace_check: %.2f frames/s, the bus allows %.2f\n", fps, expect_fps);
        const bool bus_bound = stream_on.value("transfer", "iso") != "bulk" && gap_seqs.empty();
        const double slower = bus_bound ? bus_rate : 50;
        if (fps > expect_fps * (1 + bus_rate / 100) || fps < expect_fps * (1 - slower / 100)) {
            std::fprintf(stderr, "trace_check: %.2f frames/s is not within +%.0f/-%.0f %% of the %.2f the bus allows\n",
                         fps, bus_rate, slower, expect_fps);
            return 1;
        }
    }
    // The host's client writes what it reassembled, H.264 and YUY2 frames as well as JPEG
    // ones, and a frame damaged by a gap need not end as a JPEG does: only the framing is
    // checked here, the images by their CRC.
    const test_support::RecordRead out = test_support::read_record_file(argv[2], test_support::Images::any);
    if (out.error) {
        std::fprintf(stderr, "trace_check: %s: %s\n", argv[2], out.error->message.c_str());
        return 1;
    }
    long n = 0;
    int64_t last = -1;
    for (const tavrik_records::Record& record : out.records) {
        const std::vector<uint8_t>& image = record.image;
        auto it = seq_of_crc.find(test_support::crc32(image));
        int64_t seq = -1;
        if (it != seq_of_crc.end()) {
            seq = int64_t(it->second);
        } else {
            seq = camsim::read_sequence(image.data(), image.size());
            if (!allow_gaps || !gap_seqs.contains(seq)) {
                std::fprintf(stderr, "trace_check: record %ld (%zu bytes, seq %lld in its COM marker) was never sent\n",
                             n, image.size(), (long long)seq);
                return 1;
            }
            ++damaged;
        }
        if (seq <= last) {
            std::fprintf(stderr, "trace_check: record %ld: frame %lld after frame %lld\n", n, (long long)seq,
                         (long long)last);
            return 1;
        }
        last = seq;
        ++n;
    }
    std::printf("trace_check: %ld records, all among the %ld frames sent, in order", n, sent);
    if (damaged) std::printf(" (%ld of them damaged by a gap in the stream)", damaged);
    std::printf("\n");
    return n >= min_frames ? 0 : 1;
}
