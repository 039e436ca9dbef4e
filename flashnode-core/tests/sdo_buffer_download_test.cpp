/*
 * Tests the buffer SDO download: expedited, segmented and block transfers, the CRC-16/XMODEM used
 * by block download, and how the client handles time-outs, aborts, short frames and send failures.
 * Wire-trace and phase cases script a fixed request/answer list onto the Harness bus with
 * play_trace, run the download, and compare the frames sent with requests_of that same trace.
 * describe turns each SdoResult into a string, so every outcome is checked as text. BlockServer
 * instead answers live through the bus responder and records what arrives, so the larger block
 * tests can check segment numbering, sub-block sizes, resending after partial acknowledgements and
 * the end CRC.
 */
#include <algorithm>
#include <functional>
#include <numeric>

#include "sdo_test_support.hpp"

namespace {

using namespace sdo_test;
using flashnode::core::crc16_xmodem;
using flashnode::core::download_sdo_bytes;
using flashnode::core::format_sdo_error;
using flashnode::core::run_sdo_block_download;
using flashnode::core::run_sdo_segmented_download;
using flashnode::core::SdoResult;
using flashnode::core::SdoTransferMode;

// Index and subindex appear in every initiate and its answer as bytes 1 to 3, "50 1F 01": index
// low byte first, then the subindex.
constexpr std::uint16_t kIndex = 0x1F50;
constexpr std::uint8_t kSub = 1;

// Success becomes "done" and any failure becomes its formatted error, so expectations and failure
// messages compare plain strings.
std::string describe(const SdoResult<void>& result) {
    return result ? "done" : format_sdo_error(result.error());
}

// 1, 2, 3, ... (wrapping), so every segment's data is recognisable.
Bytes counting(std::size_t length) {
    // Element i holds (i + 1) mod 256, so counting(16) is 01 to 10 hex: the bytes seen in the
    // segment traces below.
    Bytes data(length);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    return data;
}

// Bit by bit, as a check on the table-driven CRC.
std::uint16_t reference_crc(const Bytes& data) {
    // Initial value 0, polynomial 0x1021, high bit first, no final XOR. Each byte is XORed into
    // the high byte and then shifted out one bit at a time.
    std::uint16_t crc = 0;
    for (const auto byte : data) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Mirrors the block-size rule the tests expect from the client: 0 gives 16, 200 gives 127, and 5
// gives 5.
std::size_t segments_for(std::uint8_t block_size) {
    return block_size == 0 ? 16 : std::min<std::size_t>(block_size, 127);
}

// A small block-download server for node 5: it answers the initiate, collects each
// sub-block, acknowledges it as `ack` decides, and takes the end request.
class BlockServer {
  public:
    // First byte of the answer to the initiate. In the traces, an A4 answer makes the client put a
    // CRC in the end request, and an A0 answer makes it send zeros there.
    std::uint8_t initiate_command = 0xA4;
    // Sent as byte 4 of the initiate answer; passed through segments_for, it sets the length of
    // the first sub-block.
    std::uint8_t initiate_block_size = 127;
    // ackseq for sub-block `n` (counted from 0) that brought `received` segments.
    std::function<std::uint8_t(std::size_t n, std::size_t received)> ack =
        [](std::size_t, std::size_t received) { return static_cast<std::uint8_t>(received); };
    // Byte 2 of the acknowledgement of sub-block `n`.
    std::function<std::uint8_t(std::size_t n)> next_block_size = [](std::size_t) {
        return std::uint8_t{127};
    };

    Bytes data;                           // acknowledged data, as the end request trims it
    std::vector<std::size_t> sub_blocks;  // segments received in each sub-block
    // Stays empty until an end request arrives; taken from bytes 1 and 2, low byte first.
    std::optional<std::uint16_t> end_crc;
    // Size from initiate bytes 4 to 7, low byte first; for example, 300 arrives as "2C 01 00 00".
    std::uint32_t announced = 0;

    // Replaces the bus responder, so every frame the client sends reaches take. The lambda
    // captures this, so the server must outlive the transfer.
    void attach(sim::ScriptedBus& bus) {
        bus.set_responder([this](const CanFrame& sent, sim::ScriptedBus& b) { take(sent, b); });
    }

  private:
    // The phase is chosen by in_block_ and done_. An initiate is accepted only before any block.
    // Segments are accepted while in_block_ is set. An end request is accepted only after the last
    // sub-block was fully acknowledged. Any other frame fails the test.
    void take(const CanFrame& sent, sim::ScriptedBus& bus) {
        const Bytes& f = sent.data;
        if (!in_block_ && !done_ && f[0] == 0xC6) {
            // Assembles the announced size from the little-endian bytes 4 to 7 of the initiate
            // request.
            announced = static_cast<std::uint32_t>(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24);
            block_size_ = segments_for(initiate_block_size);
            in_block_ = true;
            reply(bus, {initiate_command, f[1], f[2], f[3], initiate_block_size, 0, 0, 0});
            return;
        }
        if (in_block_) {
            // Sequence numbers sit in the low seven bits and restart at 1 in every sub-block,
            // resends included.
            EXPECT_EQ(f[0] & 0x7F, pending_segments_ + 1) << "segment out of order";
            // All seven payload bytes are kept, including the padding of the final segment; the
            // unused count in the end request trims that padding later.
            pending_.insert(pending_.end(), f.begin() + 1, f.end());
            ++pending_segments_;
            const bool last = (f[0] & 0x80) != 0;
            // No answer is sent until the sub-block is full or a segment carries bit 7. This
            // matches the empty answer lists of the middle segments in the traces.
            if (pending_segments_ < block_size_ && !last)
                return;
            const std::size_t n = sub_blocks.size();
            sub_blocks.push_back(pending_segments_);
            // The ack callback may report more segments than arrived, so taken is clamped.
            // Example: 5 received and ackseq 2 keeps 14 bytes and drops the other three segments,
            // which the client must send again.
            const std::uint8_t ackseq = ack(n, pending_segments_);
            const std::size_t taken = std::min<std::size_t>(ackseq, pending_segments_);
            data.insert(data.end(), pending_.begin(),
                        pending_.begin() + static_cast<std::ptrdiff_t>(7 * taken));
            // The transfer counts as finished only if the flagged last segment arrived and every
            // segment of this sub-block was taken. After a partial or zero ack, in_block_ stays
            // set so the resent segments are collected.
            if (last && taken == pending_segments_) {
                in_block_ = false;
                done_ = true;
            }
            // The next size goes out as byte 2 of the A2 acknowledgement and, through
            // segments_for, limits the next sub-block.
            const std::uint8_t size = next_block_size(n);
            block_size_ = segments_for(size);
            pending_.clear();
            pending_segments_ = 0;
            reply(bus, {0xA2, ackseq, size, 0, 0, 0, 0, 0});
            return;
        }
        // The mask drops bits 2 to 4, which carry the number of unused bytes in the last segment.
        // For 0xD5, the mask leaves 0xC1 and (0xD5 >> 2) & 7 gives 5. Those are the five pad bytes
        // when 16 bytes travel as 7 + 7 + 2.
        if (done_ && (f[0] & 0xE3) == 0xC1) {
            const std::size_t unused = (f[0] >> 2) & 7;
            EXPECT_LE(unused, data.size());
            // If the unused count exceeds the data held, EXPECT_LE reports it and min keeps the
            // resize from wrapping.
            data.resize(data.size() - std::min(unused, data.size()));
            end_crc = static_cast<std::uint16_t>(f[1] | f[2] << 8);
            reply(bus, {0xA1, 0, 0, 0, 0, 0, 0, 0});
            return;
        }
        // Reached, for example, by a second initiate, a segment after the transfer finished, or an
        // end request sent too early.
        ADD_FAILURE() << "unexpected request " << hex(f);
    }

    static void reply(sim::ScriptedBus& bus, Bytes frame) {
        // Every answer comes from kResponseId, one simulated millisecond after the request.
        bus.queue(CanFrame{std::move(frame), kResponseId, false}, 1ms);
    }

    // Set from the accepted initiate until the last sub-block is fully taken; done_ is set at that
    // same moment.
    bool in_block_ = false;
    bool done_ = false;
    // Segments expected in the current sub-block, always between 1 and 127.
    std::size_t block_size_ = 0;
    std::size_t pending_segments_ = 0;
    // Raw payload of the current sub-block, seven bytes per segment, cleared after each
    // acknowledgement.
    Bytes pending_;
};

// --- wire traces ---

struct TraceCase {
    // Also used as the test name by the naming lambda of the instantiation.
    const char* name;
    Bytes data;
    SdoTransferMode mode;
    // Each Exchange pairs an expected request with the answers queued for it; an empty list means
    // the request gets no answer.
    std::vector<Exchange> trace;
};

class SdoBufferDownloadWireTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(SdoBufferDownloadWireTrace, SendsAndTakesExactlyTheseFrames) {
    // The trace both drives the node's answers and defines, through requests_of, the exact frames
    // the client must send.
    Harness h;
    play_trace(h.bus(), GetParam().trace);
    EXPECT_EQ(
        describe(download_sdo_bytes(h.client, kIndex, kSub, GetParam().data, GetParam().mode)),
        "done");
    EXPECT_EQ(h.sent(), requests_of(GetParam().trace));
}

// kDownloadAck echoes index and subindex. kAck0 and kAck1 differ only in bit 4 and must alternate
// from one segment to the next.
const std::string kDownloadAck = "60 50 1F 01 00 00 00 00";
const std::string kAck0 = "20 00 00 00 00 00 00 00";
const std::string kAck1 = "30 00 00 00 00 00 00 00";

// One to four bytes travel inside the initiate itself in either mode. From five bytes on, the mode
// picks segmented or block. In Block with 16 bytes, three segments carry 7 + 7 + 2 bytes; the last
// has bit 7 set (0x83) and is acknowledged with 3. Fourteen bytes fill two segments exactly, so
// the end request is C1 with no unused bytes.
INSTANTIATE_TEST_SUITE_P(
    Transfers, SdoBufferDownloadWireTrace,
    testing::Values(TraceCase{"ExpeditedOneByte",
                              {0xAA},
                              SdoTransferMode::Block,
                              {{"2F 50 1F 01 AA 00 00 00", {kDownloadAck}}}},
                    TraceCase{"ExpeditedTwoBytes",
                              {0xAA, 0xBB},
                              SdoTransferMode::Segmented,
                              {{"2B 50 1F 01 AA BB 00 00", {kDownloadAck}}}},
                    TraceCase{"ExpeditedThreeBytes",
                              {0xAA, 0xBB, 0xCC},
                              SdoTransferMode::Block,
                              {{"27 50 1F 01 AA BB CC 00", {kDownloadAck}}}},
                    TraceCase{"ExpeditedFourBytes",
                              {0xAA, 0xBB, 0xCC, 0xDD},
                              SdoTransferMode::Segmented,
                              {{"23 50 1F 01 AA BB CC DD", {kDownloadAck}}}},
                    TraceCase{"SegmentedFiveBytes",
                              counting(5),
                              SdoTransferMode::Segmented,
                              {{"21 50 1F 01 05 00 00 00", {kDownloadAck}},
                               {"05 01 02 03 04 05 00 00", {kAck0}}}},
                    TraceCase{"SegmentedEightBytes",
                              counting(8),
                              SdoTransferMode::Segmented,
                              {{"21 50 1F 01 08 00 00 00", {kDownloadAck}},
                               {"00 01 02 03 04 05 06 07", {kAck0}},
                               {"1D 08 00 00 00 00 00 00", {kAck1}}}},
                    TraceCase{"SegmentedFourteenBytes",
                              counting(14),
                              SdoTransferMode::Segmented,
                              {{"21 50 1F 01 0E 00 00 00", {kDownloadAck}},
                               {"00 01 02 03 04 05 06 07", {kAck0}},
                               {"11 08 09 0A 0B 0C 0D 0E", {kAck1}}}},
                    TraceCase{"BlockSixteenBytesWithCrc",
                              counting(16),
                              SdoTransferMode::Block,
                              {{"C6 50 1F 01 10 00 00 00", {"A4 50 1F 01 7F 00 00 00"}},
                               {"01 01 02 03 04 05 06 07", {}},
                               {"02 08 09 0A 0B 0C 0D 0E", {}},
                               {"83 0F 10 00 00 00 00 00", {"A2 03 7F 00 00 00 00 00"}},
                               {"D5 E5 65 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}}},
                    TraceCase{"BlockSixteenBytesWithoutCrc",
                              counting(16),
                              SdoTransferMode::Block,
                              {{"C6 50 1F 01 10 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                               {"01 01 02 03 04 05 06 07", {}},
                               {"02 08 09 0A 0B 0C 0D 0E", {}},
                               {"83 0F 10 00 00 00 00 00", {"A2 03 7F 00 00 00 00 00"}},
                               {"D5 00 00 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}}},
                    TraceCase{"BlockFourteenBytes",
                              counting(14),
                              SdoTransferMode::Block,
                              {{"C6 50 1F 01 0E 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                               {"01 01 02 03 04 05 06 07", {}},
                               {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
                               {"C1 00 00 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}}},
                    // The CRC-16/XMODEM check value of "123456789" is 0x31C3.
                    TraceCase{"BlockCrcOfTheCheckString",
                              {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
                              static_cast<SdoTransferMode>(
                                  1),  // any code but Segmented takes the block download
                              {{"C6 50 1F 01 09 00 00 00", {"A4 50 1F 01 7F 00 00 00"}},
                               {"01 31 32 33 34 35 36 37", {}},
                               {"82 38 39 00 00 00 00 00", {"A2 02 7F 00 00 00 00 00"}},
                               {"D5 C3 31 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdoCrc16Xmodem, MatchesTheStandardCheckValueAndABitwiseReference) {
    const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The check string hashes to 0x31C3. No bytes leave the initial value 0.
    EXPECT_EQ(crc16_xmodem(check), 0x31C3);
    EXPECT_EQ(crc16_xmodem({}), 0x0000);
    EXPECT_EQ(crc16_xmodem(Bytes{'A'}), 0x58E5);
    // The uint8_t iota wraps, so the 512 bytes run from 0 to 255 twice, feeding every byte value
    // through the table twice.
    Bytes every_byte(512);
    std::iota(every_byte.begin(), every_byte.end(), std::uint8_t{0});
    EXPECT_EQ(crc16_xmodem(every_byte), reference_crc(every_byte));
}

// --- choice of transfer, zero time-out, empty buffer ---

struct RouteCase {
    std::size_t length;
    SdoTransferMode mode;
    // Exact hex text of the only frame the client may send before timing out.
    std::string first_request;
};

class SdoBufferDownloadRoute : public testing::TestWithParam<RouteCase> {};

// With a zero time-out each transfer sends its first request once and never receives.
TEST_P(SdoBufferDownloadRoute, ChoosesTheTransferByLengthAndMode) {
    // Zero time-out: each transfer must still send its first request, yet gives up without
    // waiting.
    Harness h(0ms);
    // The routes are checked by their first frame: 1 or 4 bytes go expedited whatever the mode,
    // and 5 bytes split by mode. The 300-byte case uses the undeclared mode value 7, takes the
    // block path, and announces 300 as "2C 01".
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, counting(GetParam().length),
                                          GetParam().mode)),
              "SDO timeout (no response from node)");
    EXPECT_EQ(h.sent(), std::vector<std::string>{GetParam().first_request});
    // With no time left, the client must not call receive even once.
    EXPECT_EQ(h.bus().recv_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SdoBufferDownloadRoute,
    testing::Values(RouteCase{1, SdoTransferMode::Segmented, "2F 50 1F 01 01 00 00 00"},
                    RouteCase{4, SdoTransferMode::Block, "23 50 1F 01 01 02 03 04"},
                    RouteCase{5, SdoTransferMode::Segmented, "21 50 1F 01 05 00 00 00"},
                    RouteCase{5, SdoTransferMode::Block, "C6 50 1F 01 05 00 00 00"},
                    RouteCase{300, static_cast<SdoTransferMode>(7), "C6 50 1F 01 2C 01 00 00"}));

// Every entry point, with both modes, must refuse an empty buffer before sending a frame or
// calling receive.
TEST(SdoBufferDownload, EmptyBufferIsRefusedWithoutTouchingTheBus) {
    Harness h;
    const std::string refused = "protocol error: empty buffer";
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, {}, SdoTransferMode::Segmented)),
              refused);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, {}, SdoTransferMode::Block)),
              refused);
    EXPECT_EQ(describe(run_sdo_segmented_download(h.client, kIndex, kSub, {})), refused);
    EXPECT_EQ(describe(run_sdo_block_download(h.client, kIndex, kSub, {})), refused);
    EXPECT_TRUE(h.bus().sent().empty());
    EXPECT_EQ(h.bus().recv_calls(), 0u);
}

class SdoBufferDownloadInitiate : public testing::TestWithParam<SdoTransferMode> {};

TEST_P(SdoBufferDownloadInitiate, SilentNodeGetsTheInitiateEvery250ms) {
    // With a one-second time-out, the unanswered initiate is sent four times, 250 ms apart,
    // starting after the 2 ms drain. The whole call then lasts exactly the time-out.
    Harness h(1s);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, counting(16), GetParam())),
              "SDO timeout (no response from node)");
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{2ms, 252ms, 502ms, 752ms}));
    EXPECT_EQ(h.clock.elapsed(), 1s);
}

INSTANTIATE_TEST_SUITE_P(Modes, SdoBufferDownloadInitiate,
                         testing::Values(SdoTransferMode::Segmented, SdoTransferMode::Block));

// --- failures in each phase ---

struct PhaseCase {
    const char* name;
    std::size_t length;
    SdoTransferMode mode;
    std::vector<Exchange> trace;
    // Expected describe text: "done" or the formatted error.
    std::string outcome;
};

class SdoBufferDownloadPhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(SdoBufferDownloadPhase, EndsAsThePhaseRequires) {
    Harness h;
    play_trace(h.bus(), GetParam().trace);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, counting(GetParam().length),
                                          GetParam().mode)),
              GetParam().outcome);
    EXPECT_EQ(h.sent(), requests_of(GetParam().trace));
}

// Differs from kOwnAbort only in bytes 1 to 3. Both carry abort bytes "00 00 02 06", which the
// client reports low byte first as 0x06020000.
const std::string kOtherAbort = "80 00 20 00 00 00 02 06";  // another index
const std::string kOwnAbort = "80 50 1F 01 00 00 02 06";

// While the initiate waits, an abort for another index is skipped and the wait goes on. Once
// segments or the end are under way, any abort ends the transfer. An ack with a repeated toggle,
// or an A2 sent in answer to the end request, is discarded, so the wait runs out. Short answers
// are rejected with their length. Acknowledging 6 segments when 5 were sent is an error.
INSTANTIATE_TEST_SUITE_P(
    Phases, SdoBufferDownloadPhase,
    testing::Values(
        PhaseCase{"SegmentedInitiateIgnoresAbortWithAnotherMultiplexor",
                  5,
                  SdoTransferMode::Segmented,
                  {{"21 50 1F 01 05 00 00 00", {kOtherAbort, kDownloadAck}},
                   {"05 01 02 03 04 05 00 00", {kAck0}}},
                  "done"},
        PhaseCase{"SegmentedInitiateEndsOnItsOwnAbort",
                  5,
                  SdoTransferMode::Segmented,
                  {{"21 50 1F 01 05 00 00 00", {kOwnAbort}}},
                  "SDO abort 0x06020000"},
        PhaseCase{"SegmentedSegmentEndsOnAbortWithAnotherMultiplexor",
                  8,
                  SdoTransferMode::Segmented,
                  {{"21 50 1F 01 08 00 00 00", {kDownloadAck}},
                   {"00 01 02 03 04 05 06 07", {kOtherAbort}}},
                  "SDO abort 0x06020000"},
        PhaseCase{"SegmentedAckWithTheWrongToggleIsDiscarded",
                  8,
                  SdoTransferMode::Segmented,
                  {{"21 50 1F 01 08 00 00 00", {kDownloadAck}},
                   {"00 01 02 03 04 05 06 07", {kAck0}},
                   {"1D 08 00 00 00 00 00 00", {kAck0}}},
                  "SDO timeout (no response from node)"},
        PhaseCase{"SegmentedSegmentShortFrame",
                  8,
                  SdoTransferMode::Segmented,
                  {{"21 50 1F 01 08 00 00 00", {kDownloadAck}},
                   {"00 01 02 03 04 05 06 07", {"20 00 00 00 00 00 00"}}},
                  "protocol error: response frame too short: 7 bytes"},
        PhaseCase{"BlockInitiateIgnoresAbortWithAnotherMultiplexor",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {kOtherAbort, "A0 50 1F 01 7F 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
                   {"C1 00 00 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}},
                  "done"},
        PhaseCase{"BlockInitiateEndsOnItsOwnAbort",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {kOwnAbort}}},
                  "SDO abort 0x06020000"},
        PhaseCase{"BlockSubBlockEndsOnAbortWithAnotherMultiplexor",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"82 08 09 0A 0B 0C 0D 0E", {kOtherAbort}}},
                  "SDO abort 0x06020000"},
        PhaseCase{"BlockSubBlockShortFrame",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F"}}},
                  "protocol error: response frame too short: 3 bytes"},
        PhaseCase{"BlockAckBeyondTheSegmentsSent",
                  40,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 28 00 00 00", {"A0 50 1F 01 05 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"02 08 09 0A 0B 0C 0D 0E", {}},
                   {"03 0F 10 11 12 13 14 15", {}},
                   {"04 16 17 18 19 1A 1B 1C", {}},
                   {"05 1D 1E 1F 20 21 22 23", {"A2 06 05 00 00 00 00 00"}}},
                  "protocol error: block ack out of range: sent 5 segments, server acked 6"},
        PhaseCase{"BlockEndEndsOnAbortWithAnotherMultiplexor",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
                   {"C1 00 00 00 00 00 00 00", {kOtherAbort}}},
                  "SDO abort 0x06020000"},
        PhaseCase{"BlockEndNeverAcknowledged",
                  14,
                  SdoTransferMode::Block,
                  {{"C6 50 1F 01 0E 00 00 00", {"A0 50 1F 01 7F 00 00 00"}},
                   {"01 01 02 03 04 05 06 07", {}},
                   {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
                   {"C1 00 00 00 00 00 00 00", {"A2 02 7F 00 00 00 00 00"}}},
                  "SDO timeout (no response from node)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdoSegmentedDownload, AckTimeoutCountsFromTheSegmentItAnswers) {
    // The 500 ms time-out applies to each answer, not to the transfer as a whole.
    Harness h(500ms);
    play_trace(h.bus(), {{"21 50 1F 01 08 00 00 00", {kDownloadAck}},
                         {"00 01 02 03 04 05 06 07", {kAck0}},
                         {"1D 08 00 00 00 00 00 00", {}}});
    EXPECT_EQ(describe(run_sdo_segmented_download(h.client, kIndex, kSub, counting(8))),
              "SDO timeout (no response from node)");
    EXPECT_EQ(h.send_times().back(), 4ms);  // drain 2 ms, then two answers 1 ms each
    // 504 ms is 4 ms plus 500 ms, so the wait for the final ack starts at the send of the last
    // segment.
    EXPECT_EQ(h.clock.elapsed(), 504ms);
}

struct SendFailureCase {
    SdoTransferMode mode;
    // Answer to the initiate in the chosen mode: the segmented download ack or a block initiate
    // answer with CRC.
    std::string answer;  // to the initiate
};

class SdoBufferDownloadSendFailure : public testing::TestWithParam<SendFailureCase> {};

TEST_P(SdoBufferDownloadSendFailure, FirstSegmentThatCannotBeSentEndsTheTransfer) {
    Harness h;
    const std::string answer = GetParam().answer;
    // Each frame sent queues the same answer and arms a failure for the next send. The initiate is
    // answered, and the first data frame then fails to go out.
    h.bus().set_responder([answer](const CanFrame&, sim::ScriptedBus& b) {
        b.queue(node_frame(answer), 1ms);
        b.fail_next_send(CanError::io("transmit queue full"));
    });
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, counting(16), GetParam().mode)),
              "CAN error: CAN I/O error: transmit queue full");
    // Exactly two entries in the bus's sent list: the transfer stops at the failed send without
    // retrying.
    EXPECT_EQ(h.bus().sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SdoBufferDownloadSendFailure,
                         testing::Values(SendFailureCase{SdoTransferMode::Segmented, kDownloadAck},
                                         SendFailureCase{SdoTransferMode::Block,
                                                         "A4 50 1F 01 7F 00 00 00"}));

