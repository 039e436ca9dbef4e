// What the Wren USB back-end asks of the dongle, step by step: the open's control requests,
// endpoints and clear-halts, and the reader's transfers and pauses, each with its length and
// time-out, in the order the device sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "sim/wren_dongle_model.hpp"
#include "util/channel.hpp"
#include "wren/protocol/frame_record.hpp"
#include "wren/reader.hpp"
#include "wren/wren_usb_adapter.hpp"

namespace {

using namespace std::chrono_literals;
namespace util = wren::adapter::util;
using wren::adapter::AdapterEnvironment;
using wren::adapter::WrenReaderLinks;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbTransferError;
using wren::adapter::wren_usb::OutgoingEntry;
using Lines = std::vector<std::string>;

// How long first_lines waits for the device's journal to reach the wanted count. The reader runs
// on its own thread, so the journal fills while the test waits.
constexpr auto kPatience = 10s;

// The wait fails the test with the count if it times out, but lines are still returned. The cut to
// `count` drops whatever the reader adds after the wait, since the reader keeps reading.
Lines first_lines(const sim::FakeUsbDevice& device, std::size_t count) {
    EXPECT_TRUE(device.wait_for_journal(count, kPatience)) << count;
    Lines lines = device.journal_lines();
    lines.resize(std::min(lines.size(), count));
    return lines;
}

// An encoded CAN record with length 2 and zero data, ready to be pushed as bytes arriving on the
// IN endpoint.
std::vector<std::uint8_t> record_bytes(std::uint32_t can_id) {
    wren::protocol::FrameRecord r;
    r.record_type = 1;
    r.can_id = can_id;
    r.length = 2;
    const auto bytes = wren::protocol::encode_frame_record(r);
    return {bytes.begin(), bytes.end()};
}

// --- the open ---

TEST(WrenUsbTransfers, TheOpenAsksTheDongleInThisOrderAndTheReaderThenReads) {
    sim::FakeUsbHost host;
    // The model is built on the device, so the control requests made during the open get answers.
    auto device = host.add_device(0x1209, 0xBEEF, "W-1");
    sim::WrenDongleModel model(device);
    sim::VirtualClock clock;

    auto adapter = wren::adapter::open_wren_usb_adapter(AdapterEnvironment{clock, host},
                                                        std::nullopt, 500'000, false);
    ASSERT_TRUE(adapter.has_value()) << adapter.error().detail;

    // Each control request has a 500 ms time-out. SET_BITTIMING carries 16 bytes, the size of the
    // payload encode_bit_timing produces. Both halts are cleared only after both endpoints are
    // open, and only then does the reader's first read run.
    const Lines expected{
        "control in 0xC0 0x01 len 12 500ms",   // GET_INFO
        "control in 0xC0 0x06 len 32 500ms",   // GET_BT_CONST
        "control out 0x40 0x02 len 16 500ms",  // SET_BITTIMING
        "control out 0x40 0x04 len 4 500ms",   // SET_MODE
        "open 0x01 bulk",
        "open 0x81 bulk",
        "clear_halt 0x01",
        "clear_halt 0x81",
        "read 0x81 512 200ms",  // the reader's first turn: nothing queued
    };
    EXPECT_EQ(first_lines(*device, expected.size()), expected);
}

// --- the reader's turns, on a pause clock the test watches ---

// Real time, as the reader's pauses run in the program; each pause is noted in the device's
// journal, and the test may act at that moment.
class PauseClock final : public common::Clock {
  public:
    PauseClock(sim::FakeUsbDevice& device, std::function<void()> on_pause)
        : device_(device), on_pause_(std::move(on_pause)) {}

    time_point now() override { return common::steady_clock().now(); }
    // Whole milliseconds are journaled in ms (5 ms gives "pause 5ms"); anything finer is journaled
    // in ns (1.5 ms gives "pause 1500000ns").
    void sleep_for(duration d) override {
        if (d % std::chrono::milliseconds(1) == duration::zero())
            device_.note(fmt::format(
                "pause {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        else
            device_.note(fmt::format("pause {}ns", d.count()));
        // The callback runs after the note and before the real sleep, so the test acts while the
        // reader is paused. Clearing it limits the callback to the first pause.
        if (on_pause_) {
            on_pause_();
            on_pause_ = nullptr;
        }
        common::steady_clock().sleep_for(d);
    }
    // Only sleep_for is journaled; waits on a condition variable go straight to the real clock and
    // leave no journal line.
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        common::steady_clock().wait_until(cv, lock, deadline);
    }

  private:
    sim::FakeUsbDevice& device_;
    std::function<void()> on_pause_;
};

// Opens the device and its bulk endpoints directly, without the adapter's open, so the journal
// carries no control requests. Members are built in declaration order, and the initializer list
// calls host.add_device, so `host` must stay declared first.
struct ReaderRig {
    ReaderRig() : device(host.add_device(0x1209, 0xBEEF, "W-2")), model(device) {
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
        opened = std::move(*host.open(listed->at(0)));
        interface = *opened->claim_interface(0);
        auto frames_channel = util::make_unbounded_channel<wren::protocol::FrameRecord>();
        // Capacity 8 bounds queue_record: a ninth unsent entry makes try_send fail its assertion.
        auto outgoing_channel = util::make_bounded_channel<OutgoingEntry>(8);
        auto status_channel = util::make_bounded_channel<std::string>(1);
        links =
            WrenReaderLinks{std::move(*interface->open_endpoint(0x01, EndpointType::Bulk)),
                            std::move(*interface->open_endpoint(0x81, EndpointType::Bulk)),
                            std::move(frames_channel.sender), std::move(outgoing_channel.receiver),
                            std::move(status_channel.sender)};
        frames = std::move(frames_channel.receiver);
        outgoing = std::move(outgoing_channel.sender);
        status = std::move(status_channel.receiver);
        // Clearing here leaves only the reader's own transfers in the journal, without the
        // endpoint opens above.
        device->clear_journal();
    }
    // The destructor body runs before members are destroyed, so the thread is joined while
    // pause_clock and the device still exist.
    ~ReaderRig() {
        // A read the reader is held in ends at once; then it ends as the dongle is gone.
        device->unplug();
        if (thread.joinable())
            thread.join();
    }
    // The record keeps length 0, but it still encodes to 80 bytes, which is the "write 0x01 80"
    // the table expects.
    void queue_record(std::uint32_t can_id) {
        const auto bytes = wren::protocol::encode_frame_record([&] {
            wren::protocol::FrameRecord r;
            r.record_type = 1;
            r.can_id = can_id;
            return r;
        }());
        ASSERT_TRUE(outgoing.try_send(OutgoingEntry{bytes}));
    }
    // `links` is moved into the thread, so start works once per rig; pause_clock is attached to
    // the links before that move.
    void start(std::function<void()> on_pause = nullptr) {
        pause_clock = std::make_unique<PauseClock>(*device, std::move(on_pause));
        links.pause_clock = pause_clock.get();
        thread = std::thread([l = std::move(links)]() mutable {
            wren::adapter::run_wren_usb_reader_thread(std::move(l));
        });
    }

    sim::FakeUsbHost host;
    std::shared_ptr<sim::FakeUsbDevice> device;
    sim::WrenDongleModel model;
    std::unique_ptr<wren::adapter::usb::UsbDevice> opened;
    std::shared_ptr<wren::adapter::usb::UsbInterface> interface;
    WrenReaderLinks links;
    util::Receiver<wren::protocol::FrameRecord> frames;
    util::Sender<OutgoingEntry> outgoing;
    util::Receiver<std::string> status;
    std::unique_ptr<PauseClock> pause_clock;
    std::thread thread;
};

struct TurnCase {
    const char* what;
    std::function<void(ReaderRig&)> arrange;
    // Called once, at the reader's first pause.
    std::function<void(ReaderRig&)> at_pause;
    Lines expected;
};

// Lets gtest print a case by its description instead of its raw bytes.
void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.what;
}

class WrenReaderTurns : public testing::TestWithParam<TurnCase> {};

// The pause callback captures `rig` and `c` by reference; both outlive the reader thread, since
// the rig's destructor joins it.
TEST_P(WrenReaderTurns, TransferAndPauseInThisOrder) {
    const TurnCase& c = GetParam();
    ReaderRig rig;
    if (c.arrange)
        c.arrange(rig);
    if (c.at_pause)
        rig.start([&rig, &c] { c.at_pause(rig); });
    else
        rig.start();
    EXPECT_EQ(first_lines(*rig.device, c.expected.size()), c.expected);
}

// Each case lists the journal lines expected from the start: an error pushed on 0x81 fails the
// first read, records queued in `arrange` are written before any read, and records queued in
// `at_pause` go out during the first pause.
const TurnCase kTurns[] = {
    {"an expired read pauses 5 ms before the next read",
     [](ReaderRig& r) { r.device->push_in_error(0x81, UsbTransferError::cancelled()); },
     nullptr,
     {"read 0x81 512 200ms", "pause 5ms", "read 0x81 512 200ms"}},
    {"a read the library refused pauses 5 ms too",
     [](ReaderRig& r) { r.device->push_in_error(0x81, UsbTransferError::invalid_argument()); },
     nullptr,
     {"read 0x81 512 200ms", "pause 5ms", "read 0x81 512 200ms"}},
    {"a stall is cleared and read again without a pause",
     [](ReaderRig& r) { r.device->push_in_error(0x81, UsbTransferError::stall()); },
     nullptr,
     {"read 0x81 512 200ms", "clear_halt 0x81", "read 0x81 512 200ms"}},
    {"bytes that came are followed by the next read at once",
     [](ReaderRig& r) { r.device->push_in(0x81, record_bytes(0x123)); },
     nullptr,
     {"read 0x81 512 200ms", "read 0x81 512 200ms"}},
    {"a queued record is written before the first read",
     [](ReaderRig& r) { r.queue_record(0x601); },
     nullptr,
     {"write 0x01 80 100ms", "read 0x81 512 200ms"}},
    {"all queued records go out back to back before a read",
     [](ReaderRig& r) {
         // Three records fit in the bounded channel of 8, and all three must be written before the
         // first read.
         r.queue_record(0x601);
         r.queue_record(0x602);
         r.queue_record(0x603);
     },
     nullptr,
     {"write 0x01 80 100ms", "write 0x01 80 100ms", "write 0x01 80 100ms", "read 0x81 512 200ms"}},
    {"a record queued during an expired read goes out after the pause, before the next read",
     [](ReaderRig& r) { r.device->push_in_error(0x81, UsbTransferError::cancelled()); },
     [](ReaderRig& r) { r.queue_record(0x601); },
     {"read 0x81 512 200ms", "pause 5ms", "write 0x01 80 100ms", "read 0x81 512 200ms"}},
};

// Tests are named by index, because the `what` strings contain spaces, which gtest does not allow
// in names.
INSTANTIATE_TEST_SUITE_P(Table, WrenReaderTurns, testing::ValuesIn(kTurns),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
