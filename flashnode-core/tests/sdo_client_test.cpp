/*
 * Tests the SDO client's three transfers (a 32-bit upload, a string upload and a one-byte
 * download) against a scripted CAN bus whose clock the tests read exactly. Each test builds a
 * Harness and scripts the node's replies. It does so through a responder that runs on every sent
 * frame, or through frames queued ahead. It then runs one transfer and compares describe's text,
 * and the requests and send times the bus recorded, with fixed expectations. The sections cover
 * error text, wire traces, the resending wait, the response-identifier filter, bus and send
 * errors, the stale-frame drain before each request, and upload decoding down to single segments
 * and UTF-8 repair.
 */
#include <functional>

#include "sdo_test_support.hpp"

namespace {

using namespace sdo_test;
using flashnode::core::download_sdo_u8;
using flashnode::core::format_sdo_error;
using flashnode::core::parse_upload_segment;
using flashnode::core::SdoResult;
using flashnode::core::upload_sdo_string;
using flashnode::core::upload_sdo_u32;

// Turns a transfer result into one comparable string. On failure it gives the error's formatted
// text. Otherwise the form is chosen at compile time by T: a u32 of 0x20192 reads "value
// 0x00020192", a string reads "text " plus its bytes, and any other result type, such as the
// download's, reads "done".
template <class T>
std::string describe(const SdoResult<T>& result) {
    if (!result)
        return format_sdo_error(result.error());
    if constexpr (std::is_same_v<T, std::uint32_t>)
        return fmt::format("value 0x{:08X}", *result);
    else if constexpr (std::is_same_v<T, std::string>)
        return "text " + *result;
    else
        return "done";
}

// Answers each request, after `delay`, with the next of `answers`; requests beyond them get
// no answer.
void answer_in_order(sim::ScriptedBus& bus, std::vector<std::string> answers,
                     std::chrono::nanoseconds delay = 1ms) {
    // The counter sits behind a shared pointer because the lambda is not mutable, so its captures
    // are const. Incrementing through the pointer lets each call advance it, and every copy of the
    // responder shares one position.
    auto next = std::make_shared<std::size_t>(0);
    bus.set_responder(
        [answers = std::move(answers), next, delay](const CanFrame&, sim::ScriptedBus& b) {
            // Once the answers are used up, later requests such as resends or further segment
            // requests meet silence, which lets a test end a transfer by time-out.
            if (*next < answers.size())
                b.queue(node_frame(answers[(*next)++]), delay);
        });
}

// The three transfers of the client, each reduced to its outcome's text.
struct Transfer {
    const char* name;
    // Runs one transfer on the given client and returns describe's text, so parameterised tests
    // can compare outcomes across transfer kinds.
    std::function<std::string(SdoClient&)> run;
};

// The fixed index and sub-index are the ones the hand-written answers echo back; 0x1000 appears as
// "00 10" in bytes 1 and 2.
const Transfer kUploadU32{"upload_u32",
                          [](SdoClient& c) { return describe(upload_sdo_u32(c, 0x1000, 0)); }};
const Transfer kUploadString{
    "upload_string", [](SdoClient& c) { return describe(upload_sdo_string(c, 0x100A, 0)); }};
const Transfer kDownloadU8{
    "download_u8", [](SdoClient& c) { return describe(download_sdo_u8(c, 0x1F51, 1, 0x03)); }};

// Name generator for parameterised suites, so each instance is named after its transfer, e.g.
// upload_u32.
std::string transfer_name(const testing::TestParamInfo<Transfer>& info) {
    return info.param.name;
}

// --- display ---

struct DisplayCase {
    SdoError error;
    std::string text;
};

class SdoErrorDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(SdoErrorDisplay, ShowsTheKindsOwnText) {
    EXPECT_EQ(format_sdo_error(GetParam().error), GetParam().text);
}

// Abort codes print as eight upper-case hex digits, zero-padded, so abort(1) gives 0x00000001 and
// 0xdeadbeef gives 0xDEADBEEF. CAN errors get "CAN error: " in front of the CanError's own text.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, SdoErrorDisplay,
    testing::Values(DisplayCase{SdoError::timeout(), "SDO timeout (no response from node)"},
                    DisplayCase{SdoError::abort(0x05040000), "SDO abort 0x05040000"},
                    DisplayCase{SdoError::abort(0xdeadbeef), "SDO abort 0xDEADBEEF"},
                    DisplayCase{SdoError::abort(1), "SDO abort 0x00000001"},
                    DisplayCase{SdoError::can_error(CanError::io("bulk write failed")),
                                "CAN error: CAN I/O error: bulk write failed"},
                    DisplayCase{SdoError::can_error(CanError::timeout()),
                                "CAN error: CAN receive timed out"},
                    DisplayCase{SdoError::can_error(CanError::invalid_frame("length 9")),
                                "CAN error: invalid CAN frame: length 9"},
                    DisplayCase{SdoError::can_error(CanError::disconnected()),
                                "CAN error: CAN interface disconnected"},
                    DisplayCase{SdoError::protocol("response frame too short: 7 bytes"),
                                "protocol error: response frame too short: 7 bytes"}));

