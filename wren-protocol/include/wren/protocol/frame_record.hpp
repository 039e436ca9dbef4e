#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wren::protocol {

inline constexpr std::size_t kFrameRecordSize = 80;
inline constexpr std::uint8_t kFrameRecordMagic = 0xCA;
inline constexpr std::uint8_t kFrameRecordVersion = 0x02;

// Flag bits of a record: bit 0 marks a 29-bit identifier; a received record with bit 1 set is
// refused by the receive paths.
inline constexpr std::uint8_t kFlagExtended = 0x01;
inline constexpr std::uint8_t kFlagInvalidId = 0x02;

// One CAN frame as the Wren dongle family carries it, in both directions: on the USB bulk
// endpoints and, sealed, in the network session. The wire form is 80 bytes, little-endian.
struct FrameRecord {
    std::uint8_t magic = kFrameRecordMagic;
    std::uint8_t version = kFrameRecordVersion;
    std::uint8_t record_type = 1;  // 1 a CAN frame; 2 is delivered with the skip flag
    std::uint8_t flags = 0;
    std::uint32_t can_id = 0;
    std::uint32_t device_time = 0;
    std::uint8_t length = 0;
    std::uint8_t reserved = 0;
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, 64> data{};

    bool operator==(const FrameRecord&) const = default;
};

using FrameRecordBytes = std::array<std::uint8_t, kFrameRecordSize>;

// The record of one outgoing frame: the first min(data.size(), length, 64) bytes of `data` are
// copied; `length` is stored unchanged.
FrameRecord build_frame_record(std::uint32_t can_id, std::uint8_t flags, std::uint8_t length,
                               std::span<const std::uint8_t> data, std::uint16_t sequence);

FrameRecordBytes encode_frame_record(const FrameRecord& record);

// Nothing when `bytes` is not 80 bytes beginning 0xCA 0x02; every other field is taken as it
// stands.
std::optional<FrameRecord> parse_frame_record(std::span<const std::uint8_t> bytes);

}  // namespace wren::protocol
