// Which devices a search opens to read their serial texts: only those it can match. Reading a
// serial opens the device and asks it twice, with a time-out each; a foreign or busy device must
// not cost a search or a presence probe that time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apex/open.hpp"
#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "wren/adapter/probe.hpp"
#include "wren/dongle.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterKind;
using wren::adapter::usb::SerialQuery;

// Every kind of device the searches meet, each with a serial text, and one without.
struct Bus {
    // Seven devices, each with a serial text except apex_no_serial. The vendor and product pairs
    // decide which searches can match each one.
    Bus() {
        summit = host.add_device(0x0C72, 0x000C, "S-1");
        wren = host.add_device(0x1209, 0xBEEF, "W-1");
        wren_other_product = host.add_device(0x1209, 0xBEEE, "W-2");
        apex = host.add_device(0x0878, 0x1101, "A-1");
        apex_bootloader = host.add_device(0x0878, 0x1100, "A-2");
        apex_no_serial = host.add_device(0x0878, 0x1181);
        mouse = host.add_device(0x046D, 0xC077, "M-1");
    }
    // How often listings opened each device to read its serial.
    std::map<std::string, std::size_t> opens() const {
        return {{"summit", summit->listing_opens()},
                {"wren", wren->listing_opens()},
                {"wren_other_product", wren_other_product->listing_opens()},
                {"apex", apex->listing_opens()},
                {"apex_bootloader", apex_bootloader->listing_opens()},
                {"apex_no_serial", apex_no_serial->listing_opens()},
                {"mouse", mouse->listing_opens()}};
    }

    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    std::shared_ptr<sim::FakeUsbDevice> summit, wren, wren_other_product, apex, apex_bootloader,
        apex_no_serial, mouse;
};

struct SearchCase {
    const char* what;
    std::function<bool(Bus&)> search;  // true when it found what it looked for
    // Expected open count per device name.
    std::map<std::string, std::size_t> opens;
};

// The parameter holds a std::function, so test output prints only its description.
void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.what;
}

class SerialReads : public testing::TestWithParam<SearchCase> {};

TEST_P(SerialReads, OpenOnlyTheDevicesASearchCanMatch) {
    const SearchCase& c = GetParam();
    Bus bus;
    EXPECT_TRUE(c.search(bus));
    // Both the per-device counts and the host's total are checked, so the counts must agree device
    // by device and in sum.
    EXPECT_EQ(bus.opens(), c.opens);
    std::size_t total = 0;
    for (const auto& [name, count] : c.opens)
        total += count;
    EXPECT_EQ(bus.host.listing_opens(), total);
}

bool probe(Bus& bus, AdapterConfig config) {
    return wren::adapter::probe_adapter_presence(config, AdapterEnvironment{bus.clock, bus.host});
}

// All seven names start at 0 and the named ones are set to 1. at() throws on an unknown name, so a
// misspelt name fails the test instead of adding a key.
std::map<std::string, std::size_t> opened(std::initializer_list<std::string> names) {
    std::map<std::string, std::size_t> out{{"summit", 0},
                                           {"wren", 0},
                                           {"wren_other_product", 0},
                                           {"apex", 0},
                                           {"apex_bootloader", 0},
                                           {"apex_no_serial", 0},
                                           {"mouse", 0}};
    for (const std::string& name : names)
        out.at(name) = 1;
    return out;
}

// Summit presence reads no serial at all. Wren searches open only the 0xBEEF product, not its
// same-vendor sibling. Apex searches open both apex serial devices but neither apex_no_serial nor
// the mouse.
const SearchCase kSearches[] = {
    {"summit presence needs no serial",
     [](Bus& b) {
         return probe(b, {AdapterKind::Summit, "", std::nullopt});
     },
     opened({})},
    {"wren search without a filter",
     [](Bus& b) {
         auto found = wren::adapter::find_wren_dongle(b.host, std::nullopt);
         // The adapter reports the dongle's own serial, so it is read even without a filter.
         return found && found->serial == "W-1";
     },
     opened({"wren"})},
    {"wren search with a filter",
     [](Bus& b) { return wren::adapter::find_wren_dongle(b.host, std::string("W-1")).has_value(); },
     opened({"wren"})},
    {"wren presence",
     [](Bus& b) {
         return probe(b, {AdapterKind::WrenUsb, "", std::string("W-1")});
     },
     opened({"wren"})},
    {"apex search with a filter",
     [](Bus& b) {
         auto found = wren::adapter::find_apex_device(b.host, std::string("A-2"));
         // The filter "A-2" must select the 0x1100 device among the apex devices.
         return found && found->product_id == 0x1100;
     },
     opened({"apex", "apex_bootloader"})},
    {"apex presence",
     [](Bus& b) {
         return probe(b, {AdapterKind::Apex, "", std::nullopt});
     },
     opened({"apex", "apex_bootloader"})},
};

