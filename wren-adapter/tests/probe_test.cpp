/*
 * Checks probe_adapter_presence, which answers yes or no for the adapter a config describes. A
 * parameterised table covers each kind against a fake USB host, and each row sets the attached
 * devices or a listing failure. A separate test checks the wren-net kind against a local listener
 * whose address is passed through the WREN_RELAY environment variable.
 */
#include "wren/adapter/probe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "sim/wrennet_device.hpp"

namespace {

using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterKind;
using wren::adapter::probe_adapter_presence;

// Vendor and product id of one fake USB device.
struct Device {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
};

// One table row holds a name used as the test suffix, the config to probe, the devices to attach,
// whether listing fails, and the expected answer.
struct ProbeCase {
    const char* what;
    AdapterConfig config;
    std::vector<Device> devices;
    bool listing_fails;
    bool present;
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, AnswersWhetherTheConfiguredAdapterIsThere) {
    const ProbeCase& c = GetParam();
    sim::VirtualClock clock;
    sim::FakeUsbHost usb;
    // Every device gets serial SN1, so rows that set a serial in the config test matching against
    // that one value.
    for (const Device& d : c.devices)
        usb.add_device(d.vendor_id, d.product_id, "SN1");
    // Listing fails even though devices were added. The USB-based kinds then answer no, while the
    // virtual kind still answers yes.
    if (c.listing_fails)
        usb.fail_listing(wren::adapter::usb::UsbError{"no USB here", -1});
    // The probe gets only the clock and USB host; these rows pass no library path.
    EXPECT_EQ(probe_adapter_presence(c.config, AdapterEnvironment{clock, usb}), c.present);
}

// Configs with an empty port and no serial, for rows where only the attached devices matter.
const AdapterConfig kSummit{AdapterKind::Summit, "", std::nullopt};
const AdapterConfig kApex{AdapterKind::Apex, "", std::nullopt};

// The rows show each kind's rule. Summit needs any device of its vendor, whatever the product or
// port. Apex accepts several product ids, including its bootloader's, and compares serials with
// case counting. WrenUsb needs one vendor and product pair, plus a matching serial when one is
// set. Virtual answers yes in both of its rows. A listing failure makes every USB kind answer no.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Probe,
    testing::Values(
        ProbeCase{"summit_attached", kSummit, {{0x0C72, 0x000C}}, false, true},
        ProbeCase{"summit_any_product_among_others",
                  kSummit,
                  {{0x1209, 0xBEEF}, {0x0C72, 0xFFFF}},
                  false,
                  true},
        // The channel of the port is not looked at.
        ProbeCase{"summit_port_ignored",
                  {AdapterKind::Summit, "8", std::nullopt},
                  {{0x0C72, 0x0012}},
                  false,
                  true},
        ProbeCase{"summit_other_vendors_only",
                  kSummit,
                  {{0x1209, 0xBEEF}, {0x0878, 0x1101}, {0x0C73, 0x000C}},
                  false,
                  false},
        ProbeCase{"summit_nothing_attached", kSummit, {}, false, false},
        ProbeCase{"summit_listing_fails", kSummit, {{0x0C72, 0x000C}}, true, false},
        // A CAN interface that exists answers yes (tested on a virtual CAN interface with the
        // back-end); these are absent, or no CAN interface, or no name an interface can have.
        ProbeCase{"socketcan_absent",
                  {AdapterKind::SocketCan, "nocan0", std::nullopt},
                  {{0x0C72, 0x000C}},
                  false,
                  false},
        ProbeCase{
            "socketcan_not_can", {AdapterKind::SocketCan, "lo", std::nullopt}, {}, false, false},
        ProbeCase{"socketcan_empty", {AdapterKind::SocketCan, "", std::nullopt}, {}, false, false},
        ProbeCase{"apex_running", kApex, {{0x1209, 0xBEEF}, {0x0878, 0x1101}}, false, true},
        ProbeCase{"apex_in_its_bootloader", kApex, {{0x0878, 0x1100}}, false, true},
        ProbeCase{"apex_serial_matches",
                  {AdapterKind::Apex, "", std::string("SN1")},
                  {{0x0878, 0x1181}},
                  false,
                  true},
        ProbeCase{"apex_serial_differs_in_case",
                  {AdapterKind::Apex, "", std::string("sn1")},
                  {{0x0878, 0x1101}},
                  false,
                  false},
        ProbeCase{"apex_other_vendors_only", kApex, {{0x0C72, 0x000C}}, false, false},
        ProbeCase{"apex_listing_fails", kApex, {{0x0878, 0x1101}}, true, false},
        ProbeCase{"wren_attached",
                  {AdapterKind::WrenUsb, "", std::nullopt},
                  {{0x0C72, 0x000C}, {0x1209, 0xBEEF}},
                  false,
                  true},
        ProbeCase{"wren_serial_matches",
                  {AdapterKind::WrenUsb, "", std::string("SN1")},
                  {{0x1209, 0xBEEF}},
                  false,
                  true},
        ProbeCase{"wren_serial_unknown",
                  {AdapterKind::WrenUsb, "", std::string("SN2")},
                  {{0x1209, 0xBEEF}},
                  false,
                  false},
        ProbeCase{"wren_other_product",
                  {AdapterKind::WrenUsb, "", std::nullopt},
                  {{0x1209, 0xBEEE}},
                  false,
                  false},
        ProbeCase{"wren_listing_fails",
                  {AdapterKind::WrenUsb, "", std::nullopt},
                  {{0x1209, 0xBEEF}},
                  true,
                  false},
        ProbeCase{"virtual", {AdapterKind::Virtual, "", std::nullopt}, {}, false, true},
        ProbeCase{
            "virtual_listing_fails", {AdapterKind::Virtual, "", std::nullopt}, {}, true, true}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.what); });

// The wren-net row asks the address: here a relay on loopback that accepts, then one that is gone.
TEST(ProbeWrenNet, AnswersWhetherTheAddressAcceptsAConnection) {
    sim::VirtualClock clock;
    sim::FakeUsbHost usb;
    const AdapterEnvironment environment{clock, usb};
    // A W1 address for the relay, built by the simulator from an identifier and a public key.
    const AdapterConfig config{
        AdapterKind::WrenNet,
        sim::wrennet::relay_w1_address("abcdef", wren::adapter::wren_net::PublicKey{1}),
        std::nullopt};
    // The relay address comes from WREN_RELAY, so the current value is saved here and restored, or
    // removed, at the end.
    const char* old = std::getenv("WREN_RELAY");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    {
        // A listener on an ephemeral loopback port stands in for the relay and accepts connections
        // while this scope lasts.
        auto relay = sim::wrennet::Listener::open_ephemeral();
        ASSERT_TRUE(relay);
        ::setenv("WREN_RELAY", relay->address().text().c_str(), 1);
        // While the listener is open, the probe's connection succeeds and the answer is yes.
        EXPECT_TRUE(probe_adapter_presence(config, environment));
    }
    // After the listener is destroyed nothing accepts at that address, so the answer is no.
    EXPECT_FALSE(probe_adapter_presence(config, environment));
    // A port holding only the prefix is not a usable address, so the answer is no.
    EXPECT_FALSE(probe_adapter_presence({AdapterKind::WrenNet, "W1:", std::nullopt}, environment));
    if (saved)
        ::setenv("WREN_RELAY", saved->c_str(), 1);
    else
        ::unsetenv("WREN_RELAY");
}

}  // namespace
