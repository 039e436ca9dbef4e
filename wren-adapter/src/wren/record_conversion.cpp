/*
 * Translates between the adapter's frames and the dongle's records in both directions: outgoing
 * frames get a flags byte and a sequence number, and received records are checked, masked and
 * rescaled into a ReceivedFrame.
 */
#include "wren/record_conversion.hpp"

#include <algorithm>
#include <span>

namespace wren::adapter {

protocol::FrameRecord record_from_frame(const AdapterFrame& frame, std::uint16_t sequence) {
    const std::uint8_t flags = frame.id.is_extended() ? protocol::kFlagExtended : 0;
    // Only min(len, data size) bytes are passed on, but the record still states the frame's own
    // len.
    const std::size_t copied = std::min<std::size_t>(frame.len, frame.data.size());
    return protocol::build_frame_record(frame.id.value, flags, frame.len,
                                        std::span(frame.data.data(), copied), sequence);
}

std::expected<ReceivedFrame, AdapterError> frame_from_record(const protocol::FrameRecord& record) {
    if ((record.flags & protocol::kFlagInvalidId) != 0)
        return std::unexpected(AdapterError::protocol("invalid CAN ID in received frame"));
    ReceivedFrame received;
    if ((record.flags & protocol::kFlagExtended) != 0)
        received.frame.id = FrameId::extended(record.can_id & 0x1FFFFFFF);
    else
        received.frame.id = FrameId::standard(static_cast<std::uint16_t>(record.can_id & 0x7FF));
    // A stated length above 8 is cut to 8, so len never claims more bytes than were copied.
    const std::uint8_t n = std::min<std::uint8_t>(record.length, 8);
    std::copy_n(record.data.begin(), n, received.frame.data.begin());
    received.frame.len = n;
    received.timestamp = static_cast<std::uint64_t>(record.device_time) * 100;
    received.skip = record.record_type == 2;
    received.reserved = record.reserved;
    return received;
}

}  // namespace wren::adapter
