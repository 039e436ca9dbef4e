/*
 * Turns an AdapterError into one line of text. Kinds that carry a detail append it after a fixed
 * prefix; the others have fixed text.
 */
#include "wren/adapter/adapter.hpp"

#include <fmt/format.h>

namespace wren::adapter {

std::string format_adapter_error(const AdapterError& error) {
    using Kind = AdapterError::Kind;
    switch (error.kind) {
        case Kind::NotFound:
            return fmt::format("adapter not found: {}", error.detail);
        case Kind::ReceiveTimeout:
            return "receive timeout";
        case Kind::Io:
            return fmt::format("I/O error: {}", error.detail);
        case Kind::TransmitQueueFull:
            return "transmit queue full";
        case Kind::Protocol:
            return fmt::format("protocol error: {}", error.detail);
        case Kind::Fatal:
            return fmt::format("fatal error: {}", error.detail);
        case Kind::UsbDisconnected:
            return "USB device disconnected";
        case Kind::InUse:
            return fmt::format("adapter already in use: {}", error.detail);
    }
    // Reached only by a kind value outside the enumerators, such as one cast from an integer; its
    // number is printed in place of a name.
    return fmt::format("fatal error: unknown adapter error {}", static_cast<int>(error.kind));
}

}  // namespace wren::adapter
