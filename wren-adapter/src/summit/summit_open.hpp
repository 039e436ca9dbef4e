#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "summit/pcan_channel.hpp"
#include "summit/summit_adapter.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

// Opens the PCAN-Basic channel for `port_text` and `bit_rate` from `library` and wraps it in a
// SummitAdapter. Every failure is AdapterError::NotFound with summit_open_failure_text.
std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_summit_adapter(
    std::string_view port_text, std::uint32_t bit_rate, const std::string& library,
    common::Clock& clock, SummitAdapter::PresenceProbe device_attached);

// The channel error's text, or, when it tells of a driver library that could not be loaded,
// the hint to install the driver with that text on its last line.
std::string summit_open_failure_text(const summit::ChannelError& error);

}  // namespace wren::adapter
