#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wren::adapter {

// A CAN identifier: Standard (at most 0x7FF) or Extended (at most 0x1FFFFFFF).
struct FrameId {
    enum class Form : std::uint8_t { Standard, Extended };

    Form form = Form::Standard;
    std::uint32_t value = 0;

    static constexpr FrameId standard(std::uint16_t v) { return {Form::Standard, v}; }
    static constexpr FrameId extended(std::uint32_t v) { return {Form::Extended, v}; }
    constexpr bool is_extended() const { return form == Form::Extended; }

    bool operator==(const FrameId&) const = default;
};

// One classic CAN data frame; the payload is the first `len` bytes of `data`.
struct AdapterFrame {
    FrameId id;
    std::array<std::uint8_t, 8> data{};
    std::uint8_t len = 0;

    bool operator==(const AdapterFrame&) const = default;
};

struct ReceivedFrame {
    std::optional<std::uint64_t> timestamp;
    AdapterFrame frame;
    bool skip = false;  // the adapter bus passes over such frames
    std::uint8_t reserved = 0;

    bool operator==(const ReceivedFrame&) const = default;
};

struct AdapterError {
    enum class Kind : std::uint8_t {
        NotFound,
        ReceiveTimeout,
        Io,
        TransmitQueueFull,
        Protocol,
        Fatal,
        UsbDisconnected,
        InUse,
    };

    Kind kind = Kind::Io;
    std::string detail;  // NotFound, Io, Protocol, Fatal, InUse

    static AdapterError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
    static AdapterError receive_timeout() { return {Kind::ReceiveTimeout, {}}; }
    static AdapterError io(std::string d) { return {Kind::Io, std::move(d)}; }
    static AdapterError transmit_queue_full() { return {Kind::TransmitQueueFull, {}}; }
    static AdapterError protocol(std::string d) { return {Kind::Protocol, std::move(d)}; }
    static AdapterError fatal(std::string d) { return {Kind::Fatal, std::move(d)}; }
    static AdapterError usb_disconnected() { return {Kind::UsbDisconnected, {}}; }
    static AdapterError in_use(std::string d) { return {Kind::InUse, std::move(d)}; }

    bool operator==(const AdapterError&) const = default;
};

// "adapter not found: {}", "receive timeout", "I/O error: {}", "transmit queue full",
// "protocol error: {}", "fatal error: {}", "USB device disconnected",
// "adapter already in use: {}".
std::string format_adapter_error(const AdapterError& error);

enum class AdapterKind : std::uint8_t {
    Summit = 0,
    WrenUsb = 1,
    SocketCan = 2,
    Apex = 3,
    WrenNet = 4,
    Virtual = 5,
};

// A kind with the text it needs: `port_text` for Summit, SocketCan and WrenNet, `serial` for
// WrenUsb and Apex, nothing for Virtual.
struct AdapterConfig {
    AdapterKind kind = AdapterKind::Virtual;
    std::string port_text;
    std::optional<std::string> serial;

    bool operator==(const AdapterConfig&) const = default;
};

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    bool operator==(const FirmwareVersion&) const = default;
};

// The interface every back-end implements. Destroying an adapter closes it (and stops and
// joins its I/O thread, where it has one).
class CanAdapter {
  public:
    virtual ~CanAdapter() = default;

    // Waits at most `timeout` for the next frame; AdapterError::Kind::ReceiveTimeout when none.
    virtual std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) = 0;
    virtual std::expected<void, AdapterError> send(const AdapterFrame& frame) = 0;
    virtual std::string_view name() const = 0;
    virtual std::optional<FirmwareVersion> firmware_version() const { return std::nullopt; }
    virtual std::optional<std::string_view> serial_number() const { return std::nullopt; }
    virtual bool is_wren_backend() const { return false; }
};

}  // namespace wren::adapter