// --- wire traces ---

TEST(SdoClientWireTrace, ExpeditedUploadOfU32) {
    Harness h;
    // The request carries the index low byte first ("00 10" for 0x1000) and sub-index 0. The
    // reply's data bytes 92 01 02 00, read low byte first, give 0x00020192.
    const std::vector<Exchange> trace{
        {"40 00 10 00 00 00 00 00", {"43 00 10 00 92 01 02 00"}},
    };
    play_trace(h.bus(), trace);
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x00020192");
    // The client must send exactly the trace's requests, in order, with no extra frame such as a
    // resend.
    EXPECT_EQ(h.sent(), requests_of(trace));
}

TEST(SdoClientWireTrace, SegmentedUploadOfStringTogglesEachSegmentRequest) {
    Harness h;
    // The initiate answer announces 15 bytes (0x0F). Segment requests alternate 0x60 and 0x70,
    // flipping bit 0x10 each time. The first two answers carry 7 bytes each. The last, 0x0D, has
    // bit 0 set for last and 6 in bits 1 to 3, so it carries 7 − 6 = 1 byte, for 15 in all.
    const std::vector<Exchange> trace{
        {"40 0A 10 00 00 00 00 00", {"41 0A 10 00 0F 00 00 00"}},
        {"60 00 00 00 00 00 00 00", {"00 61 70 70 2D 31 2E 34"}},
        {"70 00 00 00 00 00 00 00", {"10 2E 32 2D 62 65 74 61"}},
        {"60 00 00 00 00 00 00 00", {"0D 37 00 00 00 00 00 00"}},
    };
    play_trace(h.bus(), trace);
    EXPECT_EQ(describe(upload_sdo_string(h.client, 0x100A, 0)), "text app-1.4.2-beta7");
    EXPECT_EQ(h.sent(), requests_of(trace));
}

TEST(SdoClientWireTrace, ExpeditedDownloadOfOneByte) {
    Harness h;
    // Command 0x2F carries one data byte, here 03 after index "51 1F" and sub-index 01; the node's
    // 0x60 with the same multiplexor confirms it.
    const std::vector<Exchange> trace{
        {"2F 51 1F 01 03 00 00 00", {"60 51 1F 01 00 00 00 00"}},
    };
    play_trace(h.bus(), trace);
    EXPECT_EQ(describe(download_sdo_u8(h.client, 0x1F51, 1, 0x03)), "done");
    EXPECT_EQ(h.sent(), requests_of(trace));
}

// --- resending wait ---

struct SilentCase {
    std::chrono::milliseconds timeout;
    // Expected send instants counted from the start of the transfer, the drain included.
    std::vector<std::chrono::nanoseconds> sends;
};

class SdoResendingWaitSilentNode : public testing::TestWithParam<SilentCase> {};

TEST_P(SdoResendingWaitSilentNode, ResendsEvery250msUntilTheTimeoutWithAShorterLastWindow) {
    Harness h(GetParam().timeout);
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "SDO timeout (no response from node)");
    // The drain's 2 ms come first and count against the time-out.
    EXPECT_EQ(h.send_times(), GetParam().sends);
    // The wait runs to the full time-out, not to the end of a 250 ms window.
    EXPECT_EQ(h.clock.elapsed(), GetParam().timeout);
    // Every resend repeats the initiate request byte for byte.
    for (const auto& request : h.sent())
        EXPECT_EQ(request, "40 00 10 00 00 00 00 00");
}

// With 1000 ms the sends fall at 2, 252, 502 and 752 ms, and the last window lasts only 248 ms.
// With 600 ms a send at 752 ms would lie past the deadline, so there are three. With 250 ms or
// less the first resend at 252 ms is already too late, so only the first request goes.
INSTANTIATE_TEST_SUITE_P(Timeouts, SdoResendingWaitSilentNode,
                         testing::Values(SilentCase{1000ms, {2ms, 252ms, 502ms, 752ms}},
                                         SilentCase{600ms, {2ms, 252ms, 502ms}},
                                         SilentCase{250ms, {2ms}}, SilentCase{100ms, {2ms}}));

struct ProtocolTimedOutCase {
    std::chrono::milliseconds timeout;
    std::string outcome;
};

class SdoResendingWaitProtocolTimedOut : public testing::TestWithParam<ProtocolTimedOutCase> {};

