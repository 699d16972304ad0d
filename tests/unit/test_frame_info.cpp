// The frame information and still records: the writer's layout pinned by
// its bytes, read back by the installed C reader, and the record parser of
// the tools over streams that mix every type.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_info.h"
#include "record_stream.h"
#include "tavrik/records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of the sequence, the three times and the PTS all differ, so a swapped field, a wrong
// offset or a reversed byte order shows up in a comparison. The version is left at its default,
// which the layout test expects to be 1.
FrameInfo sample_info() {
    FrameInfo info;
    info.flags = frame_info_retimed | frame_info_has_pts;
    info.lost_before = 3;
    info.sequence = 0x0102030405060708;
    info.capture_ns = 0x1112131415161718;
    info.first_arrival_ns = 0x2122232425262728;
    info.last_arrival_ns = 0x3132333435363738;
    info.pts = 0x41424344;
    info.width = 1280;
    info.height = 720;
    return info;
}

TEST(FrameInfoRecord, LayoutIsPinnedByItsBytes) {
    // Numbers are little-endian: 1280 is 0x0500 and goes out as 00 05. The length 48 counts only
    // the data after the 8-byte header, so the whole record is 56 bytes.
    const Bytes expected = {
        'V',  'S',  'F',  'I',  48,   0,    0,    0,     // type, length
        1,    0,    0x0A, 0,                             // version 1, flags retimed | has PTS
        3,    0,    0,    0,                             // lost before
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // capture
        0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // first arrival
        0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,  // last arrival
        0x44, 0x43, 0x42, 0x41,                          // PTS
        0x00, 0x05, 0xD0, 0x02,                          // 1280 x 720
    };
    EXPECT_EQ(encode_frame_info_record(sample_info()), expected);
    // A still has the same 8-byte header, type then length, followed by the image bytes unchanged;
    // the length 4 leaves the header out.
    EXPECT_EQ(encode_still_record(Bytes{0xFF, 0xD8, 0xFF, 0xD9}),
              (Bytes{'V', 'S', 'S', 'T', 4, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xD9}));
}

TEST(FrameInfoRecord, RoundTripsThroughTheWriterAndTheInstalledReader) {
    FrameInfo negative = sample_info();
    negative.capture_ns = -5;  // a clock before the host's zero still reads back
    negative.flags = frame_info_still | frame_info_arrival;
    // The default-constructed FrameInfo checks that fields nobody filled in survive the trip too.
    for (const FrameInfo& info : {sample_info(), negative, FrameInfo{}}) {
        const Bytes record = encode_frame_info_record(info);
        // decode_frame_info takes the data alone, so the 8 bytes of type and length are cut off
        // first. An empty result would compare unequal to info and fail here.
        EXPECT_EQ(decode_frame_info(std::span(record).subspan(8)), info);

        tavrik_record raw{};
        // The C parser returns the number of bytes the record took up, which must be the full 56,
        // header included.
        ASSERT_EQ(tavrik_parse_record(record.data(), record.size(), TAVRIK_RECORD_DEFAULT_MAX_LENGTH, &raw, nullptr),
                  long(record.size()));
        tavrik_frame_info c{};
        ASSERT_EQ(tavrik_decode_frame_info(&raw, &c), 1);
        // The initialisation is positional, so this list has to follow the member order of
        // FrameInfo; two fields of the same type swapped there would land in each other's place
        // without a compile error.
        const FrameInfo from_c{c.version,          c.flags,           c.lost_before, c.sequence, c.capture_ns,
                               c.first_arrival_ns, c.last_arrival_ns, c.pts,         c.width,    c.height};
        EXPECT_EQ(from_c, info);
    }
}

TEST(FrameInfoRecord, ReadersTakeALaterLayoutAndRefuseAShortOrVersionZeroOne) {
    const Bytes whole = encode_frame_info_record(sample_info());
    const Bytes data(whole.begin() + 8, whole.end());
    Bytes later = data;
    // The version's low byte comes first in the data, so this alone turns version 1 into 2.
    later[0] = 2;
    later.insert(later.end(), 8, 0xEE);  // fields a later layout appends
    const auto read = decode_frame_info(later);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 2);
    EXPECT_EQ(read->sequence, sample_info().sequence);

    Bytes version0 = data;
    version0[0] = 0;
    // One case is a single byte short, 47 of 48; the other has its full length but version 0.
    const Bytes cases[] = {Bytes(data.begin(), data.end() - 1), version0};
    for (const Bytes& bad : cases) {
        EXPECT_FALSE(decode_frame_info(bad));
        // The bad data is wrapped again with a length that matches it, so the framing holds and
        // the refusal has to come from the decoder.
        const Bytes record = tavrik_records::encode_typed("VSFI", bad);
        tavrik_record raw{};
        tavrik_parse_record(record.data(), record.size(), TAVRIK_RECORD_DEFAULT_MAX_LENGTH, &raw, nullptr);
        tavrik_frame_info c{};
        EXPECT_EQ(tavrik_decode_frame_info(&raw, &c), 0);
    }
}

