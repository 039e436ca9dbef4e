#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "summit/dynamic_library.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter::summit {

// The PCAN-Basic run-time library as the system's loader finds it.
inline constexpr std::string_view kPcanBasicLibrary = "libpcanbasic.so";

struct ChannelError {
    enum class Kind : std::uint8_t {
        LibraryNotLoaded,    // detail: the loader's text
        FunctionMissing,     // detail: the library and the function it lacks
        OpenFailed,          // "Could not open adapter interface"
        UnsupportedBitRate,  // "Unsupported baud rate"
        InvalidChannel,      // "Unknown adapter device"
        WriteFailed,         // "Unable to send message"
        ReadFailed,          // "Unable to receive message"
        ReadTimeout,         // "The read operation timed out"
    };

    Kind kind = Kind::OpenFailed;
    std::string detail;

    bool operator==(const ChannelError&) const = default;
};

std::string format_channel_error(const ChannelError& error);

// PCAN-Basic's handle of USB channel 1 to 8: an empty text or "1" is channel 1, one digit "2"
// to "8" the channel of that number; anything else names no channel.
std::optional<std::uint16_t> channel_handle_for_port(std::string_view port_text);

// The BTR0/BTR1 code of the nine bit rates the channel supports.
std::optional<std::uint16_t> bit_rate_code(std::uint32_t bit_rate);

// PCAN-Basic's message record, as the library reads and fills it.
struct PcanMessageRecord {
    std::uint32_t id = 0;
    std::uint8_t type = 0;  // 0x00 standard data frame, 0x02 extended data frame
    std::uint8_t len = 0;
    std::uint8_t data[8] = {};
};

inline constexpr std::uint8_t kStandardMessage = 0x00;
inline constexpr std::uint8_t kExtendedMessage = 0x02;

// The record `frame` is written as: the identifier, its type, `len` and the first `len` data
// bytes, the rest zero.
PcanMessageRecord message_record_for(const AdapterFrame& frame);

// One open PCAN-Basic channel and the library it came from. Destroying it uninitialises the
// channel and then unloads the library.
class PcanChannel {
  public:
    // Loads `library`, finds its functions, maps the port text and the bit rate (in this order)
    // and initialises the channel. Whatever was loaded or initialised is released on failure.
    static std::expected<PcanChannel, ChannelError> open(const std::string& library,
                                                         std::string_view port_text,
                                                         std::uint32_t bit_rate);

    PcanChannel(PcanChannel&& other) noexcept;
    PcanChannel& operator=(PcanChannel&&) = delete;
    ~PcanChannel();

    // Polls the library every 10 µs until a message comes or `timeout` has passed; at least one
    // poll is made. Only standard and extended data frames are accepted.
    std::expected<AdapterFrame, ChannelError> read(common::Clock& clock,
                                                   std::chrono::nanoseconds timeout);
    // One write of `frame`.
    std::expected<void, ChannelError> write(const AdapterFrame& frame);

    std::uint16_t handle() const { return handle_; }

  private:
    struct TimestampRecord {
        std::uint32_t millis = 0;
        std::uint16_t millis_overflow = 0;
        std::uint16_t micros = 0;
    };

    using Status = std::uint32_t;
    struct Functions {
        Status (*initialize)(std::uint16_t channel, std::uint16_t bit_rate_code,
                             std::uint8_t hardware_type, std::uint32_t io_port,
                             std::uint16_t interrupt) = nullptr;
        Status (*get_value)(std::uint16_t channel, std::uint8_t parameter, void* buffer,
                            std::uint32_t buffer_length) = nullptr;
        Status (*read)(std::uint16_t channel, PcanMessageRecord* message,
                       TimestampRecord* timestamp) = nullptr;
        Status (*write)(std::uint16_t channel, PcanMessageRecord* message) = nullptr;
        Status (*uninitialize)(std::uint16_t channel) = nullptr;
    };

    PcanChannel(DynamicLibrary library, const Functions& functions, std::uint16_t handle)
        : library_(std::move(library)), functions_(functions), handle_(handle) {}

    static std::expected<Functions, ChannelError> look_up(const DynamicLibrary& library,
                                                          const std::string& name);

    DynamicLibrary library_;
    Functions functions_;
    std::uint16_t handle_ = 0;
    bool initialised_ = false;
};

}  // namespace wren::adapter::summit
