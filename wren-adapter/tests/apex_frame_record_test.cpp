// The apex module's 16-byte frame records, both directions, byte for byte.
#include "apex/frame_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using wren::adapter::AdapterFrame;
using wren::adapter::ApexRecord;
using wren::adapter::ApexRxFrame;
using wren::adapter::decode_apex_record;
using wren::adapter::encode_apex_record;
using wren::adapter::FrameId;
using wren::adapter::to_adapter_frame;

// Pads the listed leading bytes with zeros to the full 16-byte record, or cuts a longer list to
// 16, so a table row lists only the bytes it cares about and every byte after them is expected to
// be zero.
ApexRecord record_of(std::vector<std::uint8_t> bytes) {
    bytes.resize(16, 0);
    ApexRecord r{};
    std::copy(bytes.begin(), bytes.end(), r.begin());
    return r;
}

// Sets len to the number of bytes given; the list must fit in f.data, and bytes past len are left
// as the frame was constructed.
AdapterFrame frame_of(FrameId id, std::vector<std::uint8_t> data) {
    AdapterFrame f;
    f.id = id;
    f.len = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

struct SentCase {
    const char* what;
    AdapterFrame frame;
    std::vector<std::uint8_t> record;
};

struct ReceivedCase {
    const char* what;
    std::vector<std::uint8_t> record;
    AdapterFrame frame;  // as a caller receives it
    std::uint32_t id;    // as decoded, before masking
    // Read big-endian from bytes 13-15 in both layouts, e.g. 00 01 02 gives 258.
    std::uint32_t device_time;
    // The raw low nibble of byte 0, which may exceed 8; the frame then carries 8 bytes.
    std::uint8_t dlc;
    // Bit 6 of byte 0.
    bool remote;
};

class ApexRecordSent : public testing::TestWithParam<SentCase> {};
class ApexRecordReceived : public testing::TestWithParam<ReceivedCase> {};

TEST_P(ApexRecordSent, IsWrittenByteForByte) {
    const SentCase& c = GetParam();
    // The whole 16-byte output is compared, so any stray byte after the listed ones fails the
    // case.
    EXPECT_EQ(encode_apex_record(c.frame), record_of(c.record));
}

TEST_P(ApexRecordReceived, DecodesToTheFrameAndModuleTime) {
    const ReceivedCase& c = GetParam();
    const auto decoded = decode_apex_record(record_of(c.record));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, c.id);
    EXPECT_EQ(decoded->device_time, c.device_time);
    EXPECT_EQ(decoded->dlc, c.dlc);
    EXPECT_EQ(decoded->remote, c.remote);
    // Bit 7 of byte 0 selects the extended layout; the decoded flag must agree with the form of
    // the expected identifier.
    EXPECT_EQ(decoded->extended, c.frame.id.is_extended());
    EXPECT_EQ(to_adapter_frame(*decoded), c.frame);
}

// Eight data bytes shared by the first sent case; in its record they follow the three header bytes
// unchanged.
const std::vector<std::uint8_t> k8{0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};

// Byte 0 holds bit 7 for the extended layout and the length in its low bits. A standard id follows
// shifted left by 5 in two big-endian bytes (0x601 << 5 = 0xC020), an extended one shifted left by
// 3 in four (0x1FFFFFFF << 3 = 0xFFFFFFF8), then the data.
INSTANTIATE_TEST_SUITE_P(
    Table, ApexRecordSent,
    testing::Values(
        SentCase{"standard 0x601, 8 bytes",
                 frame_of(FrameId::standard(0x601), k8),
                 {0x08, 0xC0, 0x20, 0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}},
        SentCase{"extended 0x1FFFFFFF, 2 bytes",
                 frame_of(FrameId::extended(0x1FFFFFFF), {0xAA, 0x55}),
                 {0x82, 0xFF, 0xFF, 0xFF, 0xF8, 0xAA, 0x55}},
        SentCase{
            "standard 0x7FF, no data", frame_of(FrameId::standard(0x7FF), {}), {0x00, 0xFF, 0xE0}},
        SentCase{"extended small id keeps the extended layout",
                 frame_of(FrameId::extended(0x600), {0x01}),
                 {0x81, 0x00, 0x00, 0x30, 0x00, 0x01}},
        SentCase{"only the first len data bytes are written",
                 [] {
                     // Eight bytes are stored but len is cut to 3, so the record must hold 01 02
                     // 03 and zeros after them.
                     auto f = frame_of(FrameId::standard(0x123), {1, 2, 3, 4, 5, 6, 7, 8});
                     f.len = 3;
                     return f;
                 }(),
                 {0x03, 0x24, 0x60, 0x01, 0x02, 0x03}}),
    [](const auto& info) { return std::to_string(info.index); });

