// The scripted USB host's own promises that the back-end tests rest on: control requests that
// time out take their time-out on the given clock, and the journal keeps the order of what the
// host side did, within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbTransferError;

// One table row. scripted puts a canned result on request 0xB0 in place of the handler, with_clock
// decides whether the device is given the virtual clock, and passed is the virtual time the
// control request must use up.
struct ControlClockCase {
    const char* what;
    std::optional<UsbTransferError> scripted;  // none: the handler answers
    std::optional<UsbTransferError> handler;   // none: success
    bool with_clock;
    std::chrono::milliseconds passed;
};

// Gives gtest a label for the row when it prints the parameter of a failed case, because the test
// names are only indices.
void PrintTo(const ControlClockCase& c, std::ostream* os) {
    *os << c.what;
}

class FakeControlTime : public testing::TestWithParam<ControlClockCase> {};

// The 700 ms time-out is charged to the virtual clock only when the outcome is cancelled and the
// device has a clock. It does not matter whether the script or the handler produced that outcome.
// A stall, a fault or an answer takes no virtual time, and so does a time-out without a clock.
TEST_P(FakeControlTime, OnlyACancelledRequestTakesItsTimeOut) {
    const ControlClockCase& c = GetParam();
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    auto device = host.add_device(0x0878, 0x1100);
    if (c.with_clock)
        device->use_clock(&clock);
    // For request 0xB0 the scripted result is used instead of the handler. In the "scripted
    // time-out" row the handler would succeed, yet 700 ms still pass.
    if (c.scripted)
        device->script_control(0xB0, std::unexpected(*c.scripted));
    device->on_control([&](const sim::ControlTransfer&) -> sim::FakeUsbDevice::ControlResult {
        if (c.handler)
            return std::unexpected(*c.handler);
        return std::vector<std::uint8_t>{};
    });
    auto opened = host.open(host.list_devices(wren::adapter::usb::SerialQuery::all())->at(0));
    auto interface = *(*opened)->claim_interface(0);
    const auto start = clock.now();

    (void)interface->control_in(0xC0, 0xB0, 0, 0, 4, 700ms);
    EXPECT_EQ(clock.now() - start, c.passed);
}

// Rows are named by their index, so failures are told apart by the label PrintTo gives them.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeControlTime,
    testing::Values(
        ControlClockCase{"scripted time-out", UsbTransferError::cancelled(), std::nullopt, true,
                         700ms},
        ControlClockCase{"handler's time-out", std::nullopt, UsbTransferError::cancelled(), true,
                         700ms},
        ControlClockCase{"scripted stall", UsbTransferError::stall(), std::nullopt, true, 0ms},
        ControlClockCase{"handler's fault", std::nullopt, UsbTransferError::fault(), true, 0ms},
        ControlClockCase{"answered", std::nullopt, std::nullopt, true, 0ms},
        ControlClockCase{"time-out without a clock", UsbTransferError::cancelled(), std::nullopt,
                         false, 0ms}),
    [](const auto& info) { return std::to_string(info.index); });

// The journal holds one line per host-side step, in call order and across both endpoints: opens,
// controls, writes, reads including failed ones, halt clears and free notes. transfers() is a
// separate record that holds only three entries here.
TEST(FakeJournal, KeepsTheOrderOfEveryStepAcrossEndpointsAndControls) {
    sim::FakeUsbHost host;
    auto device = host.add_device(0x1209, 0xBEEF, "A");
    device->add_endpoint({0x01, EndpointType::Bulk, 64});
    device->add_endpoint({0x83, EndpointType::Interrupt, 16});
    auto opened = host.open(host.list_devices(wren::adapter::usb::SerialQuery::all())->at(0));
    auto interface = *(*opened)->claim_interface(0);
    auto out = std::move(*interface->open_endpoint(0x01, EndpointType::Bulk));
    auto stat = std::move(*interface->open_endpoint(0x83, EndpointType::Interrupt));
    // The four zero data bytes appear in the journal as "len 4", together with the 500 ms
    // time-out.
    ASSERT_TRUE(interface->control_out(0x40, 0x04, 0, 0, std::vector<std::uint8_t>(4), 500ms));
    // The 80-byte write is journalled as a single line with its full length, even though the
    // endpoint's packet size is 64.
    ASSERT_TRUE(out->write(std::vector<std::uint8_t>(80), 100ms));
    // Queues two bytes on 0x83 so that the first interrupt read has something to return.
    device->push_in(0x83, {1, 2});
    ASSERT_TRUE(stat->read(64, 5ms));
    // Nothing is queued any longer, so this read fails. It is still journalled with the 60 bytes
    // it asked for.
    EXPECT_FALSE(stat->read(60, 5ms));  // refused, but asked for
    ASSERT_TRUE(out->clear_halt());
    device->note("mark");

    EXPECT_EQ(device->journal_lines(), (std::vector<std::string>{
                                           "open 0x01 bulk",
                                           "open 0x83 interrupt",
                                           "control out 0x40 0x04 len 4 500ms",
                                           "write 0x01 80 100ms",
                                           "read 0x83 64 5ms",
                                           "read 0x83 60 5ms",
                                           "clear_halt 0x01",
                                           "mark",
                                       }));
    EXPECT_EQ(device->transfers().size(), 3u);
}

TEST(FakeJournal, StopsAtItsLimitAndCountsWhatItHadNoRoomFor) {
    sim::FakeUsbHost host;
    auto device = host.add_device(0x1209, 0xBEEF);
    // Three notes more than the limit: the journal keeps the first kJournalLimit of them and
    // counts the other three as dropped.
    for (std::size_t i = 0; i < sim::FakeUsbDevice::kJournalLimit + 3; ++i)
        device->note("x");
    EXPECT_EQ(device->journal().size(), sim::FakeUsbDevice::kJournalLimit);
    EXPECT_EQ(device->journal_dropped(), 3u);
    // Clearing resets both the kept lines and the dropped count, so journalling starts over from
    // empty.
    device->clear_journal();
    device->note("after");
    EXPECT_EQ(device->journal_lines(), (std::vector<std::string>{"after"}));
    EXPECT_EQ(device->journal_dropped(), 0u);
}

}  // namespace
