#include "wren/protocol/control.hpp"

#include "common/bytes.hpp"

namespace wren::protocol {

std::optional<BitTiming> compute_bit_timing(std::uint32_t clock_hz, std::uint32_t bit_rate) {
    if (bit_rate == 0)
        return std::nullopt;
    // 16 quanta a bit; in 64 bits the divisor cannot overflow, and a rate of 2^28 or more gives
    // a divisor above any 32-bit clock.
    const std::uint64_t divisor = std::uint64_t{16} * bit_rate;
    const std::uint64_t prescaler = clock_hz / divisor;
    if (prescaler == 0 || prescaler > kMaxPrescaler)
        return std::nullopt;
    if (clock_hz / (16 * prescaler) != bit_rate)
        return std::nullopt;
    return BitTiming{static_cast<std::uint32_t>(prescaler), 13, 2, 1};
}

std::array<std::uint8_t, 16> encode_bit_timing(const BitTiming& timing) {
    std::array<std::uint8_t, 16> out{};
    common::write_u32_le(out, 0, timing.prescaler);
    common::write_u32_le(out, 4, timing.tseg1);
    common::write_u32_le(out, 8, timing.tseg2);
    common::write_u32_le(out, 12, timing.sjw);
    return out;
}

}  // namespace wren::protocol
