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

#include "common/clock.hpp"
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

// One step of what the host side did with a device, in the order the device saw it: a control
// transfer, an endpoint opened, a bulk or interrupt transfer started, a halt cleared, or a note
// that a test added.
struct JournalEntry {
    enum class Kind : std::uint8_t { Control, OpenEndpoint, Read, Write, ClearHalt, Note };

    Kind kind = Kind::Note;
    std::uint8_t endpoint = 0;               // OpenEndpoint, Read, Write, ClearHalt
    EndpointType type = EndpointType::Bulk;  // OpenEndpoint, Read, Write
    bool in = false;                         // Control
    std::uint8_t request_type = 0;           // Control
    std::uint8_t request = 0;                // Control
    std::size_t length = 0;                  // IN: bytes asked for; OUT: bytes sent
    std::chrono::milliseconds timeout{};     // Control, Read, Write
    std::string note;                        // Note

    bool operator==(const JournalEntry&) const = default;
};

// One line per entry: "control in 0xC0 0x01 len 12 500ms", "open 0x83 interrupt",
// "read 0x81 512 200ms", "write 0x01 80 100ms", "clear_halt 0x81", or the note itself.
std::string describe(const JournalEntry& entry);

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
// unplugging. It records every control transfer and OUT transfer, and keeps a journal of every
// step in order. Safe to drive from the test's thread while a back-end's I/O thread transfers
// on it. IN reads wait in real time for data, up to their time-out; a control transfer that
// ends as Cancelled takes its time-out on the clock given with use_clock, if any.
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

    // A control transfer that ends as Cancelled (scripted or from the handler) sleeps `clock`
    // for its time-out, as a request the device never answers would last; null: no time passes.
    void use_clock(common::Clock* clock);

    // --- what happened ---
    // The journal keeps its first kJournalLimit entries (a reader thread adds one every few
    // milliseconds; that is minutes of it) and counts the ones it had no room for.
    static constexpr std::size_t kJournalLimit = 1 << 16;
    std::vector<JournalEntry> journal() const;
    std::vector<std::string> journal_lines() const;
    // The Read and Write entries of the journal.
    std::vector<JournalEntry> transfers() const;
    std::size_t journal_dropped() const;
    void clear_journal();
    // Adds a line of the test's own to the journal (a pause the back-end took, say).
    void note(std::string text);
    // Waits (real time, at most `timeout`) until the journal holds at least `count` entries.
    bool wait_for_journal(std::size_t count, std::chrono::milliseconds timeout) const;
    // Opens of the device by a listing, to read its serial text.
    std::size_t listing_opens() const;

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
    // Waits (real time, at most `timeout`) for the next IN event of `address`: its bytes, or
    // the failure it was scripted to give (taken off the queue), Disconnected or Cancelled.
    std::expected<InEvent*, UsbTransferError> next_in_event(std::unique_lock<std::mutex>& lock,
                                                            std::uint8_t address,
                                                            std::chrono::milliseconds timeout);
    std::expected<std::vector<std::uint8_t>, UsbTransferError> do_read(
        std::uint8_t address, std::size_t max_length, std::chrono::milliseconds timeout);
    std::expected<std::vector<std::uint8_t>, UsbTransferError> do_read_packets(
        const FakeEndpoint& endpoint, std::size_t buffer_length, std::chrono::milliseconds timeout);
    WriteResult do_write(std::uint8_t address, std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout);
    std::expected<void, UsbError> do_clear_halt(std::uint8_t address);
    void handle_released();
    void journal_locked(JournalEntry entry);
    void journal_transfer(JournalEntry::Kind kind, const FakeEndpoint& endpoint, std::size_t length,
                          std::chrono::milliseconds timeout);
    // The serial text as a listing reads it: the device is opened for it, unless it has none.
    std::optional<std::string> read_serial_for_listing();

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
    common::Clock* clock_ = nullptr;
    std::vector<JournalEntry> journal_;
    std::size_t journal_dropped_ = 0;
    std::size_t listing_opens_ = 0;
};

// A scripted USB host: lists its devices in the order they were added (unplugged ones not at
// all), or fails the listing. A listing reads the serial text only of the devices the query
// wants, opening each of those that has one, as the system's host does.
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
    // Opens of any device by a listing, to read its serial text.
    std::size_t listing_opens() const;

    std::expected<std::vector<wren::adapter::usb::UsbDeviceInfo>, UsbError> list_devices(
        const wren::adapter::usb::SerialQuery& serials) override;
    std::expected<std::unique_ptr<wren::adapter::usb::UsbDevice>, UsbError> open(
        const wren::adapter::usb::UsbDeviceInfo& device) override;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
    std::optional<UsbError> listing_error_;
    std::function<void(FakeUsbHost&)> listing_hook_;
    std::size_t listings_ = 0;
    std::size_t listing_opens_ = 0;
};

}  // namespace sim
