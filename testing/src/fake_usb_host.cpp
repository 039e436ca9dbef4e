/*
 * Fakes a USB host and its devices for the back-end's tests. FakeUsbHost lists and opens
 * FakeUsbDevice objects. Opening gives a chain of handles (device, claimed interface, opened
 * endpoint) that implement the back-end's USB interfaces by forwarding to the shared device's do_
 * methods; each handle keeps the device alive and counts itself in live_handles_. A device keeps
 * its state under one mutex: scripted failures, a queue of IN chunks per endpoint, the controls
 * and writes it received, a capped journal and counters, with one condition variable waking both
 * blocked transfers and test-side waits. Handlers and hooks are copied under a lock and called
 * outside it.
 */
#include "sim/fake_usb_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "usb/packet_reader.hpp"

namespace sim {

using wren::adapter::usb::kClearHaltFailed;
using wren::adapter::usb::kNoSuchEndpoint;
using wren::adapter::usb::kWrongEndpointDirection;
using wren::adapter::usb::kWrongEndpointType;
using wren::adapter::usb::SerialQuery;
using wren::adapter::usb::UsbDevice;
using wren::adapter::usb::UsbDeviceInfo;
using wren::adapter::usb::UsbEndpoint;
using wren::adapter::usb::UsbInterface;

// One line per journal entry; a 64-byte read on 0x81 with a 100 ms time-out reads as: read 0x81 64
// 100ms.
std::string describe(const JournalEntry& entry) {
    const char* type = entry.type == EndpointType::Bulk ? "bulk" : "interrupt";
    switch (entry.kind) {
        case JournalEntry::Kind::Control:
            return fmt::format("control {} 0x{:02X} 0x{:02X} len {} {}ms", entry.in ? "in" : "out",
                               entry.request_type, entry.request, entry.length,
                               entry.timeout.count());
        case JournalEntry::Kind::OpenEndpoint:
            return fmt::format("open 0x{:02X} {}", entry.endpoint, type);
        case JournalEntry::Kind::Read:
            return fmt::format("read 0x{:02X} {} {}ms", entry.endpoint, entry.length,
                               entry.timeout.count());
        case JournalEntry::Kind::Write:
            return fmt::format("write 0x{:02X} {} {}ms", entry.endpoint, entry.length,
                               entry.timeout.count());
        case JournalEntry::Kind::ClearHalt:
            return fmt::format("clear_halt 0x{:02X}", entry.endpoint);
        case JournalEntry::Kind::Note:
            return entry.note;
    }
    return entry.note;
}

// --- handles the host side holds ---

class FakeUsbEndpointHandle final : public UsbEndpoint {
  public:
    // The PacketReader is built from the endpoint's packet size and used only for packet-level
    // endpoints.
    FakeUsbEndpointHandle(std::shared_ptr<FakeUsbDevice> device, FakeEndpoint endpoint)
        : device_(std::move(device)), endpoint_(endpoint), packets_(endpoint.max_packet) {}
    // Balances the live_handles_ count that do_open_endpoint raised for this endpoint.
    ~FakeUsbEndpointHandle() override { device_->handle_released(); }

    std::uint8_t address() const override { return endpoint_.address; }
    std::uint16_t max_packet_size() const override { return endpoint_.max_packet; }

    std::expected<std::vector<std::uint8_t>, UsbTransferError> read(
        std::size_t max_length, std::chrono::milliseconds timeout) override {
        // The read is journaled before any check, so a rejected read still shows up.
        device_->journal_transfer(JournalEntry::Kind::Read, endpoint_, max_length, timeout);
        if (endpoint_.packets)
            return packets_.read(max_length, timeout,
                                 [this](std::size_t length, std::chrono::milliseconds t) {
                                     return device_->do_read_packets(endpoint_, length, t);
                                 });
        // A plain read must ask for whole packets: with 64-byte packets 128 bytes is accepted and
        // 100 fails as an invalid argument, as does any length on a packet size of 0.
        if (endpoint_.max_packet == 0 || max_length % endpoint_.max_packet != 0)
            return std::unexpected(UsbTransferError::invalid_argument());
        return device_->do_read(endpoint_.address, max_length, timeout);
    }
    std::expected<std::size_t, UsbTransferError> write(std::span<const std::uint8_t> data,
                                                       std::chrono::milliseconds timeout) override {
        device_->journal_transfer(JournalEntry::Kind::Write, endpoint_, data.size(), timeout);
        return device_->do_write(endpoint_.address, data, timeout);
    }
    std::expected<void, UsbError> clear_halt() override {
        return device_->do_clear_halt(endpoint_.address);
    }

