// Checks a camsim trace against what a host wrote: every image of a VSCP record file must be
// one the camera sent (its CRC-32 among the trace's "frame" events), in the order sent.
//
//   trace_check TRACE.jsonl OUT.vscp [--min-frames N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "images.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: trace_check TRACE OUT.vscp [--min-frames N]\n");
        return 2;
    }
    long min_frames = 1;
    for (int i = 3; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--min-frames") min_frames = std::atol(argv[i + 1]);
    std::ifstream t(argv[1]);
    std::map<uint32_t, uint64_t> seq_of_crc;  // crc -> seq
    std::string line;
    long sent = 0;
    while (std::getline(t, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "trace_check: not JSON: %s\n", line.c_str());
            return 1;
        }
        if (j.value("ev", "") == "frame") {
            seq_of_crc[j["crc32"].get<uint32_t>()] = j["seq"].get<uint64_t>();
            ++sent;
        }
    }
    std::ifstream o(argv[2], std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    size_t p = 0;
    long n = 0;
    int64_t last = -1;
    while (p + 8 <= d.size()) {
        if (d[p] != 'V' || d[p + 1] != 'S' || d[p + 2] != 'C' || d[p + 3] != 'P') {
            std::fprintf(stderr, "trace_check: record %ld: bad magic at offset %zu\n", n, p);
            return 1;
        }
        const uint32_t len = uint32_t(d[p + 4]) | uint32_t(d[p + 5]) << 8 | uint32_t(d[p + 6]) << 16 | uint32_t(d[p + 7]) << 24;
        if (p + 8 + len > d.size()) {
            std::fprintf(stderr, "trace_check: record %ld: truncated\n", n);
            return 1;
        }
        const uint32_t crc = camsim::crc32(&d[p + 8], len);
        auto it = seq_of_crc.find(crc);
        if (it == seq_of_crc.end()) {
            std::fprintf(stderr, "trace_check: record %ld (%u bytes, seq %lld in its COM marker) was never sent\n", n, len,
                         (long long)camsim::read_sequence(&d[p + 8], len));
            return 1;
        }
        if (int64_t(it->second) <= last) {
            std::fprintf(stderr, "trace_check: record %ld: frame %llu after frame %lld\n", n, (unsigned long long)it->second,
                         (long long)last);
            return 1;
        }
        last = int64_t(it->second);
        p += 8 + len;
        ++n;
    }
    std::printf("trace_check: %ld records, all among the %ld frames sent, in order\n", n, sent);
    return n >= min_frames ? 0 : 1;
}
