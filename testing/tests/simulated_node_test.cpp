/*
 * Tests the simulated node, mostly by feeding request frames straight into on_frame through
 * Harness at a fixed time and comparing its frame answers byte for byte. Upload and segmented
 * download are covered, and block download with sub-block acknowledgements, scripted ackseq and a
 * CRC-16/XMODEM check. Further tests cover the restart into the bootloader, counted in polls or in
 * time, and flash status reads that stay busy for a set number of reads. Injected faults are
 * selected by object, sub-index, segment phase, command value or restart state. The last tests
 * attach the node to a ScriptedBus and also cover periodic bus traffic.
 */
#include "sim/simulated_node.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "sim/node_bus.hpp"
#include "sim/scripted_bus.hpp"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Request and response ids of node 5, the node these tests talk to.
constexpr std::uint32_t kRequestId = 0x605;
constexpr std::uint32_t kResponseId = 0x585;

// Copies the given bytes to the front of an 8-byte frame and leaves the rest zero, so short lists
// still give full-length frames.
sim::CanFrame request(std::initializer_list<std::uint8_t> bytes) {
    sim::CanFrame f{Bytes(8, 0), kRequestId, false};
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

// Built like a request with only the id changed, so comparisons also check the zero padding.
sim::CanFrame response(std::initializer_list<std::uint8_t> bytes) {
    sim::CanFrame f = request(bytes);
    f.id = kResponseId;
    return f;
}

// Drives the node directly and keeps only the frames it answers with.
struct Harness {
    sim::SimulatedNode node;
    // Starts one hour after the clock epoch and moves only when a test adds to it, which the
    // time-based restart test relies on.
    common::Clock::time_point now{std::chrono::hours(1)};

    explicit Harness(sim::NodeConfig config = {}) : node(std::move(config)) {}

    // Keeps only replies of kind Frame, so other kinds of reply leave no trace in the result.
    std::vector<sim::CanFrame> send(const sim::CanFrame& f) {
        std::vector<sim::CanFrame> frames;
        for (auto& reply : node.on_frame(f, now))
            if (reply.kind == sim::Reply::Kind::Frame)
                frames.push_back(reply.frame);
        return frames;
    }
    // Expects exactly one answer. If there is none it returns a default frame, so the following
    // comparison fails instead of reading past an empty vector.
    sim::CanFrame one(const sim::CanFrame& f) {
        auto frames = send(f);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? sim::CanFrame{} : frames.front();
    }
};

sim::NodeConfig bootloader_node() {
    sim::NodeConfig c;
    c.starts_in_bootloader = true;
    return c;
}

TEST(SimulatedNode, AnswersExpeditedAndSegmentedUploadsFrameByFrame) {
    Harness h;
    // A read of 0x1000 sub 0 gets the expedited answer 0x43, with the four data bytes that follow.
    EXPECT_EQ(h.one(request({0x40, 0x00, 0x10, 0x00})),
              response({0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}));

    // "app 1.0.0" is 9 bytes: initiate with the size, then 7 bytes and 2 bytes, toggling.
    EXPECT_EQ(h.one(request({0x40, 0x0A, 0x10, 0x00})),
              response({0x41, 0x0A, 0x10, 0x00, 9, 0, 0, 0}));
    // The first segment request, toggle clear, gets header 0x00 with a full 7 bytes.
    EXPECT_EQ(h.one(request({0x60})), response({0x00, 'a', 'p', 'p', ' ', '1', '.', '0'}));
    // The toggle is set in 0x70 and echoed in 0x1B. In 0x1B, bits 1 to 3 hold 5 unused bytes and
    // bit 0 marks the last segment, so only the 2 bytes ".0" are valid.
    EXPECT_EQ(h.one(request({0x70})), response({0x1B, '.', '0'}));

    // A repeated toggle from the client is refused.
    h.one(request({0x40, 0x0A, 0x10, 0x00}));
    h.one(request({0x60}));
    // The second 0x60 repeats the toggle. The abort 0x80 carries the code 0x05030000, read
    // little-endian from bytes 4 to 7.
    EXPECT_EQ(h.one(request({0x60})), response({0x80, 0x0A, 0x10, 0x00, 0x00, 0x00, 0x03, 0x05}));

    // The node has no object 0x1234, so the read is aborted with 0x06020000.
    EXPECT_EQ(h.one(request({0x40, 0x34, 0x12, 0x00})),
              response({0x80, 0x34, 0x12, 0x00, 0x00, 0x00, 0x02, 0x06}));
}

TEST(SimulatedNode, SegmentedDownloadKeepsTheProgramDataBlockVerbatim) {
    Harness h(bootloader_node());
    const Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(h.one(request({0x21, 0x50, 0x1F, 0x01, 9, 0, 0, 0})),
              response({0x60, 0x50, 0x1F, 0x01}));
    // The first segment carries 7 bytes and is acknowledged with 0x20, toggle clear.
    EXPECT_EQ(h.one(request({0x00, 1, 2, 3, 4, 5, 6, 7})), response({0x20}));
    // 0x1B means toggle set, 5 unused bytes and the last segment, so it carries bytes 8 and 9. The
    // 9 announced bytes are now complete and the block is stored.
    EXPECT_EQ(h.one(request({0x1B, 8, 9})), response({0x30}));
    ASSERT_EQ(h.node.program_data().size(), 1u);
    EXPECT_EQ(h.node.program_data()[0], block);

    // A size that the segments do not fill is refused, and nothing is kept.
    h.one(request({0x21, 0x50, 0x1F, 0x01, 10, 0, 0, 0}));
    // 0x0D means 6 unused bytes and the last segment, so only 1 of the 10 announced bytes arrives.
    // The abort carries 0x06070010 and the block is not stored.
    EXPECT_EQ(h.one(request({0x0D, 1})),
              response({0x80, 0x50, 0x1F, 0x01, 0x10, 0x00, 0x07, 0x06}));
    EXPECT_EQ(h.node.program_data().size(), 1u);
}

// Puts the sequence byte first, then up to 7 data bytes from offset at. Positions past the end of
// data stay zero.
sim::CanFrame segment(std::uint8_t seq, const Bytes& data, std::size_t at) {
    sim::CanFrame f = request({seq});
    for (std::size_t i = 0; i < 7 && at + i < data.size(); ++i)
        f.data[1 + i] = data[at + i];
    return f;
}

// CRC-16/XMODEM, written out here so that the node's own is checked against it.
std::uint16_t reference_crc(const Bytes& data) {
    // Starts from zero and shifts the most significant bit first with polynomial 0x1021. The check
    // value of "123456789" below is 0x31C3.
    std::uint16_t crc = 0;
    for (auto b : data) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(SimulatedNode, BlockDownloadAcknowledgesSubBlocksAndChecksTheCrc) {
    auto config = bootloader_node();
    config.block_size = 2;
    Harness h(config);
    ASSERT_EQ(reference_crc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
    Bytes data(30);
    std::iota(data.begin(), data.end(), std::uint8_t{1});

    // 0xC6 initiates a block download with size and CRC. The answer 0xA4 grants sub-blocks of 2
    // segments, the configured block_size.
    EXPECT_EQ(h.one(request({0xC6, 0x50, 0x1F, 0x01, 30, 0, 0, 0})),
              response({0xA4, 0x50, 0x1F, 0x01, 2}));
    // 30 bytes are 5 segments: sub-blocks of 2, 2 and 1 segments.
    EXPECT_TRUE(h.send(segment(1, data, 0)).empty());
    // Segment 2 closes a sub-block of 2, so it gets 0xA2 with ackseq 2 and the next size 2.
    // Segment 1 before it got no answer.
    EXPECT_EQ(h.one(segment(2, data, 7)), response({0xA2, 2, 2}));
    // Sequence numbers start again at 1 in each sub-block.
    EXPECT_TRUE(h.send(segment(1, data, 14)).empty());
    EXPECT_EQ(h.one(segment(2, data, 21)), response({0xA2, 2, 2}));
    // 0x81 marks the last segment, with sequence 1, so the short sub-block is acknowledged at once
    // with ackseq 1.
    EXPECT_EQ(h.one(segment(0x81, data, 28)), response({0xA2, 1, 2}));
    const std::uint16_t crc = reference_crc(data);
    // The last segment carries 30 - 28 = 2 bytes, so 5 unused bytes go in bits 2 to 4 of 0xC1. The
    // CRC follows low byte first.
    EXPECT_EQ(h.one(request({0xC1 | (5 << 2), static_cast<std::uint8_t>(crc),
                             static_cast<std::uint8_t>(crc >> 8)})),
              response({0xA1}));
    ASSERT_EQ(h.node.program_data().size(), 1u);
    EXPECT_EQ(h.node.program_data()[0], data);

    // The same transfer with a wrong CRC is refused with 0x05040004 and not kept.
    h.one(request({0xC6, 0x50, 0x1F, 0x01, 30, 0, 0, 0}));
    for (std::uint8_t s = 0; s < 5; ++s)
        h.send(segment(static_cast<std::uint8_t>((s % 2) + 1 + (s == 4 ? 0x80 : 0)), data, s * 7u));
    EXPECT_EQ(h.one(request({0xC1 | (5 << 2), 0x00, 0x00})),
              response({0x80, 0x50, 0x1F, 0x01, 0x04, 0x00, 0x04, 0x05}));
    EXPECT_EQ(h.node.program_data().size(), 1u);
}

struct BlockSizeCase {
    std::uint8_t announced;
    std::uint8_t segments;  // segments the node takes as one sub-block
};

class SimulatedNodeBlockSize : public testing::TestWithParam<BlockSizeCase> {};

// The announced block size is echoed raw in byte 4, but the sub-block closes after the number of
// segments the client would read from it. 0 gives 16 segments, and 200 is capped at 127.
TEST_P(SimulatedNodeBlockSize, AnnouncesTheRawSizeAndReadsItAsTheClientDoes) {
    auto config = bootloader_node();
    config.block_size = GetParam().announced;
    Harness h(config);
    const Bytes data(7 * 200, 0x5A);
    // The size 0x0578 is 1400 bytes, 200 full segments, so no sub-block runs out of data early.
    EXPECT_EQ(h.one(request({0xC6, 0x50, 0x1F, 0x01, 0x78, 0x05, 0, 0})).data[4],
              GetParam().announced);
    // Every segment but the last of the sub-block gets no answer. The last one gets ackseq equal
    // to the count, and the raw announced size as the next size.
    for (std::uint8_t seq = 1; seq < GetParam().segments; ++seq)
        EXPECT_TRUE(h.send(segment(seq, data, 7u * (seq - 1u))).empty());
    EXPECT_EQ(h.one(segment(GetParam().segments, data, 7u * (GetParam().segments - 1u))),
              response({0xA2, GetParam().segments, GetParam().announced}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimulatedNodeBlockSize,
                         testing::Values(BlockSizeCase{0, 16}, BlockSizeCase{5, 5},
                                         BlockSizeCase{127, 127}, BlockSizeCase{200, 127}),
                         [](const auto& info) {
                             return "Announced" + std::to_string(info.param.announced);
                         });

TEST(SimulatedNode, ScriptedAckseqDropsTheUnacknowledgedSegments) {
    Harness h(bootloader_node());
    // The first sub-block acknowledgement reports ackseq 1 whatever arrived, so segments 2 and 3
    // of that round are discarded.
    h.node.script_ackseq({1});
    Bytes data(16);
    std::iota(data.begin(), data.end(), std::uint8_t{0x40});

    h.one(request({0xC6, 0x50, 0x1F, 0x01, 16, 0, 0, 0}));
    h.send(segment(1, data, 0));
    h.send(segment(2, data, 7));
    // 0x83 is the last segment with sequence 3. The answer still says 1, with 127 as the next
    // sub-block size.
    EXPECT_EQ(h.one(segment(0x83, data, 14)), response({0xA2, 1, 127}));
    // The client resends from the second segment, numbered from 1.
    h.send(segment(1, data, 7));
    // The resent bytes 7 to 15 complete the 16 bytes exactly once. The CRC over the whole data
    // then matches, which shows the dropped segments left no duplicate bytes.
    EXPECT_EQ(h.one(segment(0x82, data, 14)), response({0xA2, 2, 127}));
    const std::uint16_t crc = reference_crc(data);
    EXPECT_EQ(h.one(request({0xC1 | (5 << 2), static_cast<std::uint8_t>(crc),
                             static_cast<std::uint8_t>(crc >> 8)})),
              response({0xA1}));
    ASSERT_EQ(h.node.program_data().size(), 1u);
    EXPECT_EQ(h.node.program_data()[0], data);
}

struct RestartCase {
    const char* name;
    sim::RestartBehaviour behaviour;
    bool answers_meanwhile;
};

class SimulatedNodeRestart : public testing::TestWithParam<RestartCase> {};

TEST_P(SimulatedNodeRestart, ComesUpInTheBootloaderAfterTheConfiguredPolls) {
    sim::NodeConfig config;
    config.restart_polls = 3;
    config.while_restarting = GetParam().behaviour;
    Harness h(config);

    // Writing 0x80 to 0x1F51 sub 1 is accepted and puts the node into its restart.
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x80})), response({0x60, 0x51, 0x1F, 0x01}));
    EXPECT_TRUE(h.node.restarting());
    // During the three polls a Silent node gives no frame, while OldDeviceType keeps giving its
    // running-mode device type.
    for (int poll = 0; poll < 3; ++poll) {
        auto frames = h.send(request({0x40, 0x00, 0x10, 0x00}));
        if (GetParam().answers_meanwhile) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], response({0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}));
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
    // The poll after the third answers with the bootloader device type, ending in 0x10.
    // device_type_reads counts all four polls, the unanswered ones included.
    EXPECT_EQ(h.one(request({0x40, 0x00, 0x10, 0x00})),
              response({0x43, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(h.node.mode(), sim::SimulatedNode::Mode::Bootloader);
    EXPECT_EQ(h.node.device_type_reads(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimulatedNodeRestart,
    testing::Values(RestartCase{"Silent", sim::RestartBehaviour::Silent, false},
                    RestartCase{"OldDeviceType", sim::RestartBehaviour::OldDeviceType, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With restart_time set, the node is still silent 499 ms after the restart command and answers
// from the bootloader at exactly 500 ms.
TEST(SimulatedNode, RestartEndsOnlyOnceItsTimeHasPassed) {
    sim::NodeConfig config;
    config.restart_time = 500ms;
    Harness h(config);
    h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x80}));
    h.now += 499ms;
    EXPECT_TRUE(h.send(request({0x40, 0x00, 0x10, 0x00})).empty());
    h.now += 1ms;
    EXPECT_EQ(h.one(request({0x40, 0x00, 0x10, 0x00})).data[7], 0x10);
}

TEST(SimulatedNode, FlashStatusIsBusyForTheConfiguredReadsThenGivesItsResult) {
    auto config = bootloader_node();
    config.clear_flash = {.busy_reads = 2, .busy_status = 0x10000000, .result = 0};
    Harness h(config);
    h.node.script_block(0, {.busy_reads = 1, .busy_status = 6, .result = 4});
    const auto status = [&h] {
        // Reads 0x1F57 sub 1 and takes the status as a 32-bit little-endian value from byte 4.
        return common::read_u32_le(h.one(request({0x40, 0x57, 0x1F, 0x01})).data, 4);
    };

    EXPECT_EQ(status(), 0u);
    // Command 0x03 starts the clear_flash sequence: two reads report 0x10000000, then every read
    // reports its result 0.
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x03})), response({0x60, 0x51, 0x1F, 0x01}));
    EXPECT_EQ(status(), 0x10000000u);
    EXPECT_EQ(status(), 0x10000000u);
    EXPECT_EQ(status(), 0u);

    // Downloads 5 bytes as block 0, which triggers the behaviour scripted for block 0.
    h.one(request({0x21, 0x50, 0x1F, 0x01, 5, 0, 0, 0}));
    // 0x05 means 2 unused bytes and the last segment, so these 5 bytes fill the announced size.
    h.one(request({0x05, 1, 2, 3, 4, 5}));
    EXPECT_EQ(status(), 6u);
    // After the one busy read with 6, the result 4 is repeated on every later read.
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(status(), 4u);
    // Only the value written as a command is recorded. The block download adds nothing to
    // commands().
    EXPECT_EQ(h.node.commands(), Bytes{0x03});
}

// One fault scenario. The fault applies to the first times requests that match, and then is spent.
// seen lists, for each of three reads, byte 0 of the last answer, -1 for no answer and -2 for an
// answer with no data.
struct FaultCase {
    const char* name;
    sim::Match match;
    sim::Fault fault;
    std::size_t times;
    std::optional<sim::Fault> then;  // a second rule on the same requests
    // What each of three identical device-type reads sees: the answer's byte 0, or -1 for none.
    std::vector<int> seen;
};

class SimulatedNodeFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedNodeFault, AppliesToTheChosenRequestsOnly) {
    Harness h;
    h.node.inject(GetParam().match, GetParam().fault, GetParam().times);
    // Rules are tried in the order they were injected, and a request is handled by the first one
    // not yet spent.
    if (GetParam().then)
        h.node.inject(GetParam().match, *GetParam().then, 1);  // reached once the first is spent
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) {
        auto frames = h.send(request({0x40, 0x00, 0x10, 0x00}));
        seen.push_back(frames.empty()               ? -1
                       : frames.back().data.empty() ? -2
                                                    : frames.back().data[0]);
    }
    EXPECT_EQ(seen, GetParam().seen);
    // Another object is never touched by a fault on 0x1000.
    if (GetParam().match.index) {
        EXPECT_EQ(h.one(request({0x40, 0x18, 0x10, 0x01})).data[0], 0x43);
    }
}

