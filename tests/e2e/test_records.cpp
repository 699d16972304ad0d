// The reading side of the record stream: the parser that both the harness
// and tavrik-frames use, the harness's image checks, and tavrik-frames run
// as a person would run it. The camera tests trust these to tell a good
// stream from a broken one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "record_stream.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that letters, hex values and computed bytes can share one list without narrowing
// errors; the cast keeps the low 8 bits of each.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A minimal image as far as the record format cares: FF D8 ... FF D9.
Bytes image(std::size_t size, std::uint8_t fill = 0) {
    // The size must be at least 4: below that the end marker written last would overlap the start
    // marker or fall outside the buffer. With exactly 4 the markers are the whole image.
    Bytes out(size, fill);
    out[0] = 0xFF, out[1] = 0xD8, out[size - 2] = 0xFF, out[size - 1] = 0xD9;
    return out;
}

// Written out by hand instead of through encode, so that a case can announce a length its image
// does not have. The length goes low byte first: 300 is 0x012C and becomes 2C 01 00 00. Magic and
// length make 8 bytes, so a record with a 300-byte image takes 308.
Bytes header(std::uint32_t length) {
    return bytes(
        {'V', 'S', 'C', 'P', int(length & 0xFF), int(length >> 8 & 0xFF), int(length >> 16 & 0xFF), int(length >> 24)});
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::size_t records;                    // complete records before the end or the fault
    // Counted from the start of the stream. Where it points depends on the fault: a bad magic or a
    // cut record gives the start of that record, a bad length the length field 4 bytes in, a
    // missing FF D8 the image start 8 bytes in, and a missing FF D9 the last two bytes of the
    // announced image.
    std::optional<std::uint64_t> fault_at;  // nothing: a clean stream
    const char* fault_text;                 // part of the message
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Has to stay above stream_cases: both are initialised at run time, in the order they are defined,
// and the table copies this image.
const Bytes img300 = image(300);

// In LengthOneShort the announced image covers bytes 8 to 306, so its last two bytes lie at 8 +
// 297 = 305. They are bytes 297 and 298 of img300, the last fill byte and the FF of the end
// marker, hence "00 FF". CutInTheImage has 8 + 100 = 108 bytes of the 8 + 300 announced.
const StreamCase stream_cases[] = {
    {"Empty", {}, 0, std::nullopt, ""},
    {"TwoRecords", cat({tavrik_records::encode(img300), tavrik_records::encode(image(4))}), 2, std::nullopt, ""},
    {"LengthIsLittleEndian", cat({header(300), img300}), 1, std::nullopt, ""},
    {"TextIsNoRecordStream", Bytes{'U', 's', 'a', 'g', 'e', ':', ' ', 't', 'a', 'v', 'r', 'i', 'k', '\n'}, 0, 0,
     "expected record magic \"VSCP\", found 55 73 61 67"},
    {"StrayByte", bytes({0x00}), 0, 0, "found 00 and the end"},
    {"CutInTheMagic", bytes({'V', 'S'}), 0, 0, "after 2 of its 8 header bytes"},
    {"BadMagicOnSecondRecord", cat({tavrik_records::encode(img300), bytes({'V', 'S', 'C', 'Q', 4, 0, 0, 0}), image(4)}),
     1, 308, "found 56 53 43 51"},
    {"LengthTooSmall", cat({header(3), bytes({0xFF, 0xD8, 0xD9})}), 0, 4, "record length 3"},
    {"LengthAbsurd", header(0xFFFFFFFF), 0, 4, "record length 4294967295"},
    {"ImageWithoutStart", cat({header(4), bytes({0x00, 0xD8, 0xFF, 0xD9})}), 0, 8, "does not begin with FF D8"},
    // A length one short makes the image end one byte early: the kind of
    // fault a resync would paper over.
    {"LengthOneShort", cat({header(299), img300}), 0, 8 + 297, "does not end with FF D9 but with 00 FF"},
    {"CutInTheHeader", cat({tavrik_records::encode(img300), bytes({'V', 'S', 'C', 'P', 4})}), 1, 308,
     "after 5 of its 8 header bytes"},
    {"CutInTheImage", cat({header(300), Bytes(img300.begin(), img300.begin() + 100)}), 0, 0,
     "after 108 of its 308 bytes"},
};

class RecordParser : public ::testing::TestWithParam<StreamCase> {};

// Whatever the chunking, the same records and the same fault come out.
TEST_P(RecordParser, FindsRecordsAndTheFirstFault) {
    const StreamCase& c = GetParam();
    // Single bytes split every header and marker, 7 never lines up with the 8-byte header, and 1
    // MiB hands over any stream of the table in one call.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        tavrik_records::RecordParser parser;
        std::vector<tavrik_records::Record> records;
        for (std::size_t at = 0; at < c.stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, c.stream.size() - at);
            // A false return means a fault was found, and feeding stops there. A cut record is no
            // fault until the input ends, so those cases show up only in finish.
            if (!tavrik_records::feed(parser, {c.stream.data() + at, n}, records)) break;
        }
        // Also called after a failed feed, and must then still report the stream as not clean.
        const bool clean = tavrik_records::finish(parser);
        EXPECT_EQ(records.size(), c.records);
        // Fatal on a mismatch, because the checks below dereference parser.error.
        ASSERT_EQ(clean, !c.fault_at.has_value()) << (parser.error ? parser.error->message : "no fault");
        if (c.fault_at) {
            // The exact comparison is needed beside the text search below, where "offset 30" would
            // also be found in "offset 308".
            EXPECT_EQ(parser.error->offset, *c.fault_at);
            EXPECT_NE(parser.error->message.find(c.fault_text), std::string::npos) << parser.error->message;
            EXPECT_NE(parser.error->message.find("offset " + std::to_string(*c.fault_at)), std::string::npos)
                << parser.error->message;
        }
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, RecordParser, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(RecordParser, KeepsImagesAndOffsets) {
    const Bytes second = image(50, 0x11);
    const Bytes stream = cat({tavrik_records::encode(img300), tavrik_records::encode(second)});
    tavrik_records::RecordParser parser;
    std::vector<tavrik_records::Record> records;
    ASSERT_TRUE(tavrik_records::feed(parser, stream, records));
    ASSERT_TRUE(tavrik_records::finish(parser));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[0].image, img300);
    // The offset is that of the record's header, not of its image: 8 + 300 for the first record
    // puts the second at 308.
    EXPECT_EQ(records[1].offset, 308u);
    EXPECT_EQ(records[1].image, second);
    // Headers count too: 308 + 58 = 366 bytes.
    EXPECT_EQ(tavrik_records::bytes_seen(parser), stream.size());
}

