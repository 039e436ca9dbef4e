#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "flashnode/core/can_bus.hpp"
#include "flashnode/core/transfer_mode.hpp"

namespace flashnode::core {

// The error of every SDO transfer.
struct SdoError {
    enum class Kind : std::uint8_t { Timeout, Abort, Can, Protocol };

    Kind kind = Kind::Timeout;
    std::uint32_t abort_code = 0;  // Abort
    CanError can;                  // Can
    std::string text;              // Protocol

    static SdoError timeout() { return {Kind::Timeout, 0, {}, {}}; }
    static SdoError abort(std::uint32_t code) { return {Kind::Abort, code, {}, {}}; }
    static SdoError can_error(CanError e) { return {Kind::Can, 0, std::move(e), {}}; }
    static SdoError protocol(std::string text) { return {Kind::Protocol, 0, {}, std::move(text)}; }

    bool operator==(const SdoError&) const = default;
};

// "SDO timeout (no response from node)", "SDO abort 0x{:08X}", "CAN error: {}",
// "protocol error: {}".
std::string format_sdo_error(const SdoError& error);

template <class T>
using SdoResult = std::expected<T, SdoError>;

using SdoRequest = std::array<std::uint8_t, 8>;

// Abort code "SDO protocol timed out": answered by a resend in the resending wait, and the
// code of every abort the client sends.
inline constexpr std::uint32_t kAbortProtocolTimedOut = 0x05040000;

// The SDO client for one node. It owns its bus and carries no state from one transfer to
// the next; every deadline and pause reads `clock`.
struct SdoClient {
    SdoClient(std::chrono::nanoseconds timeout, std::uint16_t tx_base, std::uint16_t rx_base,
              std::uint8_t node_id, std::unique_ptr<CanBus> bus,
              common::Clock& clock = common::steady_clock())
        : timeout(common::clamp_wait(timeout)),
          tx_base(tx_base),
          rx_base(rx_base),
          node_id(node_id),
          bus(std::move(bus)),
          clock(&clock) {}

    std::chrono::nanoseconds timeout;  // SDO response time-out
    std::uint16_t tx_base;             // request COB-ID base
    std::uint16_t rx_base;             // response COB-ID base
    std::uint8_t node_id;
    std::unique_ptr<CanBus> bus;
    common::Clock* clock;

    // Both identifiers are 16-bit sums that wrap.
    std::uint16_t request_id() const { return static_cast<std::uint16_t>(tx_base + node_id); }
    std::uint16_t response_id() const { return static_cast<std::uint16_t>(rx_base + node_id); }
};

// Sends one 8-byte request on the request identifier; the only sender of the download core.
std::expected<void, CanError> send_sdo_request(SdoClient& client, const SdoRequest& request);
// Sends the abort request [0x80, index, sub-index, 0x05040000].
std::expected<void, CanError> send_sdo_abort(SdoClient& client, std::uint16_t index,
                                             std::uint8_t sub_index);
// One single-deadline wait for the next SDO response of the node: anything but an abort is
// returned; an abort with any multiplexor ends it with SdoError::Kind::Abort.
SdoResult<SdoRequest> receive_sdo_response(SdoClient& client);

struct UploadSegment {
    std::array<std::uint8_t, 7> bytes{};
    std::size_t size = 0;  // 0 to 7 data bytes at the start of `bytes`
    bool last = false;

    std::span<const std::uint8_t> data() const { return {bytes.data(), size}; }
};
// Decodes an upload-segment response; nothing when fewer than 8 bytes or byte 0 > 0x1F.
std::optional<UploadSegment> parse_upload_segment(std::span<const std::uint8_t> bytes);

SdoResult<std::uint32_t> upload_sdo_u32(SdoClient& client, std::uint16_t index,
                                        std::uint8_t sub_index);
SdoResult<std::string> upload_sdo_string(SdoClient& client, std::uint16_t index,
                                         std::uint8_t sub_index);
SdoResult<void> download_sdo_u8(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                std::uint8_t value);

// Buffer download: expedited up to 4 bytes, else segmented (mode Segmented) or block download
// (any other mode).
SdoResult<void> download_sdo_bytes(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                   std::span<const std::uint8_t> data, SdoTransferMode mode);
SdoResult<void> run_sdo_segmented_download(SdoClient& client, std::uint16_t index,
                                           std::uint8_t sub_index,
                                           std::span<const std::uint8_t> data);
SdoResult<void> run_sdo_block_download(SdoClient& client, std::uint16_t index,
                                       std::uint8_t sub_index, std::span<const std::uint8_t> data);
SdoResult<void> wait_block_end_ack(SdoClient& client, std::chrono::nanoseconds timeout);

// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the block-transfer CRC.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data);

}  // namespace flashnode::core
