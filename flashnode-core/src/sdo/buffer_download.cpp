/*
 * Writes a byte buffer into one SDO object, choosing the transfer by size and mode: up to 4 bytes
 * go expedited, and larger buffers go segmented or as a block download. A segmented transfer sends
 * 7-byte segments with an alternating toggle and waits for an acknowledgement after each one. A
 * block transfer sends sub-blocks of numbered segments and restarts each sub-block after the last
 * segment the node acknowledged. It ends with a CRC-16 over the whole buffer when the node asks
 * for one.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "flashnode/core/sdo_client.hpp"
#include "waits.hpp"

namespace flashnode::core {

namespace {

constexpr std::size_t kSegmentBytes = 7;
constexpr std::size_t kMaxBlockSize = 127;
// The 17th sub-block acknowledged with 0 segments in a row ends the transfer.
constexpr unsigned kMaxZeroAcks = 16;

// Each entry is the CRC register after byte i, placed in the high byte, has been shifted through 8
// bits with polynomial 0x1021, most significant bit first.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16Table = make_crc16_table();

// The node's block size as a number of segments: 0 means 16, and no sub-block holds more
// than 127 segments.
std::size_t block_size_from(std::uint8_t value) {
    if (value == 0)
        return 16;
    return std::min<std::size_t>(value, kMaxBlockSize);
}

// Nothing is written for an empty buffer: no SDO download of zero bytes can be framed
// consistently (the expedited form carries at least one byte, and a segmented or block
// transfer without a segment leaves the node waiting for one).
SdoResult<void> refuse_empty(std::span<const std::uint8_t> data) {
    if (data.empty())
        return std::unexpected(SdoError::protocol("empty buffer"));
    return {};
}

std::array<std::uint8_t, 4> length_field(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 4> bytes{};
    // The length goes into the initiate request as a little-endian 32-bit value.
    common::write_u32_le(bytes, 0, static_cast<std::uint32_t>(data.size()));
    return bytes;
}

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
    // The register starts at zero and gets no final inversion, so an empty buffer gives 0. Each
    // byte is combined with the register's high byte to index the table.
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFF]);
    return crc;
}

SdoResult<void> download_sdo_bytes(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                   std::span<const std::uint8_t> data, SdoTransferMode mode) {
    if (auto refused = refuse_empty(data); !refused)
        return refused;
    // A buffer of 1 to 4 bytes is always sent expedited, whatever the mode; empty buffers were
    // already refused above.
    if (data.size() <= 4)
        return detail::expedited_download(client, index, sub_index, data);
    if (mode == SdoTransferMode::Segmented)
        return run_sdo_segmented_download(client, index, sub_index, data);
    return run_sdo_block_download(client, index, sub_index, data);
}

SdoResult<void> run_sdo_segmented_download(SdoClient& client, std::uint16_t index,
                                           std::uint8_t sub_index,
                                           std::span<const std::uint8_t> data) {
    // Checked again because this function can be called directly, not only through
    // download_sdo_bytes.
    if (auto refused = refuse_empty(data); !refused)
        return refused;
    auto initiate = detail::request_with_resend(
        client, detail::make_request(0x21, index, sub_index, length_field(data)),
        {0xFF, 0x60, detail::Multiplexor{index, sub_index}});
    if (!initiate)
        return std::unexpected(std::move(initiate.error()));

    const std::size_t length = data.size();
    bool toggle = false;
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t k = std::min(length, offset + kSegmentBytes) - offset;
        const bool last = offset + kSegmentBytes >= length;
        SdoRequest segment{};
        // The command byte holds the toggle in 0x10, the unused byte count in bits 1 to 3 and the
        // last flag in bit 0. For 10 bytes, the second segment carries 3 bytes, so its command
        // byte is 0x10 | 4 << 1 | 0x01 = 0x19.
        segment[0] = static_cast<std::uint8_t>((toggle ? 0x10 : 0x00) | ((kSegmentBytes - k) << 1) |
                                               (last ? 0x01 : 0x00));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), k, segment.begin() + 1);
        if (auto sent = detail::send_request(client, segment); !sent)
            return sent;
        // The acknowledgement must carry the same toggle as the segment it answers.
        const auto expected = static_cast<std::uint8_t>(0x20 | (toggle ? 0x10 : 0x00));
        if (auto ack = detail::wait_for_response(client, {0xFF, expected, std::nullopt}); !ack)
            return std::unexpected(std::move(ack.error()));
        offset += k;
        toggle = !toggle;
    }
    return {};
}

SdoResult<void> run_sdo_block_download(SdoClient& client, std::uint16_t index,
                                       std::uint8_t sub_index, std::span<const std::uint8_t> data) {
    if (auto refused = refuse_empty(data); !refused)
        return refused;
    auto initiate = detail::request_with_resend(
        client, detail::make_request(0xC6, index, sub_index, length_field(data)),
        {0xFB, 0xA0, detail::Multiplexor{index, sub_index}});
    if (!initiate)
        return std::unexpected(std::move(initiate.error()));
    // Bit 2 of byte 0 of the node's answer says whether it wants a CRC, and byte 4 says how many
    // segments it takes per sub-block.
    const bool node_crc = ((*initiate)[0] & 0x04) != 0;
    std::size_t block_size = block_size_from((*initiate)[4]);

    const std::size_t length = data.size();
    std::size_t offset = 0;
    unsigned zero_acks = 0;
    while (offset < length) {
        const std::size_t start = offset;
        const std::size_t limit = std::min(length, start + kSegmentBytes * block_size);
        std::size_t sequence = 0;
        std::size_t segment_start = 0;
        // Segments are numbered from 1, and the loop stops after the one that reaches limit. For
        // 20 bytes and a block size of 16, it sends sequences 1, 2 and 3, and the third holds 6
        // bytes and is flagged last with 0x80.
        do {
            segment_start = offset;
            ++sequence;
            const bool last = offset + kSegmentBytes >= length;
            SdoRequest segment{};
            segment[0] = static_cast<std::uint8_t>(sequence | (last ? 0x80 : 0x00));
            const std::size_t k = std::min(length, offset + kSegmentBytes) - offset;
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), k, segment.begin() + 1);
            if (auto sent = detail::send_request(client, segment); !sent)
                return sent;
            offset += k;
        } while (segment_start + kSegmentBytes < limit);

        auto ack = detail::wait_for_response(client, {0xFF, 0xA2, std::nullopt});
        if (!ack)
            return std::unexpected(std::move(ack.error()));
        const std::size_t ackseq = (*ack)[1];
        // The acknowledgement names the last segment received in order; a value above the number
        // of segments sent is a protocol error.
        if (ackseq > sequence)
            return std::unexpected(SdoError::protocol(fmt::format(
                "block ack out of range: sent {} segments, server acked {}", sequence, ackseq)));
        if (ackseq == 0) {
            if (++zero_acks > kMaxZeroAcks)
                return std::unexpected(SdoError::protocol(
                    "block download stalled: server repeatedly acknowledged 0 segments"));
        } else {
            zero_acks = 0;
        }
        // The segments after the last one the node took in order are sent again.
        offset = std::min(length, start + kSegmentBytes * ackseq);
        // The node may change the sub-block size with each acknowledgement. In the 20-byte
        // example, an ack of 2 moves offset back to 14, so segment 3 is sent again as sequence 1.
        block_size = block_size_from((*ack)[2]);
    }

    // When the node did not ask for a CRC, the field is sent as zero.
    const std::uint16_t crc = node_crc ? crc16_xmodem(data) : 0;
    // Counts the bytes in the last segment that carry no data. For 20 bytes, 20 % 7 is 6, so 1
    // byte is unused and the end command is 0xC1 | 1 << 2 = 0xC5.
    const std::size_t unused =
        length % kSegmentBytes == 0 ? 0 : kSegmentBytes - length % kSegmentBytes;
    SdoRequest end{};
    end[0] = static_cast<std::uint8_t>(0xC1 | (unused << 2));
    common::write_u16_le(end, 1, crc);
    if (auto sent = detail::send_request(client, end); !sent)
        return sent;
    // The end acknowledgement is awaited with the client's normal timeout.
    return wait_block_end_ack(client, client.timeout);
}

SdoResult<void> wait_block_end_ack(SdoClient& client, std::chrono::nanoseconds timeout) {
    // The timeout becomes a deadline through detail::deadline_after, so a caller can allow a
    // different wait than the client's own timeout.
    auto ack = detail::wait_for_response_until(client, detail::deadline_after(client, timeout),
                                               {0xFF, 0xA1, std::nullopt});
    if (!ack)
        return std::unexpected(std::move(ack.error()));
    return {};
}

}  // namespace flashnode::core
