/*
 * Turns a CanError into one line of text, adding the error's text for I/O and invalid-frame
 * failures and using a fixed message for timeouts and disconnects.
 */
#include "flashnode/core/can_bus.hpp"

#include <fmt/format.h>

namespace flashnode::core {

std::string format_can_error(const CanError& error) {
    switch (error.kind) {
        case CanError::Kind::Io:
            return fmt::format("CAN I/O error: {}", error.text);
        case CanError::Kind::Timeout:
            return "CAN receive timed out";
        case CanError::Kind::InvalidFrame:
            return fmt::format("invalid CAN frame: {}", error.text);
        case CanError::Kind::Disconnected:
            return "CAN interface disconnected";
    }
    // Reached only for a kind value outside the four named enumerators, since each case returns.
    return "CAN I/O error: unknown";
}

}  // namespace flashnode::core
