#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "apex/apex_adapter.hpp"
#include "wren/adapter/adapter.hpp"
#include "wren/adapter/environment.hpp"
#include "wren/adapter/usb_host.hpp"

namespace wren::adapter {

inline constexpr std::uint16_t kApexVendorId = 0x0878;

// The first initialisation command, which sets the bit rate; none for a rate the module lacks.
std::optional<std::array<std::uint8_t, 8>> apex_bit_rate_command(std::uint32_t bit_rate);

// Product ids 0x1101 and 0x1181 are the running mode; any other id is the bootloader.
constexpr bool is_apex_running_mode(std::uint16_t product_id) {
    return (static_cast<std::uint16_t>(product_id - 0x1101) & 0xFF7F) == 0;
}

// The first listed module, in any mode, whose serial equals `serial` byte for byte when one is
// given (a module without a serial has the empty one).
std::expected<usb::UsbDeviceInfo, AdapterError> find_apex_device(
    usb::UsbHost& host, const std::optional<std::string>& serial);

// Interface 0; when the claim fails, configuration 1 is selected and the claim tried once more.
std::expected<std::shared_ptr<usb::UsbInterface>, AdapterError> claim_apex_interface(
    usb::UsbDevice& device);

AdapterError map_apex_spawn_error(const std::error_code& error);

// Finds the module, switches it from its bootloader to running mode where needed (waiting up to
// 6 s on `environment`'s clock for it to come back), initialises it and starts "apex-reader".
std::expected<std::unique_ptr<ApexAdapter>, AdapterError> open_apex_adapter(
    const std::optional<std::string>& serial, std::uint32_t bit_rate, bool mode_flag,
    const AdapterEnvironment& environment);

}  // namespace wren::adapter