TEST(ImageChecks, CrcFieldReadsNumbersAndHex) {
    EXPECT_EQ(e2e::crc_field({{"crc32", 3421780262u}}), 0xCBF43926u);
    EXPECT_EQ(e2e::crc_field({{"crc", 3421780262u}}), 0xCBF43926u);
    EXPECT_EQ(e2e::crc_field({{"crc", "cbf43926"}}), 0xCBF43926u);
    EXPECT_EQ(e2e::crc_field({{"crc", "0xCBF43926"}}), 0xCBF43926u);
    // Text that is no number gives nothing, not 0, which would pass for a real checksum.
    EXPECT_EQ(e2e::crc_field({{"crc", "nope"}}), std::nullopt);
    EXPECT_EQ(e2e::crc_field({{"len", 5}}), std::nullopt);
}

TEST(ImageChecks, DecodesAWholeJpegAndRejectsATruncatedOne) {
    const Bytes jpeg = test_support::encode_test_jpeg(64, 48);
    const e2e::JpegInfo good = e2e::decode_jpeg(jpeg);
    EXPECT_TRUE(good.ok) << good.error;
    EXPECT_EQ(good.width, 64);
    EXPECT_EQ(good.height, 48);

    // Cut in the entropy-coded data but still ending in FF D9, as a frame
    // with a lost packet would: libjpeg only warns about it.
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
    cut.insert(cut.end(), {0xFF, 0xD9});
    EXPECT_FALSE(e2e::decode_jpeg(cut).ok);
    // This image satisfies the record parser, which looks only at the outer markers, but holds
    // nothing to decode.
    EXPECT_FALSE(e2e::decode_jpeg(image(300)).ok);
    EXPECT_FALSE(e2e::decode_jpeg({}).ok);
}

// --- tavrik-frames -------------------------------------------------------------

struct ToolRun {
    e2e::RunResult result;
    fs::path folder;
};

