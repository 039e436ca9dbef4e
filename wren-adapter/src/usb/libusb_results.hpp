#pragma once

#include <string>

#include "wren/adapter/usb_host.hpp"

namespace wren::adapter::usb {

// The USB layer's view of libusb's results (the library's negative error codes).

// The failure of a transfer with result `code`.
UsbTransferError transfer_error_from_libusb(int code);

// The failure of another operation with result `code`: the library's text for it and its name,
// after "`what`: " when `what` is not empty, with the code itself as the error code.
UsbError usb_error_from_libusb(const std::string& what, int code);

// A halt that could not be cleared, with result `code`.
UsbError clear_halt_error_from_libusb(int code);

}  // namespace wren::adapter::usb
