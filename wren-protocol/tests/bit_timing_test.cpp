/*
 * Tests that compute_bit_timing finds the one prescaler that divides the clock into exactly 16
 * quanta per bit, and returns nothing otherwise. Also tests that encode_bit_timing writes the four
 * fields as little-endian words.
 */
#include "wren/protocol/control.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using wren::protocol::BitTiming;
using wren::protocol::compute_bit_timing;
using wren::protocol::encode_bit_timing;

// A missing prescaler means the call must return nothing; any other value is the only field
// expected to differ from the fixed 13, 2, 1.
struct TimingCase {
    std::uint32_t clock_hz;
    std::uint32_t bit_rate;
    std::optional<std::uint32_t> prescaler;
};

class ComputeBitTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(ComputeBitTiming, GivesThePrescalerOrNothing) {
    const TimingCase& c = GetParam();
    const auto timing = compute_bit_timing(c.clock_hz, c.bit_rate);
    if (!c.prescaler) {
        EXPECT_EQ(timing, std::nullopt);
        return;
    }
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(*timing, (BitTiming{*c.prescaler, 13, 2, 1}));
}

// Worked cases: 48 MHz at 500 kbit/s gives 48 000 000 / 8 000 000 = 6, and 48 000 000 / 96 = 500
// 000 exactly. At 800 kbit/s the division rounds down to 3, but 48 000 000 / 48 = 1 000 000 ≠ 800
// 000, so nothing is returned. With 2^28 the divisor is 2^32, above the clock, so the prescaler is
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeBitTiming,
    testing::Values(TimingCase{48'000'000, 500'000, 6}, TimingCase{48'000'000, 1'000'000, 3},
                    TimingCase{48'000'000, 125'000, 24}, TimingCase{48'000'000, 10'000, 300},
                    // prescaler 3 would give 1 Mbit/s
                    TimingCase{48'000'000, 800'000, std::nullopt},
                    // prescaler 600 is beyond 512
                    TimingCase{48'000'000, 5'000, std::nullopt}, TimingCase{8'192'000, 1'000, 512},
                    TimingCase{8'192'000, 999, std::nullopt},
                    // a clock a little above an exact multiple still passes (the test rounds down)
                    TimingCase{48'000'010, 500'000, 6}, TimingCase{48'000'000, 0, std::nullopt},
                    TimingCase{0xFFFFFFFF, 1u << 28, std::nullopt},
                    TimingCase{0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
                    TimingCase{0, 500'000, std::nullopt},
                    // the whole clock as one quantum per sixteenth of a bit
                    TimingCase{16'000'000, 1'000'000, 1}));

// A prescaler of 0x0102 puts its low byte first: 02 01 00 00.
TEST(BitTimingPayload, IsFourLittleEndianWordsInFieldOrder) {
    const auto bytes = encode_bit_timing(BitTiming{0x0102, 13, 2, 1});
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<std::uint8_t>{0x02, 0x01, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
}

}  // namespace
