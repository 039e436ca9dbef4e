#pragma once

// The scripting side of the fake PCAN-Basic library that the test tree builds as
// libpcanbasic.so. The library exports the five channel functions the summit back-end calls and
// `fake_pcan_control`, through which a test in the same process scripts it; a child process
// scripts it through the environment (FAKE_PCAN_NODE, below).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "sim/simulated_node.hpp"

namespace sim {

// Statuses the fake answers with.
inline constexpr std::uint32_t kPcanOk = 0;
inline constexpr std::uint32_t kPcanQueueEmpty = 0x20;
inline constexpr std::uint32_t kPcanFailure = 0x1;
inline constexpr std::uint32_t kPcanNotInitialised = 0x40000;  // a call on no open channel

// Message types of the library's message record.
inline constexpr std::uint8_t kPcanStandard = 0x00;
inline constexpr std::uint8_t kPcanRemote = 0x01;
inline constexpr std::uint8_t kPcanExtended = 0x02;
inline constexpr std::uint8_t kPcanStatus = 0x80;

struct FakePcanMessage {
    std::uint32_t id = 0;
    std::uint8_t type = kPcanStandard;
    std::uint8_t len = 0;
    std::array<std::uint8_t, 8> data{};

    bool operator==(const FakePcanMessage&) const = default;
};

// With FAKE_PCAN_NODE set to a file path, the library puts a simulated node (the default
// NodeConfig, in real time) behind the channel when it is initialised, and writes every block
// the node received as program data, concatenated, to that file when the channel is
// uninitialised.
inline constexpr const char* kFakePcanNodeVariable = "FAKE_PCAN_NODE";

class FakePcanControl {
  public:
    enum class Call : std::uint8_t { Initialize, GetValue };

    // Forgets every script, record and hosted node.
    virtual void reset() = 0;
    // The status `call` answers from now on (kPcanOk until set).
    virtual void set_status(Call call, std::uint32_t status) = 0;
    // What the next CAN_Read calls answer, in order, before anything of the hosted node: a
    // status and, with kPcanOk, the message delivered.
    virtual void queue_read(std::uint32_t status, const FakePcanMessage& message = {}) = 0;
    // The next `count` writes answer `status`; they are recorded all the same.
    virtual void fail_writes(std::size_t count, std::uint32_t status = kPcanFailure) = 0;
    // Puts a node behind the channel: every written frame reaches it at `clock`'s time, and its
    // answers are read once they are due. `clock` must outlive the node.
    virtual SimulatedNode& host_node(const NodeConfig& config, common::Clock& clock) = 0;
    virtual SimulatedNode* node() = 0;

    // Every call but CAN_Read, in order, as text: "CAN_Initialize(0x51, 0x001C, 5, 0, 0)",
    // "CAN_GetValue(0x51, 3, 00000000, 4)" (the buffer's bytes as the call found them),
    // "CAN_Write(0x51)", "CAN_Uninitialize(0x51)".
    virtual std::vector<std::string> calls() const = 0;
    virtual std::size_t reads() const = 0;
    // The record of every write, failed ones included.
    virtual std::vector<FakePcanMessage> writes() const = 0;

  protected:
    virtual ~FakePcanControl() = default;
};

}  // namespace sim
