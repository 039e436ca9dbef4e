// What the apex back-end asks of the module, step by step: the open's control requests,
// endpoints and initialisation commands, the reader's turn and its close, each transfer with its
// length and time-out in the order the module sees them; and the re-enumeration wait measured
// from the release of a bootloader whose requests all timed out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apex/frame_record.hpp"
#include "apex/open.hpp"
#include "apex/reader_thread.hpp"
#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "util/channel.hpp"

namespace {

using namespace std::chrono_literals;
namespace util = wren::adapter::util;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterFrame;
using wren::adapter::ApexReaderEnds;
using wren::adapter::ApexRxFrame;
using wren::adapter::ApexTxMessage;
using wren::adapter::format_adapter_error;
using wren::adapter::FrameId;
using wren::adapter::open_apex_adapter;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbTransferError;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Real time to wait for the journal to reach a given length.
constexpr auto kPatience = 10s;

// Waits until the device's journal holds count lines, failing the test with the count if not, then
// cuts it to count: the reader thread keeps adding turns, and only the first lines are compared. A
// shorter journal is returned as it is and fails the comparison.
Lines first_lines(const sim::FakeUsbDevice& device, std::size_t count) {
    EXPECT_TRUE(device.wait_for_journal(count, kPatience)) << count;
    Lines lines = device.journal_lines();
    lines.resize(std::min(lines.size(), count));
    return lines;
}

// Repeats the whole list `times` times, in order; zero gives an empty list.
Lines repeat(const Lines& lines, std::size_t times) {
    Lines out;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), lines.begin(), lines.end());
    return out;
}

// Joins the lists in order.
Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// --- the open ---

const Lines kModeSwitch{
    "control in 0xC0 0xB0 len 4 500ms",  "control in 0xC0 0xB9 len 4 500ms",
    "control out 0x40 0xBA len 8 500ms", "control in 0xC0 0xBB len 12 500ms",
    "control out 0x40 0xB6 len 0 500ms",  // RECONNECT
};
// msg-out 0x02 and msg-in 0x82 are opened for the six commands, then the data endpoints, and then
// comes the thread's first turn: stat-in with 5 ms, then data-in with 20 ms.
const Lines kRunningOpen = cat({
    {"open 0x02 bulk", "open 0x82 bulk"},
    // Six commands, each written and its reply read.
    repeat({"write 0x02 8 500ms", "read 0x82 64 500ms"}, 6),
    {"open 0x01 bulk", "open 0x81 bulk", "open 0x83 interrupt"},
    // The reader's first turn: nothing queued.
    {"read 0x83 64 5ms", "read 0x81 64 20ms"},
});

// product_id is the id the device is listed with at first; the bootloader case expects the mode
// switch's five control requests before the running open.
struct OpenCase {
    const char* what;
    std::uint16_t product_id;
    Lines expected;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.what;
}

class ApexOpenTransfers : public testing::TestWithParam<OpenCase> {};

