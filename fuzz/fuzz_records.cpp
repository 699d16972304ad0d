// Feeds arbitrary bytes to the record readers as a stream: the installed
// header's tavrik_parse_record and tavrik_decode_frame_info, the tools'
// parser (strict and passing over unknown types, whole and in pieces) and
// the writer's frame info decoder.
//
// Input layout: byte 0 picks the piece size the tools' parser is fed in
// (1 + byte 0), the rest is the stream.
//
// Checked: the header's parser never reads past the bytes it is given (each
// input is copied into an allocation of exactly its size) and cuts records
// that tile the stream; every frame info record decodes the same with the
// header and with the writer's decoder, and encoding what was decoded gives
// back its first 48 bytes; the tools' parser gives the same records and the
// same fault whatever the piece size; what it accepts is a prefix of what
// the header's parser cuts, and strict mode accepts a prefix of what the
// skipping mode accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "frame_info.h"
#include "record_stream.h"
#include "tavrik/records.h"

namespace {

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

struct Cut {
    std::uint64_t offset;
    char type[4];
    std::uint32_t length;
};

// The header's view: records until the stream ends, is cut or is damaged.
std::vector<Cut> header_records(const std::uint8_t* bytes, std::size_t size) {
    std::vector<Cut> cuts;
    std::size_t at = 0;
    for (;;) {
        tavrik_record record{};
        std::size_t needed = 0;
        const long n = tavrik_parse_record(bytes + at, size - at, TAVRIK_RECORD_DEFAULT_MAX_LENGTH, &record, &needed);
        if (n <= 0) {
            if (n == 0) FUZZ_CHECK(needed > size - at);
            break;
        }
        FUZZ_CHECK(std::size_t(n) == TAVRIK_RECORD_HEADER_SIZE + record.length && std::size_t(n) <= size - at);
        Cut cut{at, {}, record.length};
        std::memcpy(cut.type, record.type, 4);
        cuts.push_back(cut);

        tavrik_frame_info c{};
        const int decoded = tavrik_decode_frame_info(&record, &c);
        const bool is_info = tavrik_record_is(&record, TAVRIK_RECORD_FRAME_INFO) != 0;
        const auto ours = decode_frame_info({record.data, record.length});
        FUZZ_CHECK(decoded == (is_info && ours.has_value() ? 1 : 0));
        if (decoded) {
            const FrameInfo from_c{c.version,          c.flags,           c.lost_before, c.sequence, c.capture_ns,
                                   c.first_arrival_ns, c.last_arrival_ns, c.pts,         c.width,    c.height};
            FUZZ_CHECK(from_c == *ours);
            const std::vector<std::uint8_t> again = encode_frame_info_record(*ours);
            FUZZ_CHECK(std::memcmp(again.data() + 8, record.data, frame_info_size) == 0);
        }
        at += std::size_t(n);
    }
    return cuts;
}

struct Parsed {
    std::vector<tavrik_records::Record> records;
    bool clean = false;
    std::uint64_t fault_at = 0;
};

Parsed tools_records(std::span<const std::uint8_t> stream, std::size_t piece, bool skip_unknown) {
    tavrik_records::RecordParser parser;
    parser.skip_unknown_types = skip_unknown;
    Parsed parsed;
    for (std::size_t at = 0; at < stream.size(); at += piece)
        if (!tavrik_records::feed(parser, stream.subspan(at, std::min(piece, stream.size() - at)), parsed.records))
            break;
    parsed.clean = tavrik_records::finish(parser);
    if (!parsed.clean) parsed.fault_at = parser.error->offset;
    return parsed;
}

bool same(const tavrik_records::Record& a, const tavrik_records::Record& b) {
    return a.offset == b.offset && a.kind == b.kind && a.image == b.image && std::memcmp(a.type, b.type, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::size_t length = size - 1;
    // Exactly the stream's size, so that a read past it trips the sanitizer.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length ? length : 1]);
    std::memcpy(copy.get(), data + 1, length);
    const std::span<const std::uint8_t> stream(copy.get(), length);

    const std::vector<Cut> cuts = header_records(copy.get(), length);
    for (const bool skip : {false, true}) {
        const Parsed whole = tools_records(stream, length ? length : 1, skip);
        const Parsed pieces = tools_records(stream, piece, skip);
        FUZZ_CHECK(whole.clean == pieces.clean && whole.fault_at == pieces.fault_at);
        FUZZ_CHECK(whole.records.size() == pieces.records.size());
        FUZZ_CHECK(whole.records.size() <= cuts.size());
        for (std::size_t i = 0; i < whole.records.size(); ++i) {
            const auto& r = whole.records[i];
            FUZZ_CHECK(same(r, pieces.records[i]));
            FUZZ_CHECK(r.offset == cuts[i].offset && r.image.size() == cuts[i].length);
            FUZZ_CHECK(std::memcmp(r.type, cuts[i].type, 4) == 0);
            FUZZ_CHECK(skip || r.kind != tavrik_records::RecordKind::other);
            FUZZ_CHECK((r.kind == tavrik_records::RecordKind::frame_info) == r.info.has_value());
        }
    }
    return 0;
}
