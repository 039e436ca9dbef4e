// Finding, opening and closing the Wren USB dongle against a scripted USB host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "sim/wren_dongle_model.hpp"
#include "wren/adapter/factory.hpp"
#include "wren/dongle.hpp"
#include "wren/protocol/control.hpp"
#include "wren/wren_usb_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterError;
using wren::adapter::AdapterKind;
using wren::adapter::find_wren_dongle;
using wren::adapter::FirmwareVersion;
using wren::adapter::open_wren_usb_adapter;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;
using Kind = AdapterError::Kind;

// Collects the request code of each control transfer in the order the dongle received it, so a
// test can compare just the sequence of requests.
std::vector<std::uint8_t> requests_of(const std::vector<sim::ControlTransfer>& controls) {
    std::vector<std::uint8_t> out;
    for (const auto& c : controls)
        out.push_back(c.request);
    return out;
}

// --- finding the dongle ---

TEST(FindWrenDongle, TakesTheFirstMatchOrTheOneWithTheSerialByteForByte) {
    sim::FakeUsbHost host;
    // This device and the next differ from the dongle in product or vendor id, so the search
    // passes over both even though one carries serial A.
    host.add_device(0x1209, 0xBEEE, "A");  // another product of the same vendor
    host.add_device(0x1208, 0xBEEF, "A");
    // The first device that matches both ids, and so the one a search with no serial returns.
    auto first = host.add_device(0x1209, 0xBEEF, "A");
    auto second = host.add_device(0x1209, 0xBEEF, "B");
    auto unnamed = host.add_device(0x1209, 0xBEEF);

    const auto is = [](const auto& found, const std::shared_ptr<sim::FakeUsbDevice>& device) {
        // A match is decided by the handle pointing at the very device object, not by equal ids or
        // serials.
        return found.has_value() && found->handle.get() == device.get();
    };
    EXPECT_TRUE(is(find_wren_dongle(host, std::nullopt), first));
    EXPECT_TRUE(is(find_wren_dongle(host, std::string("B")), second));
    EXPECT_TRUE(is(find_wren_dongle(host, std::string("")), unnamed));

    // Lower-case b does not find serial B: serials are compared byte for byte and case counts.
    const auto missing = find_wren_dongle(host, std::string("b"));
    EXPECT_EQ(missing.error(), AdapterError::not_found("Wren dongle serial 'b' not found"));
}

TEST(FindWrenDongle, ReportsAnEmptyBusAndAFailedListing) {
    sim::FakeUsbHost host;
    host.add_device(0x0C72, 0x000C, "PCAN");
    // With only another vendor's device on the bus, the error names the ids that were searched
    // for.
    EXPECT_EQ(find_wren_dongle(host, std::nullopt).error(),
              AdapterError::not_found("no Wren dongle found (VID=0x1209 PID=0xBEEF)"));

    // A failed listing becomes an Io error carrying the host's text and its error number.
    host.fail_listing(UsbError{"Input/Output Error", 5});
    EXPECT_EQ(find_wren_dongle(host, std::nullopt).error(),
              AdapterError::io("USB enumeration: Input/Output Error (error 5)"));
    // Even with a serial given, the failed listing is what gets reported, not a missing dongle.
    EXPECT_EQ(find_wren_dongle(host, std::string("A")).error().kind, Kind::Io);
}

// --- opening ---

class WrenOpen : public testing::Test {
  protected:
    // host_ is declared before device_, so it is already built when device_ is added to it here;
    // clock_ is virtual, so back-off pauses show up as elapsed time without real sleeping.
    WrenOpen() : device_(host_.add_device(0x1209, 0xBEEF, "W-0042")), model_(device_) {}

    // Opens the first matching dongle, at 500 kbit/s with the mode flag off unless the caller says
    // otherwise.
    std::expected<std::unique_ptr<wren::adapter::WrenUsbAdapter>, AdapterError> open(
        std::uint32_t bit_rate = 500'000, bool mode_flag = false) {
        return open_wren_usb_adapter(AdapterEnvironment{clock_, host_}, std::nullopt, bit_rate,
                                     mode_flag);
    }

    sim::FakeUsbHost host_;
    std::shared_ptr<sim::FakeUsbDevice> device_;
    sim::WrenDongleModel model_;
    sim::VirtualClock clock_;
};

