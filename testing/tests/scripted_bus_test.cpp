/*
 * Checks the scripted CAN bus against a virtual clock. A receive that times out moves the clock by
 * exactly its time-out, and a queued frame or error arrives at its own time, in queue order. A
 * responder is called for each successful send and can queue answers onto the same bus.
 */
#include "sim/scripted_bus.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(ScriptedBus, DeliversQueuedFramesAtTheirArrivalTimeAndTimesOutInVirtualTime) {
    sim::VirtualClock clock;
    sim::ScriptedBus bus(clock);
    bus.queue(sim::frame(0x581, {1, 2}), 300ms);

    // The frame is due at 300 ms, so a 100 ms receive times out and leaves the clock at 100 ms.
    auto early = bus.recv(100ms);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, sim::CanError::Kind::Timeout);
    EXPECT_EQ(clock.elapsed(), 100ms);

    // The clock jumps to the frame's arrival at 300 ms, not to the 1 s limit.
    auto got = bus.recv(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, 0x581u);
    EXPECT_EQ(clock.elapsed(), 300ms);
}

TEST(ScriptedBus, ResponderAnswersEachSendAndErrorsAreDeliveredInOrder) {
    sim::VirtualClock clock;
    sim::ScriptedBus bus(clock);
    bus.set_responder([](const sim::CanFrame& sent, sim::ScriptedBus& b) {
        // Answers each sent id with that id minus 0x80, so 0x601 gets 0x581 after 5 ms.
        b.queue(sim::frame(sent.id - 0x80, {0x60}), 5ms);
    });
    ASSERT_TRUE(bus.send(sim::frame(0x601, {0x40})).has_value());
    bus.queue_error(sim::CanError::disconnected(), 10ms);
    // Only the next send fails. sent() still counts it, which gives two entries.
    bus.fail_next_send(sim::CanError::io("boom"));
    EXPECT_FALSE(bus.send(sim::frame(0x601, {0x40})).has_value());

    auto answer = bus.recv(1s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->id, 0x581u);
    auto error = bus.recv(1s);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind, sim::CanError::Kind::Disconnected);
    EXPECT_EQ(bus.sent().size(), 2u);
}

}  // namespace
