#include "wren/wren_usb_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "util/named_thread.hpp"
#include "wren/dongle.hpp"
#include "wren/protocol/control.hpp"
#include "wren/record_conversion.hpp"

namespace wren::adapter {

using namespace wren_usb;
using usb::format_usb_error;
using usb::format_usb_transfer_error;

namespace {

constexpr int kGetInfoAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kLongestRetryDelay{500};

// How long the close keeps trying to place the stop marker behind a full queue, and the pause
// between its tries. The reader frees one entry per write (at most 100 ms), or after a read (at
// most 200 ms and a 5 ms pause), so a dongle that works frees one well within the limit.
constexpr std::chrono::milliseconds kStopMarkerPatience{1000};
constexpr std::chrono::milliseconds kStopMarkerRetryPause{1};

std::expected<void, usb::UsbTransferError> set_mode(usb::UsbInterface& interface,
                                                    std::uint8_t mode) {
    const std::array<std::uint8_t, 4> data{mode, 0, 0, 0};
    return interface.control_out(usb::kVendorOut, kSetMode, 0, 0, data, kControlTimeout);
}

// GET_INFO, tried up to five times; the pauses between attempts (50, 100, 200, 400 ms) sleep
// on `clock`, each announced on standard error.
std::expected<std::vector<std::uint8_t>, AdapterError> get_info(usb::UsbInterface& interface,
                                                                common::Clock& clock) {
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (int attempt = 0;; ++attempt) {
        auto reply =
            interface.control_in(usb::kVendorIn, kGetInfo, 0, 0, kInfoLength, kControlTimeout);
        if (reply)
            return std::move(*reply);
        const std::string text = format_usb_transfer_error(reply.error());
        if (attempt + 1 == kGetInfoAttempts)
            return std::unexpected(AdapterError::protocol(fmt::format("GET_INFO: {}", text)));
        fmt::print(stderr, "Wren: GET_INFO attempt {} failed: {} (retrying in {}ms)\n", attempt,
                   text, delay.count());
        clock.sleep_for(delay);
        delay = std::min(delay * 2, kLongestRetryDelay);
    }
}

std::expected<std::uint32_t, AdapterError> get_can_clock(usb::UsbInterface& interface) {
    auto reply = interface.control_in(usb::kVendorIn, kGetBitTimingConstants, 0, 0,
                                      kBitTimingConstantsLength, kControlTimeout);
    if (!reply)
        return std::unexpected(AdapterError::protocol(
            fmt::format("GET_BT_CONST: {}", format_usb_transfer_error(reply.error()))));
    if (reply->size() < kBitTimingConstantsLength)
        return std::unexpected(AdapterError::protocol("GET_BT_CONST: short response"));
    return common::read_u32_le(*reply, 0);
}

void clear_halt_or_note(usb::UsbEndpoint& endpoint, std::string_view which) {
    if (auto cleared = endpoint.clear_halt(); !cleared)
        fmt::print(stderr, "Wren: clear_halt {}: {} (ignoring)\n", which,
                   format_usb_error(cleared.error()));
}

}  // namespace

AdapterError map_wren_usb_spawn_error(const std::system_error& error) {
    return AdapterError::io(fmt::format("spawn reader: {}", error.code().message()));
}

std::expected<std::unique_ptr<WrenUsbAdapter>, AdapterError> open_wren_usb_adapter(
    const AdapterEnvironment& environment, const std::optional<std::string>& serial,
    std::uint32_t bit_rate, bool mode_flag) {
    auto found = find_wren_dongle(environment.usb, serial);
    if (!found)
        return std::unexpected(std::move(found.error()));
    std::string device_serial = found->serial.value_or(std::string());

    auto device = environment.usb.open(*found);
    if (!device)
        return std::unexpected(
            AdapterError::io(fmt::format("open device: {}", format_usb_error(device.error()))));
    auto claimed = (*device)->claim_interface(kInterface);
    if (!claimed)
        return std::unexpected(AdapterError::io(
            fmt::format("claim interface 0: {}", format_usb_error(claimed.error()))));
    usb::UsbInterface& interface = **claimed;

    auto info = get_info(interface, environment.clock);
    if (!info)
        return std::unexpected(std::move(info.error()));
    if (info->size() < kInfoLength)
        return std::unexpected(AdapterError::protocol("GET_INFO: short response"));
    if ((*info)[4] != kProtocolVersion)
        return std::unexpected(AdapterError::protocol(
            fmt::format("Wren protocol v{} unsupported (host supports v1)", (*info)[4])));
    const FirmwareVersion firmware{(*info)[0], (*info)[1], (*info)[2]};

    auto can_clock = get_can_clock(interface);
    if (!can_clock)
        return std::unexpected(std::move(can_clock.error()));
    const auto timing = protocol::compute_bit_timing(*can_clock, bit_rate);
    if (!timing)
        return std::unexpected(AdapterError::protocol(
            fmt::format("cannot achieve {} bps at {} Hz", bit_rate, *can_clock)));

    if (auto set = interface.control_out(usb::kVendorOut, kSetBitTiming, 0, 0,
                                         protocol::encode_bit_timing(*timing), kControlTimeout);
        !set)
        return std::unexpected(AdapterError::protocol(
            fmt::format("SET_BITTIMING: {}", format_usb_transfer_error(set.error()))));
    const std::uint8_t mode = mode_flag ? (kModeRun | kModeFlagBit) : kModeRun;
    if (auto set = set_mode(interface, mode); !set)
        return std::unexpected(AdapterError::protocol(
            fmt::format("SET_MODE: {}", format_usb_transfer_error(set.error()))));

    auto bulk_out = interface.open_endpoint(kBulkOut, usb::EndpointType::Bulk);
    if (!bulk_out)
        return std::unexpected(AdapterError::io(fmt::format(
            "open bulk-out ep 0x{:02X}: {}", kBulkOut, format_usb_error(bulk_out.error()))));
    auto bulk_in = interface.open_endpoint(kBulkIn, usb::EndpointType::Bulk);
    if (!bulk_in)
        return std::unexpected(AdapterError::io(fmt::format("open bulk-in ep 0x{:02X}: {}", kBulkIn,
                                                            format_usb_error(bulk_in.error()))));
    clear_halt_or_note(**bulk_out, "bulk-out");
    clear_halt_or_note(**bulk_in, "bulk-in");

    auto frames = util::make_unbounded_channel<protocol::FrameRecord>();
    auto outgoing = util::make_bounded_channel<OutgoingEntry>(kOutgoingCapacity);
    auto status = util::make_bounded_channel<std::string>(1);
    auto reader = util::spawn_named_thread(
        "wren-reader", [links = WrenReaderLinks{
                            std::move(*bulk_out), std::move(*bulk_in), std::move(frames.sender),
                            std::move(outgoing.receiver), std::move(status.sender)}]() mutable {
            run_wren_usb_reader_thread(std::move(links));
        });
    if (!reader)
        return std::unexpected(map_wren_usb_spawn_error(reader.error()));

    return std::make_unique<WrenUsbAdapter>(WrenUsbAdapter::Parts{
        environment.clock, std::move(*device), std::move(*claimed), std::move(device_serial),
        firmware, std::move(frames.receiver), std::move(status.receiver),
        std::move(outgoing.sender), std::move(*reader)});
}

WrenUsbAdapter::WrenUsbAdapter(Parts parts)
    : clock_(parts.clock),
      device_(std::move(parts.device)),
      interface_(std::move(parts.interface)),
      name_(fmt::format("Wren Dongle v{}.{}.{}", parts.firmware.major, parts.firmware.minor,
                        parts.firmware.patch)),
      serial_(std::move(parts.serial)),
      firmware_(parts.firmware),
      frames_rx_(std::move(parts.frames_rx)),
      status_rx_(std::move(parts.status_rx)),
      outgoing_tx_(std::move(parts.outgoing_tx)),
      reader_(std::move(parts.reader)) {}

WrenUsbAdapter::~WrenUsbAdapter() {
    close();
}

std::optional<std::string_view> WrenUsbAdapter::serial_number() const {
    if (serial_.empty())
        return std::nullopt;
    return serial_;
}

std::expected<ReceivedFrame, AdapterError> WrenUsbAdapter::recv(std::chrono::nanoseconds timeout) {
    const auto deadline = clock_.now() + common::clamp_wait(timeout);
    for (;;) {
        auto record = frames_rx_.recv_until(clock_, deadline);
        if (record) {
            // Other record types are dropped; the wait goes on to the same deadline.
            if (!is_delivered_record_type(record->record_type))
                continue;
            return frame_from_record(*record);
        }
        if (record.error() == util::RecvError::Timeout)
            return std::unexpected(AdapterError::receive_timeout());
        // The reader has ended and every record it left has been taken.
        if (auto status = status_rx_.try_recv();
            status && !status->empty() && *status != kStatusDisconnected)
            fmt::print(stderr, "Wren reader thread died: {} (treating as disconnect)\n", *status);
        return std::unexpected(AdapterError::usb_disconnected());
    }
}

std::expected<void, AdapterError> WrenUsbAdapter::send(const AdapterFrame& frame) {
    // The number is used up even when the queue refuses the record.
    const std::uint16_t sequence = tx_sequence_++;
    const auto record = protocol::encode_frame_record(record_from_frame(frame, sequence));
    if (!outgoing_tx_.try_send(OutgoingEntry{record}))
        return std::unexpected(AdapterError::transmit_queue_full());
    return {};
}

void WrenUsbAdapter::close() {
    if (!reader_.joinable())
        return;
    // Runs while the reader may be in the middle of a bulk transfer; the outcome changes nothing.
    (void)set_mode(*interface_, kModeClose);
    // Records already queued go out before the stop marker. While all eight entries are taken,
    // the marker is tried again until the reader frees one. A reader that frees none within the
    // limit is stopped by letting go of the frame receiver instead: it ends at the start of its
    // next turn, after the one transfer it is in, and the records still queued are dropped.
    // The limit is kept in real time, the reader's own: its transfers run against the device's
    // time-outs, whatever clock the adapter was given.
    common::Clock& real = common::steady_clock();
    const auto give_up_at = real.now() + kStopMarkerPatience;
    for (;;) {
        auto put = outgoing_tx_.try_send(OutgoingEntry{});
        if (put || put.error() == util::SendError::Closed)
            break;  // placed, or the reader has ended already
        if (real.now() >= give_up_at) {
            frames_rx_.reset();
            break;
        }
        real.sleep_for(kStopMarkerRetryPause);
    }
    reader_.join();
}

}  // namespace wren::adapter