// --- block download against a server ---

TEST(SdoBlockDownload, MovesABufferLargerThanOneSubBlockIntact) {
    Harness h;
    BlockServer server;
    server.attach(h.bus());
    // 3 × 127 × 7 + 100 = 2767 bytes, which is 395 full segments plus one with 2 bytes. That makes
    // 396 segments: three sub-blocks of 127 and one of 15.
    const Bytes data = counting(3 * 127 * 7 + 100);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, data, SdoTransferMode::Block)),
              "done");
    EXPECT_EQ(server.announced, data.size());
    EXPECT_EQ(server.sub_blocks, (std::vector<std::size_t>{127, 127, 127, 15}));
    EXPECT_EQ(server.data, data);
    EXPECT_EQ(server.end_crc, reference_crc(data));
    // Only the very last segment carries bit 7.
    const auto& sent = h.bus().sent();
    // The 398 frames are one initiate, 396 segments and one end request; the loop skips the first
    // and last.
    ASSERT_EQ(sent.size(), 1u + 3 * 127 + 15 + 1);
    for (std::size_t i = 1; i + 1 < sent.size(); ++i)
        EXPECT_EQ((sent[i].frame.data[0] & 0x80) != 0, i == sent.size() - 2) << "segment " << i;
}

TEST(SdoBlockDownload, SegmentsAfterTheAcknowledgedOnesAreSentAgainNumberedFromOne) {
    Harness h;
    BlockServer server;
    // Sub-blocks of five segments, with the first one acknowledged only up to its second segment.
    server.initiate_block_size = 5;
    server.next_block_size = [](std::size_t) { return std::uint8_t{5}; };
    server.ack = [](std::size_t n, std::size_t received) {
        return static_cast<std::uint8_t>(n == 0 ? 2 : received);
    };
    server.attach(h.bus());
    // 49 bytes make seven segments. The first sub-block sends five and keeps two, that is 14
    // bytes. The remaining 35 bytes go as a new sub-block numbered 1 to 5, whose last segment is
    // 0x85, and the end request then reports no unused bytes.
    const Bytes data = counting(49);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, data, SdoTransferMode::Block)),
              "done");
    std::vector<std::uint8_t> commands;
    for (const auto& s : h.bus().sent())
        commands.push_back(s.frame.data[0]);
    EXPECT_EQ(hex(commands), "C6 01 02 03 04 05 01 02 03 04 85 C1");
    // The second sub-block starts with the third segment's data.
    ASSERT_EQ(h.bus().sent().size(), 12u);
    // Frame 6 opens the second sub-block and carries byte 15 (0x0F) onward: the first byte after
    // the 14 that were acknowledged.
    EXPECT_EQ(hex(h.bus().sent()[6].frame.data), "01 0F 10 11 12 13 14 15");
    EXPECT_EQ(server.data, data);
}

