#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "wren/adapter/adapter.hpp"
#include "wren/adapter/usb_host.hpp"

namespace wren::adapter {

namespace wren_usb {

inline constexpr std::uint16_t kVendorId = 0x1209;
inline constexpr std::uint16_t kProductId = 0xBEEF;
inline constexpr std::uint8_t kInterface = 0;

// Vendor requests to the device, all with value 0 and index 0.
inline constexpr std::uint8_t kGetInfo = 1;
inline constexpr std::uint8_t kSetBitTiming = 2;
inline constexpr std::uint8_t kSetMode = 4;
inline constexpr std::uint8_t kGetBitTimingConstants = 6;
inline constexpr std::chrono::milliseconds kControlTimeout{500};

inline constexpr std::uint16_t kInfoLength = 12;
inline constexpr std::uint16_t kBitTimingConstantsLength = 32;
inline constexpr std::uint8_t kProtocolVersion = 1;

// Mode bytes of SET_MODE: running (with bit 1 when the mode flag is set), and stopped at close.
inline constexpr std::uint8_t kModeRun = 0x01;
inline constexpr std::uint8_t kModeFlagBit = 0x02;
inline constexpr std::uint8_t kModeClose = 0x08;

inline constexpr std::uint8_t kBulkOut = 0x01;
inline constexpr std::uint8_t kBulkIn = 0x81;

}  // namespace wren_usb

// The first attached dongle (VID 0x1209, PID 0xBEEF) in the host's order whose serial text
// equals `serial` byte for byte, when one is given; a device without serial text counts as
// having the empty text.
std::expected<usb::UsbDeviceInfo, AdapterError> find_wren_dongle(
    usb::UsbHost& host, const std::optional<std::string>& serial);

}  // namespace wren::adapter