  private:
    std::shared_ptr<FakeUsbDevice> device_;
    FakeEndpoint endpoint_;
    wren::adapter::usb::PacketReader packets_;
};

class FakeUsbInterfaceHandle final : public UsbInterface {
  public:
    FakeUsbInterfaceHandle(std::shared_ptr<FakeUsbDevice> device, std::uint8_t number)
        : device_(std::move(device)), number_(number) {}
    ~FakeUsbInterfaceHandle() override { device_->handle_released(); }

    std::uint8_t number() const override { return number_; }

    std::expected<std::vector<std::uint8_t>, UsbTransferError> control_in(
        std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::uint16_t length, std::chrono::milliseconds timeout) override {
        return device_->do_control(
            ControlTransfer{true, request_type, request, value, index, length, {}, timeout});
    }
    std::expected<void, UsbTransferError> control_out(std::uint8_t request_type,
                                                      std::uint8_t request, std::uint16_t value,
                                                      std::uint16_t index,
                                                      std::span<const std::uint8_t> data,
                                                      std::chrono::milliseconds timeout) override {
        // The OUT data's length goes in as 16 bits, and any bytes a handler returns for an OUT
        // request are dropped.
        auto result = device_->do_control(ControlTransfer{
            false, request_type, request, value, index, static_cast<std::uint16_t>(data.size()),
            std::vector<std::uint8_t>(data.begin(), data.end()), timeout});
        if (!result)
            return std::unexpected(result.error());
        return {};
    }
    std::expected<std::unique_ptr<UsbEndpoint>, UsbError> open_endpoint(
        std::uint8_t address, EndpointType type) override {
        auto endpoint = device_->do_open_endpoint(address, type);
        if (!endpoint)
            return std::unexpected(endpoint.error());
        return std::make_unique<FakeUsbEndpointHandle>(device_, *endpoint);
    }

  private:
    std::shared_ptr<FakeUsbDevice> device_;
    std::uint8_t number_;
};

class FakeUsbDeviceHandle final : public UsbDevice {
  public:
    explicit FakeUsbDeviceHandle(std::shared_ptr<FakeUsbDevice> device)
        : device_(std::move(device)) {}
    // The device handle's count was raised by do_open in FakeUsbHost::open.
    ~FakeUsbDeviceHandle() override { device_->handle_released(); }

    std::expected<std::shared_ptr<UsbInterface>, UsbError> claim_interface(
        std::uint8_t number) override {
        // The device ignores the interface number; only scripted claim failures can refuse it.
        auto claimed = device_->do_claim();
        if (!claimed)
            return std::unexpected(claimed.error());
        return std::make_shared<FakeUsbInterfaceHandle>(device_, number);
    }
    std::expected<void, UsbError> select_configuration(std::uint8_t /*configuration*/) override {
        return device_->do_select_configuration();
    }