// pass spends its count without changing the answer. kForever never runs out, so every read stays
// silent. segments_of matches only the segment phase, so plain reads pass. while_restarting
// matches nothing here, because this node never restarts.
INSTANTIATE_TEST_SUITE_P(Faults, SimulatedNodeFault,
                         testing::Values(FaultCase{"SilenceTwice",
                                                   sim::object(0x1000),
                                                   sim::silence(),
                                                   2,
                                                   std::nullopt,
                                                   {-1, -1, 0x43}},
                                         FaultCase{"PassThenSilence",
                                                   sim::object(0x1000),
                                                   sim::pass(),
                                                   1,
                                                   sim::silence(),
                                                   {0x43, -1, 0x43}},
                                         FaultCase{"TotalSilence",
                                                   sim::any_request(),
                                                   sim::silence(),
                                                   sim::kForever,
                                                   std::nullopt,
                                                   {-1, -1, -1}},
                                         FaultCase{"AbortOnce",
                                                   sim::object(0x1000, 0),
                                                   sim::abort_with(0x05040000),
                                                   1,
                                                   std::nullopt,
                                                   {0x80, 0x43, 0x43}},
                                         FaultCase{"OtherSubIndexUntouched",
                                                   sim::object(0x1000, 1),
                                                   sim::silence(),
                                                   1,
                                                   std::nullopt,
                                                   {0x43, 0x43, 0x43}},
                                         FaultCase{"SegmentPhaseUntouched",
                                                   sim::segments_of(0x1000),
                                                   sim::silence(),
                                                   1,
                                                   std::nullopt,
                                                   {0x43, 0x43, 0x43}},
                                         FaultCase{"DroppedAnswer",
                                                   sim::object(0x1000),
                                                   sim::drop_answer(),
                                                   1,
                                                   std::nullopt,
                                                   {-1, 0x43, 0x43}},
                                         FaultCase{"NotWhileRunning",
                                                   sim::while_restarting(),
                                                   sim::silence(),
                                                   1,
                                                   std::nullopt,
                                                   {0x43, 0x43, 0x43}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedNode, ShortAnswersAndInterleavedFramesPrecedeOrReplaceTheAnswer) {
    Harness h;
    const sim::CanFrame foreign{Bytes(8, 0xEE), 0x123, false};
    const sim::CanFrame other_abort = h.node.abort_frame(0x2000, 0, 0x08000000);
    // The interleave rule handles the first read and the short_answer rule the second, since each
    // rule is spent after one request.
    h.node.inject(sim::object(0x1000), sim::interleave({foreign, other_abort}), 1);
    h.node.inject(sim::object(0x1000), sim::short_answer(7), 1);

    auto frames = h.send(request({0x40, 0x00, 0x10, 0x00}));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], foreign);
    // abort_frame builds an ordinary abort for 0x2000 sub 0 with code 0x08000000 in little-endian
    // order. It goes out after the foreign frame and before the real answer.
    EXPECT_EQ(frames[1], response({0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(frames[2].data[0], 0x43);

    frames = h.send(request({0x40, 0x00, 0x10, 0x00}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data.size(), 7u);
}

TEST(SimulatedNode, WrongToggleFlipsTheSegmentAcknowledgement) {
    Harness h(bootloader_node());
    h.node.inject(sim::segments_of(0x1F50), sim::wrong_toggle(), 1);
    h.one(request({0x21, 0x50, 0x1F, 0x01, 8, 0, 0, 0}));
    // The fault flips the first segment acknowledgement from 0x20 to 0x30.
    EXPECT_EQ(h.one(request({0x00, 1, 2, 3, 4, 5, 6, 7})), response({0x30}));
    // 0x1D means toggle set, 6 unused bytes and the last segment, so it carries 1 byte. Its 0x30
    // is the correct toggle, because the one-time fault is already spent.
    EXPECT_EQ(h.one(request({0x1D, 8})), response({0x30}));
}

TEST(SimulatedNode, CommandFaultsSelectTheCommandValue) {
    Harness h;
    // Only writes of the value 0x80 match, and the first two of them are aborted with 0x05040001.
    h.node.inject(sim::command(0x80), sim::abort_with(0x05040001), 2);
    // The value 0x01 does not match the rule and is accepted.
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x01})).data[0], 0x60);
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x80})),
              response({0x80, 0x51, 0x1F, 0x01, 0x01, 0x00, 0x04, 0x05}));
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x80})).data[0], 0x80);
    // The third 0x80 is accepted and puts the node into the bootloader.
    EXPECT_EQ(h.one(request({0x2F, 0x51, 0x1F, 0x01, 0x80})).data[0], 0x60);
    EXPECT_EQ(h.node.mode(), sim::SimulatedNode::Mode::Bootloader);
    // Aborted writes are not recorded, so the list holds 0x01 and a single 0x80.
    EXPECT_EQ(h.node.commands(), (Bytes{0x01, 0x80}));
}