// The node answers every request with abort 0x05040000 10 ms later; requests go at 2, 12, ...,
// 992 ms. With 1002 ms the last abort comes at the deadline itself; with 1000 ms the last
// attempt window (8 ms) runs out first.
TEST_P(SdoResendingWaitProtocolTimedOut, ResendsWhileTimeIsLeftThenEndsByWhatCameLast) {
    Harness h(GetParam().timeout);
    h.bus().set_responder([](const CanFrame&, sim::ScriptedBus& b) {
        // The abort code bytes 00 00 04 05, read low byte first, give 0x05040000, sent with the
        // request's own index and sub-index.
        b.queue(node_frame("80 00 10 00 00 00 04 05"), 10ms);
    });
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), GetParam().outcome);
    // Each abort brings an immediate resend, so requests go at 2 + 10k ms for k from 0 to 99: 100
    // in all, the last at 992 ms.
    EXPECT_EQ(h.bus().sent().size(), 100u);
    EXPECT_EQ(h.send_times().back(), 992ms);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, SdoResendingWaitProtocolTimedOut,
                         testing::Values(ProtocolTimedOutCase{1002ms, "SDO abort 0x05040000"},
                                         ProtocolTimedOutCase{
                                             1000ms, "SDO timeout (no response from node)"}));

// With 5 ms answers each resend follows its abort at once, at 7 and 12 ms, far sooner than the 250
// ms period, and the value of the third answer is taken.
TEST(SdoResendingWait, ProtocolTimedOutAbortIsAskedAgainAtOnce) {
    Harness h;
    answer_in_order(
        h.bus(), {"80 00 10 00 00 00 04 05", "80 00 10 00 00 00 04 05", "43 00 10 00 11 22 33 44"},
        5ms);
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x44332211");
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{2ms, 7ms, 12ms}));
}

TEST(SdoResendingWait, AnyOtherAbortCodeEndsTheTransferAtOnce) {
    Harness h;
    // Abort code 0x06020000 (bytes 00 00 02 06) is final: there is no resend, and the code is
    // reported as received.
    answer_in_order(h.bus(), {"80 00 10 00 00 00 02 06"});
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "SDO abort 0x06020000");
    EXPECT_EQ(h.bus().sent().size(), 1u);
}

TEST(SdoResendingWait, AbortsAndResponsesWithAnotherMultiplexorAreIgnored) {
    Harness h;
    h.bus().set_responder([](const CanFrame&, sim::ScriptedBus& b) {
        b.queue(node_frame("80 01 10 00 00 00 02 06"), 1ms);  // another index
        b.queue(node_frame("80 00 10 01 00 00 02 06"), 2ms);  // another sub-index
        // An expedited answer for sub-index 1 is skipped like the aborts; only the fourth frame
        // matches index 0x1000 and sub-index 0.
        b.queue(node_frame("43 00 10 01 EE EE EE EE"), 3ms);
        b.queue(node_frame("43 00 10 00 11 22 33 44"), 4ms);
    });
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x44332211");
    // Skipped frames do not bring a resend.
    EXPECT_EQ(h.bus().sent().size(), 1u);
}

// --- response filter ---

struct FilterCase {
    const char* name;
    std::uint32_t id;
    bool extended;
};

class SdoResponseFilterMatch : public testing::TestWithParam<FilterCase> {};

// The frame from 0x586 at 1 ms must be passed over and the 2 ms frame taken, whatever its extended
// flag.
TEST_P(SdoResponseFilterMatch, TakesAFrameWhoseLow11BitsAreTheResponseIdentifier) {
    Harness h;
    const FilterCase c = GetParam();
    h.bus().set_responder([c](const CanFrame&, sim::ScriptedBus& b) {
        b.queue(node_frame("43 00 10 00 EE EE EE EE", 0x586), 1ms);  // another node
        b.queue(CanFrame{bytes("43 00 10 00 11 22 33 44"), c.id, c.extended}, 2ms);
    });
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x44332211");
}

