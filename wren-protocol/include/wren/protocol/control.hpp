#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace wren::protocol {

// The dongle's CAN bit timing: a bit of 1 + 13 + 2 quanta, sampled at 87.5 %; only the prescaler
// depends on the rate.
struct BitTiming {
    std::uint32_t prescaler = 1;
    std::uint32_t tseg1 = 13;
    std::uint32_t tseg2 = 2;
    std::uint32_t sjw = 1;

    bool operator==(const BitTiming&) const = default;
};

inline constexpr std::uint32_t kMaxPrescaler = 512;

// The timing for `bit_rate` from a CAN clock of `clock_hz`, or nothing when the clock cannot
// produce that rate with a prescaler of 1 to 512.
std::optional<BitTiming> compute_bit_timing(std::uint32_t clock_hz, std::uint32_t bit_rate);

// The 16-byte SET_BITTIMING payload: the four fields as u32 little-endian, in order.
std::array<std::uint8_t, 16> encode_bit_timing(const BitTiming& timing);

}  // namespace wren::protocol