TEST_F(WrenOpen, SendsTheControlRequestsInOrderAndStopsTheDongleAtClose) {
    {
        auto adapter = open();
        ASSERT_TRUE(adapter.has_value()) << adapter.error().detail;
        EXPECT_EQ((*adapter)->name(), "Wren Dongle v1.0.12");
        EXPECT_EQ((*adapter)->firmware_version(), (FirmwareVersion{1, 0, 12}));
        EXPECT_EQ((*adapter)->serial_number(), "W-0042");
        EXPECT_TRUE((*adapter)->is_wren_backend());

        // At the model's 48 MHz clock, a prescaler of 6 and 1+13+2 = 16 quanta per bit give
        // 48,000,000 / 6 / 16 = 500,000 bit/s.
        const std::array<std::uint8_t, 16> timing =
            wren::protocol::encode_bit_timing({6, 13, 2, 1});
        // Reads use request type 0xC0 and writes 0x40, each with a 500 ms time-out: GET_INFO (1)
        // asks for 12 bytes, GET_BT_CONST (6) for 32, then SET_BITTIMING (2) sends 16 bytes and
        // SET_MODE (4) sends mode 0x01.
        const std::vector<sim::ControlTransfer> expected{
            {true, 0xC0, 1, 0, 0, 12, {}, 500ms},
            {true, 0xC0, 6, 0, 0, 32, {}, 500ms},
            {false, 0x40, 2, 0, 0, 16, {timing.begin(), timing.end()}, 500ms},
            {false, 0x40, 4, 0, 0, 4, {0x01, 0, 0, 0}, 500ms},
        };
        EXPECT_EQ(device_->controls(), expected);
        // The open clears the halt on each bulk endpoint exactly once.
        EXPECT_EQ(device_->clear_halts(0x01), 1u);
        EXPECT_EQ(device_->clear_halts(0x81), 1u);
        EXPECT_EQ(clock_.elapsed(), 0ms);
    }
    const auto controls = device_->controls();
    ASSERT_EQ(controls.size(), 5u);
    // The close adds a fifth transfer, SET_MODE with 0x08, and sends no bulk data.
    EXPECT_EQ(controls[4], (sim::ControlTransfer{false, 0x40, 4, 0, 0, 4, {0x08, 0, 0, 0}, 500ms}));
    EXPECT_TRUE(device_->writes().empty());
    EXPECT_EQ(device_->live_handles(), 0u);
}

TEST_F(WrenOpen, TheModeFlagAddsBitOneAtOpenOnly) {
    { ASSERT_TRUE(open(1'000'000, true).has_value()); }
    // The flag sets bit one on top of 0x01, giving 0x03, but only at open: the close still sends
    // plain 0x08.
    EXPECT_EQ(model_.modes(), (std::vector<std::uint8_t>{0x03, 0x08}));
    // 48 MHz / 3 / 16 = 1,000,000 bit/s.
    EXPECT_EQ(model_.bit_timing(), (wren::protocol::BitTiming{3, 13, 2, 1}));
}

