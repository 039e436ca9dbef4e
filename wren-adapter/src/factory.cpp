#include "wren/adapter/factory.hpp"

#include <fmt/format.h>

#include "summit/summit_open.hpp"
#include "virtual_adapter/virtual_adapter.hpp"
#include "wren/adapter/probe.hpp"
#include "wren/wren_usb_adapter.hpp"

namespace wren::adapter {

namespace {

AdapterError not_in_this_build(std::string_view backend) {
    return AdapterError::not_found(
        fmt::format("the {} back-end is not available in this build", backend));
}

}  // namespace

std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(
    const AdapterConfig& config, [[maybe_unused]] std::uint32_t bit_rate,
    [[maybe_unused]] bool mode_flag, const AdapterEnvironment& environment) {
    common::Clock& clock = environment.clock;
    switch (config.kind) {
        case AdapterKind::Summit:
            // The adapter asks whether any such interface is still attached, never which one.
            return open_summit_adapter(
                config.port_text, bit_rate, environment.pcan_library, clock, [environment] {
                    return probe_adapter_presence(AdapterConfig{AdapterKind::Summit, {}, {}},
                                                  environment);
                });
        case AdapterKind::WrenUsb: {
            auto wren = open_wren_usb_adapter(environment, config.serial, bit_rate, mode_flag);
            if (!wren)
                return std::unexpected(std::move(wren.error()));
            return std::move(*wren);
        }
        case AdapterKind::SocketCan:
            return std::unexpected(
                AdapterError::not_found("SocketCAN is only available on Linux."));
        case AdapterKind::Apex:
            return std::unexpected(not_in_this_build("apex"));
        case AdapterKind::WrenNet:
            return std::unexpected(not_in_this_build("wren-net"));
        case AdapterKind::Virtual:
            return std::make_unique<VirtualAdapter>(create_virtual_adapter(clock));
    }
    return std::unexpected(AdapterError::not_found(
        fmt::format("unknown adapter kind {}", static_cast<int>(config.kind))));
}

}  // namespace wren::adapter

namespace wren::adapter {

std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(const AdapterConfig& config,
                                                                      std::uint32_t bit_rate,
                                                                      bool mode_flag,
                                                                      common::Clock& clock) {
    return open_adapter(config, bit_rate, mode_flag, system_environment(clock));
}

}  // namespace wren::adapter
