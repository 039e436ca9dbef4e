/*
 * Converts between AdapterFrame and the module's 16-byte record. Encoding packs the length and
 * form into byte 0, then the shifted big-endian identifier, then the data; decoding reverses this
 * and also reads the 24-bit module time. to_adapter_frame narrows a decoded record to what callers
 * receive.
 */
#include "apex/frame_record.hpp"

#include <algorithm>

namespace wren::adapter {

namespace {

constexpr std::uint8_t kExtendedBit = 0x80;
constexpr std::uint8_t kRemoteBit = 0x40;
constexpr std::uint8_t kFiller = 0x0F;
constexpr std::size_t kStandardData = 3;
constexpr std::size_t kExtendedData = 5;
constexpr std::size_t kTimeAt = 13;

}  // namespace

ApexRecord encode_apex_record(const AdapterFrame& frame) {
    ApexRecord record{};
    // Lengths above 8 become 8, so n fits in bits 0-3 and the copy never runs past the data array.
    const std::uint8_t n = std::min<std::uint8_t>(frame.len, 8);
    std::size_t data_at = kStandardData;
    if (frame.id.is_extended()) {
        const std::uint32_t shifted = (frame.id.value & 0x1FFFFFFF) << 3;
        record[0] = static_cast<std::uint8_t>(n | kExtendedBit);
        record[1] = static_cast<std::uint8_t>(shifted >> 24);
        record[2] = static_cast<std::uint8_t>(shifted >> 16);
        record[3] = static_cast<std::uint8_t>(shifted >> 8);
        record[4] = static_cast<std::uint8_t>(shifted);
        data_at = kExtendedData;
    } else {
        // Example: 0x123 is unchanged by the mask, and shifting it left by 5 gives 0x2460, so
        // bytes 1-2 are 0x24 0x60; decoding shifts 0x2460 right by 5 and gets 0x123 back.
        const auto shifted = static_cast<std::uint16_t>((frame.id.value & 0x7FF) << 5);
        record[0] = n;
        record[1] = static_cast<std::uint8_t>(shifted >> 8);
        record[2] = static_cast<std::uint8_t>(shifted);
    }
    std::copy_n(frame.data.begin(), n, record.begin() + static_cast<long>(data_at));
    return record;
}

std::optional<ApexRxFrame> decode_apex_record(
    std::span<const std::uint8_t, kApexRecordSize> record) {
    // This test comes first, so a standard, non-remote record whose length field is 15 also
    // decodes as filler.
    if (record[0] == kFiller)
        return std::nullopt;
    ApexRxFrame frame;
    frame.extended = (record[0] & kExtendedBit) != 0;
    frame.remote = (record[0] & kRemoteBit) != 0;
    frame.dlc = record[0] & 0x0F;
    std::size_t data_at = kStandardData;
    if (frame.extended) {
        const std::uint32_t raw = (std::uint32_t{record[1]} << 24) |
                                  (std::uint32_t{record[2]} << 16) |
                                  (std::uint32_t{record[3]} << 8) | record[4];
        frame.id = raw >> 3;
        data_at = kExtendedData;
    } else {
        frame.id = ((std::uint32_t{record[1]} << 8) | record[2]) >> 5;
    }
    // dlc keeps its received value of up to 15, but at most 8 bytes are copied.
    const std::size_t n = std::min<std::size_t>(frame.dlc, 8);
    std::copy_n(record.begin() + static_cast<long>(data_at), n, frame.data.begin());
    frame.device_time = (std::uint32_t{record[kTimeAt]} << 16) |
                        (std::uint32_t{record[kTimeAt + 1]} << 8) | record[kTimeAt + 2];
    return frame;
}

AdapterFrame to_adapter_frame(const ApexRxFrame& frame) {
    AdapterFrame out;
    out.id = frame.extended ? FrameId::extended(frame.id & 0x1FFFFFFF)
                            : FrameId::standard(static_cast<std::uint16_t>(frame.id & 0x7FF));
    out.len = std::min<std::uint8_t>(frame.dlc, 8);
    std::copy_n(frame.data.begin(), out.len, out.data.begin());
    return out;
}

}  // namespace wren::adapter