// A reappears_after of zero brings the module back in running mode right after RECONNECT.
TEST_P(ApexOpenTransfers, GoToTheModuleInThisOrder) {
    const OpenCase& c = GetParam();
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    sim::ApexModuleConfig config;
    config.product_id = c.product_id;
    config.reappears_after = 0ms;
    sim::ApexModuleModel module(host, clock, config);

    auto opened = open_apex_adapter(std::nullopt, 125000, false, AdapterEnvironment{clock, host});
    ASSERT_TRUE(opened.has_value()) << format_adapter_error(opened.error());
    // Only the first lines are compared; the thread's later turns are ignored.
    EXPECT_EQ(first_lines(module.device(), c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ApexOpenTransfers,
                         testing::Values(OpenCase{"running mode", 0x1101, kRunningOpen},
                                         OpenCase{"bootloader first", 0x1100,
                                                  cat({kModeSwitch, kRunningOpen})}),
                         [](const auto& info) { return std::to_string(info.index); });

// --- the reader's turn and its close ---

struct ReaderRig {
    // Opens the device and claims interface 0 as an open would, but starts no adapter; the stop
    // flag is never set. Clearing the journal last leaves only the thread's own transfers in it.
    ReaderRig() : module(host, clock) {
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
        opened = std::move(*host.open(listed->at(0)));
        interface = *opened->claim_interface(0);
        auto frames_channel = util::make_unbounded_channel<ApexRxFrame>();
        auto outgoing_channel = util::make_bounded_channel<ApexTxMessage>(32);
        auto status_channel = util::make_bounded_channel<std::string>(1);
        ends = ApexReaderEnds{std::move(*interface->open_endpoint(0x81, EndpointType::Bulk)),
                              std::move(*interface->open_endpoint(0x83, EndpointType::Interrupt)),
                              std::move(*interface->open_endpoint(0x01, EndpointType::Bulk)),
                              std::move(*interface->open_endpoint(0x02, EndpointType::Bulk)),
                              std::move(frames_channel.sender),
                              std::move(outgoing_channel.receiver),
                              std::move(status_channel.sender),
                              std::make_shared<std::atomic<bool>>(false)};
        frames = std::move(frames_channel.receiver);
        outgoing = std::move(outgoing_channel.sender);
        status = std::move(status_channel.receiver);
        module.device().clear_journal();
    }
    ~ReaderRig() {
        (void)outgoing.try_send(ApexTxMessage::shutdown());
        if (thread.joinable())
            thread.join();
    }
    void queue_frame(std::uint16_t id) {
        AdapterFrame f;
        f.id = FrameId::standard(id);
        // One byte long; the turns check the order and length of writes, not their contents.
        f.len = 1;
        ASSERT_TRUE(outgoing.try_send(ApexTxMessage::frame(wren::adapter::encode_apex_record(f))));
    }
    void start() {
        thread = std::thread([e = std::move(ends)]() mutable {
            wren::adapter::run_apex_reader_thread(std::move(e));
        });
    }

    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    sim::ApexModuleModel module;
    std::unique_ptr<wren::adapter::usb::UsbDevice> opened;
    std::shared_ptr<wren::adapter::usb::UsbInterface> interface;
    ApexReaderEnds ends;
    util::Receiver<ApexRxFrame> frames;
    util::Sender<ApexTxMessage> outgoing;
    util::Receiver<std::string> status;
    std::thread thread;
};

struct TurnCase {
    const char* what;
    // Runs on the rig before start(), so the thread's first turn already sees it.
    std::function<void(ReaderRig&)> arrange;
    Lines expected;
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.what;
}

class ApexReaderTurns : public testing::TestWithParam<TurnCase> {};

TEST_P(ApexReaderTurns, TransferInThisOrder) {
    const TurnCase& c = GetParam();
    ReaderRig rig;
    // Set up before the thread starts.
    c.arrange(rig);
    rig.start();
    EXPECT_EQ(first_lines(rig.module.device(), c.expected.size()), c.expected);
}

// Data-out writes take 16 bytes and 100 ms, reads 64 bytes. A cancelled data-in read counts as a
// time-out, and the next turn comes straight after, with the same lines as an idle one. A queued
// record is written in a turn without reads; two go out in two turns before the next reads. After
// Shutdown the thread writes the queued record and two eight-byte commands to msg-out, and reads
// nothing.
const TurnCase kTurns[] = {
    {"an idle turn reads stat-in, then data-in",
     [](ReaderRig&) {},
     {"read 0x83 64 5ms", "read 0x81 64 20ms", "read 0x83 64 5ms", "read 0x81 64 20ms"}},
    {"a data-in read that timed out is followed by the next turn at once",
     [](ReaderRig& r) { r.module.device().push_in_error(0x81, UsbTransferError::cancelled()); },
     {"read 0x83 64 5ms", "read 0x81 64 20ms", "read 0x83 64 5ms", "read 0x81 64 20ms"}},
    {"a queued record is written in a turn of its own, without a read",
     [](ReaderRig& r) { r.queue_frame(0x601); },
     {"write 0x01 16 100ms", "read 0x83 64 5ms", "read 0x81 64 20ms"}},
    {"queued records go out one per turn, back to back",
     [](ReaderRig& r) {
         r.queue_frame(0x601);
         r.queue_frame(0x602);
     },
     {"write 0x01 16 100ms", "write 0x01 16 100ms", "read 0x83 64 5ms", "read 0x81 64 20ms"}},
    {"the close writes its two commands to msg-out and reads no more",
     [](ReaderRig& r) {
         r.queue_frame(0x601);
         ASSERT_TRUE(r.outgoing.try_send(ApexTxMessage::shutdown()));
     },
     {"write 0x01 16 100ms", "write 0x02 8 100ms", "write 0x02 8 100ms"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ApexReaderTurns, testing::ValuesIn(kTurns),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(ApexReaderClose, TheCloseCommandsAre04Then05AndNothingFollowsThem) {
    ReaderRig rig;
    // Queued before start, so the thread's first turn is the close, with no reads at all.
    ASSERT_TRUE(rig.outgoing.try_send(ApexTxMessage::shutdown()));
    rig.start();
    // Joined first, so the journal is complete and no later line can appear.
    rig.thread.join();
    EXPECT_EQ(rig.module.device().journal_lines(),
              (Lines{"write 0x02 8 100ms", "write 0x02 8 100ms"}));
    EXPECT_EQ(rig.module.commands(),
              (std::vector<Bytes>{{0x04, 0, 0, 0, 0, 0, 0, 0}, {0x05, 0, 0, 0, 0, 0, 0, 0}}));
}

// --- the re-enumeration wait after a bootloader that answered nothing ---

struct WaitCase {
    const char* what;
    // After the release of the bootloader; never when empty.
    std::optional<std::chrono::milliseconds> back_after_release;
    // Whether open_apex_adapter is expected to succeed.
    bool opens;
    // From the release to the end of the wait.
    std::chrono::milliseconds waited;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.what;
}

class ApexWaitAfterTimedOutRequests : public testing::TestWithParam<WaitCase> {};

TEST_P(ApexWaitAfterTimedOutRequests, IsMeasuredFromTheRelease) {
    const WaitCase& c = GetParam();
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    sim::ApexModuleConfig config;
    config.product_id = 0x1100;
    // Five requests of 500 ms each put the release 2.5 s after the start.
    config.switch_error = UsbTransferError::cancelled();  // each request lasts its 500 ms
    // The module never comes back on its own; the listing hook below brings it back.
    config.reappears_after.reset();
    sim::ApexModuleModel module(host, clock, config);
    const auto start = clock.now();
    const auto release = start + 5 * 500ms;
    // Runs at each device listing; once the virtual time since the release reaches
    // back_after_release, the device shows the running-mode id.
    host.on_listing([&](sim::FakeUsbHost&) {
        if (c.back_after_release && clock.now() - release >= *c.back_after_release)
            module.device().set_product_id(0x1101);
    });

    auto opened = open_apex_adapter(std::nullopt, 125000, false, AdapterEnvironment{clock, host});

    // All five mode-switch requests were still sent, though each timed out.
    EXPECT_EQ(module.device().controls().size(), 5u);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (!opened) {
        EXPECT_EQ(opened.error().detail,
                  "Apex device did not re-enumerate in running mode after RECONNECT");
    }
    // The wait is measured from the release, not from the start of the open.
    EXPECT_EQ(clock.now() - release, c.waited);
}

// A return at 5.9 s is seen by the poll at 6.0 s; a return at 6.1 s, or none at all, meets the
// next poll at 6.15 s, which takes it or gives up.
INSTANTIATE_TEST_SUITE_P(
    Table, ApexWaitAfterTimedOutRequests,
    testing::Values(WaitCase{"back 5.9 s after the release: taken", 5900ms, true, 6000ms},
                    // At 6 s after the release the limit has not been
                    // passed yet: one more pause and poll.
                    WaitCase{"back 6.1 s after the release: taken", 6100ms, true, 6150ms},
                    WaitCase{"never back: the first poll after 6 s gives up", std::nullopt, false,
                             6150ms}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