ToolRun run_tool(const Bytes& input, const std::string& name) {
    const fs::path base = fs::path(::testing::TempDir()) / ("tavrik-frames-" + name);
    // Frames left by an earlier run would otherwise upset the checks for files that must not
    // exist.
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path input_file = base / "input.bin";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the tool starts.
    std::ofstream(input_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    e2e::RunPlan plan;
    plan.program = e2e::frames_tool_binary();
    plan.args = {(base / "out" / "frames").string()};  // two levels to create
    plan.stdin_file = input_file.string();
    plan.timeout = std::chrono::seconds(30);
    return {e2e::run_to_completion(plan), base / "out" / "frames"};
}

Bytes read_file(const fs::path& path) {
    // A missing file reads as empty, so comparing it with an image fails the test without an
    // exception.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(FramesTool, WritesEachImageToANumberedFile) {
    const Bytes a = test_support::encode_test_jpeg(32, 16);
    const Bytes b = test_support::encode_test_jpeg(16, 32);
    const ToolRun run = run_tool(cat({tavrik_records::encode(a), tavrik_records::encode(b)}), "good");
    SCOPED_TRACE(e2e::describe(run.result));
    EXPECT_EQ(run.result.exit, e2e::exited(0));
    EXPECT_EQ(read_file(run.folder / "frame-000001.jpg"), a);
    EXPECT_EQ(read_file(run.folder / "frame-000002.jpg"), b);
    EXPECT_FALSE(fs::exists(run.folder / "frame-000003.jpg"));
    ASSERT_FALSE(run.result.lines.empty());
    EXPECT_TRUE(std::regex_search(run.result.lines.back().text, std::regex("^2 frames, ")));
}

TEST(FramesTool, StopsAtAMalformedRecordNamingTheOffset) {
    const Bytes a = test_support::encode_test_jpeg(32, 16);
    // Only the first letter of the magic is wrong; a tool that skipped ahead or ignored the magic
    // could still write a second file.
    const Bytes stream = cat({tavrik_records::encode(a), bytes({'X', 'S', 'C', 'P', 4, 0, 0, 0}), image(4)});
    const ToolRun run = run_tool(stream, "malformed");
    SCOPED_TRACE(e2e::describe(run.result));
    EXPECT_EQ(run.result.exit, e2e::exited(1));
    EXPECT_EQ(read_file(run.folder / "frame-000001.jpg"), a);
    EXPECT_FALSE(fs::exists(run.folder / "frame-000002.jpg"));
    const std::string offset = "offset " + std::to_string(8 + a.size());
    EXPECT_NE(run.result.stderr_bytes.find(offset), std::string::npos);
}

TEST(FramesTool, ACutRecordAtTheEndIsMalformed) {
    const Bytes stream = tavrik_records::encode(image(300));
    // 307 of the record's 308 bytes: even one missing byte must leave no image file behind.
    const ToolRun run = run_tool(Bytes(stream.begin(), stream.end() - 1), "cut");
    SCOPED_TRACE(e2e::describe(run.result));
    EXPECT_EQ(run.result.exit, e2e::exited(1));
    EXPECT_FALSE(fs::exists(run.folder / "frame-000001.jpg"));
}

TEST(FramesTool, HelpAndUsageErrors) {
    e2e::RunPlan plan;
    plan.program = e2e::frames_tool_binary();
    plan.args = {"--help"};
    const e2e::RunResult help = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(help));
    EXPECT_EQ(help.exit, e2e::exited(0));
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(std::string(help.stdout_bytes.begin(), help.stdout_bytes.end()).rfind("Usage: tavrik-frames DIR\n", 0),
              0u);
    EXPECT_EQ(help.stderr_bytes, "");

    // --version prints it; no argument and unknown options are usage errors;
    // none of them creates anything (a folder named after the option, say).
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
    } rows[] = {
        {{"--version"}, 0, "tavrik-frames " TAVRIK_VERSION "\n"},
        {{}, 2, ""},
        {{"--versoin"}, 2, ""},
        {{"-x"}, 2, ""},
    };
    for (const Row& row : rows) {
        // Stops the test before the clean-up below could delete something that this run did not
        // create.
        for (const std::string& arg : row.args) ASSERT_FALSE(fs::exists(arg)) << arg << " is there before the run";
        plan.args = row.args;
        const e2e::RunResult r = e2e::run_to_completion(plan);
        SCOPED_TRACE(e2e::describe(r));
        EXPECT_EQ(r.exit, e2e::exited(row.status));
        EXPECT_EQ(std::string(r.stdout_bytes.begin(), r.stdout_bytes.end()), row.out);
        if (row.status == 2) {
            EXPECT_EQ(r.stderr_bytes.rfind("Usage: tavrik-frames DIR\n", 0), 0u);
        }
        for (const std::string& arg : row.args) {
            EXPECT_FALSE(fs::exists(arg)) << arg << " was created";
            // Clears away what a failing run created, so that it does not trip the check before
            // the next run of the test.
            fs::remove_all(arg);
        }
    }
}

}  // namespace
