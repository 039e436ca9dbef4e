/*
 * Opens an Apex module as a CanAdapter. It checks the bit rate, lists the vendor's devices and
 * picks one by serial, and if that device is not in running mode it sends the switch requests and
 * polls until it reappears. It then claims interface 0, sends six commands over the message
 * endpoints (each answered by a reply), and opens the data and status endpoints. Finally it hands
 * those endpoints and the channel ends to a spawned reader thread and returns an ApexAdapter that
 * holds the other ends.
 */
#include "apex/open.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "util/named_thread.hpp"

namespace wren::adapter {

namespace {

using namespace std::chrono_literals;
using usb::EndpointType;
using usb::format_usb_error;
using usb::format_usb_transfer_error;

using Command = std::array<std::uint8_t, 8>;

// apex_bit_rate_command puts value into command bytes 1-2, low byte first, and byte3 into byte 3.
struct BitRateEntry {
    std::uint32_t bit_rate;
    std::uint16_t value;
    std::uint8_t byte3;
};

// Matched by exact bit rate. A rate not listed fails open_apex_adapter before any USB work.
constexpr std::array<BitRateEntry, 9> kBitRates{{
    {10000, 0x0095, 0x1C},
    {20000, 0x004A, 0x1C},
    {50000, 0x001D, 0x1C},
    {100000, 0x000E, 0x1C},
    {125000, 0x000B, 0x1C},
    {250000, 0x0005, 0x1C},
    {500000, 0x0002, 0x1C},
    {800000, 0x0001, 0x2A},
    {1000000, 0x0001, 0x27},
}};

constexpr auto kControlTimeout = 500ms;
constexpr auto kCommandTimeout = 500ms;
constexpr std::size_t kReplyLength = 64;
// The limit is checked after each search. With instant listings, searches run at 0, 150, and so on
// up to 6150 ms, which is 42 searches, before NotFound is returned.
constexpr auto kReenumerateLimit = 6s;
constexpr auto kReenumeratePause = 150ms;

// Bit 7 set marks an IN endpoint. The msg pair carries commands and replies, the data pair carries
// frames, and stat is an interrupt IN endpoint.
constexpr std::uint8_t kMsgOut = 0x02;
constexpr std::uint8_t kMsgIn = 0x82;
constexpr std::uint8_t kDataOut = 0x01;
constexpr std::uint8_t kDataIn = 0x81;
constexpr std::uint8_t kStatIn = 0x83;

constexpr std::uint8_t kReconnect = 0xB6;

// With no wanted serial every device matches; otherwise the listed serial must equal it, so a
// device listed without a serial never matches a non-empty wanted serial.
bool serial_matches(const usb::UsbDeviceInfo& device, const std::optional<std::string>& serial) {
    return !serial || device.serial.value_or(std::string()) == *serial;
}

// The requests that turn the bootloader into the running mode; the module answers them or not,
// and RECONNECT makes it leave the bus and come back under its running-mode id.
void request_running_mode(usb::UsbInterface& interface) {
    // Every reply and failure below is discarded. Success shows only as the device reappearing,
    // which wait_for_running_mode checks.
    static constexpr std::array<std::uint8_t, 8> kSetup{0x00, 0x00, 0x01, 0x08,
                                                        0x00, 0x80, 0x00, 0x00};
    (void)interface.control_in(usb::kVendorIn, 0xB0, 0, 0, 4, kControlTimeout);
    (void)interface.control_in(usb::kVendorIn, 0xB9, 0, 0, 4, kControlTimeout);
    (void)interface.control_out(usb::kVendorOut, 0xBA, 0, 0, kSetup, kControlTimeout);
    (void)interface.control_in(usb::kVendorIn, 0xBB, 0, 0, 12, kControlTimeout);
    (void)interface.control_out(usb::kVendorOut, kReconnect, 0, 0, {}, kControlTimeout);
}

// A failed listing counts as no device, so the caller keeps polling until its limit instead of
// failing early.
std::optional<usb::UsbDeviceInfo> find_running_module(usb::UsbHost& host,
                                                      const std::optional<std::string>& serial) {
    auto listed = host.list_devices(usb::SerialQuery::vendor(kApexVendorId));
    if (!listed)
        return std::nullopt;
    for (auto& device : *listed) {
        if (device.vendor_id == kApexVendorId && is_apex_running_mode(device.product_id) &&
            serial_matches(device, serial))
            return std::move(device);
    }
    return std::nullopt;
}

std::expected<usb::UsbDeviceInfo, AdapterError> wait_for_running_mode(
    const AdapterEnvironment& environment, const std::optional<std::string>& serial) {
    // Time comes from the environment's clock, so a virtual clock can drive both the limit and the
    // pauses.
    common::Clock& clock = environment.clock;
    const auto since = clock.now();
    for (;;) {
        if (auto device = find_running_module(environment.usb, serial))
            return std::move(*device);
        if (clock.now() - since > kReenumerateLimit)
            return std::unexpected(AdapterError::not_found(
                "Apex device did not re-enumerate in running mode after RECONNECT"));
        clock.sleep_for(kReenumeratePause);
    }
}

// The device and interface are dropped on return, which lets the bootloader go before the running
// module is searched for.
std::expected<void, AdapterError> switch_to_running_mode(const usb::UsbDeviceInfo& entry,
                                                         usb::UsbHost& host) {
    auto device = host.open(entry);
    if (!device)
        return std::unexpected(
            AdapterError::io(fmt::format("open bootloader: {}", format_usb_error(device.error()))));
    auto interface = claim_apex_interface(**device);
    if (!interface)
        return std::unexpected(std::move(interface.error()));
    request_running_mode(**interface);
    return {};
}

// Wraps the USB layer's failure as Io, naming the endpoint, for example "open msg-in ep: ...".
std::expected<std::unique_ptr<usb::UsbEndpoint>, AdapterError> open_endpoint(
    usb::UsbInterface& interface, std::uint8_t address, EndpointType type, const char* name) {
    auto endpoint = interface.open_endpoint(address, type);
    if (!endpoint)
        return std::unexpected(AdapterError::io(
            fmt::format("open {} ep: {}", name, format_usb_error(endpoint.error()))));
    return std::move(*endpoint);
}

// Each command is answered by one reply, whose bytes mean nothing to the host.
std::expected<void, AdapterError> send_command(usb::UsbEndpoint& msg_out, usb::UsbEndpoint& msg_in,
                                               const Command& command) {
    // A failed write or reply read becomes Protocol and names the command's first byte, for
    // example "cmd 0x19 send: Stall". Reading the reply before the next write keeps commands and
    // replies in step.
    if (auto written = msg_out.write(command, kCommandTimeout); !written)
        return std::unexpected(AdapterError::protocol(fmt::format(
            "cmd 0x{:02x} send: {}", command[0], format_usb_transfer_error(written.error()))));
    if (auto reply = msg_in.read(kReplyLength, kCommandTimeout); !reply)
        return std::unexpected(AdapterError::protocol(fmt::format(
            "cmd 0x{:02x} reply: {}", command[0], format_usb_transfer_error(reply.error()))));
    return {};
}

// The bit-rate command goes first, then five fixed commands. mode_flag only sets byte 1 of the
// 0x0D command to 1 or 0.
std::array<Command, 6> initialisation_commands(const Command& bit_rate, bool mode_flag) {
    return {{
        bit_rate,
        {0x05, 0, 0, 0, 0, 0, 0, 0},
        {0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0},
        {0x0C, 0, 0, 0, 0, 0, 0, 0},
        {0x0D, static_cast<std::uint8_t>(mode_flag ? 0x01 : 0x00), 0, 0, 0, 0, 0, 0},
        {0x01, 0, 0, 0, 0, 0, 0, 0},
    }};
}

}  // namespace

// Example: 500000 gives {0x19, 0x02, 0x00, 0x1C, 0x40, 0, 0, 0}, and 10000 gives bytes 1-2 as 0x95
// 0x00.
std::optional<std::array<std::uint8_t, 8>> apex_bit_rate_command(std::uint32_t bit_rate) {
    const auto* entry = std::find_if(kBitRates.begin(), kBitRates.end(),
                                     [&](const BitRateEntry& e) { return e.bit_rate == bit_rate; });
    if (entry == kBitRates.end())
        return std::nullopt;
    return Command{0x19,
                   static_cast<std::uint8_t>(entry->value),
                   static_cast<std::uint8_t>(entry->value >> 8),
                   entry->byte3,
                   0x40,
                   0,
                   0,
                   0};
}

// Takes the first listed device of the vendor whose serial matches, in either mode. Unlike
// find_running_module, a failed listing here is an Io error, and the NotFound text depends on
// whether a serial was asked for.
std::expected<usb::UsbDeviceInfo, AdapterError> find_apex_device(
    usb::UsbHost& host, const std::optional<std::string>& serial) {
    auto listed = host.list_devices(usb::SerialQuery::vendor(kApexVendorId));
    if (!listed)
        return std::unexpected(
            AdapterError::io(fmt::format("USB enumeration: {}", format_usb_error(listed.error()))));
    for (auto& device : *listed) {
        if (device.vendor_id == kApexVendorId && serial_matches(device, serial))
            return std::move(device);
    }
    if (serial)
        return std::unexpected(
            AdapterError::not_found(fmt::format("Apex device serial '{}' not found", *serial)));
    return std::unexpected(
        AdapterError::not_found(fmt::format("no Apex device found (VID=0x{:04X})", kApexVendorId)));
}

std::expected<std::shared_ptr<usb::UsbInterface>, AdapterError> claim_apex_interface(
    usb::UsbDevice& device) {
    constexpr std::uint8_t kInterface = 0;
    // On failure, configuration 1 is selected (its result is ignored) and the claim is tried once
    // more; only the second failure is reported.
    if (auto claimed = device.claim_interface(kInterface))
        return std::move(*claimed);
    // Some systems leave the module unconfigured; others refuse the request, which is harmless.
    (void)device.select_configuration(1);
    auto claimed = device.claim_interface(kInterface);
    if (!claimed)
        return std::unexpected(AdapterError::io(
            fmt::format("claim interface {}: {}", kInterface, format_usb_error(claimed.error()))));
    return std::move(*claimed);
}

AdapterError map_apex_spawn_error(const std::error_code& error) {
    return AdapterError::io(fmt::format("spawn reader: {}", error.message()));
}

std::expected<std::unique_ptr<ApexAdapter>, AdapterError> open_apex_adapter(
    const std::optional<std::string>& serial, std::uint32_t bit_rate, bool mode_flag,
    const AdapterEnvironment& environment) {
    // Checked first, so an unsupported rate fails with NotFound before any device is touched.
    const auto rate_command = apex_bit_rate_command(bit_rate);
    if (!rate_command)
        return std::unexpected(AdapterError::not_found(fmt::format(
            "Apex: unsupported bitrate {}; use a standard CAN rate (10000, 20000, 50000, 100000, "
            "125000, 250000, 500000, 800000, 1000000)",
            bit_rate)));

    auto entry = find_apex_device(environment.usb, serial);
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    // After switching, entry is replaced by the running-mode device that wait_for_running_mode
    // found, so the name and the open below use its product id.
    if (!is_apex_running_mode(entry->product_id)) {
        if (auto switched = switch_to_running_mode(*entry, environment.usb); !switched)
            return std::unexpected(std::move(switched.error()));
        entry = wait_for_running_mode(environment, serial);
        if (!entry)
            return std::unexpected(std::move(entry.error()));
    }
    std::string name = fmt::format("Apex [{:04X}:{:04X}]", entry->vendor_id, entry->product_id);

    // A failure from here on returns early, and the destructors release the endpoints, interface
    // and device opened so far.
    auto device = environment.usb.open(*entry);
    if (!device)
        return std::unexpected(
            AdapterError::io(fmt::format("open device: {}", format_usb_error(device.error()))));
    auto interface = claim_apex_interface(**device);
    if (!interface)
        return std::unexpected(std::move(interface.error()));

    auto msg_out = open_endpoint(**interface, kMsgOut, EndpointType::Bulk, "msg-out");
    if (!msg_out)
        return std::unexpected(std::move(msg_out.error()));
    auto msg_in = open_endpoint(**interface, kMsgIn, EndpointType::Bulk, "msg-in");
    if (!msg_in)
        return std::unexpected(std::move(msg_in.error()));
    // Commands are sent in order and the first failure stops the open. Only after all of them
    // succeed are the data endpoints opened.
    for (const Command& command : initialisation_commands(*rate_command, mode_flag)) {
        if (auto sent = send_command(**msg_out, **msg_in, command); !sent)
            return std::unexpected(std::move(sent.error()));
    }

    auto data_out = open_endpoint(**interface, kDataOut, EndpointType::Bulk, "data-out");
    if (!data_out)
        return std::unexpected(std::move(data_out.error()));
    auto data_in = open_endpoint(**interface, kDataIn, EndpointType::Bulk, "data-in");
    if (!data_in)
        return std::unexpected(std::move(data_in.error()));
    auto stat_in = open_endpoint(**interface, kStatIn, EndpointType::Interrupt, "stat-in");
    if (!stat_in)
        return std::unexpected(std::move(stat_in.error()));

    // frames is unbounded, so the reader thread never waits on a slow caller. outgoing holds 32
    // messages, which is where send_apex_frame's TransmitQueueFull comes from. status holds only
    // one report. stop is shared with the thread so that close can set it when the queue is full.
    auto frames = util::make_unbounded_channel<ApexRxFrame>();
    auto outgoing = util::make_bounded_channel<ApexTxMessage>(32);
    auto status = util::make_bounded_channel<std::string>(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // msg-out goes to the thread along with the data and status endpoints; msg-in stays behind and
    // is released when this function returns.
    ApexReaderEnds ends{std::move(*data_in),      std::move(*stat_in),
                        std::move(*data_out),     std::move(*msg_out),
                        std::move(frames.sender), std::move(outgoing.receiver),
                        std::move(status.sender), stop};
    // The lambda owns the ends and is mutable so it can move them into run_apex_reader_thread.
    auto reader = util::spawn_named_thread("apex-reader", [ends = std::move(ends)]() mutable {
        run_apex_reader_thread(std::move(ends));
    });
    // A spawn failure becomes Io with the error code's message, for example "spawn reader: ...".
    if (!reader)
        return std::unexpected(map_apex_spawn_error(reader.error().code()));
    // msg-in and the open's own handles of the interface and the device go here; the thread's
    // endpoints keep the module open.
    return std::make_unique<ApexAdapter>(std::move(frames.receiver), std::move(status.receiver),
                                         std::move(outgoing.sender), std::move(name),
                                         std::move(*reader), std::move(stop), environment.clock);
}

}  // namespace wren::adapter
