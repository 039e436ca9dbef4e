#include "wren/adapter/factory.hpp"

#include <fmt/format.h>

#include "virtual_adapter/virtual_adapter.hpp"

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
            return std::unexpected(not_in_this_build("summit"));
        case AdapterKind::WrenUsb:
            return std::unexpected(not_in_this_build("wren"));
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