  private:
    std::shared_ptr<FakeUsbDevice> device_;
};

// --- the device ---

FakeUsbDevice::FakeUsbDevice(std::uint16_t vendor_id, std::uint16_t product_id,
                             std::optional<std::string> serial)
    : vendor_id_(vendor_id), serial_(std::move(serial)), product_id_(product_id) {}

std::uint16_t FakeUsbDevice::product_id() const {
    std::lock_guard lock(mutex_);
    return product_id_;
}

void FakeUsbDevice::set_product_id(std::uint16_t product_id) {
    std::lock_guard lock(mutex_);
    product_id_ = product_id;
}

void FakeUsbDevice::add_endpoint(FakeEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    endpoints_.push_back(endpoint);
}

void FakeUsbDevice::on_control(ControlHandler handler) {
    std::lock_guard lock(mutex_);
    control_handler_ = std::move(handler);
}

// The scripted answer serves the next `times` control requests with this request code, ahead of
// any handler, and is erased when used up.
void FakeUsbDevice::script_control(std::uint8_t request, ControlResult result, std::size_t times) {
    std::lock_guard lock(mutex_);
    if (result)
        scripted_controls_.emplace(request, Scripted{std::move(*result), std::nullopt, times});
    else
        scripted_controls_.emplace(request, Scripted{{}, result.error(), times});
}

void FakeUsbDevice::on_write(WriteHandler handler) {
    std::lock_guard lock(mutex_);
    write_handler_ = std::move(handler);
}

void FakeUsbDevice::fail_open(std::optional<UsbError> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

// Queues `times` copies; each claim takes one in order, so claims succeed again once they are
// spent.
void FakeUsbDevice::fail_claim(UsbError error, std::size_t times) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < times; ++i)
        claim_errors_.push_back(error);
}

void FakeUsbDevice::fail_select_configuration(std::optional<UsbError> error) {
    std::lock_guard lock(mutex_);
    select_error_ = std::move(error);
}

// Persists: every later open of this address fails, ahead of the type and direction checks.
void FakeUsbDevice::fail_endpoint(std::uint8_t address, UsbError error) {
    std::lock_guard lock(mutex_);
    endpoint_errors_[address] = std::move(error);
}

void FakeUsbDevice::fail_clear_halt(std::uint8_t address, std::optional<UsbError> error) {
    std::lock_guard lock(mutex_);
    // No error clears an earlier one for this address.
    if (error)
        clear_halt_errors_[address] = std::move(*error);
    else
        clear_halt_errors_.erase(address);
}

void FakeUsbDevice::push_in(std::uint8_t endpoint, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        // Each push is one chunk; reads never merge chunks, and a read shorter than the chunk
        // leaves the rest at the front.
        in_[endpoint].push_back(InEvent{std::move(bytes), std::nullopt});
    }
    changed_.notify_all();
}

void FakeUsbDevice::push_in_error(std::uint8_t endpoint, UsbTransferError error) {
    {
        std::lock_guard lock(mutex_);
        // An error waits in line behind earlier chunks; the read that reaches it fails with it and
        // removes it.
        in_[endpoint].push_back(InEvent{{}, error});
    }
    changed_.notify_all();
}

void FakeUsbDevice::unplug() {
    {
        std::lock_guard lock(mutex_);
        // After this, reads, writes, controls and clear_halt fail, open fails and listings skip
        // the device; waiting transfers wake and see it.
        unplugged_ = true;
    }
    changed_.notify_all();
}

void FakeUsbDevice::refuse_writes(std::uint8_t endpoint, bool refuse) {
    {
        std::lock_guard lock(mutex_);
        // Writes to this endpoint then wait in do_write until refusal is lifted, the device is
        // unplugged or their time-out ends.
        refusing_[endpoint] = refuse;
    }
    changed_.notify_all();
}

void FakeUsbDevice::use_clock(common::Clock* clock) {
    std::lock_guard lock(mutex_);
    // A null clock turns off the time-out sleep of cancelled control requests.
    clock_ = clock;
}

std::vector<JournalEntry> FakeUsbDevice::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<std::string> FakeUsbDevice::journal_lines() const {
    std::vector<std::string> out;
    // Formats a copy taken under the lock, so describe runs without it.
    for (const JournalEntry& entry : journal())
        out.push_back(describe(entry));
    return out;
}

std::vector<JournalEntry> FakeUsbDevice::transfers() const {
    std::vector<JournalEntry> out;
    for (const JournalEntry& entry : journal()) {
        if (entry.kind == JournalEntry::Kind::Read || entry.kind == JournalEntry::Kind::Write)
            out.push_back(entry);
    }
    return out;
}

std::size_t FakeUsbDevice::journal_dropped() const {
    std::lock_guard lock(mutex_);
    return journal_dropped_;
}

void FakeUsbDevice::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
    journal_dropped_ = 0;
}

void FakeUsbDevice::note(std::string text) {
    JournalEntry entry;
    entry.note = std::move(text);
    {
        std::lock_guard lock(mutex_);
        journal_locked(std::move(entry));
    }
    changed_.notify_all();
}

