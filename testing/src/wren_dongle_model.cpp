/*
 * Models a USB CAN adapter on a FakeUsbDevice. It registers a bulk OUT and a bulk IN endpoint,
 * answers vendor control requests for info, bit timing constants, bit timing and mode, and records
 * what the host configures. Frame records written to the OUT endpoint are parsed, recorded, and
 * handed to a hosted SimulatedNode. The node's frame replies are encoded as records and pushed
 * onto the IN endpoint. A mutex guards the recorded state and the hosted node and clock pointers,
 * which the callbacks and the query methods share.
 */
#include "sim/wren_dongle_model.hpp"

#include <utility>

#include "common/bytes.hpp"

namespace sim {

using wren::protocol::FrameRecord;

namespace {

constexpr std::uint8_t kGetInfo = 1;
constexpr std::uint8_t kSetBitTiming = 2;
constexpr std::uint8_t kSetMode = 4;
constexpr std::uint8_t kGetBitTimingConstants = 6;
constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kBulkIn = 0x81;

}  // namespace

// 12 bytes: firmware version in bytes 0-2, protocol version in byte 4, and bytes 3 and 5-7 left
// zero.
std::vector<std::uint8_t> wren_info_reply(const WrenDongleIdentity& identity) {
    std::vector<std::uint8_t> reply(12, 0);
    reply[0] = identity.firmware_major;
    reply[1] = identity.firmware_minor;
    reply[2] = identity.firmware_patch;
    reply[4] = identity.protocol_version;
    common::write_u32_le(reply, 8, 0x00C0FFEE);  // not read by the host
    return reply;
}

// Only the CAN clock in bytes 0-3 is filled; the other 28 bytes stay zero.
std::vector<std::uint8_t> wren_bit_timing_constants_reply(std::uint32_t can_clock) {
    std::vector<std::uint8_t> reply(32, 0);
    common::write_u32_le(reply, 0, can_clock);
    return reply;
}

WrenDongleModel::WrenDongleModel(std::shared_ptr<FakeUsbDevice> device, WrenDongleIdentity identity,
                                 std::uint16_t max_packet, bool packet_level)
    : device_(std::move(device)), identity_(identity) {
    // Both endpoints use max_packet; packet_level is passed only for the IN endpoint.
    device_->add_endpoint({kBulkOut, EndpointType::Bulk, max_packet});
    device_->add_endpoint({kBulkIn, EndpointType::Bulk, max_packet, packet_level});
    // The callbacks capture this, so the model must outlive the device's use of them.
    device_->on_control([this](const ControlTransfer& t) { return on_control(t); });
    device_->on_write([this](const EndpointWrite& w) { return on_write(w); });
}

// Until host is called, written frames are recorded but get no answers. The node and clock must
// stay alive while writes may arrive.
void WrenDongleModel::host(SimulatedNode& node, common::Clock& clock) {
    std::lock_guard lock(mutex_);
    node_ = &node;
    clock_ = &clock;
}

std::vector<std::uint8_t> WrenDongleModel::modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
}

std::optional<wren::protocol::BitTiming> WrenDongleModel::bit_timing() const {
    std::lock_guard lock(mutex_);
    return bit_timing_;
}

std::vector<FrameRecord> WrenDongleModel::records_heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

std::size_t WrenDongleModel::records_answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

// Info and constants read only identity_, so they take no lock. A bit timing payload under 16
// bytes, or an empty mode payload, is acknowledged but ignored. Unknown requests stall.
FakeUsbDevice::ControlResult WrenDongleModel::on_control(const ControlTransfer& transfer) {
    switch (transfer.request) {
        case kGetInfo:
            return wren_info_reply(identity_);
        case kGetBitTimingConstants:
            return wren_bit_timing_constants_reply(identity_.can_clock);
        case kSetBitTiming:
            if (transfer.data.size() >= 16) {
                std::lock_guard lock(mutex_);
                bit_timing_ = wren::protocol::BitTiming{
                    common::read_u32_le(transfer.data, 0), common::read_u32_le(transfer.data, 4),
                    common::read_u32_le(transfer.data, 8), common::read_u32_le(transfer.data, 12)};
            }
            return std::vector<std::uint8_t>{};
        case kSetMode:
            if (!transfer.data.empty()) {
                std::lock_guard lock(mutex_);
                modes_.push_back(transfer.data[0]);
            }
            return std::vector<std::uint8_t>{};
        default:
            return std::unexpected(UsbTransferError::stall());
    }
}

FakeUsbDevice::WriteResult WrenDongleModel::on_write(const EndpointWrite& write) {
    // Writes to other endpoints, and records that fail to parse, are reported fully written but
    // otherwise ignored.
    if (write.endpoint != kBulkOut)
        return write.data.size();
    const auto record = wren::protocol::parse_frame_record(write.data);
    if (!record)
        return write.data.size();
    std::vector<std::vector<std::uint8_t>> answers;
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(*record);
        if (node_ == nullptr)
            return write.data.size();
        // At most 8 data bytes are taken, even if the record's length says more.
        const std::size_t length = std::min<std::size_t>(record->length, 8);
        const CanFrame frame{
            std::vector<std::uint8_t>(record->data.begin(),
                                      record->data.begin() + static_cast<std::ptrdiff_t>(length)),
            record->can_id, (record->flags & wren::protocol::kFlagExtended) != 0};
        for (const Reply& reply : node_->on_frame(frame, clock_->now())) {
            // Only frame replies become records; the node's receive and send errors are dropped.
            if (reply.kind != Reply::Kind::Frame)
                continue;
            FrameRecord answer = wren::protocol::build_frame_record(
                reply.frame.id, reply.frame.extended ? wren::protocol::kFlagExtended : 0,
                static_cast<std::uint8_t>(reply.frame.data.size()), reply.frame.data, 0);
            // device_time holds a running count of answers, starting at 1, instead of a time.
            answer.device_time = static_cast<std::uint32_t>(++answered_);
            const auto bytes = wren::protocol::encode_frame_record(answer);
            answers.emplace_back(bytes.begin(), bytes.end());
        }
    }
    // Pushed outside the model's lock: the device takes its own.
    for (auto& bytes : answers)
        device_->push_in(kBulkIn, std::move(bytes));
    return write.data.size();
}

}  // namespace sim
