// The factory's summit open: the channel from the environment's PCAN-Basic library, and the
// presence probe over the environment's USB host behind the adapter's failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/fake_pcan.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "wren/adapter/factory.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterError;
using wren::adapter::AdapterKind;
using wren::adapter::open_adapter;

// A read that returns this status record gives no data frame, so each recv below that follows it
// ends in an error.
const sim::FakePcanMessage kStatusMessage{0, sim::kPcanStatus, 4, {}};

// Gives each test a fake PCAN library, a virtual clock and a fake USB host, which environment()
// bundles for open_adapter. Passing another library path simulates a library that cannot be
// loaded.
class FactorySummit : public testing::Test {
  protected:
    AdapterEnvironment environment(std::string library = sim::FakePcanLibrary::path()) {
        return AdapterEnvironment{clock_, usb_, std::move(library)};
    }

    sim::FakePcanLibrary fake_;
    sim::VirtualClock clock_;
    sim::FakeUsbHost usb_;
};

// Port "7" at 125000 bit/s opens, and the first call made into the library is an initialize whose
// arguments the fake records as text.
TEST_F(FactorySummit, OpensTheChannelOfThePortAtTheBitRate) {
    auto opened =
        open_adapter(AdapterConfig{AdapterKind::Summit, "7", {}}, 125000, false, environment());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->name(), "Summit");
    EXPECT_EQ(fake_->calls().at(0), "CAN_Initialize(0x57, 0x031C, 5, 0, 0)");
}

// Each case fails inside the library, and the error comes back as NotFound with the library's own
// error text. When both the port and the bit rate are bad (last case), the unknown-device text is
// the one reported.
TEST_F(FactorySummit, ChannelFailuresAreNotFoundWithTheirTexts) {
    struct Case {
        const char* port;
        std::uint32_t bit_rate;
        const char* text;
    };
    for (const Case& c :
         {Case{"9", 500000, "Unknown adapter device"}, Case{"1", 33333, "Unsupported baud rate"},
          Case{"9", 33333, "Unknown adapter device"}}) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.bit_rate);
        auto opened = open_adapter(AdapterConfig{AdapterKind::Summit, c.port, {}}, c.bit_rate, true,
                                   environment());
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), AdapterError::not_found(c.text));
    }
}

// When the library path cannot be loaded, the detail starts with an install hint and ends, after a
// newline, with the loader's message in parentheses.
TEST_F(FactorySummit, AMissingLibraryIsNotFoundWithTheDriverHint) {
    auto opened = open_adapter(AdapterConfig{AdapterKind::Summit, "9", {}}, 33333, false,
                               environment("/nonexistent/flashnode/libpcanbasic.so"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, AdapterError::Kind::NotFound);
    EXPECT_THAT(opened.error().detail,
                testing::StartsWith("Summit driver library not found. Please install the "
                                    "PCANBasic driver:\n"));
    EXPECT_THAT(opened.error().detail,
                testing::EndsWith("\n(/nonexistent/flashnode/libpcanbasic.so: cannot open shared "
                                  "object file: No such file or directory)"));
}

// Any interface of the vendor counts, whichever channel is in use; other devices do not.
TEST_F(FactorySummit, AFailedReceiveAsksTheUsbHostWhetherAnInterfaceIsAttached) {
    auto opened =
        open_adapter(AdapterConfig{AdapterKind::Summit, "2", {}}, 500000, false, environment());
    ASSERT_TRUE(opened.has_value());
    auto& adapter = **opened;

    // With only a device of another vendor attached, a receive that fails after a status record is
    // reported as a USB disconnection.
    usb_.add_device(0x1209, 0xBEEF, "W1");
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter.recv(1s).error(), AdapterError::usb_disconnected());

    // Once a device of the expected vendor is attached, the same failure becomes a plain receive
    // time-out, even though the product id has nothing to do with channel "2".
    auto summit = usb_.add_device(0x0C72, 0x0012);
    // The virtual clock moves on 500 ms between failed receives. With that spacing, each of the
    // three failed receives lists the devices once, as listings() confirms.
    clock_.advance(500ms);
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter.recv(1s).error(), AdapterError::receive_timeout());

    // If listing the devices fails, the adapter reports a disconnection even though the matching
    // device is still added.
    usb_.fail_listing(wren::adapter::usb::UsbError{"listing failed", 5});
    clock_.advance(500ms);
    fake_->queue_read(sim::kPcanOk, kStatusMessage);
    EXPECT_EQ(adapter.recv(1s).error(), AdapterError::usb_disconnected());
    EXPECT_EQ(usb_.listings(), 3u);

    // A plain time-out never lists devices.
    EXPECT_EQ(adapter.recv(1ms).error(), AdapterError::receive_timeout());
    EXPECT_EQ(usb_.listings(), 3u);
}

}  // namespace
