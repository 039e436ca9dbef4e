/*
 * Implements the CanAdapter calls for a PCAN-Basic channel as free functions that are friends of
 * SummitAdapter and use its channel, clock and cached presence answer; is_time_out_text decides
 * from the formatted error text whether a failure was a time-out.
 */
#include "summit/summit_adapter.hpp"

#include <string>
#include <utility>

#include "summit/lower_case.hpp"

namespace wren::adapter {

namespace {

using namespace std::chrono_literals;

constexpr auto kPresenceValidFor = 500ms;
constexpr int kWriteAttempts = 9;
constexpr auto kWritePause = 20ms;

}  // namespace

bool summit::is_time_out_text(std::string_view text) {
    const std::string lower = lower_case(text);
    return lower.find("timed out") != std::string::npos ||
           lower.find("timeout") != std::string::npos;
}

SummitAdapter::SummitAdapter(summit::PcanChannel channel, common::Clock& clock,
                             PresenceProbe device_attached)
    : channel_(std::move(channel)), clock_(&clock), probe_(std::move(device_attached)) {}

// A cached answer is reused until kPresenceValidFor has passed since it was taken: with checks at
// 0 ms and 300 ms the probe runs once, and at 600 ms it runs again.
bool SummitAdapter::device_present() {
    if (!last_presence_check_ || clock_->now() - *last_presence_check_ >= kPresenceValidFor) {
        device_present_ = probe_();
        // Taken after the probe: a slow listing does not shorten the time its answer is kept.
        last_presence_check_ = clock_->now();
    }
    return device_present_;
}

std::expected<ReceivedFrame, AdapterError> receive_summit_frame(SummitAdapter& adapter,
                                                                std::chrono::nanoseconds timeout) {
    auto frame = adapter.channel_.read(*adapter.clock_, timeout);
    if (frame)
        return ReceivedFrame{std::nullopt, *frame, false, 0};
    // Only ReadTimeout formats to text with these words, so any other read failure falls through
    // to the presence check.
    if (summit::is_time_out_text(summit::format_channel_error(frame.error())))
        return std::unexpected(AdapterError::receive_timeout());
    if (adapter.device_present())
        return std::unexpected(AdapterError::receive_timeout());
    return std::unexpected(AdapterError::usb_disconnected());
}

std::expected<void, AdapterError> send_summit_frame(SummitAdapter& adapter,
                                                    const AdapterFrame& frame) {
    // Each failed write checks presence first, so a lost device ends the loop at once; otherwise
    // the ninth failure returns an io error after eight pauses of 20 ms (160 ms of waiting).
    for (int attempt = 1;; ++attempt) {
        auto written = adapter.channel_.write(frame);
        if (written)
            return {};
        if (!adapter.device_present())
            return std::unexpected(AdapterError::usb_disconnected());
        if (attempt == kWriteAttempts)
            return std::unexpected(AdapterError::io(summit::format_channel_error(written.error())));
        adapter.clock_->sleep_for(kWritePause);
    }
}

std::string_view get_summit_adapter_name(const SummitAdapter&) {
    return "Summit";
}

}  // namespace wren::adapter
