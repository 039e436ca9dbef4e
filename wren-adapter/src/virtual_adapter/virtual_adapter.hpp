#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <string_view>

#include "common/clock.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

class VirtualAdapter;

VirtualAdapter create_virtual_adapter(common::Clock& clock);
std::expected<ReceivedFrame, AdapterError> receive_virtual_frame(VirtualAdapter& adapter,
                                                                 std::chrono::nanoseconds timeout);
std::expected<void, AdapterError> send_virtual_frame(VirtualAdapter& adapter,
                                                     const AdapterFrame& frame);
std::string_view get_virtual_adapter_name(const VirtualAdapter& adapter);

// A demo CAN bus inside the program: nodes 1 to 3 boot, send a PDO every 100 ms and a
// heartbeat every second, node 10 uploads its device name every 6 s, and every SDO request on
// 0x600-0x67F gets a generic answer. All work happens inside recv and send, on the caller's
// thread, with time read from the given clock.
class VirtualAdapter final : public CanAdapter {
  public:
    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override {
        return receive_virtual_frame(*this, timeout);
    }
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override {
        return send_virtual_frame(*this, frame);
    }
    std::string_view name() const override { return get_virtual_adapter_name(*this); }

  private:
    explicit VirtualAdapter(common::Clock& clock);

    friend VirtualAdapter create_virtual_adapter(common::Clock& clock);
    friend std::expected<ReceivedFrame, AdapterError> receive_virtual_frame(
        VirtualAdapter& adapter, std::chrono::nanoseconds timeout);
    friend std::expected<void, AdapterError> send_virtual_frame(VirtualAdapter& adapter,
                                                                const AdapterFrame& frame);

    common::Clock* clock_;
    std::deque<AdapterFrame> startup_;    // boot-ups not yet received
    std::deque<AdapterFrame> responses_;  // SDO answers and device-name upload frames
    common::Clock::time_point heartbeat_deadline_;
    common::Clock::time_point pdo_deadline_;
    common::Clock::time_point burst_deadline_;
    std::uint32_t counter_ = 0;
};

}  // namespace wren::adapter
