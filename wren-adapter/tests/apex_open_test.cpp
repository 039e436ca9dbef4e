// Opening the apex module against a scripted USB host, in virtual time: the bit-rate check, the
// search, the mode switch and the wait for the module to come back, the endpoints and the
// initialisation commands, and every failure with its text.
#include "apex/open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "wren/adapter/factory.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterError;
using wren::adapter::AdapterKind;
using wren::adapter::apex_bit_rate_command;
using wren::adapter::find_apex_device;
using wren::adapter::format_adapter_error;
using wren::adapter::is_apex_running_mode;
using wren::adapter::open_apex_adapter;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;
using Bytes = std::vector<std::uint8_t>;
using Kind = AdapterError::Kind;

// The fixed text of an unsupported-rate error, with {} where the rate goes.
const std::string kUnsupported =
    "Apex: unsupported bitrate {}; use a standard CAN rate (10000, 20000, 50000, 100000, 125000, "
    "250000, 500000, 800000, 1000000)";

// Puts the rate in decimal in place of {}, e.g. 83333 gives "Apex: unsupported bitrate 83333; use
// ...".
std::string unsupported(std::uint32_t rate) {
    std::string text = kUnsupported;
    return text.replace(text.find("{}"), 2, std::to_string(rate));
}

// The stream the open should send once it holds a running module: the rate's 0x19 command, then
// 0x05, 0x0B, 0x0C, 0x0D with the mode flag in byte 1, and 0x01, six 8-byte commands in all. The
// rate must be one the table holds, as the optional is dereferenced unchecked.
Bytes init_commands_flat(std::uint32_t rate, bool mode_flag) {
    const auto rate_command = *apex_bit_rate_command(rate);
    Bytes out(rate_command.begin(), rate_command.end());
    for (const Bytes& c :
         {Bytes{0x05, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0},
          Bytes{0x0C, 0, 0, 0, 0, 0, 0, 0},
          Bytes{0x0D, static_cast<std::uint8_t>(mode_flag), 0, 0, 0, 0, 0, 0},
          Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}})
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Joins commands into one byte stream, so a whole sequence compares in one expectation.
Bytes flat(const std::vector<Bytes>& commands) {
    Bytes out;
    for (const Bytes& c : commands)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A scripted host with apex modules on it, in virtual time.
struct ModuleRig {
    // Each model is built on the rig's host and clock and held by a unique_ptr, so the returned
    // reference stays good as more modules are added.
    sim::ApexModuleModel& add_module(sim::ApexModuleConfig config = {}) {
        modules_.push_back(std::make_unique<sim::ApexModuleModel>(host, clock, std::move(config)));
        return *modules_.back();
    }
    // Opens at 125000 bit/s, with no serial filter and the mode flag off unless told otherwise.
    auto open(std::uint32_t rate = 125000, std::optional<std::string> serial = std::nullopt,
              bool mode_flag = false) {
        return open_apex_adapter(serial, rate, mode_flag, AdapterEnvironment{clock, host});
    }

    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    std::vector<std::unique_ptr<sim::ApexModuleModel>> modules_;
};

// Mixes the rig into the fixture, so TEST_F bodies reach add_module, open, host and clock
// directly.
class ApexOpen : public testing::Test, public ModuleRig {};

// --- the bit-rate table and the mode test ---

TEST(ApexBitRate, NineRatesHaveTheirCommandsAndNoOtherRateHasOne) {
    struct Row {
        std::uint32_t rate;
        Bytes command;
    };
    const Row rows[] = {
        {10000, {0x19, 0x95, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {20000, {0x19, 0x4A, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {50000, {0x19, 0x1D, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {100000, {0x19, 0x0E, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {125000, {0x19, 0x0B, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {250000, {0x19, 0x05, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {500000, {0x19, 0x02, 0x00, 0x1C, 0x40, 0, 0, 0}},
        {800000, {0x19, 0x01, 0x00, 0x2A, 0x40, 0, 0, 0}},
        {1000000, {0x19, 0x01, 0x00, 0x27, 0x40, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        const auto command = apex_bit_rate_command(row.rate);
        ASSERT_TRUE(command.has_value()) << row.rate;
        EXPECT_EQ(Bytes(command->begin(), command->end()), row.command) << row.rate;
    }
    // The zero rate, near misses such as 125001 and the extremes have no command, so the open
    // rejects them.
    for (const std::uint32_t rate : {0u, 83333u, 125001u, 33333u, 2000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(apex_bit_rate_command(rate).has_value()) << rate;
}

TEST(ApexMode, OnlyProductIds1101And1181AreRunningMode) {
    EXPECT_TRUE(is_apex_running_mode(0x1101));
    EXPECT_TRUE(is_apex_running_mode(0x1181));
    // Neighbours of the two running ids, each off in one digit, are not running mode.
    for (const std::uint16_t id :
         {0x1100, 0x1102, 0x1001, 0x1141, 0x0101, 0x9101, 0x1180, 0x0000, 0xFFFF})
        EXPECT_FALSE(is_apex_running_mode(id)) << std::hex << id;
}

// --- every failure of the open, with its text ---

struct FailureCase {
    const char* what;
    // Prepares the rig's host and modules for the case before the open.
    std::function<void(ModuleRig&)> arrange;
    std::uint32_t rate;
    std::optional<std::string> serial;
    Kind kind;
    std::string text;
};

class ApexOpenFails : public testing::TestWithParam<FailureCase> {};

TEST_P(ApexOpenFails, WithItsTextAndReleasesEverything) {
    const FailureCase& c = GetParam();
    ModuleRig f;
    c.arrange(f);
    auto opened = f.open(c.rate, c.serial);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_EQ(opened.error().detail, c.text);
    // Every failed open must have closed each USB handle it took, on every module.
    for (const auto& module : f.modules_)
        EXPECT_EQ(module->device().live_handles(), 0u);
}

// Product 0x1100 is not a running-mode id, so opening such a module goes through the mode switch
// first.
sim::ApexModuleConfig bootloader() {
    sim::ApexModuleConfig config;
    config.product_id = 0x1100;
    return config;
}

// Each way the open gives up, with its kind and exact text. Host error codes appear as "(error N)"
// in the listing, open and claim texts; command texts name the command in two lower-case hex
// digits and the step that failed, send or reply.
const FailureCase kFailures[] = {
    {"rate 83333 before any USB access",
     [](ModuleRig& f) { f.add_module(); },
     83333,
     {},
     Kind::NotFound,
     unsupported(83333)},
    {"rate 0 before any USB access",
     [](ModuleRig& f) { f.add_module(); },
     0,
     {},
     Kind::NotFound,
     unsupported(0)},
    {"listing fails",
     [](ModuleRig& f) {
         // A failing listing is an Io error, not NotFound.
         f.host.fail_listing(UsbError{"Operation not supported", 12});
     },
     125000,
     {},
     Kind::Io,
     "USB enumeration: Operation not supported (error 12)"},
    {"no module",
     [](ModuleRig& f) { f.host.add_device(0x1209, 0xBEEF, "W1"); },
     125000,
     {},
     Kind::NotFound,
     "no Apex device found (VID=0x0878)"},
    {"no module with that serial",
     [](ModuleRig& f) {
         sim::ApexModuleConfig config;
         // Serials compare case-sensitively, so "abc" does not match the filter "ABC".
         config.serial = "abc";
         f.add_module(config);
     },
     125000, "ABC", Kind::NotFound, "Apex device serial 'ABC' not found"},
    {"bootloader cannot be opened",
     [](ModuleRig& f) {
         f.add_module(bootloader()).device().fail_open(UsbError{"Access denied", 13});
     },
     125000,
     {},
     Kind::Io,
     "open bootloader: Access denied (error 13)"},
    {"bootloader interface cannot be claimed",
     [](ModuleRig& f) {
         auto& device = f.add_module(bootloader()).device();
         // The first claim fails and so does the retry; only the retry's error is reported.
         device.fail_claim(UsbError{"first", 0});
         device.fail_claim(UsbError{"Resource busy", 16});
     },
     125000,
     {},
     Kind::Io,
     "claim interface 0: Resource busy (error 16)"},
    {"never back in running mode",
     [](ModuleRig& f) {
         auto config = bootloader();
         // With no reappearance time the module never comes back in running mode, so the wait runs
         // out.
         config.reappears_after.reset();
         f.add_module(config);
     },
     125000,
     {},
     Kind::NotFound,
     "Apex device did not re-enumerate in running mode after RECONNECT"},
    {"running module cannot be opened",
     [](ModuleRig& f) {
         f.add_module().device().fail_open(UsbError{"Access denied", 13});
     },
     125000,
     {},
     Kind::Io,
     "open device: Access denied (error 13)"},
    {"running interface cannot be claimed, only the second text counts",
     [](ModuleRig& f) {
         auto& device = f.add_module().device();
         device.fail_claim(UsbError{"first failure", 1});
         device.fail_claim(UsbError{"second failure", 2});
     },
     125000,
     {},
     Kind::Io,
     "claim interface 0: second failure (error 2)"},
    {"msg-out missing",
     [](ModuleRig& f) {
         // Endpoints fail by address: 0x02 msg-out, 0x82 msg-in, 0x01 data-out, 0x81 data-in, 0x83
         // stat-in.
         f.add_module().device().fail_endpoint(
             0x02, UsbError{"specified endpoint does not exist on this interface", 0});
     },
     125000,
     {},
     Kind::Io,
     "open msg-out ep: specified endpoint does not exist on this interface"},
    {"msg-in wrong direction",
     [](ModuleRig& f) {
         f.add_module().device().fail_endpoint(0x82, UsbError{"incorrect endpoint direction", 0});
     },
     125000,
     {},
     Kind::Io,
     "open msg-in ep: incorrect endpoint direction"},
    {"data-out",
     [](ModuleRig& f) {
         f.add_module().device().fail_endpoint(0x01, UsbError{"gone", 0});
     },
     125000,
     {},
     Kind::Io,
     "open data-out ep: gone"},
    {"data-in",
     [](ModuleRig& f) {
         f.add_module().device().fail_endpoint(0x81, UsbError{"gone", 0});
     },
     125000,
     {},
     Kind::Io,
     "open data-in ep: gone"},
    {"stat-in wrong type",
     [](ModuleRig& f) {
         f.add_module().device().fail_endpoint(0x83, UsbError{"incorrect endpoint type", 0});
     },
     125000,
     {},
     Kind::Io,
     "open stat-in ep: incorrect endpoint type"},
    {"bit-rate command not taken",
     [](ModuleRig& f) { f.add_module().fail_send(0x19, UsbTransferError::fault()); },
     125000,
     {},
     Kind::Protocol,
     "cmd 0x19 send: Fault"},
    {"command 0x0b not taken, code in lower case",
     [](ModuleRig& f) { f.add_module().fail_send(0x0B, UsbTransferError::unknown(-7)); },
     125000,
     {},
     Kind::Protocol,
     "cmd 0x0b send: Unknown(-7)"},
    {"reply to the bit-rate command times out",
     [](ModuleRig& f) { f.add_module().fail_reply(0x19, UsbTransferError::cancelled()); },
     125000,
     {},
     Kind::Protocol,
     "cmd 0x19 reply: Cancelled"},
    {"reply to command 05 times out",
     [](ModuleRig& f) { f.add_module().fail_reply(0x05, UsbTransferError::cancelled()); },
     125000,
     {},
     Kind::Protocol,
     "cmd 0x05 reply: Cancelled"},
    {"msg-in packet size 512 does not divide 64",
     [](ModuleRig& f) {
         sim::ApexModuleConfig config;
         // Reading the reply to the very first command fails, so the error names 0x19 even though
         // the command itself went out.
         config.msg_in_packet_size = 512;
         f.add_module(config);
     },
     125000,
     {},
     Kind::Protocol,
     "cmd 0x19 reply: InvalidArgument"},
};

INSTANTIATE_TEST_SUITE_P(Table, ApexOpenFails, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::to_string(info.index); });

// Rates are checked before the host is touched: no listing and no control transfer happen, and
// NotFound is formatted with the "adapter not found: " prefix.
TEST_F(ApexOpen, AnUnsupportedRateNeverListsTheDevices) {
    add_module();
    for (const std::uint32_t rate : {83333u, 0u}) {
        auto opened = open(rate);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(format_adapter_error(opened.error()), "adapter not found: " + unsupported(rate));
    }
    EXPECT_EQ(host.listings(), 0u);
    EXPECT_TRUE(modules_[0]->device().controls().empty());
}

TEST_F(ApexOpen, AFailedCommandSendsNothingAfterIt) {
    auto& module = add_module();
    // 0x0C is the fourth command, after 0x19, 0x05 and 0x0B, so a stalled reply to it leaves
    // exactly four commands sent.
    module.fail_reply(0x0C, UsbTransferError::stall());
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().detail, "cmd 0x0c reply: Stall");
    const auto commands = module.commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands.back()[0], 0x0C);
}

// A failure to start the reader thread becomes an Io error with the system's message after "spawn
// reader: ".
TEST(ApexSpawnError, IsAnIoErrorWithTheSystemText) {
    const auto error = wren::adapter::map_apex_spawn_error(
        std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_EQ(error.kind, Kind::Io);
    EXPECT_EQ(error.detail,
              "spawn reader: " +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

// --- running mode, bootloader mode and the wait ---

TEST_F(ApexOpen, ARunningModuleOpensWithoutControlRequestOrWait) {
    // Both running-mode ids open at once: one listing, no control transfer and no virtual time
    // spent.
    for (const std::uint16_t id : {0x1101, 0x1181}) {
        SCOPED_TRACE(id);
        modules_.clear();
        sim::ApexModuleConfig config;
        config.product_id = id;
        auto& module = add_module(config);
        // Taken per iteration, so only this open's listings and time are measured.
        const auto listings = host.listings();
        const auto start = clock.now();

        auto opened = open(250000);
        ASSERT_TRUE(opened.has_value()) << format_adapter_error(opened.error());
        // The name carries the vendor and product ids in four hex digits each.
        EXPECT_EQ((*opened)->name(), id == 0x1101 ? "Apex [0878:1101]" : "Apex [0878:1181]");
        EXPECT_TRUE(module.device().controls().empty());
        EXPECT_EQ(host.listings(), listings + 1);
        EXPECT_EQ(clock.now(), start);
        EXPECT_EQ(flat(module.commands()), init_commands_flat(250000, false));
        // The open let go of msg-in, the interface and the device: the thread's four endpoints
        // are what keeps the module open.
        EXPECT_EQ(module.device().live_handles(), 4u);

        // Destroying the adapter releases the four endpoints and sends 0x04 then 0x05 after the
        // six initialisation commands, as commands 6 and 7.
        opened->reset();
        EXPECT_EQ(module.device().live_handles(), 0u);
        const auto commands = module.commands();
        ASSERT_EQ(commands.size(), 8u);
        EXPECT_EQ(commands[6], (Bytes{0x04, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(commands[7], (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// 0x1102 is not running mode: the open sends five control transfers, each with a 500 ms timeout,
// lets go of the module and then polls the host every 150 ms until the module is listed again,
// here as 0x1181 after 300 ms.
TEST_F(ApexOpen, AnyOtherProductIdIsSwitchedWithFiveRequestsAndWaitedFor) {
    sim::ApexModuleConfig config;
    config.product_id = 0x1102;
    config.running_product_id = 0x1181;
    config.reappears_after = 300ms;
    auto& module = add_module(config);
    const auto start = clock.now();

    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << format_adapter_error(opened.error());
    EXPECT_EQ((*opened)->name(), "Apex [0878:1181]");

    const auto controls = module.device().controls();
    // Three 0xC0 requests with lengths 4, 4 and 12 and no data, then 0xBA with 8 data bytes and
    // 0xB6 with none as 0x40 requests, in this order.
    const std::vector<sim::ControlTransfer> expected{
        {true, 0xC0, 0xB0, 0, 0, 4, {}, 500ms},
        {true, 0xC0, 0xB9, 0, 0, 4, {}, 500ms},
        {false, 0x40, 0xBA, 0, 0, 8, {0x00, 0x00, 0x01, 0x08, 0x00, 0x80, 0x00, 0x00}, 500ms},
        {true, 0xC0, 0xBB, 0, 0, 12, {}, 500ms},
        {false, 0x40, 0xB6, 0, 0, 0, {}, 500ms},
    };
    EXPECT_EQ(controls, expected);
    // Listings at 0, 150 and 300 ms after the release; the first without a pause.
    EXPECT_EQ(host.listings(), 1u + 3u);
    EXPECT_EQ(clock.now() - start, 300ms);
    EXPECT_EQ(flat(module.commands()), init_commands_flat(125000, false));
}

TEST_F(ApexOpen, TheFirstListingAfterTheSwitchComesAtOnce) {
    // With the module back at once, the first poll follows the switch without a pause: two
    // listings in all and no virtual time.
    auto config = bootloader();
    config.reappears_after = 0ms;
    add_module(config);
    const auto start = clock.now();
    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(host.listings(), 2u);
    EXPECT_EQ(clock.now(), start);
}

// A failing switch request does not stop the rest: all five go out, ending with 0xB6, and the open
// still waits and succeeds.
TEST_F(ApexOpen, FailedSwitchRequestsAllGoOutAndTheWaitFollows) {
    auto config = bootloader();
    config.switch_error = UsbTransferError::fault();
    auto& module = add_module(config);
    ASSERT_TRUE(open().has_value());
    const auto controls = module.device().controls();
    ASSERT_EQ(controls.size(), 5u);
    EXPECT_EQ(controls[4].request, 0xB6);
    EXPECT_GT(host.listings(), 1u);
}

struct WaitCase {
    const char* what;
    std::optional<std::chrono::milliseconds> reappears_after;
    bool opens;
    // Listings after the first search.
    std::size_t wait_listings;
    std::chrono::milliseconds waited;
};

class ApexReenumeration : public testing::TestWithParam<WaitCase> {};

// Poll n comes (n-1)*150 ms after the switch, so the 41st is at 6000 ms. The wait gives up only
// once more than 6 s have passed, so a miss at 6000 ms is followed by one more pause and a poll at
// 6150 ms; a miss there ends it.
TEST_P(ApexReenumeration, EndsAtTheStrictSixSecondLimit) {
    const WaitCase& c = GetParam();
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    auto config = bootloader();
    config.reappears_after = c.reappears_after;
    sim::ApexModuleModel module(host, clock, config);
    const auto start = clock.now();

    auto opened = open_apex_adapter(std::nullopt, 125000, false, AdapterEnvironment{clock, host});

    EXPECT_EQ(opened.has_value(), c.opens);
    if (!c.opens) {
        EXPECT_EQ(format_adapter_error(opened.error()),
                  "adapter not found: Apex device did not re-enumerate in running mode after "
                  "RECONNECT");
    }
    // One listing for the first search plus those of the wait.
    EXPECT_EQ(host.listings(), 1 + c.wait_listings);
    EXPECT_EQ(clock.now() - start, c.waited);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApexReenumeration,
    testing::Values(WaitCase{"back at 5.9 s: taken at the 6.0 s poll", 5900ms, true, 41, 6000ms},
                    // At exactly 6 s the limit has not been passed: one more pause and poll.
                    WaitCase{"back at 6.1 s: taken at the 6.15 s poll", 6100ms, true, 42, 6150ms},
                    WaitCase{"back at 6.2 s: too late", 6200ms, false, 42, 6150ms},
                    WaitCase{"never back", std::nullopt, false, 42, 6150ms}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(ApexOpen, AFailedListingDuringTheWaitCountsAsNoMatch) {
    auto config = bootloader();
    config.reappears_after = 450ms;
    add_module(config);
    // The host fails the listings at 150 and 300 ms after the switch.
    host.on_listing([this, calls = 0](sim::FakeUsbHost& h) mutable {
        ++calls;
        // Passing nullopt lets every other listing succeed.
        h.fail_listing(calls == 3 || calls == 4 ? std::optional(UsbError{"busy", 0})
                                                : std::nullopt);
        if (auto since = modules_[0]->reconnected_at(); since && clock.now() - *since >= 450ms)
            modules_[0]->device().set_product_id(0x1101);
    });
    const auto start = clock.now();
    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(clock.now() - start, 450ms);
}

// Opening by serial "MINE" passes over the running module "OTHER" listed first, in the search and
// in the wait, and sends the six commands only to its own module.
TEST_F(ApexOpen, TheWaitTakesOnlyARunningModuleWithTheSerial) {
    // Another module in running mode is listed first, with another serial.
    sim::ApexModuleConfig other;
    other.serial = "OTHER";
    add_module(other);
    auto config = bootloader();
    config.serial = "MINE";
    config.reappears_after = 150ms;
    auto& mine = add_module(config);

    auto opened = open(125000, "MINE");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(mine.commands().size(), 6u);
    EXPECT_TRUE(modules_[0]->commands().empty());
}

// A module switched during a failed open stays in running mode, so the next open uses it without a
// second switch.
TEST_F(ApexOpen, AModuleSwitchedByAFailedOpenIsFoundRunningByTheNext) {
    auto& module = add_module(bootloader());
    module.fail_reply(0x19, UsbTransferError::cancelled());
    ASSERT_FALSE(open().has_value());
    ASSERT_EQ(module.device().controls().size(), 5u);

    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(module.device().controls().size(), 5u);  // no second switch
}

// --- the search, the claim and the commands ---

struct SerialCase {
    std::optional<std::string> module_serial;
    std::optional<std::string> filter;
    bool found;
};

class ApexSerialFilter : public testing::TestWithParam<SerialCase> {};

// No filter matches any module; a module without a serial matches only the empty filter; otherwise
// case and a trailing space matter.
TEST_P(ApexSerialFilter, MatchesByteForByte) {
    const SerialCase& c = GetParam();
    sim::FakeUsbHost host;
    host.add_device(0x0878, 0x1100, c.module_serial);
    EXPECT_EQ(find_apex_device(host, c.filter).has_value(), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApexSerialFilter,
    testing::Values(SerialCase{"abc", "ABC", false}, SerialCase{"ABC", "ABC", true},
                    SerialCase{"ABC", "ABC ", false}, SerialCase{std::nullopt, "", true},
                    SerialCase{"", "", true}, SerialCase{std::nullopt, "X", false},
                    SerialCase{"X", std::nullopt, true},
                    SerialCase{std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::to_string(info.index); });

// The search takes the first module with vendor 0x0878 whatever its mode and skips other vendors,
// so a serial only another vendor's device has is not found.
TEST(ApexFind, TakesTheFirstListedModuleInAnyModeAndPassesOverOtherVendors) {
    sim::FakeUsbHost host;
    host.add_device(0x1209, 0xBEEF, "A");
    host.add_device(0x0878, 0x1100, "B");
    host.add_device(0x0878, 0x1101, "C");
    auto first = find_apex_device(host, std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->serial, "B");
    EXPECT_EQ(first->product_id, 0x1100);
    auto by_serial = find_apex_device(host, "C");
    ASSERT_TRUE(by_serial.has_value());
    EXPECT_EQ(by_serial->product_id, 0x1101);
    EXPECT_EQ(find_apex_device(host, "A").error().detail, "Apex device serial 'A' not found");
}

// A failed claim is followed by selecting configuration 1, whose own failure is ignored, and one
// more claim that here succeeds.
TEST_F(ApexOpen, AFailedClaimSelectsConfigurationOneAndClaimsOnceMore) {
    auto& module = add_module();
    module.device().fail_claim(UsbError{"busy", 16});
    module.device().fail_select_configuration(UsbError{"not supported", 0});  // ignored
    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(module.device().select_configurations(), 1u);
    EXPECT_EQ(module.device().claims(), 2u);
}

// A claim that works at once selects no configuration.
TEST_F(ApexOpen, AClaimThatWorksSelectsNoConfiguration) {
    auto& module = add_module(bootloader());
    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(module.device().select_configurations(), 0u);
    EXPECT_EQ(module.device().claims(), 2u);  // bootloader, then running mode
}

TEST_F(ApexOpen, ModeFlagSetsOnlyByteOneOfCommand0D) {
    for (const bool mode_flag : {false, true}) {
        SCOPED_TRACE(mode_flag);
        modules_.clear();
        auto& module = add_module();
        ASSERT_TRUE(open(500000, std::nullopt, mode_flag).has_value());
        const auto commands = module.commands();
        ASSERT_GE(commands.size(), 6u);
        // commands[4] is 0x0D; the flag sets its byte 1 to 1, and every other byte of the six
        // commands stays as with the flag off.
        EXPECT_EQ(commands[4],
                  (Bytes{0x0D, static_cast<std::uint8_t>(mode_flag ? 1 : 0), 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(flat({commands.begin(), commands.begin() + 6}),
                  init_commands_flat(500000, mode_flag));
    }
}

TEST_F(ApexOpen, RepliesOfAnyLengthAreAccepted) {
    // Replies to the commands are taken whatever their length: empty, one byte or 64.
    for (const Bytes& reply : {Bytes{}, Bytes(64, 0xEE), Bytes{0x7F}}) {
        modules_.clear();
        sim::ApexModuleConfig config;
        config.reply = reply;
        add_module(config);
        EXPECT_TRUE(open().has_value()) << reply.size();
    }
}

// open_adapter with the Apex kind passes the serial, rate and flag through to the same open; the
// adapter is not a wren backend and reports neither firmware version nor serial number.
TEST_F(ApexOpen, TheFactoryOpensTheKindWithSerialRateAndModeFlag) {
    sim::ApexModuleConfig config;
    config.serial = "S1";
    auto& module = add_module(config);
    auto opened = wren::adapter::open_adapter(AdapterConfig{AdapterKind::Apex, "", "S1"}, 20000,
                                              true, AdapterEnvironment{clock, host});
    ASSERT_TRUE(opened.has_value()) << format_adapter_error(opened.error());
    EXPECT_EQ((*opened)->name(), "Apex [0878:1101]");
    EXPECT_FALSE((*opened)->is_wren_backend());
    EXPECT_EQ((*opened)->firmware_version(), std::nullopt);
    EXPECT_EQ((*opened)->serial_number(), std::nullopt);
    const auto commands = module.commands();
    ASSERT_GE(commands.size(), 6u);
    EXPECT_EQ(flat({commands.begin(), commands.begin() + 6}), init_commands_flat(20000, true));

    auto missing = wren::adapter::open_adapter(AdapterConfig{AdapterKind::Apex, "", "S2"}, 20000,
                                               false, AdapterEnvironment{clock, host});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(format_adapter_error(missing.error()),
              "adapter not found: Apex device serial 'S2' not found");
}

}  // namespace
