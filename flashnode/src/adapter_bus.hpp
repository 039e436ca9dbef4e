#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "common/clock.hpp"
#include "flashnode/core/can_bus.hpp"
#include "wren/adapter/adapter.hpp"

namespace flashnode {

// A receive time-out stays a time-out and a vanished device a disconnection, because the
// download core tolerates both at certain steps; everything else becomes an I/O error with the
// adapter error's text.
core::CanError map_adapter_error_to_can_error(wren::adapter::AdapterError error);

// The download core's bus over one opened adapter, which it owns: destroying the bus closes the
// adapter. Frames no CAN bus can carry are refused here, before they reach the adapter.
class AdapterBus final : public core::CanBus {
  public:
    explicit AdapterBus(std::unique_ptr<wren::adapter::CanAdapter> adapter,
                        common::Clock& clock = common::steady_clock())
        : adapter_(std::move(adapter)), clock_(&clock) {}

    // Retries every 1 ms for up to 1 s while the adapter's transmit queue is full.
    std::expected<void, core::CanError> send(const core::CanFrame& frame) override;
    // Passes over frames the adapter marks to be skipped, within the one time-out.
    std::expected<core::CanFrame, core::CanError> recv(std::chrono::nanoseconds timeout) override;

  private:
    std::unique_ptr<wren::adapter::CanAdapter> adapter_;
    common::Clock* clock_;
};

}  // namespace flashnode
