/*
 * Tests the frame record's wire form. It checks each field's offset and byte order, what
 * build_frame_record copies from a payload against the declared length, that a built record
 * survives encode and parse, which byte counts and headers parse accepts, and that parse takes the
 * remaining fields without checking them.
 */
#include "wren/protocol/frame_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using wren::protocol::build_frame_record;
using wren::protocol::encode_frame_record;
using wren::protocol::FrameRecord;
using wren::protocol::parse_frame_record;

// Every field gets a distinct non-default value, so a field written at the wrong offset or in the
// wrong byte order shows up in the header comparison.
TEST(FrameRecord, EncodesEveryFieldAtItsOffsetLittleEndian) {
    FrameRecord record;
    record.record_type = 2;
    record.flags = 0x01;
    record.can_id = 0x12345678;
    record.device_time = 0xA1B2C3D4;
    record.length = 8;
    record.reserved = 0x5A;
    record.sequence = 0xBEEF;
    // Data bytes run 1 to 64, so the first and last encoded data bytes show that the field fills
    // offsets 16 to 79.
    for (std::size_t i = 0; i < record.data.size(); ++i)
        record.data[i] = static_cast<std::uint8_t>(i + 1);

    const auto bytes = encode_frame_record(record);
    const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 16);
    // Each multi-byte field appears low byte first; for example 0x12345678 becomes 78 56 34 12,
    // and 0xBEEF becomes EF BE.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0xCA, 0x02, 0x02, 0x01, 0x78, 0x56, 0x34, 0x12, 0xD4,
                                               0xC3, 0xB2, 0xA1, 0x08, 0x5A, 0xEF, 0xBE}));
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[79], 64);
    // Parsing the encoded bytes must give back the same record, type 2 included.
    EXPECT_EQ(parse_frame_record(bytes), record);
}

// `copied` is how many leading data bytes must match the payload; every byte after it must stay
// zero.
struct BuildCase {
    const char* name;
    std::size_t data_size;
    std::uint8_t length;
    std::size_t copied;
};

class BuildFrameRecord : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildFrameRecord, CopiesTheShortestOfDataLengthAndFieldAndKeepsLength) {
    const BuildCase& c = GetParam();
    std::vector<std::uint8_t> data(c.data_size);
    // The payload counts up from 0x10, so each copied byte can be told apart from the zero fill.
    std::iota(data.begin(), data.end(), std::uint8_t{0x10});
    const FrameRecord record = build_frame_record(0x601, 0, c.length, data, 7);

    EXPECT_EQ(record.magic, 0xCA);
    EXPECT_EQ(record.version, 0x02);
    EXPECT_EQ(record.record_type, 1);
    EXPECT_EQ(record.length, c.length);
    EXPECT_EQ(record.device_time, 0u);
    EXPECT_EQ(record.reserved, 0);
    EXPECT_EQ(record.sequence, 7);
    // A byte is expected from the payload only below `copied`, so copying too much or too little
    // fails at the first wrong index.
    for (std::size_t i = 0; i < record.data.size(); ++i)
        EXPECT_EQ(record.data[i], i < c.copied ? data[i] : 0) << "byte " << i;
}

// The copy takes the least of the three limits: 8 bytes with length 3 copies 3; 2 bytes with
// length 8 copies 2; 100 bytes with length 200 is capped at the 64-byte field.
INSTANTIATE_TEST_SUITE_P(Cases, BuildFrameRecord,
                         testing::Values(BuildCase{"EightBytesLengthThree", 8, 3, 3},
                                         BuildCase{"LengthZero", 8, 0, 0},
                                         BuildCase{"FullFrame", 8, 8, 8},
                                         BuildCase{"FewerBytesThanLength", 2, 8, 2},
                                         BuildCase{"HundredBytesLength200", 100, 200, 64}),
                         [](const auto& info) { return info.param.name; });

// Uses the largest 29-bit identifier and sequence 0xFFFF so the top bytes of both fields are
// exercised.
TEST(FrameRecord, BuiltRecordSurvivesEncodeAndParse) {
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
    const FrameRecord built = build_frame_record(0x1FFFFFFF, 0x01, 5, data, 0xFFFF);
    const auto parsed = parse_frame_record(encode_frame_record(built));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, built);
    // build_frame_record leaves the device time and reserved byte at zero, and they stay zero
    // through the round trip.
    EXPECT_EQ(parsed->device_time, 0u);
    EXPECT_EQ(parsed->reserved, 0);
}

// `size` is the byte count handed to parse; `accepted` says whether a record must come back.
struct ParseCase {
    const char* name;
    std::uint8_t magic;
    std::uint8_t version;
    std::size_t size;
    bool accepted;
};

class ParseFrameRecord : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFrameRecord, AcceptsOnlyEightyBytesOfThisMagicAndVersion) {
    const ParseCase& c = GetParam();
    std::vector<std::uint8_t> bytes(c.size, 0);
    // A buffer shorter than 2 bytes gets no header; here that is the empty case, refused on its
    // size alone.
    if (c.size >= 2) {
        bytes[0] = c.magic;
        bytes[1] = c.version;
    }
    EXPECT_EQ(parse_frame_record(bytes).has_value(), c.accepted);
}

// Sizes 79 and 81 show that only exactly 80 bytes is accepted, and each header byte is checked on
// its own.
INSTANTIATE_TEST_SUITE_P(Cases, ParseFrameRecord,
                         testing::Values(ParseCase{"Good", 0xCA, 0x02, 80, true},
                                         ParseCase{"WrongVersion", 0xCA, 0x03, 80, false},
                                         ParseCase{"WrongMagic", 0xCB, 0x02, 80, false},
                                         ParseCase{"Short", 0xCA, 0x02, 79, false},
                                         ParseCase{"Long", 0xCA, 0x02, 81, false},
                                         ParseCase{"Empty", 0, 0, 0, false}),
                         [](const auto& info) { return info.param.name; });

// Only the header is validated: an unknown type, every flag, a length of 200 and a nonzero
// reserved byte all come through as stored, and the sequence reads 34 12 as 0x1234.
TEST(FrameRecord, ParseTakesTypeFlagsLengthReservedAndSequenceUnchecked) {
    std::vector<std::uint8_t> bytes(80, 0);
    bytes[0] = 0xCA;
    bytes[1] = 0x02;
    bytes[2] = 7;     // unknown type
    bytes[3] = 0xFF;  // every flag
    bytes[12] = 200;  // length beyond the data field
    bytes[13] = 0x99;
    bytes[14] = 0x34;
    bytes[15] = 0x12;
    const auto parsed = parse_frame_record(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->record_type, 7);
    EXPECT_EQ(parsed->flags, 0xFF);
    EXPECT_EQ(parsed->length, 200);
    EXPECT_EQ(parsed->reserved, 0x99);
    EXPECT_EQ(parsed->sequence, 0x1234);
}

}  // namespace