TEST_F(WrenOpen, ADongleWithoutSerialTextHasNoSerialNumber) {
    sim::FakeUsbHost host;
    // Firmware 2.7.255, protocol version 1 and an 80 MHz clock; the device is added without serial
    // text.
    sim::WrenDongleModel model(host.add_device(0x1209, 0xBEEF),
                               sim::WrenDongleIdentity{2, 7, 255, 1, 80'000'000});
    auto adapter =
        open_wren_usb_adapter(AdapterEnvironment{clock_, host}, std::nullopt, 250'000, false);
    ASSERT_TRUE(adapter.has_value());
    EXPECT_EQ((*adapter)->serial_number(), std::nullopt);
    EXPECT_EQ((*adapter)->name(), "Wren Dongle v2.7.255");
    // 80,000,000 / 20 / 16 = 250,000 bit/s, so the prescaler follows the dongle's reported clock.
    EXPECT_EQ(model.bit_timing(), (wren::protocol::BitTiming{20, 13, 2, 1}));
}

TEST_F(WrenOpen, RetriesGetInfoWithNoticesAndBackOffOnTheClock) {
    // Two failed GET_INFO transfers are queued ahead of the model's normal reply.
    device_->script_control(1, std::unexpected(UsbTransferError::cancelled()));
    device_->script_control(1, std::unexpected(UsbTransferError::unknown(-7)));
    testing::internal::CaptureStderr();
    auto adapter = open();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(adapter.has_value());
    EXPECT_EQ(err,
              "Wren: GET_INFO attempt 0 failed: Cancelled (retrying in 50ms)\n"
              "Wren: GET_INFO attempt 1 failed: Unknown(-7) (retrying in 100ms)\n");
    // The pause doubles from 50 ms: 50 + 100 = 150 ms on the virtual clock.
    EXPECT_EQ(clock_.elapsed(), 150ms);
    EXPECT_EQ(requests_of(device_->controls()), (std::vector<std::uint8_t>{1, 1, 1, 6, 2, 4}));
}

TEST_F(WrenOpen, GivesUpAfterFiveGetInfoAttemptsWithTheLastError) {
    // Five failures use up every attempt.
    device_->script_control(1, std::unexpected(UsbTransferError::cancelled()), 5);
    testing::internal::CaptureStderr();
    auto adapter = open();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(adapter.has_value());
    EXPECT_EQ(adapter.error(), AdapterError::protocol("GET_INFO: Cancelled"));
    EXPECT_EQ(err,
              "Wren: GET_INFO attempt 0 failed: Cancelled (retrying in 50ms)\n"
              "Wren: GET_INFO attempt 1 failed: Cancelled (retrying in 100ms)\n"
              "Wren: GET_INFO attempt 2 failed: Cancelled (retrying in 200ms)\n"
              "Wren: GET_INFO attempt 3 failed: Cancelled (retrying in 400ms)\n");
    // Four pauses, 50 + 100 + 200 + 400 = 750 ms; the fifth failure is returned as a protocol
    // error with its own text.
    EXPECT_EQ(clock_.elapsed(), 750ms);  // no pause after the last attempt
    EXPECT_EQ(requests_of(device_->controls()), (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
}

TEST_F(WrenOpen, IgnoresEndpointHaltsThatCannotBeClearedWithANotice) {
    // A nonzero error number is printed as "(error N)", a zero one is left out, as the second
    // notice shows.
    device_->fail_clear_halt(0x01, UsbError{"failed to clear halt", 32});
    device_->fail_clear_halt(0x81, UsbError{"failed to clear halt", 0});
    testing::internal::CaptureStderr();
    auto adapter = open();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(adapter.has_value());
    EXPECT_EQ(err,
              "Wren: clear_halt bulk-out: failed to clear halt (error 32) (ignoring)\n"
              "Wren: clear_halt bulk-in: failed to clear halt (ignoring)\n");
}

TEST_F(WrenOpen, TheFactoryOpensTheKindThroughTheEnvironmentsHost) {
    // The serial given in the config selects the dongle through the environment's host.
    const AdapterConfig config{AdapterKind::WrenUsb, {}, std::string("W-0042")};
    auto adapter =
        wren::adapter::open_adapter(config, 125'000, false, AdapterEnvironment{clock_, host_});
    ASSERT_TRUE(adapter.has_value());
    EXPECT_EQ((*adapter)->name(), "Wren Dongle v1.0.12");
    // At 125 kbit/s: 48,000,000 / 24 / 16 = 125,000.
    EXPECT_EQ(model_.bit_timing(), (wren::protocol::BitTiming{24, 13, 2, 1}));

    const AdapterConfig other{AdapterKind::WrenUsb, {}, std::string("W-0043")};
    EXPECT_EQ(wren::adapter::open_adapter(other, 125'000, false, AdapterEnvironment{clock_, host_})
                  .error(),
              AdapterError::not_found("Wren dongle serial 'W-0043' not found"));
}

TEST(WrenSpawnError, CarriesTheSystemsText) {
    // A failure to start the reader thread maps to an Io error prefixed "spawn reader: " with the
    // system's own message.
    const std::system_error error(std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_EQ(wren::adapter::map_wren_usb_spawn_error(error),
              AdapterError::io("spawn reader: Resource temporarily unavailable"));
}

// --- every failure of the open, with what the dongle saw up to it ---

struct OpenFailure {
    const char* name;
    // Arranges the failure on the device before the open runs.
    std::function<void(sim::FakeUsbDevice&)> script;
    std::uint32_t bit_rate;
    AdapterError error;
    // The requests sent up to and including the failing one; an empty list means the open failed
    // before any control transfer.
    std::vector<std::uint8_t> requests;  // control requests the dongle received, in order
};

// A zero-filled reply of n bytes, used to answer one byte short of what is asked (11 of 12, 31 of
// 32).
std::vector<std::uint8_t> bytes(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0);
}

// A GET_INFO reply like the default dongle's except for its protocol version.
std::vector<std::uint8_t> info_with_version(std::uint8_t version) {
    return sim::wren_info_reply(sim::WrenDongleIdentity{1, 0, 12, version, 48'000'000});
}

const OpenFailure kOpenFailures[] = {
    {"OpenDevice",
     [](auto& d) {
         d.fail_open(UsbError{"Access denied (insufficient permissions)", 13});
     },
     500'000,
     AdapterError::io("open device: Access denied (insufficient permissions) (error 13)"),
     {}},
    {"ClaimInterface",
     [](auto& d) {
         d.fail_claim(UsbError{"Resource busy", 0});
     },
     500'000,
     AdapterError::io("claim interface 0: Resource busy"),
     {}},
    {"GetInfoShort",
     [](auto& d) { d.script_control(1, bytes(11)); },
     500'000,
     AdapterError::protocol("GET_INFO: short response"),
     {1}},
    {"ProtocolVersion",
     [](auto& d) { d.script_control(1, info_with_version(2)); },
     500'000,
     AdapterError::protocol("Wren protocol v2 unsupported (host supports v1)"),
     {1}},
    {"GetBtConstFails",
     [](auto& d) { d.script_control(6, std::unexpected(UsbTransferError::stall())); },
     500'000,
     AdapterError::protocol("GET_BT_CONST: Stall"),
     {1, 6}},
    {"GetBtConstShort",
     [](auto& d) { d.script_control(6, bytes(31)); },
     500'000,
     AdapterError::protocol("GET_BT_CONST: short response"),
     {1, 6}},
    {"NoBitTiming",
     [](auto&) {},
     800'000,
     AdapterError::protocol("cannot achieve 800000 bps at 48000000 Hz"),
     {1, 6}},
    {"ZeroBitRate",
     [](auto&) {},
     0,
     AdapterError::protocol("cannot achieve 0 bps at 48000000 Hz"),
     {1, 6}},
    {"ZeroClock",
     [](auto& d) { d.script_control(6, sim::wren_bit_timing_constants_reply(0)); },
     500'000,
     AdapterError::protocol("cannot achieve 500000 bps at 0 Hz"),
     {1, 6}},
    {"SetBitTiming",
     [](auto& d) { d.script_control(2, std::unexpected(UsbTransferError::unknown(-99))); },
     500'000,
     AdapterError::protocol("SET_BITTIMING: Unknown(-99)"),
     {1, 6, 2}},
    {"SetMode",
     [](auto& d) { d.script_control(4, std::unexpected(UsbTransferError::disconnected())); },
     500'000,
     AdapterError::protocol("SET_MODE: Disconnected"),
     {1, 6, 2, 4}},
    {"BulkOut",
     [](auto& d) {
         // Endpoints are opened after SET_MODE, so this failure comes once all four requests have
         // gone out.
         d.fail_endpoint(0x01, UsbError{wren::adapter::usb::kNoSuchEndpoint, 0});
     },
     500'000,
     AdapterError::io("open bulk-out ep 0x01: specified endpoint does not exist on this interface"),
     {1, 6, 2, 4}},
    {"BulkIn",
     [](auto& d) {
         d.fail_endpoint(0x81, UsbError{wren::adapter::usb::kWrongEndpointType, 0});
     },
     500'000,
     AdapterError::io("open bulk-in ep 0x81: incorrect endpoint type"),
     {1, 6, 2, 4}},
};

class WrenOpenFailure : public WrenOpen, public testing::WithParamInterface<OpenFailure> {};

TEST_P(WrenOpenFailure, ReturnsItsErrorAndSendsNothingMore) {
    const OpenFailure& c = GetParam();
    // The script runs before the open, so the failure is in place when the open reaches that step.
    c.script(*device_);
    testing::internal::CaptureStderr();
    auto adapter = open(c.bit_rate);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(adapter.has_value());
    EXPECT_EQ(adapter.error(), c.error);
    // GetInfoShort shows a single request 1: a short reply ends the open at once, while a failed
    // transfer would be retried.
    EXPECT_EQ(requests_of(device_->controls()), c.requests);
    EXPECT_TRUE(device_->writes().empty());
    // No case gets as far as clearing halts, and none prints a notice.
    EXPECT_EQ(device_->clear_halts(0x01) + device_->clear_halts(0x81), 0u);
    EXPECT_EQ(device_->live_handles(), 0u);  // everything acquired is released
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Steps, WrenOpenFailure, testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