// The parser of the tools over streams of every type.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Constants at namespace scope in one source file are initialised from top to bottom, so jpeg must
// stay above frame and still, which are built from it.
const Bytes jpeg = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
const Bytes frame = tavrik_records::encode(jpeg);
const Bytes still = encode_still_record(jpeg);
const Bytes info = encode_frame_info_record(sample_info());
// Only the still flag differs in kind from info: it makes the parser expect a "VSST" record next
// instead of a "VSCP" one.
const Bytes still_info = [] {
    FrameInfo i = sample_info();
    i.flags = frame_info_still;
    return encode_frame_info_record(i);
}();
const Bytes unknown = tavrik_records::encode_typed("ABCD", Bytes{1, 2, 3});

struct StreamCase {
    const char* name;
    Bytes stream;
    // When true, an unknown record is still reported, as kind o, and parsing goes on; when false
    // it is a fault.
    bool skip_unknown;
    std::string kinds;  // f frame, i info, s still, o other: the records before the end or fault
    const char* fault;  // part of the message; empty for a clean stream
};

TEST(RecordParserKinds, EveryTypeItsPairingAndTheFaults) {
    // An info is reported as soon as it is read, before its image is seen. Two infos in a row
    // therefore give "i" and then the fault, and an info at the end gives "fi". A skipped unknown
    // record does not break the pairing, while a record that is itself malformed is not reported
    // at all.
    const StreamCase cases[] = {
        {"plain frames", cat({frame, frame}), false, "ff", ""},
        {"every type", cat({info, frame, still_info, still, frame, still}), false, "ifisfs", ""},
        {"an unknown type, skipped", cat({info, frame, unknown, frame}), true, "ifof", ""},
        {"an unknown type, refused", cat({frame, unknown}), false, "f", "found 41 42 43 44"},
        {"an unknown type between an info and its image", cat({info, unknown, frame}), true, "iof", ""},
        {"an info without its image at the end", cat({frame, info}), false, "fi", "without its image"},
        {"two infos in a row", cat({info, info, frame}), false, "i", "not the \"VSCP\" frame"},
        {"a still after a frame's info", cat({info, still}), false, "i", "not the \"VSCP\" frame"},
        {"a frame after a still's info", cat({still_info, frame}), false, "i", "not the \"VSST\" still"},
        {"an info record too short", tavrik_records::encode_typed("VSFI", Bytes(47, 1)), false, "", "record length 47"},
        {"a still that is no JPEG", tavrik_records::encode_typed("VSST", Bytes{1, 2, 3, 4}), false, "",
         "does not begin with FF D8"},
        {"cut inside an info", Bytes(info.begin(), info.end() - 1), false, "", "after 55 of its 56 bytes"},
        {"cut inside a still's type", Bytes(still.begin(), still.begin() + 3), false, "", "after 3 of its 8 header"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time cuts headers and data at each possible place; 1 MiB is larger than
        // any of these streams and hands each over in one call. Both must give the same records
        // and the same fault.
        for (std::size_t chunk : {std::size_t(1), std::size_t(1) << 20}) {
            tavrik_records::RecordParser parser;
            parser.skip_unknown_types = c.skip_unknown;
            std::vector<tavrik_records::Record> records;
            // The last piece is shortened to what remains. feed returns false on a fault, and
            // nothing more is fed after that.
            for (std::size_t at = 0; at < c.stream.size(); at += chunk)
                if (!tavrik_records::feed(parser, {c.stream.data() + at, std::min(chunk, c.stream.size() - at)},
                                          records))
                    break;
            // Some faults show only once the stream is known to have ended, such as an info
            // without its image or a record cut after 55 of 56 bytes. After a fault in feed,
            // finish must report failure as well.
            const bool clean = tavrik_records::finish(parser);
            std::string kinds;
            // The letter is picked by the enumerator's number, so frame, info, still and other
            // must keep the values 0 to 3 in that order.
            for (const auto& r : records) kinds += "fiso"[int(r.kind)];
            EXPECT_EQ(kinds, c.kinds);
            EXPECT_EQ(clean, std::string(c.fault).empty()) << (parser.error ? parser.error->message : "");
            if (!clean) {
                EXPECT_NE(parser.error->message.find(c.fault), std::string::npos) << parser.error->message;
            }
            // Both info and still_info come from sample_info, so one expected sequence serves for
            // either, also in streams that end in a fault.
            for (const auto& r : records) {
                if (r.kind == tavrik_records::RecordKind::frame_info) {
                    EXPECT_EQ(r.info->sequence, sample_info().sequence);
                }
            }
        }
    }
}

}  // namespace
