/*
 * Rounds IN reads up to whole packets and holds back the surplus so no bytes are lost to an
 * overflow. read hands out held-back bytes before any transfer. Otherwise it gets the rounded size
 * from buffer_length, runs the caller's transfer once, and moves anything past the requested
 * length into kept_.
 */
#include "usb/packet_reader.hpp"

#include <algorithm>
#include <limits>

namespace wren::adapter::usb {

std::optional<std::size_t> PacketReader::buffer_length(std::size_t max_length) const {
    if (max_packet_ == 0)
        return max_length;
    // With 64-byte packets, a request for 10 leaves partial 10 and pad 54, so 64 bytes are
    // submitted; a request for 128 has no partial and passes unchanged.
    const std::size_t partial = max_length % max_packet_;
    if (partial == 0)
        return max_length;
    const std::size_t pad = max_packet_ - partial;
    if (max_length > std::numeric_limits<std::size_t>::max() - pad)
        return std::nullopt;
    return max_length + pad;
}

std::expected<PacketReader::Bytes, UsbTransferError> PacketReader::read(
    std::size_t max_length, std::chrono::milliseconds timeout, const Transfer& transfer) {
    if (!kept_.empty()) {
        const std::size_t n = std::min(max_length, kept_.size());
        Bytes out(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    const std::optional<std::size_t> length = buffer_length(max_length);
    if (!length)
        return std::unexpected(UsbTransferError::invalid_argument());
    auto got = transfer(*length, timeout);
    if (!got)
        return std::unexpected(got.error());
    if (got->size() > *length)
        return std::unexpected(UsbTransferError::fault());
    // Example: 10 asked, 64 submitted, 30 arrive: 10 are returned and 20 kept, and the next read
    // takes from those 20 without a transfer.
    if (got->size() > max_length) {
        kept_.assign(got->begin() + static_cast<std::ptrdiff_t>(max_length), got->end());
        got->resize(max_length);
    }
    return got;
}

}  // namespace wren::adapter::usb
