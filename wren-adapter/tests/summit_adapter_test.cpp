// The summit adapter over the fake libpcanbasic.so: receive classification, the presence cache
// and the write retries, in virtual time.
#include "summit/summit_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/fake_pcan.hpp"
#include "sim/virtual_clock.hpp"
#include "summit/pcan_channel.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::format_adapter_error;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;
using wren::adapter::SummitAdapter;
using wren::adapter::summit::PcanChannel;

// A status message from the fake, with id 0 and length 4; the adapter never delivers it, so each
// receive that reads it ends in a failure.
const sim::FakePcanMessage kStatusMessage{0, sim::kPcanStatus, 4, {}};
// A remote frame on id 0x181, which the adapter also treats as a receive failure rather than a
// frame.
const sim::FakePcanMessage kRemoteMessage{0x181, sim::kPcanRemote, 0, {}};
// The request has standard id 0x605 and length 8 but only three listed bytes; the written record
// carries kRequest.data as it stands.
const AdapterFrame kRequest{FrameId::standard(0x605), {0x40, 0x00, 0x10}, 8};

class Summit : public testing::Test {
  protected:
    // Each test gets an adapter on port "1" at 500000 over the fake library. Its presence probe
    // records the virtual time it starts, spends probe_takes_ of virtual time and answers
    // attached_, so tests can count probes, give them a duration and unplug the interface.
    void SetUp() override {
        auto channel = PcanChannel::open(sim::FakePcanLibrary::path(), "1", 500000);
        ASSERT_TRUE(channel.has_value());
        // The lambda captures this, so it reads attached_ and probe_takes_ at each probe rather
        // than the values they had at SetUp.
        adapter_ = std::make_unique<SummitAdapter>(std::move(*channel), clock_, [this] {
            probe_times_.push_back(clock_.now());
            clock_.advance(probe_takes_);
            return attached_;
        });
    }

    // Declared before adapter_, so it outlives the adapter and still records the uninitialise call
    // made when the adapter is destroyed.
    sim::FakePcanLibrary fake_;
    sim::VirtualClock clock_;
    bool attached_ = true;
    // Zero by default, so a probe takes no virtual time unless a test sets it.
    std::chrono::nanoseconds probe_takes_{};
    std::vector<sim::VirtualClock::time_point> probe_times_;
    std::unique_ptr<SummitAdapter> adapter_;
};

TEST_F(Summit, AnswersToItsNameWithTheInterfaceDefaults) {
    EXPECT_EQ(adapter_->name(), "Summit");
    EXPECT_EQ(adapter_->firmware_version(), std::nullopt);
    EXPECT_EQ(adapter_->serial_number(), std::nullopt);
    EXPECT_FALSE(adapter_->is_wren_backend());
}

TEST_F(Summit, DeliversAReceivedFrameWithoutTimestampOrSkip) {
    fake_->queue_read(sim::kPcanOk, {0x585, sim::kPcanStandard, 8, {0x43, 0, 0x10, 0, 1, 2, 3, 4}});
    auto received = adapter_->recv(100ms);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received,
              (ReceivedFrame{std::nullopt,
                             {FrameId::standard(0x585), {0x43, 0, 0x10, 0, 1, 2, 3, 4}, 8},
                             false,
                             0}));
}

// With nothing queued the adapter waits out the whole 250 ms of virtual time and stops within the
// next millisecond. It reports a plain time-out without probing, even though attached_ is false.
TEST_F(Summit, NothingArrivingEndsInATimeOutWithoutAProbe) {
    attached_ = false;
    const auto start = clock_.now();
    auto received = adapter_->recv(250ms);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error(), AdapterError::receive_timeout());
    EXPECT_GE(clock_.now() - start, 250ms);
    EXPECT_LT(clock_.now() - start, 251ms);
    EXPECT_TRUE(probe_times_.empty());
}

struct FailureCase {
    const char* what;
    std::uint32_t status;
    sim::FakePcanMessage message;
};

class SummitReceiveFailure : public Summit, public testing::WithParamInterface<FailureCase> {};

// Each failure ends at once with no waiting, and the probe's answer picks the error. Advancing 1 s
// before each round lets the earlier answer expire, so both rounds probe, giving two probes in
// all.
TEST_P(SummitReceiveFailure, EndsAtOnceAsTimeOutWhileAttachedAndDisconnectionWhenGone) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached" : "gone");
        attached_ = attached;
        clock_.advance(1s);  // past the presence cache
        fake_->queue_read(GetParam().status, GetParam().message);
        const auto start = clock_.now();
        auto received = adapter_->recv(5s);
        ASSERT_FALSE(received.has_value());
        EXPECT_EQ(received.error(),
                  attached ? AdapterError::receive_timeout() : AdapterError::usb_disconnected());
        EXPECT_EQ(clock_.now() - start, 0ns);
    }
    EXPECT_EQ(probe_times_.size(), 2u);
}

// Two messages the adapter rejects and one failing read status (0x1). Each case is named by its
// what field.
INSTANTIATE_TEST_SUITE_P(Failures, SummitReceiveFailure,
                         testing::Values(FailureCase{"status", sim::kPcanOk, kStatusMessage},
                                         FailureCase{"remote", sim::kPcanOk, kRemoteMessage},
                                         FailureCase{"read_error", 0x1, {}}),
                         [](const auto& info) { return std::string(info.param.what); });

