#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "flashnode/core/can_bus.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/simulated_node.hpp"

namespace sim {

struct ApexModuleConfig {
    // 0x1101 and 0x1181 are the running mode; any other id is the bootloader.
    std::uint16_t product_id = 0x1101;
    std::optional<std::string> serial;
    // After RECONNECT the module is listed under `running_product_id` once `reappears_after` of
    // the clock's time has passed (checked at each listing); never when empty.
    std::uint16_t running_product_id = 0x1101;
    std::optional<std::chrono::nanoseconds> reappears_after = std::chrono::milliseconds(300);
    // Every mode-switch request fails with this, though RECONNECT still takes effect. Cancelled
    // (a request that times out) moves the clock on by the request's time-out.
    std::optional<UsbTransferError> switch_error;
    std::uint16_t msg_in_packet_size = 64;
    // data-in's packet size, and whether it models the bus at packet level (see FakeEndpoint).
    std::uint16_t data_in_packet_size = 64;
    bool data_in_packets = false;
    std::vector<std::uint8_t> reply{0x00, 0x00, 0x00, 0x00};  // answer to each command
};

// The module's record of one frame as it sends it on data-in, with its 24-bit time.
std::vector<std::uint8_t> apex_module_record(const CanFrame& frame, std::uint32_t module_time,
                                             bool remote = false);

// An apex USB module on a FakeUsbHost: the five endpoints, the mode switch (RECONNECT makes it
// come back in running mode after a chosen time of `clock`, or never), a reply on msg-in to each
// command on msg-out, and, when it hosts a SimulatedNode, the bus behind it: each record
// written to data-out goes to the node and its answers come back at once as records on data-in
// (the node's answer delays are not modelled). Keep it alive until the adapter is gone; the
// module leaves the host with it.
class ApexModuleModel {
  public:
    static constexpr std::uint8_t kMsgOut = 0x02;
    static constexpr std::uint8_t kMsgIn = 0x82;
    static constexpr std::uint8_t kDataOut = 0x01;
    static constexpr std::uint8_t kDataIn = 0x81;
    static constexpr std::uint8_t kStatIn = 0x83;

    ApexModuleModel(FakeUsbHost& host, common::Clock& clock, ApexModuleConfig config = {});
    ~ApexModuleModel();
    ApexModuleModel(const ApexModuleModel&) = delete;
    ApexModuleModel& operator=(const ApexModuleModel&) = delete;

    FakeUsbDevice& device() { return *device_; }

    // The next command with code `code` fails on msg-out, or its reply fails on msg-in.
    void fail_send(std::uint8_t code, UsbTransferError error);
    void fail_reply(std::uint8_t code, UsbTransferError error);
    void host_node(SimulatedNode& node);

    // Every command written to msg-out, in order.
    std::vector<std::vector<std::uint8_t>> commands() const;
    // Every record written to data-out, in order.
    std::vector<std::vector<std::uint8_t>> data_records() const;
    std::optional<common::Clock::time_point> reconnected_at() const;
    // Bus frames the hosted node received (decoded from data-out).
    std::size_t frames_to_node() const;

  private:
    FakeUsbDevice::WriteResult on_write(const EndpointWrite& write);
    void on_listing();

    common::Clock& clock_;
    FakeUsbHost& host_;
    ApexModuleConfig config_;
    std::shared_ptr<FakeUsbDevice> device_;

    mutable std::mutex mutex_;
    std::map<std::uint8_t, UsbTransferError> send_failures_;
    std::map<std::uint8_t, UsbTransferError> reply_failures_;
    SimulatedNode* node_ = nullptr;
    std::optional<common::Clock::time_point> reconnected_at_;
    std::size_t frames_to_node_ = 0;
};

}  // namespace sim
