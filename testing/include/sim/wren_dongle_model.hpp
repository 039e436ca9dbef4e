#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/simulated_node.hpp"
#include "wren/protocol/control.hpp"
#include "wren/protocol/frame_record.hpp"

namespace sim {

// What a Wren dongle tells about itself: firmware version and protocol version (GET_INFO), CAN
// clock (GET_BT_CONST).
struct WrenDongleIdentity {
    std::uint8_t firmware_major = 1;
    std::uint8_t firmware_minor = 0;
    std::uint8_t firmware_patch = 12;
    std::uint8_t protocol_version = 1;
    std::uint32_t can_clock = 48'000'000;
};

// The 12-byte GET_INFO and 32-byte GET_BT_CONST replies of a dongle.
std::vector<std::uint8_t> wren_info_reply(const WrenDongleIdentity& identity);
std::vector<std::uint8_t> wren_bit_timing_constants_reply(std::uint32_t can_clock);

// Plays a Wren dongle on a fake USB device: bulk endpoints 0x01 (OUT) and 0x81 (IN) of
// `max_packet` bytes (0x81 at packet level when `packet_level` is set, see FakeEndpoint), the
// answers to GET_INFO and GET_BT_CONST, and a record of the bit timing
// and modes it was set to. With a node hosted, every 80-byte record written to 0x01 reaches
// the node, and each frame it answers comes back on 0x81 as one record, at once (the node's
// answer delays and its receive and send errors are not played). The model must outlive every
// use of the device.
class WrenDongleModel {
  public:
    explicit WrenDongleModel(std::shared_ptr<FakeUsbDevice> device,
                             WrenDongleIdentity identity = {}, std::uint16_t max_packet = 64,
                             bool packet_level = false);
    WrenDongleModel(const WrenDongleModel&) = delete;
    WrenDongleModel& operator=(const WrenDongleModel&) = delete;

    // `node` and `clock` (the node's time) must outlive every use of the device.
    void host(SimulatedNode& node, common::Clock& clock);

    FakeUsbDevice& device() { return *device_; }
    // The mode byte of every SET_MODE, in order.
    std::vector<std::uint8_t> modes() const;
    std::optional<wren::protocol::BitTiming> bit_timing() const;
    // Records written to 0x01 that parsed, in order.
    std::vector<wren::protocol::FrameRecord> records_heard() const;
    std::size_t records_answered() const;

  private:
    FakeUsbDevice::ControlResult on_control(const ControlTransfer& transfer);
    FakeUsbDevice::WriteResult on_write(const EndpointWrite& write);

    std::shared_ptr<FakeUsbDevice> device_;
    const WrenDongleIdentity identity_;

    mutable std::mutex mutex_;
    SimulatedNode* node_ = nullptr;
    common::Clock* clock_ = nullptr;
    std::vector<std::uint8_t> modes_;
    std::optional<wren::protocol::BitTiming> bit_timing_;
    std::vector<wren::protocol::FrameRecord> heard_;
    std::size_t answered_ = 0;
};

}  // namespace sim