// The device time sits in bytes 13-15 even where the data stops earlier: in the DLC 12 row bytes
// 11-12 hold 9 and 10 and the time is still 0. The low 5 bits of a standard id word are dropped,
// e.g. 0xB03F >> 5 = 0x581.
INSTANTIATE_TEST_SUITE_P(
    Table, ApexRecordReceived,
    testing::Values(
        ReceivedCase{
            "standard 0x700, 8 bytes, time 1",
            {0x08, 0xE0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00,
             0x00, 0x01},
            frame_of(FrameId::standard(0x700), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
            0x700,
            1,
            8,
            false},
        ReceivedCase{"extended 0x1FFFFFFF, time 258",
                     {0x88, 0xFF, 0xFF, 0xFF, 0xF8, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                      0x00, 0x01, 0x02},
                     frame_of(FrameId::extended(0x1FFFFFFF), {1, 2, 3, 4, 5, 6, 7, 8}),
                     0x1FFFFFFF,
                     258,
                     8,
                     false},
        ReceivedCase{"DLC 12 gives 8 bytes",
                     {0x0C, 0x20, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                     frame_of(FrameId::standard(0x101), {1, 2, 3, 4, 5, 6, 7, 8}),
                     0x101,
                     0,
                     12,
                     false},
        ReceivedCase{"DLC 15 extended gives 8 bytes",
                     {0x8F, 0x00, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD, 0xEF},
                     frame_of(FrameId::extended(1), {1, 2, 3, 4, 5, 6, 7, 8}),
                     1,
                     0xABCDEF,
                     15,
                     false},
        ReceivedCase{"remote bit read, data length kept",
                     {0x42, 0xB0, 0x20, 0x01, 0x02},
                     frame_of(FrameId::standard(0x581), {0x01, 0x02}),
                     0x581,
                     0,
                     2,
                     true},
        ReceivedCase{"bits 4-5 are not read",
                     {0x33, 0xB0, 0x20, 0x0A, 0x0B, 0x0C, 0xFF},
                     frame_of(FrameId::standard(0x581), {0x0A, 0x0B, 0x0C}),
                     0x581,
                     0,
                     3,
                     false},
        ReceivedCase{"bytes beyond the DLC and bits 4-0 of a standard id are dropped",
                     {0x01, 0xB0, 0x3F, 0x5A, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x12, 0x34},
                     frame_of(FrameId::standard(0x581), {0x5A}),
                     0x581,
                     0,
                     1,
                     false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ApexRecordFiller, ARecordStartingWith0x0FCarriesNoFrame) {
    // Only the whole byte 0x0F marks the filler; 0x1F differs in bit 4, which the decoder
    // otherwise ignores, and still yields a frame of DLC 15.
    EXPECT_FALSE(decode_apex_record(record_of({0x0F, 0xE0, 0x00, 1, 2, 3})).has_value());
    // 0x8F (an extended record of DLC 15) is a frame, not the filler.
    EXPECT_TRUE(decode_apex_record(record_of({0x8F})).has_value());
    EXPECT_TRUE(decode_apex_record(record_of({0x1F})).has_value());
}

// Encoding then decoding every length from 0 to 8 under each id, the edges of both forms included,
// must give back the same frame and never set the remote flag.
TEST(ApexRecordRoundTrip, EveryIdentifierFormAndLengthComesBackUnchanged) {
    for (const FrameId id :
         {FrameId::standard(0), FrameId::standard(0x7FF), FrameId::standard(0x555),
          FrameId::extended(0), FrameId::extended(0x1FFFFFFF),
          FrameId::extended(0x12345678 & 0x1FFFFFFF)}) {
        for (std::uint8_t len = 0; len <= 8; ++len) {
            AdapterFrame f;
            f.id = id;
            f.len = len;
            // A distinct value per position, so a shifted or dropped byte changes the frame.
            for (std::uint8_t i = 0; i < len; ++i)
                f.data[i] = static_cast<std::uint8_t>(0xA0 + i);
            const auto back = decode_apex_record(encode_apex_record(f));
            ASSERT_TRUE(back.has_value());
            EXPECT_FALSE(back->remote);
            EXPECT_EQ(to_adapter_frame(*back), f);
        }
    }
}

}  // namespace
