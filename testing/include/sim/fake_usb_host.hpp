#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wren/adapter/usb_host.hpp"

namespace sim {

using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;

// One control transfer as the device saw it.
struct ControlTransfer {
    bool in = false;
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;        // IN: bytes asked for; OUT: bytes sent
    std::vector<std::uint8_t> data;  // OUT: the bytes sent
    std::chrono::milliseconds timeout{};

    bool operator==(const ControlTransfer&) const = default;
};

// One bulk or interrupt OUT transfer as the device saw it.
struct EndpointWrite {
    std::uint8_t endpoint = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const EndpointWrite&) const = default;
};

struct FakeEndpoint {
    std::uint8_t address = 0;
    EndpointType type = EndpointType::Bulk;
    std::uint16_t max_packet = 64;
    // Off: an IN read whose length is not a whole multiple of `max_packet` is refused with
    // InvalidArgument, and a read takes up to its length of the next pushed chunk.
    // On, the bus at packet level: reads go through the same whole-packet reader as the libusb
    // host's, so any length is taken; each pushed chunk is one transfer's worth from the device,
    // sent in packets of `max_packet` bytes (the last one possibly short, an empty chunk a
    // zero-length packet); a transfer ends at the chunk's end or when its buffer is full, and a
    // packet that does not fit what is left of the buffer ends it as an overflow (Fault), the
    // bytes taken so far and that packet lost.
    bool packets = false;
};

// A scripted USB device: its identity and descriptors, the answers to its control requests,
// the data its IN endpoints deliver (in the chunks a test chooses), failures at every step, and
// unplugging. It records every control transfer and OUT transfer. Safe to drive from the test's
// thread while a back-end's I/O thread transfers on it. IN reads wait in real time for data, up
// to their time-out.
class FakeUsbDevice {
  public:
    using ControlResult = std::expected<std::vector<std::uint8_t>, UsbTransferError>;
    using ControlHandler = std::function<ControlResult(const ControlTransfer&)>;
    using WriteResult = std::expected<std::size_t, UsbTransferError>;
    // Called for every OUT transfer on an endpoint, on the transferring thread, without the
    // device's lock held (it may push IN data).
    using WriteHandler = std::function<WriteResult(const EndpointWrite&)>;

    FakeUsbDevice(std::uint16_t vendor_id, std::uint16_t product_id,
                  std::optional<std::string> serial);

    std::uint16_t vendor_id() const { return vendor_id_; }
    std::uint16_t product_id() const;
    const std::optional<std::string>& serial() const { return serial_; }
    // A device that comes back under another product id (the host lists it anew).
    void set_product_id(std::uint16_t product_id);

    // --- scripting ---
    void add_endpoint(FakeEndpoint endpoint);
    // Control requests: the handler answers every one; without a handler an IN request gets
    // `length` zero bytes and an OUT request succeeds.
    void on_control(ControlHandler handler);
    // The answer to the next `times` control transfers with request code `request`, before the
    // handler is asked.
    void script_control(std::uint8_t request, ControlResult result, std::size_t times = 1);
    void on_write(WriteHandler handler);
    void fail_open(std::optional<UsbError> error);
    // The next `times` claims fail with `error`.
    void fail_claim(UsbError error, std::size_t times = 1);
    void fail_select_configuration(std::optional<UsbError> error);
    void fail_endpoint(std::uint8_t address, UsbError error);
    void fail_clear_halt(std::uint8_t address, std::optional<UsbError> error);

    // Bytes the next read of `endpoint` delivers (a read takes at most the length it asked
    // for; the rest stays for the next read).
    void push_in(std::uint8_t endpoint, std::vector<std::uint8_t> bytes);
    // The next read of `endpoint` fails with `error`.
    void push_in_error(std::uint8_t endpoint, UsbTransferError error);
    // The device is gone: it is no longer listed and every transfer fails as Disconnected.
    void unplug();
    // While set, OUT transfers on `endpoint` are not taken: each waits (real time) for its
    // time-out and fails as Cancelled, and is counted, not recorded.
    void refuse_writes(std::uint8_t endpoint, bool refuse = true);