bool FakeUsbDevice::wait_for_journal(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Only kept entries count; dropped ones do not.
    return changed_.wait_for(lock, timeout, [&] { return journal_.size() >= count; });
}

std::size_t FakeUsbDevice::listing_opens() const {
    std::lock_guard lock(mutex_);
    return listing_opens_;
}

void FakeUsbDevice::journal_locked(JournalEntry entry) {
    // The caller holds mutex_. Once kJournalLimit entries are kept, newer ones are only counted,
    // so the journal keeps the earliest, and a wait_for_journal for more than the limit cannot
    // succeed.
    if (journal_.size() >= kJournalLimit) {
        ++journal_dropped_;
        return;
    }
    journal_.push_back(std::move(entry));
}

void FakeUsbDevice::journal_transfer(JournalEntry::Kind kind, const FakeEndpoint& endpoint,
                                     std::size_t length, std::chrono::milliseconds timeout) {
    JournalEntry entry;
    entry.kind = kind;
    entry.endpoint = endpoint.address;
    entry.type = endpoint.type;
    entry.length = length;
    entry.timeout = timeout;
    {
        std::lock_guard lock(mutex_);
        journal_locked(std::move(entry));
    }
    changed_.notify_all();
}

std::optional<std::string> FakeUsbDevice::read_serial_for_listing() {
    std::lock_guard lock(mutex_);
    // A device without a serial text has no descriptor to read and is not opened. A scripted
    // open failure is kept for the back-end's own open.
    if (!serial_)
        return std::nullopt;
    ++listing_opens_;
    return serial_;
}

std::vector<ControlTransfer> FakeUsbDevice::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

std::vector<EndpointWrite> FakeUsbDevice::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t FakeUsbDevice::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::size_t FakeUsbDevice::claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
}

std::size_t FakeUsbDevice::select_configurations() const {
    std::lock_guard lock(mutex_);
    return select_configurations_;
}

std::size_t FakeUsbDevice::clear_halts(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = clear_halts_.find(endpoint);
    return it == clear_halts_.end() ? 0 : it->second;
}

std::size_t FakeUsbDevice::live_handles() const {
    std::lock_guard lock(mutex_);
    return live_handles_;
}

std::size_t FakeUsbDevice::refused_writes(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = refused_writes_.find(endpoint);
    return it == refused_writes_.end() ? 0 : it->second;
}

bool FakeUsbDevice::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

std::size_t FakeUsbDevice::expired_reads() const {
    std::lock_guard lock(mutex_);
    return expired_reads_;
}

std::chrono::nanoseconds FakeUsbDevice::expired_read_time() const {
    std::lock_guard lock(mutex_);
    return expired_read_time_;
}

bool FakeUsbDevice::wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

bool FakeUsbDevice::wait_until_drained(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // An endpoint counts as drained only when no chunk, part-read chunk or error is left in
        // its queue.
        return std::all_of(in_.begin(), in_.end(), [](const auto& q) { return q.second.empty(); });
    });
}

std::expected<void, UsbError> FakeUsbDevice::do_open() {
    std::lock_guard lock(mutex_);
    // Unplugging wins over a scripted open failure, which stays until fail_open gets no error;
    // counters move only on success.
    if (unplugged_)
        return std::unexpected(UsbError{"No such device (it may have been disconnected)", 0});
    if (open_error_)
        return std::unexpected(*open_error_);
    ++opens_;
    ++live_handles_;
    return {};
}

std::expected<void, UsbError> FakeUsbDevice::do_claim() {
    std::lock_guard lock(mutex_);
    // Every attempt is counted, failed ones included.
    ++claims_;
    if (!claim_errors_.empty()) {
        UsbError error = claim_errors_.front();
        claim_errors_.pop_front();
        return std::unexpected(std::move(error));
    }
    ++live_handles_;
    return {};
}

std::expected<void, UsbError> FakeUsbDevice::do_select_configuration() {
    std::lock_guard lock(mutex_);
    ++select_configurations_;
    if (select_error_)
        return std::unexpected(*select_error_);
    return {};
}