// Only the low 11 bits count: 0x1ABCD585 and 0xD85 both reduce to 0x585, so they match as well as
// plain 0x585 does.
INSTANTIATE_TEST_SUITE_P(Identifiers, SdoResponseFilterMatch,
                         testing::Values(FilterCase{"Standard", 0x585, false},
                                         FilterCase{"ExtendedSameValue", 0x585, true},
                                         FilterCase{"ExtendedWithFurtherBits", 0x1ABCD585, true},
                                         FilterCase{"FlagClearWithFurtherBits", 0xD85, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SdoResponseIdAbove7FF : public testing::TestWithParam<Transfer> {};

TEST_P(SdoResponseIdAbove7FF, LetsNoFramePassAndTheWaitTimesOut) {
    // 0x801 does not fit in 11 bits, so no frame can match it. Neither the frames with 0x801,
    // standard or extended, nor the one with 0x001, their low 11 bits, are heard, and the wait
    // reaches its 1 s time-out.
    Harness h(1s, 0x7FC);  // response identifier 0x801
    h.bus().set_responder([](const CanFrame& sent, sim::ScriptedBus& b) {
        // The answer echoes the request's multiplexor. Byte 0 becomes 0x43 for an upload, or 0x60
        // when the request was the 0x2F download, so only the identifier keeps it from matching.
        auto answer = sent.data;
        answer[0] = 0x43;
        if (sent.data[0] == 0x2F)
            answer[0] = 0x60;
        b.queue(CanFrame{answer, 0x801, false}, 1ms);
        b.queue(CanFrame{answer, 0x001, false}, 2ms);
        b.queue(CanFrame{answer, 0x801, true}, 3ms);
    });
    EXPECT_EQ(GetParam().run(h.client), "SDO timeout (no response from node)");
}

INSTANTIATE_TEST_SUITE_P(Transfers, SdoResponseIdAbove7FF, testing::Values(kUploadU32, kDownloadU8),
                         transfer_name);

struct ShortFrameCase {
    const char* name;
    std::function<std::string(SdoClient&)> run;
    std::vector<std::string> answers;  // the last is 7 bytes long
};

class SdoShortFrame : public testing::TestWithParam<ShortFrameCase> {};

TEST_P(SdoShortFrame, EndsTheTransferAtOnceEvenWithTimeLeft) {
    // A 10 s time-out leaves ample time, so only the short frame can end the transfer early.
    Harness h(10s);
    answer_in_order(h.bus(), GetParam().answers, 5ms);
    // Another node's short frame, after the drain and before the node's answer: ignored.
    h.bus().queue(node_frame("43 00 10 00 01 02 03", 0x586), 3ms);
    EXPECT_EQ(GetParam().run(h.client), "protocol error: response frame too short: 7 bytes");
    // One request per answer: no resend followed the short frame.
    EXPECT_EQ(h.bus().sent().size(), GetParam().answers.size());
    // Under 250 ms shows that the error was not waited out to a resend point.
    EXPECT_LT(h.clock.elapsed(), 250ms);
}

// Each kind of wait is covered: the u32 upload's initiate wait, the string upload's segment wait
// after an accepted initiate, and the download's single wait.
INSTANTIATE_TEST_SUITE_P(
    Waits, SdoShortFrame,
    testing::Values(
        ShortFrameCase{"ResendingWait", kUploadU32.run, {"43 00 10 00 01 02 03"}},
        ShortFrameCase{
            "SegmentWait", kUploadString.run, {"41 0A 10 00 00 00 00 00", "00 41 42 43 44 45 46"}},
        ShortFrameCase{"SingleDeadlineWait", kDownloadU8.run, {"60 51 1F 01 00 00 00"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- waits and the bus ---

class SdoZeroTimeout : public testing::TestWithParam<Transfer> {};

// With a 0 ms time-out the drain's budget (a twentieth of it) is zero too. The client sends once
// and returns a time-out without a single receive, even though the answer is queued with no delay.
TEST_P(SdoZeroTimeout, SendsTheRequestOnceAndNeverReceives) {
    Harness h(0ms);
    answer_in_order(h.bus(), {"43 00 10 00 11 22 33 44"}, 0ms);
    EXPECT_EQ(GetParam().run(h.client), "SDO timeout (no response from node)");
    EXPECT_EQ(h.bus().sent().size(), 1u);
    EXPECT_EQ(h.bus().recv_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transfers, SdoZeroTimeout,
                         testing::Values(kUploadU32, kUploadString, kDownloadU8), transfer_name);

struct BusErrorCase {
    const char* name;
    CanError error;
    Transfer transfer;
};

class SdoBusError : public testing::TestWithParam<BusErrorCase> {};

TEST_P(SdoBusError, AnyReceiveErrorButTimeoutEndsTheWaitAsCanError) {
    Harness h;
    const CanError error = GetParam().error;
    h.bus().set_responder(
        [error](const CanFrame&, sim::ScriptedBus& b) { b.queue_error(error, 5ms); });
    // The outcome is exactly the receive error, wrapped as an SDO CAN error.
    EXPECT_EQ(GetParam().transfer.run(h.client), format_sdo_error(SdoError::can_error(error)));
    EXPECT_EQ(h.bus().sent().size(), 1u);
    // The request left at 2 ms after the drain and the error came 5 ms later, so the transfer ends
    // at 7 ms rather than at its time-out.
    EXPECT_EQ(h.clock.elapsed(), 7ms);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SdoBusError,
    testing::Values(BusErrorCase{"IoInUpload", CanError::io("pipe error"), kUploadU32},
                    BusErrorCase{"InvalidFrameInUpload", CanError::invalid_frame("dlc 9"),
                                 kUploadString},
                    BusErrorCase{"DisconnectedInUpload", CanError::disconnected(), kUploadU32},
                    BusErrorCase{"DisconnectedInDownload", CanError::disconnected(), kDownloadU8},
                    BusErrorCase{"IoInDownload", CanError::io("pipe error"), kDownloadU8}),
    [](const auto& info) { return std::string(info.param.name); });

class SdoSendFailure : public testing::TestWithParam<Transfer> {};

TEST_P(SdoSendFailure, EndsTheTransferWithoutARepeat) {
    Harness h;
    // Only the first send fails, and the failed frame still counts in sent(), which is why one
    // frame is expected.
    h.bus().fail_next_send(CanError::io("transmit queue full"));
    EXPECT_EQ(GetParam().run(h.client), "CAN error: CAN I/O error: transmit queue full");
    EXPECT_EQ(h.bus().sent().size(), 1u);
    EXPECT_EQ(h.bus().recv_calls(), 1u);  // the drain's only
}

INSTANTIATE_TEST_SUITE_P(Transfers, SdoSendFailure,
                         testing::Values(kUploadU32, kUploadString, kDownloadU8), transfer_name);

TEST(SdoSegmentRequest, SendFailureEndsTheUpload) {
    Harness h;
    // The failure is armed right after the initiate is answered, so the first segment request is
    // the one that fails. The expectation inside checks that this request never reaches the
    // responder.
    h.bus().set_responder([](const CanFrame& sent, sim::ScriptedBus& b) {
        EXPECT_EQ(sent.data[0], 0x40) << "a failed send reached the node";
        b.queue(node_frame("41 0A 10 00 00 00 00 00"), 1ms);
        b.fail_next_send(CanError::disconnected());
    });
    EXPECT_EQ(describe(upload_sdo_string(h.client, 0x100A, 0)),
              "CAN error: CAN interface disconnected");
    // Both requests appear, the failed segment request included, and no further request follows
    // it.
    EXPECT_EQ(h.sent(),
              (std::vector<std::string>{"40 0A 10 00 00 00 00 00", "60 00 00 00 00 00 00 00"}));
}

// --- stale-frame drain ---

TEST(SdoDrain, QuietBusCostsExactlyOne2msReceive) {
    Harness h;
    answer_in_order(h.bus(), {"60 51 1F 01 00 00 00 00"});
    EXPECT_EQ(describe(download_sdo_u8(h.client, 0x1F51, 1, 0x03)), "done");
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{2ms}));
    EXPECT_EQ(h.bus().recv_calls(), 2u);
}

// The stale abort 0x06020000 would end the transfer if it were read after the request. The last
// stale frame comes at 1 ms, so the drain's 2 ms receive ends at 3 ms. Four drain receives plus
// one for the answer make 5.
TEST(SdoDrain, DiscardsStaleFramesOfTheNodeBeforeTheRequest) {
    Harness h;
    h.answer("43 00 10 00 EE EE EE EE", 0ms);
    h.answer("80 00 10 00 00 00 02 06", 0ms);
    h.answer("43 00 10 00 DD DD DD DD", 1ms);
    answer_in_order(h.bus(), {"43 00 10 00 11 22 33 44"});
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x44332211");
    // Three stale frames, then the 2 ms receive that times out.
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{3ms}));
    EXPECT_EQ(h.bus().recv_calls(), 5u);
}

// The queued error stops the drain at 0 ms, so the request leaves without the 2 ms wait. The error
// is not reported, and the transfer still succeeds.
TEST(SdoDrain, EndsAtAnyBusErrorAndDiscardsIt) {
    Harness h;
    h.answer("43 00 10 00 EE EE EE EE", 0ms);
    h.bus().queue_error(CanError::disconnected(), 0ms);
    answer_in_order(h.bus(), {"43 00 10 00 11 22 33 44"});
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), "value 0x44332211");
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{0ms}));
}

