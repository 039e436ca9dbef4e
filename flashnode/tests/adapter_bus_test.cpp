/*
 * Tests AdapterBus, which sits on a CanAdapter it owns, turns CanFrame into AdapterFrame and back,
 * and maps each AdapterError to a CanError. FakeAdapter runs in virtual time: it answers sends
 * from a script and receives from timed arrivals, and it records every frame, send time and
 * receive time-out the bus hands it. Tests can therefore check several things: conversion,
 * validation before anything reaches the adapter, retries while the transmit queue is full, one
 * receive deadline shared across skipped frames, and error mapping. The fixture moves the fake
 * into the bus and keeps only a raw pointer for inspection. The last test checks that destroying
 * the bus destroys the adapter.
 */
#include "adapter_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using flashnode::AdapterBus;
using flashnode::map_adapter_error_to_can_error;
using flashnode::core::CanError;
using flashnode::core::CanFrame;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;

// An adapter in virtual time. Sends answer from a script (then succeed); receives deliver
// scripted frames after their delay, and otherwise wait out the whole time-out, as a real
// adapter would.
class FakeAdapter final : public wren::adapter::CanAdapter {
  public:
    // One scripted receive result. `after` is counted from the recv call that finally delivers it,
    // and each timed-out call subtracts the time it waited. For example, after=10ms followed by
    // recv(4ms) times out and leaves 6ms.
    struct Arrival {
        std::chrono::nanoseconds after;
        std::expected<ReceivedFrame, AdapterError> result;
    };

    explicit FakeAdapter(sim::VirtualClock& clock) : clock_(clock) {}

    // Every time-out is recorded, so tests can see how the bus splits its deadline. In endless
    // mode a skip frame comes every interval. The comparison is strict, so an interval equal to
    // the time-out still delivers a skip rather than a time-out.
    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override {
        recv_timeouts.push_back(timeout);
        if (endless_skip_every) {
            // Skip-flagged frames keep coming for ever.
            if (*endless_skip_every > timeout) {
                clock_.advance(timeout);
                return std::unexpected(AdapterError::receive_timeout());
            }
            clock_.advance(*endless_skip_every);
            ReceivedFrame skipped;
            skipped.skip = true;
            return skipped;
        }
        // Nothing pending, or the next arrival is later than this time-out: the fake waits out the
        // whole time-out and reports receive_timeout, as a real adapter would.
        if (arrivals.empty() || arrivals.front().after > timeout) {
            if (!arrivals.empty())
                arrivals.front().after -= timeout;
            clock_.advance(timeout);
            return std::unexpected(AdapterError::receive_timeout());
        }
        // The arrival fits within the time-out, so it is delivered after exactly its remaining
        // delay, not after the full time-out.
        Arrival next = std::move(arrivals.front());
        arrivals.pop_front();
        clock_.advance(next.after);
        return std::move(next.result);
    }

    // The attempt and its virtual time are recorded before the result is chosen, so refused
    // attempts are counted too. queue_full_for_ever outranks the script. Scripted results are used
    // once each, and every send after them succeeds.
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override {
        sent.push_back(frame);
        send_times.push_back(clock_.now());
        if (queue_full_for_ever)
            return std::unexpected(AdapterError::transmit_queue_full());
        if (send_results.empty())
            return {};
        auto result = std::move(send_results.front());
        send_results.pop_front();
        return result;
    }

    std::string_view name() const override { return "fake"; }

    std::deque<Arrival> arrivals;
    // When set, this replaces `arrivals` entirely: recv never looks at the queue.
    std::optional<std::chrono::nanoseconds> endless_skip_every;
    std::deque<std::expected<void, AdapterError>> send_results;
    bool queue_full_for_ever = false;

    std::vector<std::chrono::nanoseconds> recv_timeouts;
    std::vector<AdapterFrame> sent;
    std::vector<sim::VirtualClock::time_point> send_times;

  private:
    sim::VirtualClock& clock_;
};

class AdapterBusTest : public testing::Test {
  protected:
    // The raw pointer is taken before ownership moves into the bus, and it stays valid only while
    // bus_ lives.
    AdapterBusTest() {
        auto owned = std::make_unique<FakeAdapter>(clock_);
        adapter_ = owned.get();
        bus_ = std::make_unique<AdapterBus>(std::move(owned), clock_);
    }

    // Declared before bus_, so it is destroyed after it. The fake adapter inside the bus holds a
    // reference to this clock.
    sim::VirtualClock clock_;
    FakeAdapter* adapter_ = nullptr;  // owned by bus_
    std::unique_ptr<AdapterBus> bus_;
};

