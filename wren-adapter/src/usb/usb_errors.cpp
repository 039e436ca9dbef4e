/*
 * Turns USB transfer and host errors into the short text used in messages. Each transfer kind gets
 * a fixed name, with the library code shown only for Unknown, and a host error gets its
 * description with the code appended when it is nonzero.
 */
#include <fmt/format.h>

#include "wren/adapter/usb_host.hpp"

namespace wren::adapter::usb {

std::string format_usb_transfer_error(const UsbTransferError& error) {
    using Kind = UsbTransferError::Kind;
    switch (error.kind) {
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Stall:
            return "Stall";
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::Fault:
            return "Fault";
        case Kind::InvalidArgument:
            return "InvalidArgument";
        case Kind::Unknown:
            return fmt::format("Unknown({})", error.code);
    }
    // Reached only for a kind value outside the listed enumerators.
    return fmt::format("Unknown({})", error.code);
}

std::string format_usb_error(const UsbError& error) {
    if (error.os_code == 0)
        return error.description;
    return fmt::format("{} (error {})", error.description, error.os_code);
}

}  // namespace wren::adapter::usb