TEST(SimulatedNodeOnBus, AnswersThroughTheBusAndFailsSendsWhileRestarting) {
    sim::VirtualClock clock;
    sim::ScriptedBus bus(clock);
    sim::NodeConfig config;
    // Answers are queued 1 ms after each send, which the elapsed-time check below confirms. The
    // 100 ms restart is later ended by advancing the clock.
    config.answer_delay = 1ms;
    config.restart_time = 100ms;
    sim::SimulatedNode node(config);
    sim::attach(bus, node);
    // With no count given, send_error applies for the whole restart.
    node.inject(sim::while_restarting(), sim::send_error(sim::CanError::disconnected()));
    // The next read of 0x1018 makes the receive yield this error in place of the answer.
    node.inject(sim::object(0x1018), sim::receive_error(sim::CanError::io("bus off")), 1);

    ASSERT_TRUE(bus.send(request({0x40, 0x00, 0x10, 0x00})).has_value());
    auto got = bus.recv(10ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, response({0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00}));
    EXPECT_EQ(clock.elapsed(), 1ms);

    ASSERT_TRUE(bus.send(request({0x40, 0x18, 0x10, 0x01})).has_value());
    auto error = bus.recv(10ms);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), sim::CanError::io("bus off"));

    ASSERT_TRUE(bus.send(request({0x2F, 0x51, 0x1F, 0x01, 0x80})).has_value());
    ASSERT_TRUE(bus.recv(10ms).has_value());
    // During the restart the send fails with disconnected, and nothing is queued for a later
    // receive.
    auto failed = bus.send(request({0x40, 0x00, 0x10, 0x00}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), sim::CanError::disconnected());
    EXPECT_EQ(bus.pending(), 0u);

    // Advancing past restart_time ends the restart, so the next read is answered from the
    // bootloader.
    clock.advance(100ms);
    ASSERT_TRUE(bus.send(request({0x40, 0x00, 0x10, 0x00})).has_value());
    auto bootloader = bus.recv(10ms);
    ASSERT_TRUE(bootloader.has_value());
    EXPECT_EQ(bootloader->data[7], 0x10);
}