FakeUsbDevice::ControlResult FakeUsbDevice::do_control(ControlTransfer transfer) {
    std::optional<ControlResult> result;
    ControlHandler handler;
    common::Clock* clock = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The request is recorded and journaled before any outcome, even on an unplugged device.
        controls_.push_back(transfer);
        JournalEntry entry;
        entry.kind = JournalEntry::Kind::Control;
        entry.in = transfer.in;
        entry.request_type = transfer.request_type;
        entry.request = transfer.request;
        entry.length = transfer.length;
        entry.timeout = transfer.timeout;
        journal_locked(std::move(entry));
        changed_.notify_all();
        if (unplugged_)
            return std::unexpected(UsbTransferError::disconnected());
        clock = clock_;
        // The answer comes from, in order: unplugging, a script for this request code, the
        // handler, or the default of zero bytes for IN and none for OUT.
        auto it = scripted_controls_.find(transfer.request);
        if (it != scripted_controls_.end()) {
            if (it->second.error)
                result = std::unexpected(*it->second.error);
            else
                result = it->second.bytes;
            if (--it->second.times == 0)
                scripted_controls_.erase(it);
        }
        // The handler is copied and called after the lock is released, because it may call device
        // methods that take the same non-recursive mutex.
        handler = control_handler_;
    }
    if (!result) {
        if (handler)
            result = handler(transfer);
        else if (transfer.in)
            result = std::vector<std::uint8_t>(transfer.length, 0);
        else
            result = std::vector<std::uint8_t>{};
    }
    // A request that is never answered lasts its whole time-out.
    if (clock && !*result && result->error().kind == UsbTransferError::Kind::Cancelled)
        clock->sleep_for(transfer.timeout);
    return std::move(*result);
}

std::expected<FakeEndpoint, UsbError> FakeUsbDevice::do_open_endpoint(std::uint8_t address,
                                                                      EndpointType type) {
    std::lock_guard lock(mutex_);
    JournalEntry entry;
    entry.kind = JournalEntry::Kind::OpenEndpoint;
    entry.endpoint = address;
    entry.type = type;
    journal_locked(std::move(entry));
    // A scripted error for the address comes first. Matching then goes by endpoint number (low
    // four bits), then by the full address with its direction bit: with only 0x01 present, asking
    // for 0x81 gives kWrongEndpointDirection, 0x02 gives kNoSuchEndpoint, and 0x01 of another type
    // gives kWrongEndpointType.
    if (auto it = endpoint_errors_.find(address); it != endpoint_errors_.end())
        return std::unexpected(it->second);
    const FakeEndpoint* same_number = nullptr;
    for (const FakeEndpoint& e : endpoints_) {
        if ((e.address & 0x0F) != (address & 0x0F))
            continue;
        if (e.address == address) {
            if (e.type != type)
                return std::unexpected(UsbError{kWrongEndpointType, 0});
            ++live_handles_;
            // The caller gets a copy of the endpoint; the handle built from it lowers
            // live_handles_ again on release.
            return e;
        }
        same_number = &e;
    }
    return std::unexpected(UsbError{same_number ? kWrongEndpointDirection : kNoSuchEndpoint, 0});
}

// Called with `lock` held; the returned pointer is the queue's front chunk and stays valid only
// while the caller keeps the lock and does not pop it.
std::expected<FakeUsbDevice::InEvent*, UsbTransferError> FakeUsbDevice::next_in_event(
    std::unique_lock<std::mutex>& lock, std::uint8_t address, std::chrono::milliseconds timeout) {
    auto& queue = in_[address];
    const auto start = std::chrono::steady_clock::now();
    const bool ready =
        changed_.wait_for(lock, timeout, [&] { return unplugged_ || !queue.empty(); });
    // Unplugging wins over queued data, so a chunk pushed earlier is not read once the device is
    // unplugged.
    if (unplugged_)
        return std::unexpected(UsbTransferError::disconnected());
    if (!ready) {
        // Expired reads add real elapsed time from the steady clock, not the device's clock.
        ++expired_reads_;
        expired_read_time_ += std::chrono::steady_clock::now() - start;
        return std::unexpected(UsbTransferError::cancelled());
    }
    // An error event is removed as it is reported, so the next read goes on with the chunk behind
    // it.
    if (const std::optional<UsbTransferError> error = queue.front().error) {
        queue.pop_front();
        changed_.notify_all();
        return std::unexpected(*error);
    }
    return &queue.front();
}

