/*
 * Reads and writes 16-bit and 32-bit little-endian values at an offset in a byte span, and formats
 * 32-bit values as hexadecimal text.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace common {

// The caller must ensure bytes at and at + 1 exist, since span indexing is unchecked; for example,
// bytes 0x34, 0x12 give 0x1234.
inline std::uint16_t read_u16_le(std::span<const std::uint8_t> b, std::size_t at = 0) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t read_u32_le(std::span<const std::uint8_t> b, std::size_t at = 0) {
    // Each byte is widened to 32 bits before shifting, so a byte of 0x80 or more shifted by 24
    // cannot overflow a signed int.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline void write_u16_le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void write_u32_le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Eight upper-case hexadecimal digits, zero-filled: the one form every 32-bit code is shown in.
inline std::string upper_hex8(std::uint32_t v) {
    return fmt::format("{:08X}", v);
}

}  // namespace common