TEST(ScriptedBusPeriodic, TrafficNeverPausesAndQueuedFramesStillArriveInOrder) {
    sim::VirtualClock clock;
    sim::ScriptedBus bus(clock);
    const sim::CanFrame chatter = sim::frame(0x181, {0xAA});
    // Chatter is due every 1 ms and the queued answer is due at 2.5 ms, so receives return at 1,
    // 2, 2.5 and 3 ms, in due order.
    bus.add_periodic(chatter, 1ms);
    bus.queue(sim::frame(0x585, {0x60}), 2500us);

    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        auto got = bus.recv(2ms);
        ASSERT_TRUE(got.has_value());
        ids.push_back(got->id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x181, 0x181, 0x585, 0x181}));
    EXPECT_EQ(clock.elapsed(), 3ms);

    // After a long pause only the newest missed frame is waiting, then the rhythm goes on.
    clock.advance(10s);
    // After the 10 s gap only the newest missed chatter frame is waiting, and a zero time-out
    // receive returns it without moving the clock.
    EXPECT_TRUE(bus.recv(0ms).has_value());
    EXPECT_EQ(clock.elapsed(), 10s + 3ms);
    // The next chatter frame is due one period later, at 10 s + 4 ms.
    auto next = bus.recv(2ms);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(clock.elapsed(), 10s + 4ms);
}

}  // namespace
