#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "common/clock.hpp"
#include "wren/adapter/adapter.hpp"
#include "wren/adapter/environment.hpp"

namespace wren::adapter {

// Opens the back-end of `config`. `bit_rate` reaches the back-ends that set one; `mode_flag`
// the USB back-ends' mode request. The back-ends reach the system through `environment`.
std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(
    const AdapterConfig& config, std::uint32_t bit_rate, bool mode_flag,
    const AdapterEnvironment& environment);

// The same with the system's USB host; `clock` is the time source of back-ends that keep time.
std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(
    const AdapterConfig& config, std::uint32_t bit_rate, bool mode_flag,
    common::Clock& clock = common::steady_clock());

}  // namespace wren::adapter