// A failure's text counts as a time-out by its words in any letter case.
TEST(SummitTimeOutText, FindsTheWordsInAnyCase) {
    struct Case {
        const char* text;
        bool time_out;
    };
    // The text must contain "timed out" or "timeout", ignoring case. "timed-out" has neither
    // spelling, and the empty text matches nothing.
    const Case cases[] = {
        {"The read operation timed out", true},
        {"Read TIMED OUT", true},
        {"Receive Timeout", true},
        {"TIMEOUT", true},
        {"Unable to receive message", false},
        {"timed-out", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wren::adapter::summit::is_time_out_text(c.text), c.time_out) << c.text;
}

// The answer from 0 ms is reused at 100 and 499 ms. At exactly 500 ms it has expired and the
// adapter probes again, and that answer covers 700 and 999 ms. At 1000 ms it probes a third time.
TEST_F(Summit, ProbesAtMostOnceIn500Milliseconds) {
    const auto first = clock_.now();
    for (const auto at : {0ms, 100ms, 499ms, 500ms, 700ms, 999ms, 1000ms}) {
        clock_.advance_to(first + at);
        fake_->queue_read(sim::kPcanOk, kStatusMessage);
        EXPECT_EQ(adapter_->recv(1s).error(), AdapterError::receive_timeout());
    }
    EXPECT_THAT(probe_times_, testing::ElementsAre(first, first + 500ms, first + 1000ms));
}

// The probe now takes 50 ms, so the first answer is ready at 50 ms. At 520 ms it is 470 ms old and
// is reused. At 551 ms it is 501 ms old, so the adapter probes again.
TEST_F(Summit, KeepsTheAnswerFor500MillisecondsFromTheEndOfTheProbe) {
    probe_takes_ = 50ms;
    const auto first = clock_.now();
    for (const auto at : {0ms, 520ms, 551ms}) {
        clock_.advance_to(first + at);
        fake_->queue_read(sim::kPcanOk, kStatusMessage);
        ASSERT_FALSE(adapter_->recv(1s).has_value());
    }
    EXPECT_THAT(probe_times_, testing::ElementsAre(first, first + 551ms));
}

// The cached attached answer hides the unplugging for 400 ms, so the failure still reads as a
// time-out. At 500 ms the answer has expired, and the new probe reports the disconnection.
TEST_F(Summit, APulledInterfaceShowsOnceTheCachedAnswerHasExpired) {
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter_->recv(1s).error(), AdapterError::receive_timeout());
    attached_ = false;
    clock_.advance(400ms);
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter_->recv(1s).error(), AdapterError::receive_timeout());
    clock_.advance(100ms);
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter_->recv(1s).error(), AdapterError::usb_disconnected());
}

// Flags 0x00 mark a standard frame. A write that succeeds never asks whether the interface is
// present.
TEST_F(Summit, SendWritesOnceWhenTheWriteSucceeds) {
    ASSERT_TRUE(adapter_->send(kRequest).has_value());
    EXPECT_THAT(fake_->writes(),
                testing::ElementsAre(sim::FakePcanMessage{0x605, 0x00, 8, kRequest.data}));
    EXPECT_TRUE(probe_times_.empty());
}

// Nine writes leave eight 20 ms gaps, which makes 160 ms. The first failure probes once, and that
// answer is still cached for every later attempt. The error text gets the "I/O error: " prefix
// when formatted.
TEST_F(Summit, SendMakesNineWrites20MillisecondsApartWhileAttached) {
    fake_->fail_writes(sim::kForever);
    const auto start = clock_.now();
    auto sent = adapter_->send(kRequest);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::io("Unable to send message"));
    EXPECT_EQ(format_adapter_error(sent.error()), "I/O error: Unable to send message");
    EXPECT_EQ(fake_->writes().size(), 9u);
    EXPECT_EQ(clock_.now() - start, 160ms);
    EXPECT_EQ(probe_times_.size(), 1u);
}

// Eight failures followed by a success still take nine writes and the same 160 ms.
TEST_F(Summit, SendSucceedsWhenAWriteWithinTheAttemptsGoesThrough) {
    fake_->fail_writes(8);
    const auto start = clock_.now();
    ASSERT_TRUE(adapter_->send(kRequest).has_value());
    EXPECT_EQ(fake_->writes().size(), 9u);
    EXPECT_EQ(clock_.now() - start, 160ms);
}

// The first failed write probes, hears that nothing is attached and stops at once without
// retrying.
TEST_F(Summit, SendEndsAfterOneWriteWhenNoInterfaceIsAttached) {
    attached_ = false;
    fake_->fail_writes(sim::kForever);
    const auto start = clock_.now();
    auto sent = adapter_->send(kRequest);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::usb_disconnected());
    EXPECT_EQ(fake_->writes().size(), 1u);
    EXPECT_EQ(clock_.now() - start, 0ns);
}

// The cache is shared: a receive failure's answer decides the first failed write, and the
// write that comes after it has expired probes again.
TEST_F(Summit, SendAndReceiveShareThePresenceCache) {
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter_->recv(1s).error(), AdapterError::receive_timeout());
    attached_ = false;
    // The receive probed at 0 ms. At 490 ms the first failed write reuses that attached answer and
    // waits 20 ms. At 510 ms the answer has expired, so the second failed write probes, hears
    // detached and stops.
    clock_.advance(490ms);
    fake_->fail_writes(sim::kForever);
    auto sent = adapter_->send(kRequest);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::usb_disconnected());
    EXPECT_EQ(fake_->writes().size(), 2u);
    EXPECT_EQ(probe_times_.size(), 2u);
}

// Port "1" opened handle 0x51, and destroying the adapter releases it as the last library call.
TEST_F(Summit, DestroyingTheAdapterUninitialisesTheChannel) {
    adapter_.reset();
    EXPECT_EQ(fake_->calls().back(), "CAN_Uninitialize(0x51)");
}

}  // namespace
