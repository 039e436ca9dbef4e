#include "usb/libusb_results.hpp"

#include <libusb.h>

#include <fmt/format.h>

namespace wren::adapter::usb {

// Only the synchronous transfers are used, and libusb folds a transfer's completion status into
// these codes itself (timed out, stall, no device, overflow; error and cancelled as I/O), so the
// codes are all there is to map.
UsbTransferError transfer_error_from_libusb(int code) {
    switch (code) {
        case LIBUSB_ERROR_TIMEOUT:
        case LIBUSB_ERROR_INTERRUPTED:
            return UsbTransferError::cancelled();
        case LIBUSB_ERROR_PIPE:
            return UsbTransferError::stall();
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbTransferError::disconnected();
        case LIBUSB_ERROR_INVALID_PARAM:
            return UsbTransferError::invalid_argument();
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_OVERFLOW:
            return UsbTransferError::fault();
        default:
            // Access, not found, busy, no memory, not supported, other: nothing a reader can
            // retry or clear, so they stay distinct with their code.
            return UsbTransferError::unknown(code);
    }
}

UsbError usb_error_from_libusb(const std::string& what, int code) {
    // libusb does not promise errno after a failure; its own code and name say what happened.
    std::string text = fmt::format("{} ({})", libusb_strerror(code), libusb_error_name(code));
    if (!what.empty())
        text = fmt::format("{}: {}", what, text);
    return UsbError{std::move(text), code};
}

UsbError clear_halt_error_from_libusb(int code) {
    return UsbError{kClearHaltFailed, code};
}

}  // namespace wren::adapter::usb
