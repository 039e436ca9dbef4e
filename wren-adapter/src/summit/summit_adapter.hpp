#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "summit/pcan_channel.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

class SummitAdapter;

namespace summit {
// Whether a receive failure's text says it timed out ("timed out" or "timeout", in any case).
bool is_time_out_text(std::string_view text);
}  // namespace summit

std::expected<ReceivedFrame, AdapterError> receive_summit_frame(SummitAdapter& adapter,
                                                                std::chrono::nanoseconds timeout);
std::expected<void, AdapterError> send_summit_frame(SummitAdapter& adapter,
                                                    const AdapterFrame& frame);
std::string_view get_summit_adapter_name(const SummitAdapter& adapter);

// A CAN adapter over one PCAN-Basic channel. Everything runs inside recv and send on the
// caller's thread. A failure that is not a time-out is judged by whether the interface is still
// attached, which `device_attached` answers (it lists USB devices, so its answer is kept for
// 500 ms): attached, a failed receive is only a time-out and a failed write is tried again, up
// to 9 writes 20 ms apart; gone, both end at once as a disconnection.
class SummitAdapter final : public CanAdapter {
  public:
    using PresenceProbe = std::function<bool()>;

    SummitAdapter(summit::PcanChannel channel, common::Clock& clock, PresenceProbe device_attached);

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override {
        return receive_summit_frame(*this, timeout);
    }
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override {
        return send_summit_frame(*this, frame);
    }
    std::string_view name() const override { return get_summit_adapter_name(*this); }

  private:
    friend std::expected<ReceivedFrame, AdapterError> receive_summit_frame(
        SummitAdapter& adapter, std::chrono::nanoseconds timeout);
    friend std::expected<void, AdapterError> send_summit_frame(SummitAdapter& adapter,
                                                               const AdapterFrame& frame);

    bool device_present();

    std::optional<common::Clock::time_point> last_presence_check_;
    bool device_present_ = false;
    summit::PcanChannel channel_;
    common::Clock* clock_;
    PresenceProbe probe_;
};

}  // namespace wren::adapter
