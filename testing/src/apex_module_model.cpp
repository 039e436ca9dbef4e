/*
 * Plays an Apex module on a fake USB host: the constructor adds a device with five endpoints and
 * routes its control requests, its writes and the host's listings back into this model, and the
 * destructor unhooks them. A command on the message OUT endpoint is answered with the configured
 * reply on message IN, unless a one-shot failure is scripted for its code. A 16-byte record on
 * data OUT becomes a bus frame for the hosted node, and the node's frame answers return on data
 * IN. The recorded reconnect time lets a later listing show the running product id.
 */
#include "sim/apex_module_model.hpp"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kReconnect = 0xB6;

// Big-endian `width` bytes of `value` at `at`.
void put_be(std::vector<std::uint8_t>& out, std::size_t at, std::size_t width,
            std::uint32_t value) {
    for (std::size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

std::uint32_t get_be(const std::vector<std::uint8_t>& in, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | in[at + i];
    return value;
}

// A host record (16 bytes) as the bus frame it stands for.
std::optional<CanFrame> bus_frame_of(const std::vector<std::uint8_t>& record) {
    if (record.size() != 16)
        return std::nullopt;
    const bool extended = (record[0] & 0x80) != 0;
    const std::size_t length = std::min<std::size_t>(record[0] & 0x0F, 8);
    const std::size_t data_at = extended ? 5 : 3;
    CanFrame frame;
    frame.extended = extended;
    // The id is stored left-aligned: a standard id 0x123 becomes 0x123 << 5 = 0x2460 in bytes 1-2
    // and is read back as 0x2460 >> 5; an extended id is shifted left by 3 across bytes 1-4.
    frame.id = extended ? get_be(record, 1, 4) >> 3 : get_be(record, 1, 2) >> 5;
    frame.data.assign(record.begin() + static_cast<long>(data_at),
                      record.begin() + static_cast<long>(data_at + length));
    return frame;
}

}  // namespace

// Builds the 16-byte record: a flag and length byte, the id field, up to 8 data bytes (more are
// cut off), and the module time's low 24 bits in bytes 13-15. An extended frame's 8 data bytes end
// at byte 12, just before the time.
std::vector<std::uint8_t> apex_module_record(const CanFrame& frame, std::uint32_t module_time,
                                             bool remote) {
    std::vector<std::uint8_t> record(16, 0);
    const std::size_t length = std::min<std::size_t>(frame.data.size(), 8);
    record[0] =
        static_cast<std::uint8_t>(length | (frame.extended ? 0x80 : 0) | (remote ? 0x40 : 0));
    std::size_t data_at = 3;
    if (frame.extended) {
        put_be(record, 1, 4, frame.id << 3);
        data_at = 5;
    } else {
        put_be(record, 1, 2, (frame.id & 0x7FF) << 5);
    }
    std::copy_n(frame.data.begin(), length, record.begin() + static_cast<long>(data_at));
    put_be(record, 13, 3, module_time & 0xFFFFFF);
    return record;
}

ApexModuleModel::ApexModuleModel(FakeUsbHost& host, common::Clock& clock, ApexModuleConfig config)
    : clock_(clock), host_(host), config_(std::move(config)) {
    device_ = host_.add_device(0x0878, config_.product_id, config_.serial);
    device_->add_endpoint({kMsgOut, EndpointType::Bulk, 64});
    device_->add_endpoint({kMsgIn, EndpointType::Bulk, config_.msg_in_packet_size});
    device_->add_endpoint({kDataOut, EndpointType::Bulk, 64});
    device_->add_endpoint(
        {kDataIn, EndpointType::Bulk, config_.data_in_packet_size, config_.data_in_packets});
    device_->add_endpoint({kStatIn, EndpointType::Interrupt, 16});
    // A mode-switch request that times out costs the open its time-out.
    device_->use_clock(&clock_);
    // The reconnect request is timed only when sent OUT. When switch_error is set it fails every
    // control request, not only that one; otherwise an IN request gets as many zero bytes as it
    // asked for.
    device_->on_control([this](const ControlTransfer& transfer) -> FakeUsbDevice::ControlResult {
        if (!transfer.in && transfer.request == kReconnect) {
            std::lock_guard lock(mutex_);
            reconnected_at_ = clock_.now();
        }
        if (config_.switch_error)
            return std::unexpected(*config_.switch_error);
        return std::vector<std::uint8_t>(transfer.in ? transfer.length : 0, 0);
    });
    device_->on_write([this](const EndpointWrite& write) { return on_write(write); });
    host_.on_listing([this](FakeUsbHost&) { on_listing(); });
}

ApexModuleModel::~ApexModuleModel() {
    // Handles the back-end still holds keep the device alive, so the hooks that capture this model
    // are cleared before the device leaves the host's listing.
    device_->on_control(nullptr);
    device_->use_clock(nullptr);
    device_->on_write(nullptr);
    host_.on_listing(nullptr);
    host_.remove_device(device_);
}

void ApexModuleModel::fail_send(std::uint8_t code, UsbTransferError error) {
    std::lock_guard lock(mutex_);
    // A later call for the same code replaces the pending failure; on_write erases it after one
    // use.
    send_failures_.insert_or_assign(code, error);
}

void ApexModuleModel::fail_reply(std::uint8_t code, UsbTransferError error) {
    std::lock_guard lock(mutex_);
    reply_failures_.insert_or_assign(code, error);
}

void ApexModuleModel::host_node(SimulatedNode& node) {
    std::lock_guard lock(mutex_);
    node_ = &node;
}

std::vector<std::vector<std::uint8_t>> ApexModuleModel::commands() const {
    std::vector<std::vector<std::uint8_t>> out;
    // The device records a write before its handler runs, so a command failed by fail_send is
    // listed too.
    for (const EndpointWrite& write : device_->writes()) {
        if (write.endpoint == kMsgOut)
            out.push_back(write.data);
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> ApexModuleModel::data_records() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const EndpointWrite& write : device_->writes()) {
        if (write.endpoint == kDataOut)
            out.push_back(write.data);
    }
    return out;
}

std::optional<common::Clock::time_point> ApexModuleModel::reconnected_at() const {
    std::lock_guard lock(mutex_);
    return reconnected_at_;
}

std::size_t ApexModuleModel::frames_to_node() const {
    std::lock_guard lock(mutex_);
    return frames_to_node_;
}

void ApexModuleModel::on_listing() {
    std::optional<common::Clock::time_point> since = reconnected_at();
    // Runs from the host's listing hook before the list is built; nothing changes before a
    // reconnect request or without reappears_after.
    if (since && config_.reappears_after && clock_.now() - *since >= *config_.reappears_after)
        device_->set_product_id(config_.running_product_id);
}

FakeUsbDevice::WriteResult ApexModuleModel::on_write(const EndpointWrite& write) {
    if (write.endpoint == kMsgOut && !write.data.empty()) {
        const std::uint8_t code = write.data[0];
        std::optional<UsbTransferError> reply_error;
        {
            std::lock_guard lock(mutex_);
            // A send failure fails the write itself and queues no reply; a reply failure lets the
            // write pass and queues its error where the reply would go.
            if (auto it = send_failures_.find(code); it != send_failures_.end()) {
                const UsbTransferError error = it->second;
                send_failures_.erase(it);
                return std::unexpected(error);
            }
            if (auto it = reply_failures_.find(code); it != reply_failures_.end()) {
                reply_error = it->second;
                reply_failures_.erase(it);
            }
        }
        if (reply_error)
            device_->push_in_error(kMsgIn, *reply_error);
        else
            device_->push_in(kMsgIn, config_.reply);
        return write.data.size();
    }
    if (write.endpoint == kDataOut) {
        std::vector<std::uint8_t> answer;
        {
            std::lock_guard lock(mutex_);
            // The node is asked while the model's lock is held, so host_node cannot swap it
            // mid-frame; a record of any length but 16 reaches no node.
            const auto frame = bus_frame_of(write.data);
            if (node_ && frame) {
                ++frames_to_node_;
                const auto now = clock_.now();
                // Milliseconds since the clock's epoch; apex_module_record keeps the low 24 bits,
                // which wrap after 16,777,216 ms.
                const auto module_time = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                        .count());
                for (const Reply& reply : node_->on_frame(*frame, now)) {
                    if (reply.kind != Reply::Kind::Frame)
                        continue;
                    const auto record = apex_module_record(reply.frame, module_time);
                    answer.insert(answer.end(), record.begin(), record.end());
                }
            }
        }
        // All frame answers to one write go back as a single IN chunk of 16-byte records; replies
        // of other kinds are skipped.
        if (!answer.empty())
            device_->push_in(kDataIn, std::move(answer));
    }
    return write.data.size();
}

}  // namespace sim
