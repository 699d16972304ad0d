// Feeds arbitrary UVC packet sequences through the completion handler's
// path (payload reassembly, then the record writer) and checks the records
// that come out.
//
// Input layout:
//   byte 0        picks max_frame_size (see max_frame_choices)
//   then packets, each [ctl] ...
//     ctl bit 7     the packet completed with an error status
//     ctl bits 3-6  all set: a jumbo packet, [ctl] [given] [length lo]
//                   [length hi] [given bytes]: length (0..65535) bytes
//                   received, the given bytes first and zeros after them,
//                   handed over 1 + (ctl bits 0-2) times in a row
//     otherwise     [ctl] [length] [length bytes], handed over once
// Jumbo packets let a small input push a frame past the 3 MiB oversize
// limit; keeping them opt-in keeps the common input cheap. The whole input
// is also run through the record cut.
//
// Checked after every packet: the gathered frame never exceeds the oversize
// limit (a payload that pushes past it is dropped at once unless it ends the
// frame) and last_fid is -1, 0 or 1. Checked after every input: the record
// file holds back-to-back whole records, each image starting with FF D8
// and ending with FF D9, no longer than the limit plus one payload, and one
// record per counted frame.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "connection.h"
#include "record_stream.h"
#include "shared_state.h"
#include "video_path.h"

namespace {

// All give a limit of 3 MiB, or 3 bytes more.
constexpr uint32_t max_frame_choices[] = {0, 1048575, 1048576, 1048577};
constexpr uint64_t byte_budget = 3u << 20 | 1u << 18;  // packet bytes per input, past the limit
constexpr size_t max_packet = 65535;

int records_fd = -1;
Connection* connection = nullptr;
SharedState* state = nullptr;
// Each packet is placed at the very end of this buffer, so a read past its
// received length leaves the array and trips the address sanitizer.
uint8_t packet_area[max_packet];
std::vector<uint8_t> records;

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

bool pair_at(std::span<const uint8_t> b, size_t i, uint8_t second) {
    return i + 1 < b.size() && b[i] == 0xFF && b[i + 1] == second;
}

// The cut takes the first start-of-image pair, when a marker follows it
// (FF, any FF fill bytes, a code C0-FE other than D0-D9), and the last
// end-of-image pair after that marker; nothing from a buffer under 100 bytes.
void check_cut(std::span<const uint8_t> buffer) {
    const std::span<const uint8_t> image = find_jpeg_image(buffer);
    size_t soi = buffer.size();
    for (size_t i = 0; i + 1 < buffer.size(); ++i) {
        if (pair_at(buffer, i, 0xD8)) {
            soi = i;
            break;
        }
    }
    size_t code = soi + 2;
    bool marked = code < buffer.size() && buffer[code] == 0xFF;
    while (marked && code < buffer.size() && buffer[code] == 0xFF) ++code;
    marked = marked && code < buffer.size() && buffer[code] >= 0xC0 && buffer[code] != 0xFF &&
             (buffer[code] < 0xD0 || buffer[code] > 0xD9);
    bool eoi_after = false;
    for (size_t i = code + 1; marked && i + 1 < buffer.size(); ++i) eoi_after = eoi_after || pair_at(buffer, i, 0xD9);

    if (buffer.size() < 100 || !marked || !eoi_after) {
        FUZZ_CHECK(image.empty());
        return;
    }
    FUZZ_CHECK(!image.empty());
    const size_t start = static_cast<size_t>(image.data() - buffer.data());
    const size_t end = start + image.size();
    FUZZ_CHECK(start == soi);
    FUZZ_CHECK(end <= buffer.size());
    FUZZ_CHECK(pair_at(buffer, end - 2, 0xD9));
    for (size_t i = end - 1; i + 1 < buffer.size(); ++i) FUZZ_CHECK(!pair_at(buffer, i, 0xD9));
}

void check_records(uint64_t limit, uint64_t frames) {
    struct stat st {};
    FUZZ_CHECK(::fstat(records_fd, &st) == 0);
    records.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < records.size()) {
        const ssize_t n = ::pread(records_fd, records.data() + got, records.size() - got, static_cast<off_t>(got));
        FUZZ_CHECK(n > 0);
        got += static_cast<size_t>(n);
    }
    FUZZ_CHECK(::ftruncate(records_fd, 0) == 0);
    FUZZ_CHECK(::lseek(records_fd, 0, SEEK_SET) == 0);

    // The record parser of tavrik-frames checks the framing and each image's
    // FF D8 ... FF D9.
    tavrik_records::RecordParser parser;
    std::vector<tavrik_records::Record> complete;
    FUZZ_CHECK(tavrik_records::feed(parser, records, complete) && tavrik_records::finish(parser));
    for (const tavrik_records::Record& record : complete) FUZZ_CHECK(record.image.size() <= limit + max_packet);
    FUZZ_CHECK(complete.size() == frames);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Records go to an in-memory file in place of standard output; the
    // fuzzer's own reports go to standard error.
    records_fd = ::memfd_create("records", MFD_CLOEXEC);
    if (records_fd < 0) {
        std::perror("records file");
        std::abort();
    }
    ::signal(SIGPIPE, SIG_IGN);
    static Connection shared;
    shared.output.fd = records_fd;
    connection = &shared;
    state = &shared.state;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_cut(std::span<const uint8_t>(data, size));
    if (size == 0) return 0;

    // A fresh stream per input; the buffer keeps its storage. The count
    // starts at 1 so that the first-frame line does not print for every input.
    state->frame_buffer.clear();
    connection->damage.frame_damaged = false;
    state->last_fid = -1;
    state->frames_delivered = 1;
    connection->output.failed.store(false);
    g_running.store(true);
    state->max_frame_size = max_frame_choices[data[0] % std::size(max_frame_choices)];
    const uint64_t limit = oversize_limit(state->max_frame_size, state->width, state->height);

    uint64_t budget = byte_budget;
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t ctl = data[at];
        const bool jumbo = (ctl & 0x78) == 0x78;
        size_t length = 0;
        size_t given = 0;
        int repeats = 1;
        if (jumbo) {
            if (at + 4 > size) break;
            length = data[at + 2] | (data[at + 3] << 8);
            given = std::min<size_t>(data[at + 1], length);
            repeats = 1 + (ctl & 0x07);
            at += 4;
        } else {
            length = data[at + 1];
            given = length;
            at += 2;
        }
        given = std::min(given, size - at);
        uint8_t* packet = packet_area + (max_packet - length);
        std::memcpy(packet, data + at, given);
        std::memset(packet + given, 0, length - given);
        at += given;

        const int status = (ctl & 0x80) ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
        for (int r = 0; r < repeats; ++r) {
            if (budget < length + 1) break;
            budget -= length + 1;
            take_video_packet(*connection, status, static_cast<uint32_t>(length), packet);
            FUZZ_CHECK(state->frame_buffer.size() <= limit);
            FUZZ_CHECK(state->last_fid >= -1 && state->last_fid <= 1);
        }
    }
    FUZZ_CHECK(!connection->output.failed.load());
    check_records(limit, state->frames_delivered - 1);
    return 0;
}
