#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "util/channel.hpp"
#include "wren/adapter/adapter.hpp"
#include "wren/adapter/environment.hpp"
#include "wren/adapter/usb_host.hpp"
#include "wren/protocol/frame_record.hpp"
#include "wren/reader.hpp"

namespace wren::adapter {

// The Wren USB CAN dongle. Every frame crosses as an 80-byte record: send queues encoded
// records for the "wren-reader" thread, which writes them to bulk OUT 0x01, reads bulk IN 0x81
// and hands the records it cuts from the stream to recv. Dropping the adapter stops the dongle
// and joins the thread.
class WrenUsbAdapter final : public CanAdapter {
  public:
    struct Parts {
        common::Clock& clock;
        std::unique_ptr<usb::UsbDevice> device;
        std::shared_ptr<usb::UsbInterface> interface;
        std::string serial;
        FirmwareVersion firmware;
        util::Receiver<protocol::FrameRecord> frames_rx;
        util::Receiver<std::string> status_rx;
        util::Sender<wren_usb::OutgoingEntry> outgoing_tx;
        std::thread reader;
    };
    explicit WrenUsbAdapter(Parts parts);
    ~WrenUsbAdapter() override;
    WrenUsbAdapter(const WrenUsbAdapter&) = delete;
    WrenUsbAdapter& operator=(const WrenUsbAdapter&) = delete;

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override;
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override;
    std::string_view name() const override { return name_; }
    std::optional<FirmwareVersion> firmware_version() const override { return firmware_; }
    std::optional<std::string_view> serial_number() const override;
    bool is_wren_backend() const override { return true; }

  private:
    void close();

    common::Clock& clock_;
    // Declared first, so that it is released last: the interface and endpoints rest on it.
    std::unique_ptr<usb::UsbDevice> device_;
    std::shared_ptr<usb::UsbInterface> interface_;
    std::string name_;
    std::string serial_;
    FirmwareVersion firmware_;
    util::Receiver<protocol::FrameRecord> frames_rx_;
    util::Receiver<std::string> status_rx_;
    util::Sender<wren_usb::OutgoingEntry> outgoing_tx_;
    std::thread reader_;
    std::uint16_t tx_sequence_ = 0;
};

// Finds and opens the dongle, reads its identity and CAN clock, sets the bit timing for
// `bit_rate` and the mode (0x01, or 0x03 with `mode_flag`), opens the bulk endpoints and
// starts the reader. The GET_INFO back-off sleeps on the environment's clock.
std::expected<std::unique_ptr<WrenUsbAdapter>, AdapterError> open_wren_usb_adapter(
    const AdapterEnvironment& environment, const std::optional<std::string>& serial,
    std::uint32_t bit_rate, bool mode_flag);

// Io "spawn reader: {}" with the system's text.
AdapterError map_wren_usb_spawn_error(const std::system_error& error);

}  // namespace wren::adapter