// Names come from the index because the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(Table, SerialReads, testing::ValuesIn(kSearches),
                         [](const auto& info) { return std::to_string(info.index); });

// Besides the module, only foreign-vendor devices are on the bus, so any open of them would show
// up as a count.
TEST(SerialReads, TheApexWaitForRunningModeOpensOnlyModulesOfItsVendor) {
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    auto mouse = host.add_device(0x046D, 0xC077, "M-1");
    auto wren = host.add_device(0x1209, 0xBEEF, "W-1");
    sim::ApexModuleConfig config;
    config.product_id = 0x1100;
    config.serial = "A-1";
    config.reappears_after = 300ms;
    sim::ApexModuleModel module(host, clock, config);

    auto opened = wren::adapter::open_apex_adapter(std::string("A-1"), 125000, false,
                                                   AdapterEnvironment{clock, host});
    ASSERT_TRUE(opened.has_value());
    // The search, then the polls at 0, 150 and 300 ms after the switch.
    EXPECT_EQ(host.listings(), 4u);
    // Each of the four listings opens the module once, and the mouse and wren devices are never
    // opened.
    EXPECT_EQ(module.device().listing_opens(), 4u);
    EXPECT_EQ(mouse->listing_opens(), 0u);
    EXPECT_EQ(wren->listing_opens(), 0u);
}

TEST(SerialQueryScope, SaysWhoseSerialIsWanted) {
    struct Row {
        SerialQuery query;
        std::uint16_t vendor_id;
        std::uint16_t product_id;
        bool wanted;
    };
    // none wants nothing and all wants everything. vendor() matches any product of that vendor,
    // while device() needs both IDs to match.
    const Row rows[] = {
        {SerialQuery::none(), 0x1209, 0xBEEF, false},
        {SerialQuery::all(), 0x046D, 0xC077, true},
        {SerialQuery::vendor(0x0878), 0x0878, 0x1100, true},
        {SerialQuery::vendor(0x0878), 0x0878, 0xFFFF, true},
        {SerialQuery::vendor(0x0878), 0x0879, 0x1100, false},
        {SerialQuery::device(0x1209, 0xBEEF), 0x1209, 0xBEEF, true},
        {SerialQuery::device(0x1209, 0xBEEF), 0x1209, 0xBEEE, false},
        {SerialQuery::device(0x1209, 0xBEEF), 0x1208, 0xBEEF, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.query.wants(row.vendor_id, row.product_id), row.wanted)
            << std::hex << row.vendor_id << ":" << row.product_id;
}

TEST(SerialReads, AListingReportsTheSerialOnlyWhereItWasRead) {
    Bus bus;
    // Only the two 0x1209 devices get their serial read. The rest report nullopt, in the order
    // they were added.
    auto listed = bus.host.list_devices(SerialQuery::vendor(0x1209));
    ASSERT_TRUE(listed.has_value());
    std::vector<std::optional<std::string>> serials;
    for (const auto& device : *listed)
        serials.push_back(device.serial);
    EXPECT_EQ(serials,
              (std::vector<std::optional<std::string>>{std::nullopt, "W-1", "W-2", std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt}));
    // Asked for every serial, the listing opens every device but the one without a serial.
    ASSERT_TRUE(bus.host.list_devices(SerialQuery::all()).has_value());
    // The first listing opened 2 devices. Asking for all opens 6 more: 7 devices minus
    // apex_no_serial.
    EXPECT_EQ(bus.host.listing_opens(), 2u + 6u);
}

}  // namespace
