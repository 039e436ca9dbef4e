/*
 * Tests the virtual CAN adapter on a virtual clock. Opening it queues three boot-up frames, and it
 * answers SDO requests sent to it. Within the traced spans it emits a PDO every 100 ms, heartbeats
 * at 1, 2 and 3 s, and a 20-frame segmented upload at 2, 8 and 14 s. CountingClock wraps the
 * virtual clock so tests can tell whether recv slept once to the next due time or polled. Helpers
 * build frames, read the counter and value out of PDO payloads, and record everything a busy
 * caller receives with its virtual arrival time. The timeline tests then filter those records by
 * time and identifier.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/virtual_clock.hpp"
#include "wren/adapter/adapter.hpp"
#include "wren/adapter/factory.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::AdapterKind;
using wren::adapter::CanAdapter;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;
using Bytes = std::vector<std::uint8_t>;

// Expected text of the segmented upload. Its 128 bytes match the size 0x80 announced in the
// initiate answer and fill 18 segments of 7 bytes plus a last segment of 2.
constexpr std::string_view device_name =
    "CANopen VISIBLE_STRING 0x1008 device-name: MERIDANT Veltrasa motor-drive node 10, DS301 "
    "profile, FW 1.4.2, SN QX-2026-00142 rev1";

// Virtual time that also counts the sleeps, so a test can tell waiting from polling.
class CountingClock final : public common::Clock {
  public:
    time_point now() override { return inner.now(); }
    // Only explicit sleeps are counted, so a recv that slept once to a deadline shows 1 however
    // much virtual time passed.
    void sleep_for(duration d) override {
        ++sleeps;
        inner.sleep_for(d);
    }
    // Condition waits are forwarded without counting, so they never show up in sleeps.
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        inner.wait_until(cv, lock, deadline);
    }
    duration elapsed() { return inner.elapsed(); }

    sim::VirtualClock inner;
    int sleeps = 0;
};

// Records a non-fatal failure and returns nullptr if the virtual adapter cannot be opened.
std::unique_ptr<CanAdapter> open_virtual(common::Clock& clock) {
    auto opened = wren::adapter::open_adapter(AdapterConfig{AdapterKind::Virtual, {}, {}}, 125000,
                                              false, clock);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
}

// Keeps only the first len bytes, so padding beyond the frame length never enters a comparison.
Bytes payload(const AdapterFrame& frame) {
    return Bytes(frame.data.begin(), frame.data.begin() + frame.len);
}

// Bytes past the given ones stay value-initialised, and len is the byte count, so frame_of(id,
// {0x00}) is a one-byte frame.
AdapterFrame frame_of(FrameId id, const Bytes& bytes) {
    AdapterFrame frame;
    frame.id = id;
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    frame.len = static_cast<std::uint8_t>(bytes.size());
    return frame;
}

// On failure it records the formatted adapter error and returns a default frame, so the caller's
// comparison fails instead of reading an empty result.
AdapterFrame receive_frame(CanAdapter& adapter, std::chrono::nanoseconds timeout = 1ms) {
    auto got = adapter.recv(timeout);
    EXPECT_TRUE(got.has_value()) << (got ? "" : wren::adapter::format_adapter_error(got.error()));
    return got ? got->frame : AdapterFrame{};
}

// The three boot-ups are queued at open, so each of these receives returns at once without
// advancing the clock.
void drain_boot_ups(CanAdapter& adapter) {
    for (int i = 0; i < 3; ++i)
        receive_frame(adapter);
}

// Little-endian 16-bit counter in bytes 0 and 1. For example, {0x01, 0x00, ...} gives 1.
std::uint16_t pdo_counter(const AdapterFrame& frame) {
    return static_cast<std::uint16_t>(frame.data[0] | (frame.data[1] << 8));
}

// Little-endian value in bytes 2 and 3. For example, bytes 0xC6, 0x8C give 0x8CC6.
std::uint16_t pdo_value(const AdapterFrame& frame) {
    return static_cast<std::uint16_t>(frame.data[2] | (frame.data[3] << 8));
}

TEST(VirtualAdapter, FirstThreeReceivesAreTheBootUpsAtOnce) {
    CountingClock clock;
    auto adapter = open_virtual(clock);
    for (std::uint16_t id : {0x701, 0x702, 0x703}) {
        auto got = adapter->recv(1ms);
        ASSERT_TRUE(got.has_value());
        ReceivedFrame expected;
        expected.frame = frame_of(FrameId::standard(id), {0x00});
        // The whole ReceivedFrame is compared, so every field besides the frame must equal its
        // default.
        EXPECT_EQ(*got, expected);  // also: no timestamp, no skip, reserved 0
    }
    // Queued frames cost neither virtual time nor a sleep.
    EXPECT_EQ(clock.elapsed(), 0ns);
    EXPECT_EQ(clock.sleeps, 0);
}

TEST(VirtualAdapter, SdoAnswerQueuedBeforeTheBootUpsComesFirst) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    // An upload request to 0x605 is queued while the boot-ups are still waiting. Its answer on
    // 0x585 is delivered ahead of them.
    ASSERT_TRUE(
        adapter->send(frame_of(FrameId::standard(0x605), {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}))
            .has_value());
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x585));
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x701));
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x702));
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x703));
}

TEST(VirtualAdapter, FirstPdoIsNodeTwoWithCounterOneAfterOneSleepOf100ms) {
    CountingClock clock;
    auto adapter = open_virtual(clock);
    drain_boot_ups(*adapter);
    // The generous 10 s limit only bounds the wait; the clock shows that the first PDO arrives 100
    // ms after open.
    const AdapterFrame pdo = receive_frame(*adapter, 10s);
    EXPECT_EQ(pdo, frame_of(FrameId::standard(0x182), {0x01, 0x00, 0xC6, 0x8C}));
    EXPECT_EQ(clock.elapsed(), 100ms);
    EXPECT_EQ(clock.sleeps, 1);  // slept to the deadline instead of polling
}

TEST(VirtualAdapter, LateCallerGetsBootUpsThenTheMissedPdosThenTheHeartbeat) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    // Moving the clock to 1050 ms before the first recv makes ten PDOs (100 ms to 1000 ms) and the
    // 1 s heartbeat due at once.
    clock.advance(1050ms);

    drain_boot_ups(*adapter);
    struct Pdo {
        std::uint16_t id;
        std::uint16_t value;
    };
    // Nodes cycle 2, 3, 1 with the counter.
    const std::array<Pdo, 10> expected{{{0x182, 0x8CC6},
                                        {0x183, 0x996D},
                                        {0x181, 0xA5D2},
                                        {0x182, 0xB1D7},
                                        {0x183, 0xBD5D},
                                        {0x181, 0xC845},
                                        {0x182, 0xD274},
                                        {0x183, 0xDBD1},
                                        {0x181, 0xE443},
                                        {0x182, 0xEBB4}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const AdapterFrame pdo = receive_frame(*adapter);
        EXPECT_EQ(pdo.id, FrameId::standard(expected[i].id));
        EXPECT_EQ(pdo.len, 4);
        // The counter rises by one per PDO across all nodes, so the i-th PDO carries i + 1
        // whichever node sent it.
        EXPECT_EQ(pdo_counter(pdo), i + 1);
        EXPECT_EQ(pdo_value(pdo), expected[i].value);
    }
    // At 1 s the PDO is delivered before the heartbeat of node 2, which carries the single byte
    // 0x05.
    EXPECT_EQ(receive_frame(*adapter), frame_of(FrameId::standard(0x702), {0x05}));
    EXPECT_EQ(clock.elapsed(), 1050ms);  // everything was due: no waiting

    // The next PDO is due at 1100 ms, so a 1 ms wait from 1050 ms ends in a timeout.
    auto none = adapter->recv(1ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AdapterError::receive_timeout());
}

TEST(VirtualAdapter, ReceiveThatEndsBeforeTheNextEventTimesOutAtItsOwnDeadline) {
    CountingClock clock;
    auto adapter = open_virtual(clock);
    drain_boot_ups(*adapter);

    // 30 ms ends before the first PDO at 100 ms, so the wait is cut at its own deadline.
    auto got = adapter->recv(30ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AdapterError::receive_timeout());
    EXPECT_EQ(clock.elapsed(), 30ms);
    EXPECT_EQ(clock.sleeps, 1);

    // The PDO deadline is unaffected by the time-out.
    receive_frame(*adapter, 1s);
    // The second recv sleeps once from 30 ms to 100 ms, reaching 100 ms and not 130 ms. The event
    // schedule is absolute, not relative to the last call.
    EXPECT_EQ(clock.elapsed(), 100ms);
    EXPECT_EQ(clock.sleeps, 2);
}

TEST(VirtualAdapter, ReceiveWithQueuedFrameReturnsItEvenWithTheDeadlineAlreadyGone) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    // A zero or negative timeout still returns a frame that is already queued. Only an empty queue
    // makes the deadline matter.
    EXPECT_EQ(receive_frame(*adapter, 0ns).id, FrameId::standard(0x701));
    EXPECT_EQ(receive_frame(*adapter, -5ms).id, FrameId::standard(0x702));
}

struct Seen {
    std::chrono::nanoseconds at;
    AdapterFrame frame;
};

// A caller that receives without pause up to and including the frames due at `until`.
std::vector<Seen> trace_until(CanAdapter& adapter, sim::VirtualClock& clock,
                              std::chrono::nanoseconds until) {
    std::vector<Seen> seen;
    for (;;) {
        // Once the clock reaches until, a 1 ns wait still takes frames due exactly then. The first
        // empty recv ends the trace.
        const std::chrono::nanoseconds left = until - clock.elapsed();
        auto got = adapter.recv(left > 0ns ? left : 1ns);
        if (!got) {
            EXPECT_EQ(got.error(), AdapterError::receive_timeout());
            return seen;
        }
        // The time is read after recv returns, so it is the virtual time of delivery, not of the
        // request.
        seen.push_back({clock.elapsed(), got->frame});
    }
}

// Keeps the arrival order of frames delivered at the same instant, which the timeline checks
// depend on.
std::vector<std::uint32_t> ids_at(const std::vector<Seen>& seen, std::chrono::nanoseconds at) {
    std::vector<std::uint32_t> ids;
    for (const Seen& s : seen)
        if (s.at == at)
            ids.push_back(s.frame.id.value);
    return ids;
}

TEST(VirtualAdapter, TrafficOfAContinuousCallerOverThreeSeconds) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    const std::vector<Seen> seen = trace_until(*adapter, clock, 3s);

    EXPECT_EQ(ids_at(seen, 0ms), (std::vector<std::uint32_t>{0x701, 0x702, 0x703}));
    EXPECT_EQ(ids_at(seen, 100ms), (std::vector<std::uint32_t>{0x182}));
    EXPECT_EQ(ids_at(seen, 200ms), (std::vector<std::uint32_t>{0x183}));
    EXPECT_EQ(ids_at(seen, 300ms), (std::vector<std::uint32_t>{0x181}));
    // At each whole second the PDO comes first, then the heartbeat. Nodes take turns, as with the
    // PDOs.
    EXPECT_EQ(ids_at(seen, 1s), (std::vector<std::uint32_t>{0x182, 0x702}));
    std::vector<std::uint32_t> at_two{0x183, 0x703};
    // At 2 s the 20 upload frames on 0x58A follow the PDO and the heartbeat.
    at_two.insert(at_two.end(), 20, 0x58A);
    EXPECT_EQ(ids_at(seen, 2s), at_two);
    EXPECT_EQ(ids_at(seen, 3s), (std::vector<std::uint32_t>{0x181, 0x701}));
    // 3 boot-ups, 30 PDOs, 3 heartbeats, one upload of 20 frames.
    EXPECT_EQ(seen.size(), 3u + 30u + 3u + 20u);

    std::uint16_t counter = 0;
    for (const Seen& s : seen) {
        // The mask keeps the identifier bits above the low seven, so only 0x180 to 0x1FF count as
        // PDOs here.
        if ((s.frame.id.value & 0xF80) != 0x180)
            continue;
        ++counter;
        EXPECT_EQ(pdo_counter(s.frame), counter);
        // The n-th PDO arrives at n times 100 ms, so the 30th arrives at 3 s, the end of the
        // trace.
        EXPECT_EQ(s.at, counter * 100ms);
    }
    EXPECT_EQ(counter, 30);
    for (const Seen& s : seen) {
        // Heartbeats also use the 0x700 range; the boot-ups at time 0 are excluded because they
        // carry 0x00.
        if ((s.frame.id.value & 0xF80) == 0x700 && s.at > 0ns) {
            EXPECT_EQ(payload(s.frame), Bytes{0x05});
        }
    }
}

std::vector<AdapterFrame> device_name_frames_at(const std::vector<Seen>& seen,
                                                std::chrono::nanoseconds at) {
    std::vector<AdapterFrame> frames;
    for (const Seen& s : seen)
        if (s.at == at && s.frame.id == FrameId::standard(0x58A))
            frames.push_back(s.frame);
    return frames;
}

TEST(VirtualAdapter, DeviceNameUploadIsAnInitiateAndNineteenSegmentsOfTheText) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    const std::vector<Seen> seen = trace_until(*adapter, clock, 2s);
    const std::vector<AdapterFrame> frames = device_name_frames_at(seen, 2s);
    ASSERT_EQ(frames.size(), 20u);

    // The initiate answer for index 0x1008, sub-index 0, announces 0x80 = 128 bytes.
    EXPECT_EQ(payload(frames[0]), (Bytes{0x41, 0x08, 0x10, 0x00, 0x80, 0x00, 0x00, 0x00}));
    std::string text;
    for (std::size_t k = 0; k < 19; ++k) {
        SCOPED_TRACE(k);
        const AdapterFrame& segment = frames[k + 1];
        ASSERT_EQ(segment.len, 8);
        // The toggle bit 0x10 alternates starting clear. 0x0B sets bit 0 (last segment) and puts 5
        // unused bytes in bits 1 to 3, so the last segment holds 7 - 5 = 2 bytes. Its toggle is
        // clear because k = 18 is even.
        const std::uint8_t expected_command = k == 18 ? 0x0B : (k % 2 == 0 ? 0x00 : 0x10);
        EXPECT_EQ(segment.data[0], expected_command);
        const std::size_t n = k == 18 ? 2 : 7;
        text.append(segment.data.begin() + 1, segment.data.begin() + 1 + n);
    }
    EXPECT_EQ(text, device_name);
    // The last segment carries the final two characters and zero padding.
    EXPECT_EQ(payload(frames[19]), (Bytes{0x0B, 'v', '1', 0, 0, 0, 0, 0}));
}

TEST(VirtualAdapter, DeviceNameUploadRepeatsEverySixSecondsAfterTheFirst) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    const std::vector<Seen> seen = trace_until(*adapter, clock, 14s);
    std::size_t total = 0;
    for (const Seen& s : seen)
        if (s.frame.id == FrameId::standard(0x58A))
            ++total;
    // Three uploads of 20 frames each, at 2, 8 and 14 s, make 60 within the 14 s trace.
    EXPECT_EQ(total, 60u);
    for (auto at : {2s, 8s, 14s}) {
        SCOPED_TRACE(at.count());
        const std::vector<AdapterFrame> frames = device_name_frames_at(seen, at);
        ASSERT_EQ(frames.size(), 20u);
        EXPECT_EQ(frames[0].data[0], 0x41);
        EXPECT_EQ(frames[19].data[0], 0x0B);
    }
}

struct SdoCase {
    const char* what;
    FrameId request_id;
    Bytes request;
    std::uint16_t answer_id;
    Bytes answer;
};

class VirtualAdapterSdo : public testing::TestWithParam<SdoCase> {};

// Boot-ups are drained first, so the first frame received must be the answer, delivered without
// any virtual time passing.
TEST_P(VirtualAdapterSdo, RequestGetsItsGenericAnswer) {
    const SdoCase& c = GetParam();
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    drain_boot_ups(*adapter);

    ASSERT_TRUE(adapter->send(frame_of(c.request_id, c.request)).has_value());
    const AdapterFrame answer = receive_frame(*adapter);
    EXPECT_EQ(answer, frame_of(FrameId::standard(c.answer_id), c.answer));
    EXPECT_EQ(clock.elapsed(), 0ns);
}

// Requests on 0x600 + n are answered on 0x580 + n. Uploads, download segments and aborts get a
// 0x43 answer echoing bytes 1 to 3 with a four-byte value. Download initiates get 0x60 with the
// echo and zeros. The answer value for 0x67F shows all four value bytes in use.
INSTANTIATE_TEST_SUITE_P(Answers, VirtualAdapterSdo,
                         testing::Values(SdoCase{"UploadOfDeviceType",
                                                 FrameId::standard(0x605),
                                                 {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                                                 0x585,
                                                 {0x43, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00, 0x00}},
                                         SdoCase{"ExpeditedDownloadInitiate",
                                                 FrameId::standard(0x605),
                                                 {0x23, 0x51, 0x1F, 0x01, 0xAA, 0xBB, 0xCC, 0xDD},
                                                 0x585,
                                                 {0x60, 0x51, 0x1F, 0x01, 0, 0, 0, 0}},
                                         SdoCase{"SegmentedDownloadInitiate",
                                                 FrameId::standard(0x605),
                                                 {0x21, 0x50, 0x1F, 0x01, 0x10, 0, 0, 0},
                                                 0x585,
                                                 {0x60, 0x50, 0x1F, 0x01, 0, 0, 0, 0}},
                                         SdoCase{"DownloadSegmentReadsBytesOneToThreeAsIndex",
                                                 FrameId::standard(0x605),
                                                 {0x00, 0xAA, 0xBB, 0x05, 1, 2, 3, 4},
                                                 0x585,
                                                 {0x43, 0xAA, 0xBB, 0x05, 0xAF, 0xCB, 0x00, 0x00}},
                                         SdoCase{"AbortIsAnsweredLikeAnUpload",
                                                 FrameId::standard(0x605),
                                                 {0x80, 0x00, 0x10, 0x00, 0, 0, 0x04, 0x05},
                                                 0x585,
                                                 {0x43, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00, 0x00}},
                                         SdoCase{"ValueIsThirtyTwoBitsWide",
                                                 FrameId::standard(0x67F),
                                                 {0x40, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
                                                 0x5FF,
                                                 {0x43, 0xFF, 0xFF, 0xFF, 0xFE, 0x10, 0x01, 0x00}},
                                         SdoCase{"LowestRequestIdentifier",
                                                 FrameId::standard(0x600),
                                                 {0x40, 0x18, 0x10, 0x02},
                                                 0x580,
                                                 {0x43, 0x18, 0x10, 0x02, 0x1A, 0x20, 0x00, 0x00}},
                                         SdoCase{"ExtendedIdentifierAnsweredOnStandard",
                                                 FrameId::extended(0x1ABC0605),
                                                 {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                                                 0x585,
                                                 {0x43, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00, 0x00}}),
                         [](const testing::TestParamInfo<SdoCase>& info) {
                             // The what field becomes the test name, so it must be a valid gtest
                             // name.
                             return info.param.what;
                         });

TEST(VirtualAdapter, FramesOutsideTheRequestRangeOrShorterThanFourBytesGoUnanswered) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    drain_boot_ups(*adapter);

    // 0x700 and 0x680 lie above the answered range and 0x5FF below it. The 0x605 frame has only
    // three bytes. The extended 0x1ABC0705 goes unanswered, while 0x1ABC0605 is answered.
    const std::vector<AdapterFrame> ignored{
        frame_of(FrameId::standard(0x700), {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
        frame_of(FrameId::standard(0x680), {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
        frame_of(FrameId::standard(0x5FF), {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
        frame_of(FrameId::standard(0x605), {0x40, 0x00, 0x10}),
        frame_of(FrameId::extended(0x1ABC0705), {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
    };
    for (const AdapterFrame& frame : ignored)
        EXPECT_TRUE(adapter->send(frame).has_value());

    // With the first PDO due at 100 ms, a 50 ms wait times out only if none of the five frames
    // produced an answer.
    auto got = adapter->recv(50ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AdapterError::receive_timeout());
}

TEST(VirtualAdapter, AnswersComeInTheOrderOfTheRequests) {
    sim::VirtualClock clock;
    auto adapter = open_virtual(clock);
    drain_boot_ups(*adapter);
    // Answers follow the send order 3, 1, 2, not the node numbers.
    for (std::uint16_t id : {0x603, 0x601, 0x602})
        ASSERT_TRUE(
            adapter->send(frame_of(FrameId::standard(id), {0x40, 0x00, 0x10, 0x00})).has_value());
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x583));
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x581));
    EXPECT_EQ(receive_frame(*adapter).id, FrameId::standard(0x582));
}

}  // namespace
