/*
 * Puts the download core's CAN bus onto a wren adapter. Outgoing frames are checked against CAN's
 * limits and copied into the adapter's frame layout, and received adapter frames are checked and
 * copied back into core frames. send retries on the injected clock while the adapter's transmit
 * queue stays full, and recv passes over skipped frames within one deadline. Adapter failures
 * reach the caller through map_adapter_error_to_can_error.
 */
#include "adapter_bus.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace flashnode {

namespace {

using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::FrameId;

// Standard identifiers have 11 bits and extended ones 29, so these are the first values out of
// range: 0x7FF passes and 0x800 is refused as a standard id.
constexpr std::uint32_t kStandardIdLimit = 0x800;
constexpr std::uint32_t kExtendedIdLimit = 0x20000000;
constexpr std::size_t kMaxPayload = 8;
// A full queue is retried with a 1 ms pause until 1 s has passed, so a send makes about a thousand
// tries at most.
constexpr std::chrono::seconds kQueueFullWindow{1};
constexpr std::chrono::milliseconds kQueueFullPause{1};

std::expected<AdapterFrame, core::CanError> to_adapter_frame(const core::CanFrame& frame) {
    // The identifier is checked first, so a frame wrong in both ways is refused for its id.
    if (frame.extended && frame.id >= kExtendedIdLimit)
        return std::unexpected(
            core::CanError::invalid_frame(fmt::format("invalid extended id {:#x}", frame.id)));
    if (!frame.extended && frame.id >= kStandardIdLimit)
        return std::unexpected(
            core::CanError::invalid_frame(fmt::format("invalid standard id {:#x}", frame.id)));
    if (frame.data.size() > kMaxPayload)
        return std::unexpected(core::CanError::invalid_frame(
            fmt::format("payload too long: {} bytes", frame.data.size())));

    AdapterFrame out;
    // The cast loses nothing, because the checks above keep a standard id below 0x800.
    out.id = frame.extended ? FrameId::extended(frame.id)
                            : FrameId::standard(static_cast<std::uint16_t>(frame.id));
    // The length check above keeps this copy to at most kMaxPayload bytes, and len keeps the count
    // actually used.
    std::copy(frame.data.begin(), frame.data.end(), out.data.begin());
    out.len = static_cast<std::uint8_t>(frame.data.size());
    return out;
}

}  // namespace

core::CanError map_adapter_error_to_can_error(AdapterError error) {
    switch (error.kind) {
        case AdapterError::Kind::ReceiveTimeout:
            return core::CanError::timeout();
        case AdapterError::Kind::UsbDisconnected:
            return core::CanError::disconnected();
        // Every other kind becomes an I/O error, including TransmitQueueFull once send stops
        // retrying.
        default:
            return core::CanError::io(wren::adapter::format_adapter_error(error));
    }
}

std::expected<void, core::CanError> AdapterBus::send(const core::CanFrame& frame) {
    const auto out = to_adapter_frame(frame);
    if (!out)
        return std::unexpected(out.error());

    // The deadline is fixed once before the first try, so all retries share one window of 1 s.
    const auto deadline = clock_->now() + kQueueFullWindow;
    for (;;) {
        auto sent = adapter_->send(*out);
        if (sent)
            return {};
        // Any error other than a full queue returns at once; a full queue returns only after the
        // deadline, and the last error is the one reported.
        if (sent.error().kind != AdapterError::Kind::TransmitQueueFull || clock_->now() >= deadline)
            return std::unexpected(map_adapter_error_to_can_error(std::move(sent.error())));
        clock_->sleep_for(kQueueFullPause);
    }
}

std::expected<core::CanFrame, core::CanError> AdapterBus::recv(std::chrono::nanoseconds timeout) {
    const auto deadline = clock_->now() + common::clamp_wait(timeout);
    for (;;) {
        // Recomputed before every call, so skipped frames never stretch the caller's time-out.
        const auto left = common::time_left(*clock_, deadline);
        // With no time left, a time-out is returned without asking the adapter again.
        if (left == std::chrono::nanoseconds::zero())
            return std::unexpected(core::CanError::timeout());

        auto received = adapter_->recv(left);
        if (!received)
            return std::unexpected(map_adapter_error_to_can_error(std::move(received.error())));
        if (received->skip)
            continue;

        const AdapterFrame& in = received->frame;
        // A back-end must never claim more than 8 bytes; such a frame is refused rather than
        // read past its data.
        if (in.len > kMaxPayload)
            return std::unexpected(
                core::CanError::invalid_frame(fmt::format("payload too long: {} bytes", in.len)));
        core::CanFrame frame;
        // Only the first len bytes are taken, so the frame's data size equals the length the
        // adapter reported.
        frame.data.assign(in.data.begin(), in.data.begin() + in.len);
        frame.id = in.id.value;
        frame.extended = in.id.is_extended();
        return frame;
    }
}

}  // namespace flashnode
