#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

// One CAN frame as the module carries it, in both directions: 16 bytes. Byte 0 bit 7 selects
// the layout (clear: standard identifier at bytes 1-2 shifted left by 5; set: extended
// identifier at bytes 1-4 shifted left by 3), bits 0-3 hold the data length, bit 6 marks a
// remote frame; the data follow the identifier and bytes 13-15 carry the module's time.
inline constexpr std::size_t kApexRecordSize = 16;
using ApexRecord = std::array<std::uint8_t, kApexRecordSize>;

// A record the module sent, decoded.
struct ApexRxFrame {
    std::array<std::uint8_t, 8> data{};  // the first min(dlc, 8) bytes, the rest 0
    std::uint32_t id = 0;
    std::uint32_t device_time = 0;  // 24 bits
    std::uint8_t dlc = 0;           // as received, 0 to 15
    bool extended = false;
    bool remote = false;

    bool operator==(const ApexRxFrame&) const = default;
};

// The record the host writes for `frame` (never a remote frame).
ApexRecord encode_apex_record(const AdapterFrame& frame);

// A received record; none for the filler record whose byte 0 is 0x0F.
std::optional<ApexRxFrame> decode_apex_record(
    std::span<const std::uint8_t, kApexRecordSize> record);

// The frame a caller receives: identifier masked to its form, at most 8 data bytes.
AdapterFrame to_adapter_frame(const ApexRxFrame& frame);

}  // namespace wren::adapter
