#pragma once

#include <string>

#include "common/clock.hpp"
#include "wren/adapter/usb_host.hpp"

namespace wren::adapter {

// What the back-ends reach the system through: the clock for every deadline, pause and retry,
// and the USB host library. The program uses the steady clock and the system's USB library;
// tests put a virtual clock and a scripted host in their place.
struct AdapterEnvironment {
    common::Clock& clock;
    usb::UsbHost& usb;
    // The PCAN-Basic library the summit back-end loads: a file name found by the system's
    // standard search, or a path.
    std::string pcan_library = "libpcanbasic.so";
};

// The program's own environment: the steady clock and the system's USB host.
inline AdapterEnvironment system_environment(common::Clock& clock = common::steady_clock()) {
    return AdapterEnvironment{clock, usb::system_usb_host()};
}

}  // namespace wren::adapter
