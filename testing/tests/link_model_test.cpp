#include "sim/link_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "flashnode/core/download.hpp"
#include "sim/scripted_bus.hpp"
#include "sim/temp_block_file.hpp"

using namespace std::chrono_literals;
using sim::Stuffing;

namespace {

struct FrameCase {
    const char* name;
    std::size_t bytes;
    bool extended;
    Stuffing stuffing;
    std::uint32_t bit_rate;
    std::uint32_t bits;
    std::chrono::nanoseconds time;
};

// Worked by hand: 47 + 8n bits with an 11-bit identifier, 67 + 8n with a 29-bit one; worst-case
// stuffing adds floor((34 + 8n - 1) / 4), or floor((54 + 8n - 1) / 4) with a 29-bit identifier.
const FrameCase kFrames[] = {
    {"Std8At1M", 8, false, Stuffing::None, 1'000'000, 111, 111us},
    {"Std8At125k", 8, false, Stuffing::None, 125'000, 111, 888us},
    {"Std8WorstAt1M", 8, false, Stuffing::WorstCase, 1'000'000, 135, 135us},
    {"Std8WorstAt125k", 8, false, Stuffing::WorstCase, 125'000, 135, 1080us},
    {"Std0At500k", 0, false, Stuffing::None, 500'000, 47, 94us},
    {"Std0WorstAt500k", 0, false, Stuffing::WorstCase, 500'000, 55, 110us},
    {"Std1WorstAt250k", 1, false, Stuffing::WorstCase, 250'000, 65, 260us},
    {"Ext8At1M", 8, true, Stuffing::None, 1'000'000, 131, 131us},
    {"Ext8WorstAt1M", 8, true, Stuffing::WorstCase, 1'000'000, 160, 160us},
    {"Ext0WorstAt125k", 0, true, Stuffing::WorstCase, 125'000, 80, 640us},
    // 111 bits at 83.333 kbit/s are 1 332 005.33 ns, rounded up.
    {"Std8At83k", 8, false, Stuffing::None, 83'333, 111, 1'332'006ns},
};

class FrameTime : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTime, MatchesTheHandComputedBitCountAndDuration) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(sim::frame_bits(c.bytes, c.extended, c.stuffing), c.bits);
    const sim::CanFrame frame{std::vector<std::uint8_t>(c.bytes), 0x123, c.extended};
    EXPECT_EQ(sim::frame_time(frame, {c.bit_rate, c.stuffing, {}}), c.time);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTime, testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

sim::CanFrame request(std::uint8_t first) {
    return sim::frame(0x605, {first, 0, 0, 0, 0, 0, 0, 0});
}

sim::CanFrame answer() {
    return sim::frame(0x585, {0x60, 0, 0, 0, 0, 0, 0, 0});
}

struct SerialCase {
    const char* name;
    std::chrono::nanoseconds turnaround;
    // When the station heard each of the three requests, and when the client got the answer,
    // from the moment all three were sent.
    std::vector<std::chrono::nanoseconds> heard;
    std::chrono::nanoseconds answered;
};

// Three 8-byte requests at 1 Mbit/s (111 µs each), sent at once; the station answers the first.
const SerialCase kSerial[] = {
    // The answer is ready when the first request ends and wins the bus from the second,
    // whose identifier is higher.
    {"AnswerWinsArbitration", 0us, {111us, 333us, 444us}, 222us},
    // Ready while the second request is on the bus: it waits for it, then wins over the third.
    {"AnswerWaitsForTheFrameOnTheBus", 50us, {111us, 222us, 444us}, 333us},
    // Ready only after all three have gone: the bus stays idle for the rest of the turnaround.
    {"AnswerAfterTheQueueHasGone", 400us, {111us, 222us, 333us}, 622us},
};

class LinkSerialisation : public testing::TestWithParam<SerialCase> {};

TEST_P(LinkSerialisation, SendsFramesOneAfterAnotherInBothDirections) {
    const SerialCase& c = GetParam();
    sim::VirtualClock clock;
    sim::LinkBus bus(clock, {1'000'000, Stuffing::None, c.turnaround});
    const auto t0 = clock.now();
    std::vector<std::chrono::nanoseconds> heard;
    bus.set_station([&](const sim::CanFrame& frame, sim::LinkBus::time_point at) {
        heard.push_back(at - t0);
        std::vector<sim::Reply> replies;
        if (frame.data[0] == 1)
            replies.push_back(sim::Reply{sim::Reply::Kind::Frame, answer(), {}, {}});
        return replies;
    });
    for (std::uint8_t first : {1, 2, 3})
        ASSERT_TRUE(bus.send(request(first)).has_value());

    auto got = bus.recv(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, 0x585u);
    EXPECT_EQ(clock.now() - t0, c.answered);
    EXPECT_FALSE(bus.recv(1s).has_value());  // lets the queue finish
    EXPECT_EQ(heard, c.heard);

    const auto& totals = bus.totals();
    EXPECT_EQ(totals.client_frames, 3u);
    EXPECT_EQ(totals.station_frames, 1u);
    EXPECT_EQ(totals.bits, 4u * 111);
    EXPECT_EQ(totals.busy, 444us);
    // Only the idle time before the answer counts as turnaround.
    EXPECT_EQ(totals.turnaround, std::max(c.turnaround - 222us, std::chrono::nanoseconds{}));
}

INSTANTIATE_TEST_SUITE_P(Queues, LinkSerialisation, testing::ValuesIn(kSerial),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkBus, AccountsIdleTimeToTurnaroundToEmptyReceivesAndToTheClient) {
    sim::VirtualClock clock;
    sim::LinkBus bus(clock, {125'000, Stuffing::None, 5ms});
    sim::SimulatedNode node;
    sim::attach(bus, node);
    const auto t0 = clock.now();

    // A device-type read: 888 µs out, 5 ms turnaround, 888 µs back. A receive that times out
    // while the answer is being prepared does not count as an empty receive.
    ASSERT_TRUE(bus.send(sim::frame(0x605, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0})).has_value());
    auto early = bus.recv(2ms);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, sim::CanError::Kind::Timeout);
    auto got = bus.recv(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data[0], 0x43);
    EXPECT_EQ(clock.now() - t0, 888us + 5ms + 888us);

    // A frame that nobody answers: the receive waits empty only once it has left the bus.
    ASSERT_TRUE(bus.send(sim::frame(0x77F, {1})).has_value());
    EXPECT_FALSE(bus.recv(2ms).has_value());
    clock.sleep_for(10ms);  // the client's own pause: outside the bus

    const auto& totals = bus.totals();
    EXPECT_EQ(totals.busy, 888us + 888us + 376us + 8us * 8);
    EXPECT_EQ(totals.turnaround, 5ms);
    EXPECT_EQ(totals.receive_idle, 2ms - 440us);
    EXPECT_EQ(clock.now() - t0, totals.busy + totals.turnaround + totals.receive_idle + 10ms);
}

// A whole download over the link: every moment of it is a frame, a turnaround, an empty
// receive or a pause of the client.
TEST(LinkBus, AccountsForEveryMomentOfAWholeDownload) {
    for (const auto mode :
         {flashnode::core::SdoTransferMode::Segmented, flashnode::core::SdoTransferMode::Block}) {
        sim::VirtualClock clock;
        sim::MeteredClock client_clock(clock);
        sim::SimulatedNode node;
        auto owned = std::make_unique<sim::LinkBus>(
            clock, sim::LinkConfig{500'000, Stuffing::WorstCase, 150us});
        sim::LinkBus& bus = *owned;
        sim::attach(bus, node);
        flashnode::core::SdoClient client(500ms, 0x600, 0x580, node.config().node_id,
                                          std::move(owned), client_clock);
        flashnode::core::DownloadOptions options;
        options.sdo_transfer_mode = mode;
        options.delay = 20;
        options.delay_check_app = 300;
        options.delay_check_bl = 400;
        const sim::TempBlockFile file(1200, 3600, "link-test");
        const auto t0 = clock.now();

        const auto result = flashnode::core::run_download(client, options, file.path(), {});

        ASSERT_TRUE(result.has_value()) << flashnode::core::format_download_error(result.error());
        EXPECT_EQ(result->blocks_written, 3u);
        ASSERT_EQ(node.program_data().size(), 3u);
        EXPECT_EQ(node.program_data()[2].size(), 1200u);
        const auto& totals = bus.totals();
        EXPECT_GT(totals.receive_idle, 0ns);
        EXPECT_EQ(clock.now() - t0,
                  totals.busy + totals.turnaround + totals.receive_idle + client_clock.slept());
    }
}

}  // namespace
