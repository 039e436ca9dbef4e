#pragma once

#include <cstdint>
#include <expected>

#include "wren/adapter/adapter.hpp"
#include "wren/protocol/frame_record.hpp"

namespace wren::adapter {

// The record of an outgoing frame: flags bit 0 for an extended identifier, the frame's length
// and its first `len` data bytes, under `sequence`.
protocol::FrameRecord record_from_frame(const AdapterFrame& frame, std::uint16_t sequence);

// What a received record of type 1 or 2 delivers: Protocol "invalid CAN ID in received frame"
// when flags bit 1 is set; otherwise the identifier masked to 29 or 11 bits by flags bit 0
// (high bits are dropped, not refused), at most 8 data bytes, the device time times 100 as
// the timestamp, the skip flag for type 2, and the reserved byte.
std::expected<ReceivedFrame, AdapterError> frame_from_record(const protocol::FrameRecord& record);

// Whether the receive paths deliver a record of this type at all (1 and 2; others are dropped).
inline bool is_delivered_record_type(std::uint8_t record_type) {
    return record_type == 1 || record_type == 2;
}

}  // namespace wren::adapter
