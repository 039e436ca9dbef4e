/*
 * Builds, encodes and parses the 80-byte frame record that crosses the bulk endpoints.
 * build_frame_record fills a record for sending, encode_frame_record writes every field at a fixed
 * little-endian offset, and parse_frame_record reads the same offsets back after checking the
 * size, magic and version. Encode and parse agree on the layout, so a parsed record compares equal
 * to the one that was encoded.
 */
#include "wren/protocol/frame_record.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace wren::protocol {

FrameRecord build_frame_record(std::uint32_t can_id, std::uint8_t flags, std::uint8_t length,
                               std::span<const std::uint8_t> data, std::uint16_t sequence) {
    FrameRecord record;
    record.record_type = 1;
    record.flags = flags;
    record.can_id = can_id;
    record.length = length;
    record.sequence = sequence;
    // The copy is the least of the payload size, the declared length and the 64-byte field. With
    // 100 bytes and a length of 200, 64 are copied, while `length` still says 200. Bytes past `n`
    // keep their zero start.
    const std::size_t n =
        std::min({data.size(), static_cast<std::size_t>(length), record.data.size()});
    std::copy_n(data.begin(), n, record.data.begin());
    return record;
}

// Layout: bytes 0–3 are magic, version, type and flags; 4–7 the identifier; 8–11 the device time;
// 12 the length; 13 reserved; 14–15 the sequence; 16–79 the data.
FrameRecordBytes encode_frame_record(const FrameRecord& record) {
    FrameRecordBytes out{};
    out[0] = record.magic;
    out[1] = record.version;
    out[2] = record.record_type;
    out[3] = record.flags;
    common::write_u32_le(out, 4, record.can_id);
    common::write_u32_le(out, 8, record.device_time);
    out[12] = record.length;
    out[13] = record.reserved;
    common::write_u16_le(out, 14, record.sequence);
    // All 64 data bytes go out whatever `length` says, so the record is always 80 bytes.
    std::copy(record.data.begin(), record.data.end(), out.begin() + 16);
    return out;
}

std::optional<FrameRecord> parse_frame_record(std::span<const std::uint8_t> bytes) {
    // Only the size, magic and version are checked. The type, the flags and a length above 64 pass
    // through unchanged.
    if (bytes.size() != kFrameRecordSize || bytes[0] != kFrameRecordMagic ||
        bytes[1] != kFrameRecordVersion)
        return std::nullopt;
    FrameRecord record;
    record.record_type = bytes[2];
    record.flags = bytes[3];
    record.can_id = common::read_u32_le(bytes, 4);
    record.device_time = common::read_u32_le(bytes, 8);
    record.length = bytes[12];
    record.reserved = bytes[13];
    record.sequence = common::read_u16_le(bytes, 14);
    std::copy(bytes.begin() + 16, bytes.end(), record.data.begin());
    return record;
}

}  // namespace wren::protocol
