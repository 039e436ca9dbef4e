#pragma once

// Shared pieces of the SDO client suites: a client on a scripted bus in virtual time, and wire
// traces written as hexadecimal text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flashnode/core/sdo_client.hpp"
#include "sim/scripted_bus.hpp"
#include "sim/virtual_clock.hpp"

namespace sdo_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using flashnode::core::CanError;
using flashnode::core::CanFrame;
using flashnode::core::SdoClient;
using flashnode::core::SdoError;

inline constexpr std::uint8_t kNode = 5;
inline constexpr std::uint32_t kRequestId = 0x605;
inline constexpr std::uint32_t kResponseId = 0x585;

// "40 00 10 00" -> {0x40, 0x00, 0x10, 0x00}
inline Bytes bytes(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string item;
    while (in >> item)
        out.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    return out;
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    for (const auto b : data)
        out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

inline CanFrame node_frame(const std::string& data, std::uint32_t id = kResponseId) {
    return CanFrame{bytes(data), id, false};
}

// One SDO client for node 5 (request 0x605, response 0x585 by default) on a scripted bus.
class Harness {
  public:
    explicit Harness(std::chrono::nanoseconds timeout = 1s, std::uint16_t rx_base = 0x580)
        : client(timeout, 0x600, rx_base, kNode, std::make_unique<sim::ScriptedBus>(clock), clock) {
    }

    sim::VirtualClock clock;
    SdoClient client;

    sim::ScriptedBus& bus() { return static_cast<sim::ScriptedBus&>(*client.bus); }

    // A frame of the node that arrives `delay` from now.
    void answer(const std::string& data, std::chrono::nanoseconds delay = 1ms) {
        bus().queue(node_frame(data), delay);
    }

    // Every sent frame's data as hexadecimal text; every one must be an 8-byte standard frame
    // on the request identifier.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& s : bus().sent()) {
            EXPECT_EQ(s.frame.id, kRequestId);
            EXPECT_FALSE(s.frame.extended);
            EXPECT_EQ(s.frame.data.size(), 8u);
            out.push_back(hex(s.frame.data));
        }
        return out;
    }

    // Send times, counted from the start of the test.
    std::vector<std::chrono::nanoseconds> send_times() {
        std::vector<std::chrono::nanoseconds> out;
        for (const auto& s : bus().sent())
            out.push_back(s.at - start_);
        return out;
    }

  private:
    const sim::VirtualClock::time_point start_ = clock.now();
};

// One request of a wire trace and the node's frames in answer to it (none for the segments of
// a sub-block before its last).
struct Exchange {
    std::string request;
    std::vector<std::string> answers;
};

// Plays the node of a wire trace: each request must be the next one of the trace, and its
// answers arrive 1 ms apart, the first 1 ms after it.
inline void play_trace(sim::ScriptedBus& bus, std::vector<Exchange> trace) {
    auto next = std::make_shared<std::size_t>(0);
    bus.set_responder([trace = std::move(trace), next](const CanFrame& sent, sim::ScriptedBus& b) {
        if (*next >= trace.size()) {
            ADD_FAILURE() << "request beyond the trace: " << hex(sent.data);
            return;
        }
        const Exchange& step = trace[(*next)++];
        EXPECT_EQ(hex(sent.data), step.request) << "request " << *next;
        auto delay = 1ms;
        for (const auto& answer : step.answers) {
            b.queue(node_frame(answer), delay);
            delay += 1ms;
        }
    });
}

inline std::vector<std::string> requests_of(const std::vector<Exchange>& trace) {
    std::vector<std::string> out;
    for (const auto& step : trace)
        out.push_back(step.request);
    return out;
}

}  // namespace sdo_test
