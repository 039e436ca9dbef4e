/*
 * Checks a channel built as a sender and receiver pair, in bounded and unbounded forms. The sender
 * can be copied, and the channel closes once every sender handle is gone or the receiver is gone.
 * Each test drives the pair directly with non-blocking try_send and try_recv, or with a deadline
 * receive that waits on either a virtual clock or the steady clock. The virtual clock lets
 * time-outs be checked without real waiting, and the threaded test checks hand-off between
 * threads.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::util::make_bounded_channel;
using wren::adapter::util::make_unbounded_channel;
using wren::adapter::util::RecvError;
using wren::adapter::util::SendError;

// With capacity 2, the third try_send is refused as Full instead of blocking. Taking 1 frees a
// slot, so 4 fits, and items come out 1, 2, 4. An empty channel that is still open gives Timeout
// from try_recv, not Closed.
TEST(Channel, BoundedPutFailsWhenFullWithoutWaitingAndFreesOnTake) {
    auto [tx, rx] = make_bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(4).has_value());
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 4);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
}

// queued() is read on the sender side and counts items sent but not yet received: 2 after two
// sends, then 1 after one receive. An unbounded channel reports capacity 0.
TEST(Channel, SenderSeesHowManyWaitAndTheCapacity) {
    auto [tx, rx] = make_bounded_channel<int>(3);
    EXPECT_EQ(tx.capacity(), 3u);
    EXPECT_EQ(tx.queued(), 0u);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    EXPECT_EQ(tx.queued(), 2u);
    (void)rx.try_recv();
    EXPECT_EQ(tx.queued(), 1u);
    EXPECT_EQ(make_unbounded_channel<int>().sender.capacity(), 0u);
}

// 10000 items go in without a Full error and come out in the order they were sent.
TEST(Channel, UnboundedTakesAnyNumberInOrder) {
    auto [tx, rx] = make_unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(tx.try_send(i).has_value());
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(rx.try_recv().value(), i);
}

// Resetting the only sender closes the channel, yet both queued strings are still delivered first.
// Only the third receive reports Closed.
TEST(Channel, ClosedOnlyAfterEveryQueuedItemIsTaken) {
    auto [tx, rx] = make_unbounded_channel<std::string>();
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());
    // Drops the only sender handle, so from here on the channel counts as closed.
    tx.reset();
    sim::VirtualClock clock;
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s).value(), "a");
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s).value(), "b");
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s).error(), RecvError::Closed);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(clock.elapsed(), 0s);  // closing is seen at once, not at the deadline
}

// With two sender handles, dropping one leaves the channel open (Timeout, not Closed), and the
// copy can still send. Closed appears only after the last handle is gone and 7 has been taken.
TEST(Channel, ClosesWhenTheLastOfSeveralSendersIsGone) {
    auto [tx, rx] = make_unbounded_channel<int>();
    auto copy = tx;
    tx.reset();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
    ASSERT_TRUE(copy.try_send(7).has_value());
    copy.reset();
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// Capacity 1 is already used by item 1. After the receiver is reset, receiver_alive() turns false
// and try_send fails as Closed, not Full.
TEST(Channel, PutFailsAsClosedOnceTheReceiverIsGone) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.receiver_alive());
    rx.reset();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_EQ(tx.try_send(2).error(), SendError::Closed);
}

// The virtual clock jumps to the deadline instead of sleeping, so elapsed() reads exactly 30 s
// after a 30 s wait.
TEST(Channel, ReceiveTimesOutAtTheDeadlineInVirtualTime) {
    auto [tx, rx] = make_unbounded_channel<int>();
    sim::VirtualClock clock;
    clock.set_grace(1ms);
    EXPECT_EQ(rx.recv_until(clock, clock.now() + 30s).error(), RecvError::Timeout);
    EXPECT_EQ(clock.elapsed(), 30s);
    // A deadline already passed does not wait at all.
    EXPECT_EQ(rx.recv_until(clock, clock.now() - 1s).error(), RecvError::Timeout);
    EXPECT_EQ(clock.elapsed(), 30s);
}

// On the real steady clock the time-out must not come early: at least 20 ms pass before Timeout is
// returned.
TEST(Channel, ReceiveTimesOutOnTheSteadyClock) {
    auto [tx, rx] = make_unbounded_channel<int>();
    common::Clock& clock = common::steady_clock();
    const auto start = clock.now();
    EXPECT_EQ(rx.recv_until(clock, start + 20ms).error(), RecvError::Timeout);
    EXPECT_GE(clock.now() - start, 20ms);
}

// Four threads each send the values t*500+i through their own sender copy. The main thread
// receives them with a fresh 10 s deadline for each item.
TEST(Channel, HandsItemsFromOtherThreadsToAWaitingReceiver) {
    auto [tx, rx] = make_unbounded_channel<int>();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // Each lambda owns a copy of the sender, so the channel stays open until every thread
        // finishes and its copy is destroyed.
        producers.emplace_back([sender = tx, t]() mutable {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(sender.try_send(t * kEach + i).has_value());
        });
    }
    // Drops the test's own handle, leaving only the producers' copies, so Closed can arrive only
    // after all of them are done.
    tx.reset();
    common::Clock& clock = common::steady_clock();
    // Last index seen from each producer, starting at -1 so that index 0 passes the ordering
    // check.
    std::vector<int> seen(kThreads, -1);
    int count = 0;
    for (;;) {
        auto item = rx.recv_until(clock, clock.now() + 10s);
        if (!item) {
            EXPECT_EQ(item.error(), RecvError::Closed);
            break;
        }
        // Worked example: the value 1203 belongs to producer 2 (1203 / 500) and has index 203
        // (1203 % 500).
        const int t = *item / kEach;
        EXPECT_GT(*item % kEach, seen[t]);  // each producer's items stay in order
        seen[t] = *item % kEach;
        ++count;
    }
    for (auto& p : producers)
        p.join();
    // All 4 × 500 = 2000 items arrived before Closed.
    EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