// Another node's frame every `gap`, for ever: traffic that never pauses for 2 ms.
void never_pausing(sim::ScriptedBus& bus, std::chrono::nanoseconds gap) {
    // Identifier 0x181 never matches the response identifier, so these frames only keep the
    // drain's receives busy.
    bus.add_periodic(sim::frame(0x181, {1, 2, 3, 4, 5, 6, 7, 8}), gap);
}

// The drain's budget: 10 ms, but never more than a twentieth of the time-out.
std::chrono::nanoseconds drain_budget(std::chrono::nanoseconds timeout) {
    // E.g. 100 ms gives 5 ms, while 200 ms and 500 ms hit the 10 ms cap.
    return std::min<std::chrono::nanoseconds>(10ms, timeout / 20);
}

using namespace std::chrono;

struct BusyBusCase {
    Transfer transfer;
    std::string answer;
    std::string outcome;
    nanoseconds gap;
    milliseconds timeout;
};

// Crosses three transfers, four gaps under 2 ms and three time-outs into 36 cases. Each transfer
// comes with the answer the node gives and the text that answer yields.
std::vector<BusyBusCase> busy_bus_cases() {
    const std::vector<std::pair<Transfer, std::pair<std::string, std::string>>> transfers{
        {kUploadU32, {"43 00 10 00 11 22 33 44", "value 0x44332211"}},
        {kUploadString, {"47 0A 10 00 61 70 70 00", "text app"}},
        {kDownloadU8, {"60 51 1F 01 00 00 00 00", "done"}},
    };
    std::vector<BusyBusCase> cases;
    for (const auto& [transfer, answer] : transfers)
        for (const nanoseconds gap :
             {nanoseconds(500us), nanoseconds(1ms), nanoseconds(1900us), nanoseconds(1960us)})
            for (const milliseconds timeout : {100ms, 200ms, 500ms})
                cases.push_back({transfer, answer.first, answer.second, gap, timeout});
    return cases;
}