std::expected<std::vector<std::uint8_t>, UsbTransferError> FakeUsbDevice::do_read(
    std::uint8_t address, std::size_t max_length, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto next = next_in_event(lock, address, timeout);
    if (!next)
        return std::unexpected(next.error());
    InEvent& event = **next;
    auto& queue = in_[address];
    std::vector<std::uint8_t> out;
    // A chunk larger than max_length is split: a 100-byte chunk read with 64 gives 64 bytes and
    // leaves 36 at the front.
    if (event.bytes.size() <= max_length) {
        out = std::move(event.bytes);
        queue.pop_front();
    } else {
        out.assign(event.bytes.begin(), event.bytes.begin() + static_cast<long>(max_length));
        event.bytes.erase(event.bytes.begin(), event.bytes.begin() + static_cast<long>(max_length));
    }
    changed_.notify_all();
    return out;
}

std::expected<std::vector<std::uint8_t>, UsbTransferError> FakeUsbDevice::do_read_packets(
    const FakeEndpoint& endpoint, std::size_t buffer_length, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto next = next_in_event(lock, endpoint.address, timeout);
    if (!next)
        return std::unexpected(next.error());
    InEvent& event = **next;
    auto& queue = in_[endpoint.address];
    // A packet size of 0 sends the chunk as one packet.
    const std::size_t packet = endpoint.max_packet == 0 ? event.bytes.size() : endpoint.max_packet;
    // Whole packets are taken until the buffer is full or the chunk ends; a packet that does not
    // fit the remaining buffer is an overflow, taken from the chunk all the same. With 64-byte
    // packets and a 100-byte chunk, a 64-byte buffer returns 64 and keeps 36. An 80-byte buffer
    // takes 64, then the 36-byte packet exceeds the 16 left, so all 100 are consumed and the read
    // fails with fault. A 128-byte buffer returns all 100.
    std::size_t taken = 0;
    bool overflow = false;
    while (taken < event.bytes.size()) {
        const std::size_t next = std::min(packet, event.bytes.size() - taken);
        overflow = next > buffer_length - taken;
        taken += next;
        if (overflow || taken == buffer_length)
            break;
    }
    std::vector<std::uint8_t> out(event.bytes.begin(),
                                  event.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken == event.bytes.size())
        queue.pop_front();
    else
        event.bytes.erase(event.bytes.begin(),
                          event.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    changed_.notify_all();
    if (overflow)
        return std::unexpected(UsbTransferError::fault());
    return out;
}

FakeUsbDevice::WriteResult FakeUsbDevice::do_write(std::uint8_t address,
                                                   std::span<const std::uint8_t> data,
                                                   std::chrono::milliseconds timeout) {
    EndpointWrite write{address, std::vector<std::uint8_t>(data.begin(), data.end())};
    WriteHandler handler;
    {
        std::unique_lock lock(mutex_);
        // A refused write is counted once when it first meets the refusal, whether or not it is
        // later taken; one that times out is not recorded as a write.
        if (refusing_[address]) {
            ++refused_writes_[address];
            const bool taken =
                changed_.wait_for(lock, timeout, [&] { return unplugged_ || !refusing_[address]; });
            if (!taken)
                return std::unexpected(UsbTransferError::cancelled());
        }
        // Unplugging is checked after any wait, so a write that was waiting fails as disconnected.
        if (unplugged_)
            return std::unexpected(UsbTransferError::disconnected());
        writes_.push_back(write);
        handler = write_handler_;
    }
    changed_.notify_all();
    // The write is already recorded when the handler runs outside the lock, and the handler's
    // result, error or not, is what the caller gets.
    if (handler)
        return handler(write);
    return data.size();
}

std::expected<void, UsbError> FakeUsbDevice::do_clear_halt(std::uint8_t address) {
    std::lock_guard lock(mutex_);
    // Every call is counted and journaled, even one that then fails; unplugging fails it ahead of
    // a scripted error.
    ++clear_halts_[address];
    JournalEntry entry;
    entry.kind = JournalEntry::Kind::ClearHalt;
    entry.endpoint = address;
    journal_locked(std::move(entry));
    if (unplugged_)
        return std::unexpected(UsbError{kClearHaltFailed, 0});
    if (auto it = clear_halt_errors_.find(address); it != clear_halt_errors_.end())
        return std::unexpected(it->second);
    return {};
}

void FakeUsbDevice::handle_released() {
    {
        std::lock_guard lock(mutex_);
        --live_handles_;
    }
    // Wakes any thread waiting on changed_ after the count drops.
    changed_.notify_all();
}

// --- the host ---

std::shared_ptr<FakeUsbDevice> FakeUsbHost::add_device(std::uint16_t vendor_id,
                                                       std::uint16_t product_id,
                                                       std::optional<std::string> serial) {
    auto device = std::make_shared<FakeUsbDevice>(vendor_id, product_id, std::move(serial));
    std::lock_guard lock(mutex_);
    // The host shares ownership, so a device removed later lives on while handles or listings
    // still hold it.
    devices_.push_back(device);
    return device;
}

void FakeUsbHost::remove_device(const std::shared_ptr<FakeUsbDevice>& device) {
    std::lock_guard lock(mutex_);
    // Removed devices drop out of later listings, and open refuses them even through an older
    // listing.
    std::erase(devices_, device);
}

void FakeUsbHost::fail_listing(std::optional<UsbError> error) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(error);
}

