/*
 * Finds the Wren dongle among the USB devices that carry the expected vendor and product ids. It
 * returns the first match, or the first whose serial equals the one asked for.
 */
#include "wren/dongle.hpp"

#include <fmt/format.h>

namespace wren::adapter {

using namespace wren_usb;

std::expected<usb::UsbDeviceInfo, AdapterError> find_wren_dongle(
    usb::UsbHost& host, const std::optional<std::string>& serial) {
    auto devices = host.list_devices(usb::SerialQuery::device(kVendorId, kProductId));
    if (!devices)
        return std::unexpected(AdapterError::io(
            fmt::format("USB enumeration: {}", usb::format_usb_error(devices.error()))));
    for (usb::UsbDeviceInfo& device : *devices) {
        if (device.vendor_id != kVendorId || device.product_id != kProductId)
            continue;
        // A device that reports no serial is compared as an empty string, so it matches only an
        // empty requested serial.
        if (serial && device.serial.value_or(std::string()) != *serial)
            continue;
        return std::move(device);
    }
    if (serial)
        return std::unexpected(
            AdapterError::not_found(fmt::format("Wren dongle serial '{}' not found", *serial)));
    return std::unexpected(AdapterError::not_found("no Wren dongle found (VID=0x1209 PID=0xBEEF)"));
}

}  // namespace wren::adapter
