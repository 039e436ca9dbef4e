#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "wren/adapter/usb_host.hpp"

namespace wren::adapter::usb {

// Reads an IN endpoint in whole packets. A device sends whole packets of up to the endpoint's
// packet size, and a packet that does not fit what is left of the transfer's buffer ends the
// transfer as an overflow, its bytes lost. So a read of fewer bytes than a packet, or of a length
// that is not a whole number of packets, submits the length rounded up to the next whole number
// of packets, gives the caller at most the length asked for, and keeps the rest (fewer bytes than
// one packet) for the next read of the endpoint. A read that finds such bytes kept returns up to
// the length asked for of them at once, without a transfer, so the byte stream stays whole and in
// order.
//
// One reader per endpoint, used by one transfer at a time, like the endpoint itself.
class PacketReader {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // The raw transfer: up to `buffer_length` bytes, possibly none, or its failure.
    using Transfer = std::function<std::expected<Bytes, UsbTransferError>(
        std::size_t buffer_length, std::chrono::milliseconds timeout)>;

    // A packet size of 0 (a broken descriptor) rounds nothing: lengths pass on as asked.
    explicit PacketReader(std::uint16_t max_packet) : max_packet_(max_packet) {}

    // Up to `max_length` bytes: kept bytes first, else one transfer. A transfer's failure passes
    // through unchanged. A length whose rounding would overflow fails as InvalidArgument without
    // a transfer, and a transfer that gives more than its buffer fails as Fault.
    std::expected<Bytes, UsbTransferError> read(std::size_t max_length,
                                                std::chrono::milliseconds timeout,
                                                const Transfer& transfer);

    // The buffer a transfer for `max_length` bytes submits: at most max_length + packet - 1;
    // nothing when that does not fit a size_t.
    std::optional<std::size_t> buffer_length(std::size_t max_length) const;
    // Bytes kept from the last transfer for the next read.
    std::size_t kept() const { return kept_.size(); }

  private:
    std::uint16_t max_packet_;
    Bytes kept_;
};

}  // namespace wren::adapter::usb
