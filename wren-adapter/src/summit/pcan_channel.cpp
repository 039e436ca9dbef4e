/*
 * Drives one PCAN-Basic channel through function pointers resolved from a library loaded at run
 * time. open loads the library, resolves five functions, maps the port text and bit rate to the
 * library's codes, initialises the channel and queries one value, turning each failure into a
 * ChannelError. read polls until a data frame arrives or the time-out passes, write makes one
 * call, and format_channel_error gives each error kind its text. The channel owns the library,
 * which keeps its pointers valid.
 */
#include "summit/pcan_channel.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace wren::adapter::summit {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kQueueEmpty = 0x20;
constexpr std::uint8_t kUsbHardware = 5;
constexpr std::uint8_t kReceiveEventParameter = 3;
constexpr auto kPollPause = 10us;

constexpr std::uint16_t kFirstUsbChannel = 0x51;

struct BitRateCode {
    std::uint32_t bit_rate;
    std::uint16_t code;
};

// These are the only rates accepted; any other, such as 200000, finds no entry, and bit_rate_code
// returns nullopt.
constexpr BitRateCode kBitRateCodes[] = {
    {10000, 0x672F},  {20000, 0x532F},  {50000, 0x472F},  {100000, 0x432F},  {125000, 0x031C},
    {250000, 0x011C}, {500000, 0x001C}, {800000, 0x0016}, {1000000, 0x0014},
};

// Builds an error whose detail stays empty; format_channel_error gives these kinds fixed texts.
ChannelError error(ChannelError::Kind kind) {
    return {kind, {}};
}

// Resolves one exported name and casts its address to the pointer type Fn, which must match the
// library's real signature.
template <typename Fn>
std::expected<Fn, ChannelError> function(const DynamicLibrary& library, const std::string& name,
                                         const char* function_name) {
    void* address = library.symbol(function_name);
    if (address == nullptr)
        return std::unexpected(
            ChannelError{ChannelError::Kind::FunctionMissing,
                         fmt::format("{} has no function {}", name, function_name)});
    return reinterpret_cast<Fn>(address);
}

}  // namespace

