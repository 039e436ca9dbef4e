#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace flashnode::core {

// One CAN frame as the download core sees it.
struct CanFrame {
    std::vector<std::uint8_t> data;  // 0 to 8 bytes; every SDO request carries exactly 8
    std::uint32_t id = 0;            // raw 11-bit or 29-bit identifier
    bool extended = false;           // set for a 29-bit identifier

    bool operator==(const CanFrame&) const = default;
};

// The bus error seen by the SDO client.
struct CanError {
    enum class Kind : std::uint8_t { Io, Timeout, InvalidFrame, Disconnected };

    Kind kind = Kind::Io;
    std::string text;  // detail of Io and InvalidFrame

    static CanError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static CanError timeout() { return {Kind::Timeout, {}}; }
    static CanError invalid_frame(std::string text) {
        return {Kind::InvalidFrame, std::move(text)};
    }
    static CanError disconnected() { return {Kind::Disconnected, {}}; }

    bool operator==(const CanError&) const = default;
};

// "CAN I/O error: {}", "CAN receive timed out", "invalid CAN frame: {}",
// "CAN interface disconnected".
std::string format_can_error(const CanError& error);

// The download core's only road to the bus. Destroying a bus closes what lies behind it.
class CanBus {
  public:
    virtual ~CanBus() = default;
    virtual std::expected<void, CanError> send(const CanFrame& frame) = 0;
    // The next received frame within the time-out; CanError::Kind::Timeout when none came.
    virtual std::expected<CanFrame, CanError> recv(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace flashnode::core