    // --- what happened ---
    std::vector<ControlTransfer> controls() const;
    std::vector<EndpointWrite> writes() const;
    std::size_t opens() const;
    std::size_t claims() const;
    std::size_t select_configurations() const;
    std::size_t clear_halts(std::uint8_t endpoint) const;
    std::size_t refused_writes(std::uint8_t endpoint) const;
    // Interfaces and endpoints still held by the host side.
    std::size_t live_handles() const;
    bool unplugged() const;
    // Waits (real time, at most `timeout`) until at least `count` OUT transfers happened.
    bool wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits (real time, at most `timeout`) until every pushed IN chunk has been read.
    bool wait_until_drained(std::chrono::milliseconds timeout) const;
    // IN reads that ended because their time-out expired, and the real time they waited.
    std::size_t expired_reads() const;
    std::chrono::nanoseconds expired_read_time() const;

  private:
    friend class FakeUsbHost;
    friend class FakeUsbDeviceHandle;
    friend class FakeUsbInterfaceHandle;
    friend class FakeUsbEndpointHandle;

    struct InEvent {
        std::vector<std::uint8_t> bytes;
        std::optional<UsbTransferError> error;
    };
    struct Scripted {
        std::vector<std::uint8_t> bytes;
        std::optional<UsbTransferError> error;
        std::size_t times;
    };

    std::expected<void, UsbError> do_open();
    std::expected<void, UsbError> do_claim();
    std::expected<void, UsbError> do_select_configuration();
    ControlResult do_control(ControlTransfer transfer);
    std::expected<FakeEndpoint, UsbError> do_open_endpoint(std::uint8_t address, EndpointType type);
    std::expected<std::vector<std::uint8_t>, UsbTransferError> do_read(
        std::uint8_t address, std::size_t max_length, std::chrono::milliseconds timeout);
    std::expected<std::vector<std::uint8_t>, UsbTransferError> do_read_packets(
        const FakeEndpoint& endpoint, std::size_t buffer_length, std::chrono::milliseconds timeout);
    WriteResult do_write(std::uint8_t address, std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout);
    std::expected<void, UsbError> do_clear_halt(std::uint8_t address);
    void handle_released();

    const std::uint16_t vendor_id_;
    const std::optional<std::string> serial_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint16_t product_id_;
    std::vector<FakeEndpoint> endpoints_;
    ControlHandler control_handler_;
    std::multimap<std::uint8_t, Scripted> scripted_controls_;
    WriteHandler write_handler_;
    std::optional<UsbError> open_error_;
    std::deque<UsbError> claim_errors_;
    std::optional<UsbError> select_error_;
    std::map<std::uint8_t, UsbError> endpoint_errors_;
    std::map<std::uint8_t, UsbError> clear_halt_errors_;
    std::map<std::uint8_t, std::deque<InEvent>> in_;
    bool unplugged_ = false;

    std::vector<ControlTransfer> controls_;
    std::vector<EndpointWrite> writes_;
    std::size_t opens_ = 0;
    std::size_t claims_ = 0;
    std::size_t select_configurations_ = 0;
    std::map<std::uint8_t, std::size_t> clear_halts_;
    std::map<std::uint8_t, bool> refusing_;
    std::map<std::uint8_t, std::size_t> refused_writes_;
    std::size_t live_handles_ = 0;
    std::size_t expired_reads_ = 0;
    std::chrono::nanoseconds expired_read_time_{};
};

// A scripted USB host: lists its devices in the order they were added (unplugged ones not at
// all), or fails the listing.
class FakeUsbHost final : public wren::adapter::usb::UsbHost {
  public:
    std::shared_ptr<FakeUsbDevice> add_device(std::uint16_t vendor_id, std::uint16_t product_id,
                                              std::optional<std::string> serial = std::nullopt);
    void remove_device(const std::shared_ptr<FakeUsbDevice>& device);
    void fail_listing(std::optional<UsbError> error);
    // Called at the start of every listing, without the host's lock held: a test can let
    // devices come and go as time passes.
    void on_listing(std::function<void(FakeUsbHost&)> hook);
    std::size_t listings() const;

    std::expected<std::vector<wren::adapter::usb::UsbDeviceInfo>, UsbError> list_devices() override;
    std::expected<std::unique_ptr<wren::adapter::usb::UsbDevice>, UsbError> open(
        const wren::adapter::usb::UsbDeviceInfo& device) override;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
    std::optional<UsbError> listing_error_;
    std::function<void(FakeUsbHost&)> listing_hook_;
    std::size_t listings_ = 0;
};

}  // namespace sim