// Builds a name such as upload_u32_gap1900us_timeout200ms; the gap is given in microseconds so
// that 1.9 ms stays a whole number.
std::string busy_bus_name(const testing::TestParamInfo<BusyBusCase>& info) {
    const BusyBusCase& c = info.param;
    return fmt::format("{}_gap{}us_timeout{}ms", c.transfer.name,
                       duration_cast<microseconds>(c.gap).count(), c.timeout.count());
}

class SdoDrainNeverPausingBus : public testing::TestWithParam<BusyBusCase> {};

// The drain ends after its short budget, so the request leaves with nearly all of its time-out
// and a node that answers in 1 ms is heard, however close together the foreign frames come.
TEST_P(SdoDrainNeverPausingBus, LeavesTheRequestNearlyAllOfItsTimeout) {
    const BusyBusCase& c = GetParam();
    Harness h(c.timeout);
    never_pausing(h.bus(), c.gap);
    answer_in_order(h.bus(), {c.answer}, 1ms);
    EXPECT_EQ(c.transfer.run(h.client), c.outcome);
    ASSERT_EQ(h.send_times().size(), 1u);
    const auto budget = drain_budget(c.timeout);
    // The request leaves no sooner than the budget and at most one gap later, e.g. between 5 and 6
    // ms for 100 ms with 1 ms gaps.
    EXPECT_GE(h.send_times().front(), budget);
    EXPECT_LE(h.send_times().front(), budget + c.gap);
}

