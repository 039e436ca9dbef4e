/*
 * Opens the CAN adapter that a configuration's kind names, giving each kind's opener only the
 * parts of the environment it uses and turning whatever concrete adapter it returns into a
 * CanAdapter pointer. Each opener's error is passed up unchanged. The second overload wraps a bare
 * clock in system_environment and opens through the first, so both entry points behave the same.
 */
#include "wren/adapter/factory.hpp"

#include <fmt/format.h>

#include "apex/open.hpp"
#include "socketcan/socketcan_adapter.hpp"
#include "summit/summit_open.hpp"
#include "virtual_adapter/virtual_adapter.hpp"
#include "wren/adapter/probe.hpp"
#include "wren/wren_usb_adapter.hpp"
#include "wren_net/wren_net_adapter.hpp"

namespace wren::adapter {

// bit_rate reaches the Summit, WrenUsb and Apex openers, and mode_flag reaches only WrenUsb and
// Apex; SocketCAN, the network adapter and the virtual adapter take neither.
std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(
    const AdapterConfig& config, [[maybe_unused]] std::uint32_t bit_rate,
    [[maybe_unused]] bool mode_flag, const AdapterEnvironment& environment) {
    common::Clock& clock = environment.clock;
    switch (config.kind) {
        case AdapterKind::Summit:
            // The adapter asks whether any such interface is still attached, never which one.
            return open_summit_adapter(
                config.port_text, bit_rate, environment.pcan_library, clock, [environment] {
                    // The probe configuration has an empty port text and no serial, because the
                    // Summit probe looks only at vendor ids in the USB device list.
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
#if defined(__linux__)
        {
            auto opened = open_socketcan_adapter(config.port_text);
            if (!opened)
                return std::unexpected(std::move(opened.error()));
            // open_socketcan_adapter returns the adapter by value, so it is moved into a heap
            // object here.
            return std::make_unique<SocketCanAdapter>(std::move(*opened));
        }
#else
            // Off Linux this kind still exists, but opening it always fails as not found, just as
            // its presence probe always answers false.
            return std::unexpected(
                AdapterError::not_found("SocketCAN is only available on Linux."));
#endif
        case AdapterKind::Apex: {
            auto opened = open_apex_adapter(config.serial, bit_rate, mode_flag, environment);
            if (!opened)
                return std::unexpected(std::move(opened.error()));
            // The opener's ApexAdapter pointer is converted explicitly to the base pointer that
            // the result type holds.
            return std::unique_ptr<CanAdapter>(std::move(*opened));
        }
        case AdapterKind::WrenNet: {
            auto adapter = wren_net::connect_wren_net_adapter(config.port_text, clock);
            if (!adapter)
                return std::unexpected(std::move(adapter.error()));
            return std::unique_ptr<CanAdapter>(std::move(*adapter));
        }
        case AdapterKind::Virtual:
            // The virtual adapter needs only the clock and has no failure path.
            return std::make_unique<VirtualAdapter>(create_virtual_adapter(clock));
    }
    // Reached only when config.kind holds a value outside the enumerators. The text shows that
    // value as a number, for example "unknown adapter kind 9".
    return std::unexpected(AdapterError::not_found(
        fmt::format("unknown adapter kind {}", static_cast<int>(config.kind))));
}

}  // namespace wren::adapter

namespace wren::adapter {

std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_adapter(const AdapterConfig& config,
                                                                      std::uint32_t bit_rate,
                                                                      bool mode_flag,
                                                                      common::Clock& clock) {
    // Uses the same switch as the environment overload, so the two entry points cannot drift
    // apart.
    return open_adapter(config, bit_rate, mode_flag, system_environment(clock));
}

}  // namespace wren::adapter