struct BlockSizeCase {
    std::uint8_t initiate;
    std::uint8_t next;
    // Expected lengths of the first two sub-blocks.
    std::vector<std::size_t> sub_blocks;
};

class SdoBlockDownloadBlockSize : public testing::TestWithParam<BlockSizeCase> {};

TEST_P(SdoBlockDownloadBlockSize, ZeroMeansSixteenAndNoSubBlockHoldsMoreThan127) {
    Harness h;
    BlockServer server;
    server.initiate_block_size = GetParam().initiate;
    const std::uint8_t next = GetParam().next;
    server.next_block_size = [next](std::size_t) { return next; };
    server.attach(h.bus());
    // 2100 bytes are 300 full segments, enough for at least two sub-blocks under every size tried.
    const Bytes data = counting(7 * 300);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, data, SdoTransferMode::Block)),
              "done");
    ASSERT_GE(server.sub_blocks.size(), 2u);
    const std::vector<std::size_t> first(server.sub_blocks.begin(), server.sub_blocks.begin() + 2);
    EXPECT_EQ(first, GetParam().sub_blocks);
    EXPECT_EQ(server.data, data);
}

// Example: {126, 1} gives a first sub-block of 126 and then sub-blocks of one segment. {127, 128}
// clamps the second size to 127, and {1, 0} turns zero into 16.
INSTANTIATE_TEST_SUITE_P(Sizes, SdoBlockDownloadBlockSize,
                         testing::Values(BlockSizeCase{0, 0, {16, 16}},
                                         BlockSizeCase{200, 255, {127, 127}},
                                         BlockSizeCase{127, 128, {127, 127}},
                                         BlockSizeCase{126, 1, {126, 1}},
                                         BlockSizeCase{1, 0, {1, 16}}));