// A node that answers just inside what the time-out leaves after the longest drain.
TEST_P(SdoDrainNeverPausingBus, HearsANodeAnsweringJustInsideTheTimeout) {
    const BusyBusCase& c = GetParam();
    Harness h(c.timeout);
    never_pausing(h.bus(), c.gap);
    // E.g. for 100 ms the answer comes 93 ms after a request that left before 7 ms (the 5 ms
    // budget plus a gap under 2 ms), so it lands before 100 ms.
    answer_in_order(h.bus(), {c.answer}, c.timeout - drain_budget(c.timeout) - 2ms);
    EXPECT_EQ(c.transfer.run(h.client), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(GapsAndTimeouts, SdoDrainNeverPausingBus,
                         testing::ValuesIn(busy_bus_cases()), busy_bus_name);

struct SilentOnBusyBusCase {
    Transfer transfer;
    // Clock reading at which the transfer returns its time-out.
    std::chrono::milliseconds end;
};

class SdoDrainNeverPausingBusSilentNode : public testing::TestWithParam<SilentOnBusyBusCase> {};

TEST_P(SdoDrainNeverPausingBusSilentNode, TimesOutAfterTheDrainsBudget) {
    Harness h(100ms);
    never_pausing(h.bus(), 1ms);
    EXPECT_EQ(GetParam().transfer.run(h.client), "SDO timeout (no response from node)");
    // 5 ms is the drain's budget for 100 ms, one twentieth, and it is reached because traffic
    // every 1 ms never leaves a 2 ms quiet spell.
    EXPECT_EQ(h.send_times(), (std::vector<std::chrono::nanoseconds>{5ms}));
    EXPECT_EQ(h.clock.elapsed(), GetParam().end);
}

// The resending wait's time-out counts from before the drain; the one-byte download's wait has
// its own full time-out after its request.
INSTANTIATE_TEST_SUITE_P(Transfers, SdoDrainNeverPausingBusSilentNode,
                         testing::Values(SilentOnBusyBusCase{kUploadU32, 100ms},
                                         SilentOnBusyBusCase{kDownloadU8, 105ms}),
                         [](const auto& info) { return std::string(info.param.transfer.name); });

// --- upload decoding ---

struct U32Case {
    const char* name;
    std::vector<std::string> answers;  // initiate, then the segment
    std::string outcome;
    // Whether the client must close a segmented upload with abort 0x05040000 after taking its four
    // bytes.
    bool abort_sent;
};

class SdoUploadU32Decoding : public testing::TestWithParam<U32Case> {};

TEST_P(SdoUploadU32Decoding, DecodesTheAnswer) {
    Harness h;
    answer_in_order(h.bus(), GetParam().answers);
    EXPECT_EQ(describe(upload_sdo_u32(h.client, 0x1000, 0)), GetParam().outcome);
    std::vector<std::string> expected{"40 00 10 00 00 00 00 00"};
    // A segmented answer costs exactly one segment request, since four bytes fit in a single
    // segment.
    if (GetParam().answers.size() > 1)
        expected.push_back("60 00 00 00 00 00 00 00");
    if (GetParam().abort_sent)
        expected.push_back("80 00 10 00 00 00 04 05");
    EXPECT_EQ(h.sent(), expected);
}

// Expedited answers give all four bytes whatever size they state (0x4B) or when they state none
// (0x42); 0x44 and 0x48 are neither kind. A first segment not marked last yields the value and an
// abort. Segment 0x07 (last, 3 unused) gives four bytes. 0x08 and 0x09 leave three, too few, and
// send no abort. In the segment phase an abort is taken even with another multiplexor.
INSTANTIATE_TEST_SUITE_P(
    Answers, SdoUploadU32Decoding,
    testing::Values(
        U32Case{"ExpeditedFourBytes", {"43 00 10 00 11 22 33 44"}, "value 0x44332211", false},
        U32Case{"ExpeditedTwoBytesStillGivesAllFour",
                {"4B 00 10 00 11 22 33 44"},
                "value 0x44332211",
                false},
        U32Case{"ExpeditedWithoutSize", {"42 00 10 00 11 22 33 44"}, "value 0x44332211", false},
        U32Case{"NeitherKind44",
                {"44 00 10 00 11 22 33 44"},
                "protocol error: expected upload response (expedited or segmented), got 0x44",
                false},
        U32Case{"NeitherKind48",
                {"48 00 10 00 11 22 33 44"},
                "protocol error: expected upload response (expedited or segmented), got 0x48",
                false},
        U32Case{"SegmentedFirstOfSeveralIsAbortedAfterFourBytes",
                {"41 00 10 00 0E 00 00 00", "00 11 22 33 44 55 66 77"},
                "value 0x44332211",
                true},
        U32Case{"SegmentedLastWithFourBytes",
                {"40 00 10 00 00 00 00 00", "07 11 22 33 44 00 00 00"},
                "value 0x44332211",
                false},
        U32Case{"SegmentedThreeBytesNotLast",
                {"41 00 10 00 03 00 00 00", "08 11 22 33 00 00 00 00"},
                "protocol error: segmented UINT32 too short: 3 bytes",
                false},
        U32Case{"SegmentedThreeBytesLast",
                {"41 00 10 00 03 00 00 00", "09 11 22 33 00 00 00 00"},
                "protocol error: segmented UINT32 too short: 3 bytes",
                false},
        U32Case{"SegmentAnswerIsNoSegment",
                {"41 00 10 00 04 00 00 00", "20 11 22 33 44 00 00 00"},
                "protocol error: expected upload segment response, got 0x20",
                false},
        U32Case{"SegmentAnsweredByAbortWithAnotherMultiplexor",
                {"41 00 10 00 04 00 00 00", "80 34 12 09 00 00 02 06"},
                "SDO abort 0x06020000",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
    const char* name;
    std::vector<std::string> answers;  // initiate, then the segments
    std::string outcome;
};

// Surrogate bytes ED A0 80 and the overlongs C0 AF, E0 80 80 and F0 80 80 80 give one replacement
// per byte, as does F4 90 80 80 above U+10FFFF. A sequence cut off by the end (F0 9F) gives one.
class SdoUploadStringDecoding : public testing::TestWithParam<StringCase> {};

TEST_P(SdoUploadStringDecoding, DecodesTheAnswer) {
    Harness h;
    answer_in_order(h.bus(), GetParam().answers);
    EXPECT_EQ(describe(upload_sdo_string(h.client, 0x100A, 0)), GetParam().outcome);
    // Each answer is drawn by exactly one request, so a transfer that stops early or resends fails
    // the count.
    EXPECT_EQ(h.bus().sent().size(), GetParam().answers.size());
}

using namespace std::string_literals;
// U+FFFD, the replacement character, in UTF-8; the expectations put it where invalid bytes stood.
const std::string kFFFD = "\xEF\xBF\xBD";

// Expedited size bits give 4, 2 or 1 bytes (0x43, 0x4B, 0x4F). Trailing NULs are cut, but an inner
// NUL stays, which is why that expectation uses the s suffix, since a plain literal would end at
// the NUL. Segment answers are taken whatever their toggle bit. In the first invalid case, F1 80
// 80 is cut short by E1, E1 80 by C2 and C2 by b, and lone 80 and BF each become one replacement.
INSTANTIATE_TEST_SUITE_P(
    Answers, SdoUploadStringDecoding,
    testing::Values(
        StringCase{"ExpeditedFourBytes", {"43 0A 10 00 41 42 43 44"}, "text ABCD"},
        StringCase{"ExpeditedTwoBytes", {"4B 0A 10 00 41 42 43 44"}, "text AB"},
        StringCase{"ExpeditedOneByte", {"4F 0A 10 00 41 42 43 44"}, "text A"},
        StringCase{"TrailingNulsRemoved", {"43 0A 10 00 4F 4B 00 00"}, "text OK"},
        StringCase{"OnlyNulsGiveTheEmptyText", {"43 0A 10 00 00 00 00 00"}, "text "},
        StringCase{"NeitherKind44",
                   {"44 0A 10 00 41 42 43 44"},
                   "protocol error: expected upload initiate response, got 0x44"},
        StringCase{"NeitherKind48",
                   {"48 0A 10 00 41 42 43 44"},
                   "protocol error: expected upload initiate response, got 0x48"},
        StringCase{"NulBeforeTextStays",
                   {"41 0A 10 00 00 00 00 00", "07 41 00 42 00 00 00 00"},
                   "text A\0B"s},
        StringCase{"RepeatedTogglesAccepted",
                   {"41 0A 10 00 00 00 00 00", "00 61 62 63 64 65 66 67", "00 68 69 6A 6B 6C 6D 6E",
                    "0B 6F 70 00 00 00 00 00"},
                   "text abcdefghijklmnop"},
        StringCase{
            "EachMaximalInvalidSubpartIsOneReplacement",
            {"41 0A 10 00 0D 00 00 00", "00 61 F1 80 80 E1 80 C2", "13 62 80 63 80 BF 64 00"},
            "text a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
        StringCase{"SurrogateIsThreeReplacements",
                   {"43 0A 10 00 ED A0 80 41"},
                   "text " + kFFFD + kFFFD + kFFFD + "A"},
        StringCase{"OverlongAndValidTwoByte",
                   {"43 0A 10 00 C3 A9 C0 AF"},
                   "text \xC3\xA9" + kFFFD + kFFFD},
        StringCase{"OverlongThreeAndFourByte",
                   {"41 0A 10 00 07 00 00 00", "01 E0 80 80 F0 80 80 80"},
                   "text " + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
        StringCase{"ValidFourByte", {"43 0A 10 00 F0 9F 98 80"}, "text \xF0\x9F\x98\x80"},
        StringCase{
            "AboveU10FFFF", {"43 0A 10 00 F4 90 80 80"}, "text " + kFFFD + kFFFD + kFFFD + kFFFD},
        StringCase{"TruncatedAtTheEnd", {"4B 0A 10 00 F0 9F 00 00"}, "text " + kFFFD},
        StringCase{"BytesThatNeverStartASequence",
                   {"43 0A 10 00 F5 41 FF 42"},
                   "text " + kFFFD + "A" + kFFFD + "B"},
        StringCase{
            "SegmentAnswerIsNoSegment",
            {"41 0A 10 00 00 00 00 00", "00 61 62 63 64 65 66 67", "30 00 00 00 00 00 00 00"},
            "protocol error: expected upload segment response, got 0x30"},
        StringCase{"SegmentAnsweredByAbortWithAnotherMultiplexor",
                   {"41 0A 10 00 00 00 00 00", "80 00 20 00 00 00 02 06"},
                   "SDO abort 0x06020000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdoUploadString, NodeThatNeverEndsItsSegmentsIsStoppedAtTheLengthBound) {
    Harness h;
    h.bus().set_responder([](const CanFrame& sent, sim::ScriptedBus& b) {
        // The initiate states no size, and every segment carries 7 bytes without the last flag, so
        // only the client's length bound can end the upload.
        b.queue(node_frame(sent.data[0] == 0x40 ? "41 0A 10 00 00 00 00 00"
                                                : "00 61 62 63 64 65 66 67"),
                1ms);
    });
    EXPECT_EQ(describe(upload_sdo_string(h.client, 0x100A, 0)),
              "protocol error: segmented upload longer than 65536 bytes");
    // 9362 segments of 7 bytes fit; the 9363rd would pass the bound.
    EXPECT_EQ(h.bus().sent().size(), 1u + 9363u);
}

struct SegmentCase {
    std::string frame;
    std::optional<std::string> data;  // none: no segment
    bool last;
};

class SdoParseUploadSegment : public testing::TestWithParam<SegmentCase> {};

// The parser takes 7 − n bytes from byte 1 on, where n is bits 1 to 3 of byte 0, and the last flag
// from bit 0; e.g. 0x0B has n = 5 and gives two bytes, marked last.
TEST_P(SdoParseUploadSegment, TakesSevenMinusNBytesAndTheLastFlag) {
    const auto segment = parse_upload_segment(bytes(GetParam().frame));
    ASSERT_EQ(segment.has_value(), GetParam().data.has_value());
    if (!segment)
        return;
    // data() is a range over the segment's bytes; copying it into Bytes lets hex print it for
    // comparison.
    EXPECT_EQ(hex(Bytes(segment->data().begin(), segment->data().end())), *GetParam().data);
    EXPECT_EQ(segment->last, GetParam().last);
}

// The toggle bit 0x10 changes nothing, and n = 7 gives an empty segment. A first byte of 0x20 or
// 0x80, or a frame of only 7 bytes, is no segment.
INSTANTIATE_TEST_SUITE_P(
    Frames, SdoParseUploadSegment,
    testing::Values(SegmentCase{"00 01 02 03 04 05 06 07", "01 02 03 04 05 06 07", false},
                    SegmentCase{"0B 41 42 43 44 45 46 47", "41 42", true},
                    SegmentCase{"10 01 02 03 04 05 06 07", "01 02 03 04 05 06 07", false},
                    SegmentCase{"0E 01 02 03 04 05 06 07", "", false},
                    SegmentCase{"1F 01 02 03 04 05 06 07", "", true},
                    SegmentCase{"20 01 02 03 04 05 06 07", std::nullopt, false},
                    SegmentCase{"80 01 02 03 04 05 06 07", std::nullopt, false},
                    SegmentCase{"00 01 02 03 04 05 06", std::nullopt, false}));

}  // namespace