void FakeUsbHost::on_listing(std::function<void(FakeUsbHost&)> hook) {
    std::lock_guard lock(mutex_);
    listing_hook_ = std::move(hook);
}

std::size_t FakeUsbHost::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::size_t FakeUsbHost::listing_opens() const {
    std::lock_guard lock(mutex_);
    return listing_opens_;
}

std::expected<std::vector<UsbDeviceInfo>, UsbError> FakeUsbHost::list_devices(
    const SerialQuery& serials) {
    // Every call counts as a listing, including ones that then fail on listing_error_.
    std::function<void(FakeUsbHost&)> hook;
    {
        std::lock_guard lock(mutex_);
        ++listings_;
        hook = listing_hook_;
    }
    // The hook runs before the host lock is taken, so it may add or remove devices or change
    // product ids, and this listing then shows the change.
    if (hook)
        hook(*this);
    std::lock_guard lock(mutex_);
    if (listing_error_)
        return std::unexpected(*listing_error_);
    std::vector<UsbDeviceInfo> out;
    // Each device call here takes the device's own mutex while the host's is held; the device code
    // takes no host lock.
    for (const auto& device : devices_) {
        if (device->unplugged())
            continue;
        const std::uint16_t product_id = device->product_id();
        std::optional<std::string> serial;
        // A serial is read only for vendor and product ids the query asks for; devices without one
        // come out with no serial.
        if (serials.wants(device->vendor_id(), product_id)) {
            serial = device->read_serial_for_listing();
            listing_opens_ += serial ? 1 : 0;
        }
        // The handle shares ownership of the device while pointing at it, so open can find it by
        // address.
        out.push_back(UsbDeviceInfo{device->vendor_id(), product_id, std::move(serial),
                                    std::shared_ptr<const void>(device, device.get())});
    }
    return out;
}

std::expected<std::unique_ptr<UsbDevice>, UsbError> FakeUsbHost::open(const UsbDeviceInfo& info) {
    std::shared_ptr<FakeUsbDevice> device;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) {
            // Matched by pointer among devices still on the host; info from an older listing of a
            // removed device finds nothing.
            if (d.get() == info.handle.get())
                device = d;
        }
    }
    if (!device)
        return std::unexpected(UsbError{"No such device (it may have been disconnected)", 0});
    // The device's open can still refuse it, for instance when it is unplugged or an open failure
    // is scripted.
    auto opened = device->do_open();
    if (!opened)
        return std::unexpected(opened.error());
    return std::make_unique<FakeUsbDeviceHandle>(device);
}

}  // namespace sim
