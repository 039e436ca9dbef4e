/*
 * Exercises open_adapter for the kinds that need no hardware fake: the virtual demo adapter, a
 * SocketCAN interface that does not exist, and a wren-net address that cannot be parsed. Each call
 * passes a config, a bit rate, a mode flag and a clock. The tests check either the opened
 * adapter's identity and timing, or the error kind and text. The virtual clock shows that no time
 * is spent on a failed open.
 */
#include "wren/adapter/factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterError;
using wren::adapter::AdapterKind;
using wren::adapter::open_adapter;

// Bit rates from 0 up to the largest 32-bit value. Running the virtual and SocketCAN kinds against
// each of them shows that the rate does not decide success or failure.
constexpr std::uint32_t bit_rates[] = {0, 33333, 125000, 1000000, 0xFFFFFFFF};

TEST(OpenAdapter, VirtualOpensForAnyBitRateAndModeWithItsName) {
    for (const std::uint32_t bit_rate : bit_rates) {
        for (const bool mode_flag : {false, true}) {
            SCOPED_TRACE(testing::Message() << bit_rate << " " << mode_flag);
            sim::VirtualClock clock;
            auto opened = open_adapter(AdapterConfig{AdapterKind::Virtual, {}, {}}, bit_rate,
                                       mode_flag, clock);
            ASSERT_TRUE(opened.has_value());
            const auto& adapter = **opened;
            EXPECT_EQ(adapter.name(), "Virtual CAN (demo)");
            EXPECT_EQ(adapter.firmware_version(), std::nullopt);
            EXPECT_EQ(adapter.serial_number(), std::nullopt);
            EXPECT_FALSE(adapter.is_wren_backend());
        }
    }
}

// The demo adapter first delivers three frames, then a frame with id 0x182. Waiting for that frame
// moves the given virtual clock by exactly 100 ms, which shows the adapter keeps time on that
// clock.
TEST(OpenAdapter, VirtualKeepsTimeWithTheGivenClock) {
    sim::VirtualClock clock;
    auto opened = open_adapter(AdapterConfig{AdapterKind::Virtual, {}, {}}, 125000, false, clock);
    ASSERT_TRUE(opened.has_value());
    auto& adapter = **opened;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(adapter.recv(1ms).has_value());  // boot-ups

    auto pdo = adapter.recv(1s);
    ASSERT_TRUE(pdo.has_value());
    EXPECT_EQ(pdo->frame.id.value, 0x182u);
    EXPECT_EQ(clock.elapsed(), 100ms);
}

// On Linux the kind opens a CAN socket on the named interface, and none of these names one
// here; elsewhere it is refused.
TEST(OpenAdapter, SocketCanFailsAtOnceWhateverPortAndBitRate) {
    for (const std::string port : {"nocan0", "vcan9", "1"}) {
        for (const std::uint32_t bit_rate : bit_rates) {
            SCOPED_TRACE(testing::Message() << '"' << port << "\" " << bit_rate);
            sim::VirtualClock clock;
            auto opened = open_adapter(AdapterConfig{AdapterKind::SocketCan, port, {}}, bit_rate,
                                       false, clock);
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind, AdapterError::Kind::NotFound);
#if defined(__linux__)
            EXPECT_THAT(
                wren::adapter::format_adapter_error(opened.error()),
                testing::StartsWith("adapter not found: SocketCAN interface " + port + ": "));
#else
            EXPECT_EQ(wren::adapter::format_adapter_error(opened.error()),
                      "adapter not found: SocketCAN is only available on Linux.");
#endif
            // A failed open spends no time on the clock.
            EXPECT_EQ(clock.elapsed(), 0ns);
        }
    }
}

// The port text is parsed as an address first. A leading space makes it invalid, and the protocol
// error quotes the text exactly as given, space included.
TEST(OpenAdapter, WrenNetConnectsToThePortTextsAddress) {
    sim::VirtualClock clock;
    auto opened = open_adapter(AdapterConfig{AdapterKind::WrenNet, " W1:x", std::nullopt}, 125000,
                               false, clock);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AdapterError::protocol("bad W1 URI:  W1:x"));
}

}  // namespace
