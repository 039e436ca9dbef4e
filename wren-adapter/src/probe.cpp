/*
 * Answers whether an adapter of a configuration's kind seems to be attached, without opening it.
 * The USB kinds search the device list, SocketCAN asks the kernel about the interface name, the
 * network kind probes its address, and the virtual adapter is always present.
 */
#include "wren/adapter/probe.hpp"

#include <algorithm>
#include <cstdint>

#include "apex/open.hpp"
#include "socketcan/socketcan_interface.hpp"
#include "wren/dongle.hpp"
#include "wren_net/wren_net_adapter.hpp"

namespace wren::adapter {

namespace {

// Every PCAN-Basic USB interface, whatever its product id.
constexpr std::uint16_t kSummitVendorId = 0x0C72;

bool summit_interface_attached(usb::UsbHost& usb) {
    // Only the vendor id counts: no device is opened for its serial.
    auto devices = usb.list_devices(usb::SerialQuery::none());
    // A failed device listing counts as absent, because the probe can only answer yes or no.
    if (!devices)
        return false;
    return std::any_of(devices->begin(), devices->end(), [](const usb::UsbDeviceInfo& device) {
        return device.vendor_id == kSummitVendorId;
    });
}

}  // namespace

bool probe_adapter_presence(const AdapterConfig& config, const AdapterEnvironment& environment) {
    switch (config.kind) {
        case AdapterKind::Summit:
            return summit_interface_attached(environment.usb);
        case AdapterKind::WrenUsb:
            return find_wren_dongle(environment.usb, config.serial).has_value();
        case AdapterKind::SocketCan:
            return socketcan_interface_present(config.port_text);
        case AdapterKind::Apex:
            // A module in either bootloader or running mode counts as present.
            return find_apex_device(environment.usb, config.serial).has_value();
        case AdapterKind::WrenNet:
            return wren_net::probe_wren_net_address(config.port_text);
        case AdapterKind::Virtual:
            return true;
    }
    // Reached only for a kind value outside the enumerators.
    return false;
}

}  // namespace wren::adapter