struct StallCase {
    const char* name;
    // The ack callback uses these values for the first sub-blocks and acknowledges every received
    // segment after that.
    std::vector<std::uint8_t> acks;  // the first sub-blocks' ackseq; then all are taken
    std::string outcome;
    // Number of sub-blocks the server saw, resends included.
    std::size_t sub_blocks;
};

class SdoBlockDownloadStall : public testing::TestWithParam<StallCase> {};

TEST_P(SdoBlockDownloadStall, SixteenZeroAcksInARowAreRepeatedAndTheSeventeenthEnds) {
    Harness h;
    BlockServer server;
    const auto acks = GetParam().acks;
    // A zero ack takes nothing, so the whole sub-block is sent again.
    server.ack = [acks](std::size_t n, std::size_t received) {
        return n < acks.size() ? acks[n] : static_cast<std::uint8_t>(received);
    };
    server.attach(h.bus());
    // 16 bytes are three segments: every zero ack makes the client resend all three, and the
    // server counts each resend as a new sub-block.
    const Bytes data = counting(16);
    EXPECT_EQ(describe(download_sdo_bytes(h.client, kIndex, kSub, data, SdoTransferMode::Block)),
              GetParam().outcome);
    EXPECT_EQ(server.sub_blocks.size(), GetParam().sub_blocks);
    if (GetParam().outcome == "done") {
        EXPECT_EQ(server.data, data);
    }
}

std::vector<std::uint8_t> zeros(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0);
}

// Sixteen zero acks, then an ack of 1 that takes the first segment, then sixteen zeros on the two
// segments still left.
std::vector<std::uint8_t> sixteen_zeros_one_then_sixteen_zeros() {
    auto acks = zeros(16);
    acks.push_back(1);
    const auto more = zeros(16);
    acks.insert(acks.end(), more.begin(), more.end());
    return acks;
}

// Sixteen zeros followed by a full ack finish in 17 sub-blocks, while a seventeenth zero makes the
// client give up. An ack of 1 restarts the count, so the third case finishes after 16 + 1 + 16 + 1
// = 34 sub-blocks.
INSTANTIATE_TEST_SUITE_P(
    Acks, SdoBlockDownloadStall,
    testing::Values(StallCase{"SixteenZerosThenProgress", zeros(16), "done", 17},
                    StallCase{
                        "SeventeenZeros", zeros(17),
                        "protocol error: block download stalled: server repeatedly acknowledged 0 "
                        "segments",
                        17},
                    StallCase{"ProgressStartsTheCountAgain", sixteen_zeros_one_then_sixteen_zeros(),
                              "done", 34}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