std::string format_channel_error(const ChannelError& e) {
    using Kind = ChannelError::Kind;
    switch (e.kind) {
        case Kind::LibraryNotLoaded:
        case Kind::FunctionMissing:
            return e.detail;
        case Kind::OpenFailed:
            return "Could not open adapter interface";
        case Kind::UnsupportedBitRate:
            return "Unsupported baud rate";
        case Kind::InvalidChannel:
            return "Unknown adapter device";
        case Kind::WriteFailed:
            return "Unable to send message";
        case Kind::ReadFailed:
            return "Unable to receive message";
        case Kind::ReadTimeout:
            return "The read operation timed out";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "Unable to receive message";
}

// The handle is the character code plus 0x20: "2" (0x32) gives 0x52 and "8" gives 0x58, following
// kFirstUsbChannel for "1"; texts such as "9", "0" or "12" give nullopt.
std::optional<std::uint16_t> channel_handle_for_port(std::string_view port_text) {
    if (port_text.empty() || port_text == "1")
        return kFirstUsbChannel;
    if (port_text.size() == 1 && port_text[0] >= '2' && port_text[0] <= '8')
        return static_cast<std::uint16_t>(port_text[0] + 0x20);
    return std::nullopt;
}

std::optional<std::uint16_t> bit_rate_code(std::uint32_t bit_rate) {
    for (const BitRateCode& entry : kBitRateCodes) {
        if (entry.bit_rate == bit_rate)
            return entry.code;
    }
    return std::nullopt;
}

PcanMessageRecord message_record_for(const AdapterFrame& frame) {
    PcanMessageRecord record;
    record.id = frame.id.value;
    record.type = frame.id.is_extended() ? kExtendedMessage : kStandardMessage;
    record.len = frame.len;
    // n is the smaller of len and the frame's buffer size; bytes past n stay zero from the
    // record's initialisers, while record.len carries the frame's len unchanged.
    const std::size_t n = std::min<std::size_t>(frame.len, frame.data.size());
    std::copy_n(frame.data.begin(), n, record.data);
    return record;
}

// Resolves the five functions in a fixed order and stops at the first one missing, so the error
// names only that one; f is filled only once all are found.
std::expected<PcanChannel::Functions, ChannelError> PcanChannel::look_up(
    const DynamicLibrary& library, const std::string& name) {
    Functions f;
    auto initialize = function<decltype(f.initialize)>(library, name, "CAN_Initialize");
    if (!initialize)
        return std::unexpected(initialize.error());
    auto get_value = function<decltype(f.get_value)>(library, name, "CAN_GetValue");
    if (!get_value)
        return std::unexpected(get_value.error());
    auto read = function<decltype(f.read)>(library, name, "CAN_Read");
    if (!read)
        return std::unexpected(read.error());
    auto write = function<decltype(f.write)>(library, name, "CAN_Write");
    if (!write)
        return std::unexpected(write.error());
    auto uninitialize = function<decltype(f.uninitialize)>(library, name, "CAN_Uninitialize");
    if (!uninitialize)
        return std::unexpected(uninitialize.error());
    f.initialize = *initialize;
    f.get_value = *get_value;
    f.read = *read;
    f.write = *write;
    f.uninitialize = *uninitialize;
    return f;
}

std::expected<PcanChannel, ChannelError> PcanChannel::open(const std::string& library,
                                                           std::string_view port_text,
                                                           std::uint32_t bit_rate) {
    auto loaded = DynamicLibrary::load(library);
    if (!loaded)
        return std::unexpected(
            ChannelError{ChannelError::Kind::LibraryNotLoaded, std::move(loaded.error())});
    auto functions = look_up(*loaded, library);
    if (!functions)
        return std::unexpected(functions.error());
    const auto handle = channel_handle_for_port(port_text);
    if (!handle)
        return std::unexpected(error(ChannelError::Kind::InvalidChannel));
    const auto code = bit_rate_code(bit_rate);
    if (!code)
        return std::unexpected(error(ChannelError::Kind::UnsupportedBitRate));

    // The channel takes the library before initialising, so a failure return unloads it;
    // initialised_ is still false then, so no uninitialise call is made.
    PcanChannel channel(std::move(*loaded), *functions, *handle);
    if (channel.functions_.initialize(*handle, *code, kUsbHardware, 0, 0) != 0)
        return std::unexpected(error(ChannelError::Kind::OpenFailed));
    // From here on the channel is released again if the open goes no further.
    channel.initialised_ = true;
    // The value read is discarded; the call only checks that the initialised channel answers.
    std::uint8_t value[4] = {};
    if (channel.functions_.get_value(*handle, kReceiveEventParameter, value, sizeof value) != 0)
        return std::unexpected(error(ChannelError::Kind::OpenFailed));
    return channel;
}

// The moved-from channel gets initialised_ false, so only the new owner uninitialises the handle;
// its library_ is left empty by the move.
PcanChannel::PcanChannel(PcanChannel&& other) noexcept
    : library_(std::move(other.library_)),
      functions_(other.functions_),
      handle_(other.handle_),
      initialised_(std::exchange(other.initialised_, false)) {}

PcanChannel::~PcanChannel() {
    // Its status is of no use: the channel is given up either way.
    if (initialised_)
        functions_.uninitialize(handle_);
}

// The first read happens before any wait; each empty-queue answer sleeps kPollPause and then
// compares the elapsed time, so a zero timeout still makes one poll and one pause before
// ReadTimeout. message is cleared before each retry so nothing from an earlier poll remains.
std::expected<AdapterFrame, ChannelError> PcanChannel::read(common::Clock& clock,
                                                            std::chrono::nanoseconds timeout) {
    const auto start = clock.now();
    PcanMessageRecord message;
    TimestampRecord timestamp;
    Status status = functions_.read(handle_, &message, &timestamp);
    while (status == kQueueEmpty) {
        clock.sleep_for(kPollPause);
        if (clock.now() - start >= timeout)
            return std::unexpected(error(ChannelError::Kind::ReadTimeout));
        message = {};
        status = functions_.read(handle_, &message, &timestamp);
    }
    if (status != 0)
        return std::unexpected(error(ChannelError::Kind::ReadFailed));

    AdapterFrame frame;
    // Standard identifiers fit 11 bits (at most 0x7FF) and extended ones 29 bits (below
    // 0x20000000); any other type or an out-of-range id is reported as ReadFailed.
    if (message.type == kStandardMessage && message.id <= 0x7FF)
        frame.id = FrameId::standard(static_cast<std::uint16_t>(message.id));
    else if (message.type == kExtendedMessage && message.id < 0x20000000)
        frame.id = FrameId::extended(message.id);
    else
        return std::unexpected(error(ChannelError::Kind::ReadFailed));
    // A length the frame cannot hold is no data frame either.
    if (message.len > frame.data.size())
        return std::unexpected(error(ChannelError::Kind::ReadFailed));
    frame.len = message.len;
    std::copy_n(message.data, frame.len, frame.data.begin());
    return frame;
}

std::expected<void, ChannelError> PcanChannel::write(const AdapterFrame& frame) {
    PcanMessageRecord record = message_record_for(frame);
    if (functions_.write(handle_, &record) != 0)
        return std::unexpected(error(ChannelError::Kind::WriteFailed));
    return {};
}

}  // namespace wren::adapter::summit