// `data` is an 8-byte array, so missing bytes are zero. `len` is set on its own, which lets a case
// claim more bytes than it gives, such as len 9.
AdapterFrame adapter_frame(FrameId id, std::array<std::uint8_t, 8> data, std::uint8_t len) {
    AdapterFrame f;
    f.id = id;
    f.data = data;
    f.len = len;
    return f;
}

// timestamp and reserved get non-zero values. The conversion cases expect the resulting CanFrame
// to carry only the id, the extended flag and the first len bytes.
ReceivedFrame received(AdapterFrame frame, bool skip = false) {
    ReceivedFrame r;
    r.frame = frame;
    r.skip = skip;
    r.timestamp = 123456;
    r.reserved = 0x42;
    return r;
}

// The CanFrame payload lands in the 8-byte array with the rest zero, and len is the payload size.
// The extended flag alone picks the FrameId kind, so 0x600 with the flag set stays extended.
struct AcceptedCase {
    const char* name;
    CanFrame frame;
    AdapterFrame expected;
};

class SendsFrame : public AdapterBusTest, public testing::WithParamInterface<AcceptedCase> {};

TEST_P(SendsFrame, ConvertedToTheAdapterFrame) {
    ASSERT_TRUE(bus_->send(GetParam().frame).has_value());
    ASSERT_EQ(adapter_->sent.size(), 1u);
    EXPECT_EQ(adapter_->sent[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SendsFrame,
    testing::Values(
        AcceptedCase{"SdoRequest", CanFrame{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, 0x601, false},
                     adapter_frame(FrameId::standard(0x601), {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}, 8)},
        AcceptedCase{"LargestStandardId", CanFrame{{1}, 0x7FF, false},
                     adapter_frame(FrameId::standard(0x7FF), {1}, 1)},
        AcceptedCase{"LargestExtendedId", CanFrame{{1, 2}, 0x1FFFFFFF, true},
                     adapter_frame(FrameId::extended(0x1FFFFFFF), {1, 2}, 2)},
        AcceptedCase{"SmallExtendedIdStaysExtended", CanFrame{{9}, 0x600, true},
                     adapter_frame(FrameId::extended(0x600), {9}, 1)},
        AcceptedCase{"EightBytes", CanFrame{{1, 2, 3, 4, 5, 6, 7, 8}, 0x123, false},
                     adapter_frame(FrameId::standard(0x123), {1, 2, 3, 4, 5, 6, 7, 8}, 8)},
        AcceptedCase{"ShortPayloadZeroFilled", CanFrame{{0xAA, 0xBB, 0xCC}, 0x10, false},
                     adapter_frame(FrameId::standard(0x10), {0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0}, 3)},
        AcceptedCase{"NoBytes", CanFrame{{}, 0x0, false},
                     adapter_frame(FrameId::standard(0), {}, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids are checked against 0x7FF for standard and 0x1FFFFFFF for extended, with lowercase hex in
// the message. The id is checked before the length, so 0x1000 with 9 bytes reports the id.
struct RejectedCase {
    const char* name;
    CanFrame frame;
    const char* reason;
};

class RefusesFrame : public AdapterBusTest, public testing::WithParamInterface<RejectedCase> {};

TEST_P(RefusesFrame, BeforeItReachesTheAdapter) {
    const auto result = bus_->send(GetParam().frame);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::invalid_frame(GetParam().reason));
    EXPECT_TRUE(adapter_->sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusesFrame,
    testing::Values(RejectedCase{"StandardIdTooLarge", CanFrame{{1}, 0x800, false},
                                 "invalid standard id 0x800"},
                    RejectedCase{"StandardIdFar", CanFrame{{1}, 0xFFFFFFFF, false},
                                 "invalid standard id 0xffffffff"},
                    RejectedCase{"ExtendedIdTooLarge", CanFrame{{1}, 0x20000000, true},
                                 "invalid extended id 0x20000000"},
                    RejectedCase{"NineBytes",
                                 CanFrame{std::vector<std::uint8_t>(9, 1), 0x600, false},
                                 "payload too long: 9 bytes"},
                    RejectedCase{"BadIdReportedBeforeLength",
                                 CanFrame{std::vector<std::uint8_t>(9, 1), 0x1000, false},
                                 "invalid standard id 0x1000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Five queue-full answers and then success give six attempts at 0, 1, 2, 3, 4 and 5 ms, and the
// caller sees only the success.
TEST_F(AdapterBusTest, QueueThatFreesWithinTheWindowIsInvisible) {
    for (int i = 0; i < 5; ++i)
        adapter_->send_results.push_back(std::unexpected(AdapterError::transmit_queue_full()));
    const auto start = clock_.now();

    ASSERT_TRUE(bus_->send(CanFrame{{1}, 0x601, false}).has_value());
    ASSERT_EQ(adapter_->sent.size(), 6u);
    // One pause of 1 ms between attempts.
    for (std::size_t i = 0; i < adapter_->send_times.size(); ++i)
        EXPECT_EQ(adapter_->send_times[i] - start, std::chrono::milliseconds(i));
}

// The bus keeps retrying about every millisecond until one second has passed, then gives up with
// the queue-full error mapped to io. More than 900 attempts shows it polled repeatedly rather than
// waiting once.
TEST_F(AdapterBusTest, QueueThatStaysFullFailsAfterOneSecond) {
    adapter_->queue_full_for_ever = true;
    const auto start = clock_.now();

    const auto result = bus_->send(CanFrame{{1}, 0x601, false});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::io("transmit queue full"));
    const auto waited = clock_.now() - start;
    EXPECT_GE(waited, 1s);
    EXPECT_LE(waited, 1s + 1ms);
    EXPECT_GT(adapter_->sent.size(), 900u);
}

struct SendFailureCase {
    const char* name;
    AdapterError error;
    CanError expected;
};

class SendFailure : public AdapterBusTest, public testing::WithParamInterface<SendFailureCase> {};

// Any send error other than a full queue ends the call on the first attempt, with no virtual time
// passing.
TEST_P(SendFailure, IsReturnedMappedAtOnceWithoutRetry) {
    adapter_->send_results.push_back(std::unexpected(GetParam().error));
    const auto start = clock_.now();

    const auto result = bus_->send(CanFrame{{1}, 0x601, false});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
    EXPECT_EQ(adapter_->sent.size(), 1u);
    EXPECT_EQ(clock_.now(), start);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SendFailure,
    testing::Values(SendFailureCase{"Io", AdapterError::io("Broken pipe (os error 32)"),
                                    CanError::io("I/O error: Broken pipe (os error 32)")},
                    SendFailureCase{"Disconnected", AdapterError::usb_disconnected(),
                                    CanError::disconnected()},
                    SendFailureCase{"Protocol", AdapterError::protocol("bad record"),
                                    CanError::io("protocol error: bad record")}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame is ready at 0ns, yet the bus times out without calling recv at all.
TEST_F(AdapterBusTest, RecvWithZeroTimeOutTimesOutWithoutAskingTheAdapter) {
    adapter_->arrivals.push_back({0ns, received(adapter_frame(FrameId::standard(0x581), {}, 0))});
    const auto result = bus_->recv(0ns);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::timeout());
    EXPECT_TRUE(adapter_->recv_timeouts.empty());
}

TEST_F(AdapterBusTest, RecvWithNegativeTimeOutTimesOutWithoutAskingTheAdapter) {
    const auto result = bus_->recv(-5ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::timeout());
    EXPECT_TRUE(adapter_->recv_timeouts.empty());
}

// With a 7ms interval, 14 skips use 98ms. The last call is given the 2ms left, which is less than
// 7ms, so the fake waits 2ms and the total is exactly 100ms.
TEST_F(AdapterBusTest, RecvPassesOverSkippedFramesUntilItsOneTimeOut) {
    adapter_->endless_skip_every = 7ms;
    const auto start = clock_.now();

    const auto result = bus_->recv(100ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::timeout());
    EXPECT_EQ(clock_.now() - start, 100ms);
    // Each call is given only what is left of the one deadline.
    ASSERT_GE(adapter_->recv_timeouts.size(), 2u);
    EXPECT_EQ(adapter_->recv_timeouts[0], 100ms);
    EXPECT_EQ(adapter_->recv_timeouts[1], 93ms);
    EXPECT_EQ(adapter_->recv_timeouts.back(), 2ms);
}

// The skipped frame costs 10ms of the one second, so the second call is given 990ms and returns
// the wanted frame.
TEST_F(AdapterBusTest, RecvReturnsTheFirstFrameAfterSkippedOnes) {
    const AdapterFrame wanted = adapter_frame(FrameId::standard(0x581), {0x43, 0, 0x10}, 8);
    adapter_->arrivals.push_back(
        {10ms, received(adapter_frame(FrameId::standard(0x1), {}, 0), true)});
    adapter_->arrivals.push_back({10ms, received(wanted)});

    const auto result = bus_->recv(1s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->id, 0x581u);
    EXPECT_EQ(adapter_->recv_timeouts, (std::vector<std::chrono::nanoseconds>{1s, 990ms}));
}

struct ReceivedCase {
    const char* name;
    AdapterFrame frame;
    CanFrame expected;
};

class ConvertsReceivedFrame : public AdapterBusTest,
                              public testing::WithParamInterface<ReceivedCase> {};

// Only the first len bytes become the CanFrame payload, and bytes past len are dropped.
TEST_P(ConvertsReceivedFrame, ToTheBusFrame) {
    adapter_->arrivals.push_back({1ms, received(GetParam().frame)});
    const auto result = bus_->recv(500ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ConvertsReceivedFrame,
    testing::Values(ReceivedCase{"SdoAnswer",
                                 adapter_frame(FrameId::standard(0x581),
                                               {0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4}, 8),
                                 CanFrame{{0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4}, 0x581, false}},
                    ReceivedCase{"OnlyTheFirstLenBytes",
                                 adapter_frame(FrameId::standard(0x581),
                                               {7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 3),
                                 CanFrame{{7, 8, 9}, 0x581, false}},
                    ReceivedCase{"Empty", adapter_frame(FrameId::standard(0x700), {0xEE}, 0),
                                 CanFrame{{}, 0x700, false}},
                    ReceivedCase{"Extended",
                                 adapter_frame(FrameId::extended(0x18FF1234), {1, 2}, 2),
                                 CanFrame{{1, 2}, 0x18FF1234, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// A received length over 8 is refused with the same message a too-long send gets.
TEST_F(AdapterBusTest, RecvRefusesAFrameClaimingMoreThanEightBytes) {
    adapter_->arrivals.push_back({1ms, received(adapter_frame(FrameId::standard(0x581), {}, 9))});
    const auto result = bus_->recv(500ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CanError::invalid_frame("payload too long: 9 bytes"));
}

struct RecvErrorCase {
    const char* name;
    AdapterError error;
    CanError expected;
};

class RecvError : public AdapterBusTest, public testing::WithParamInterface<RecvErrorCase> {};

// An adapter error ends recv on the first call even though time is left, so exactly one time-out
// is recorded.
TEST_P(RecvError, IsReturnedMapped) {
    adapter_->arrivals.push_back({2ms, std::unexpected(GetParam().error)});
    const auto result = bus_->recv(500ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
    EXPECT_EQ(adapter_->recv_timeouts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RecvError,
    testing::Values(RecvErrorCase{"Timeout", AdapterError::receive_timeout(), CanError::timeout()},
                    RecvErrorCase{"Disconnected", AdapterError::usb_disconnected(),
                                  CanError::disconnected()},
                    RecvErrorCase{"Io", AdapterError::io("read failed"),
                                  CanError::io("I/O error: read failed")}),
    [](const auto& info) { return std::string(info.param.name); });

struct MappingCase {
    const char* name;
    AdapterError error;
    CanError expected;
};

class MapsAdapterError : public testing::TestWithParam<MappingCase> {};

// Text-carrying kinds become io errors, each with a prefix naming the kind. Receive time-out and
// disconnection keep kinds of their own.
TEST_P(MapsAdapterError, ToTheBusError) {
    EXPECT_EQ(map_adapter_error_to_can_error(GetParam().error), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, MapsAdapterError,
    testing::Values(
        MappingCase{"NotFound", AdapterError::not_found("no dongle"),
                    CanError::io("adapter not found: no dongle")},
        MappingCase{"ReceiveTimeout", AdapterError::receive_timeout(), CanError::timeout()},
        MappingCase{"Io", AdapterError::io("x"), CanError::io("I/O error: x")},
        MappingCase{"TransmitQueueFull", AdapterError::transmit_queue_full(),
                    CanError::io("transmit queue full")},
        MappingCase{"Protocol", AdapterError::protocol("y"), CanError::io("protocol error: y")},
        MappingCase{"Fatal", AdapterError::fatal("z"), CanError::io("fatal error: z")},
        MappingCase{"UsbDisconnected", AdapterError::usb_disconnected(), CanError::disconnected()},
        MappingCase{"InUse", AdapterError::in_use("busy"),
                    CanError::io("adapter already in use: busy")}),
    [](const auto& info) { return std::string(info.param.name); });

// Destroying the bus must close (destroy) the adapter it owns.
class DropNotingAdapter final : public wren::adapter::CanAdapter {
  public:
    explicit DropNotingAdapter(bool& dropped) : dropped_(dropped) {}
    // The flag is set through a reference, so the bool must outlive the adapter. The test declares
    // it outside the inner scope for that reason.
    ~DropNotingAdapter() override { dropped_ = true; }
    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds) override {
        return std::unexpected(AdapterError::receive_timeout());
    }
    std::expected<void, AdapterError> send(const AdapterFrame&) override { return {}; }
    std::string_view name() const override { return "drop"; }

  private:
    bool& dropped_;
};

// The bus is built without a clock and destroyed through a CanBus pointer. The flag flips only
// when the inner scope ends.
TEST(AdapterBusOwnership, DestroyingTheBusClosesTheAdapter) {
    bool dropped = false;
    {
        std::unique_ptr<flashnode::core::CanBus> bus =
            std::make_unique<AdapterBus>(std::make_unique<DropNotingAdapter>(dropped));
        EXPECT_FALSE(dropped);
    }
    EXPECT_TRUE(dropped);
}

}  // namespace
