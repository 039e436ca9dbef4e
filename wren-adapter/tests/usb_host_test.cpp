#include "wren/adapter/usb_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/fake_usb_host.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::format_usb_error;
using wren::adapter::usb::format_usb_transfer_error;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;

TEST(UsbErrorText, TransferErrorsShowTheirKindAndUnknownItsCode) {
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::cancelled()), "Cancelled");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::stall()), "Stall");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::disconnected()), "Disconnected");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::fault()), "Fault");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::invalid_argument()), "InvalidArgument");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::unknown(31)), "Unknown(31)");
}

TEST(UsbErrorText, OtherFailuresAddTheSystemCodeOnlyWhenThereIsOne) {
    EXPECT_EQ(format_usb_error(UsbError{"Access denied", 0}), "Access denied");
    EXPECT_EQ(format_usb_error(UsbError{"Access denied", 13}), "Access denied (error 13)");
}

TEST(SystemUsbHost, ListsOrFailsWithADescriptionButNeverCrashes) {
    auto& host = wren::adapter::usb::system_usb_host();
    for (int i = 0; i < 2; ++i) {  // a second listing reuses the library's set-up
        auto listed = host.list_devices();
        if (!listed) {
            EXPECT_FALSE(listed.error().description.empty());
        }
    }
}

class FakeUsb : public testing::Test {
  protected:
    FakeUsb() {
        device = host.add_device(0x1209, 0xBEEF, "A1");
        device->add_endpoint({0x01, EndpointType::Bulk, 64});
        device->add_endpoint({0x81, EndpointType::Bulk, 64});
        device->add_endpoint({0x83, EndpointType::Interrupt, 16});
    }

    std::shared_ptr<wren::adapter::usb::UsbInterface> claim() {
        auto listed = host.list_devices();
        EXPECT_TRUE(listed && listed->size() == 1);
        auto opened = host.open(listed->at(0));
        EXPECT_TRUE(opened.has_value());
        auto claimed = (*opened)->claim_interface(0);
        EXPECT_TRUE(claimed.has_value());
        return *claimed;
    }

    sim::FakeUsbHost host;
    std::shared_ptr<sim::FakeUsbDevice> device;
};

TEST_F(FakeUsb, ChecksEndpointsAgainstItsDescriptors) {
    auto itf = claim();
    EXPECT_TRUE(itf->open_endpoint(0x81, EndpointType::Bulk).has_value());
    EXPECT_EQ(itf->open_endpoint(0x02, EndpointType::Bulk).error().description,
              "specified endpoint does not exist on this interface");
    EXPECT_EQ(itf->open_endpoint(0x03, EndpointType::Interrupt).error().description,
              "incorrect endpoint direction");
    EXPECT_EQ(itf->open_endpoint(0x83, EndpointType::Bulk).error().description,
              "incorrect endpoint type");
}

TEST_F(FakeUsb, ReadsDeliverChunksUpToTheAskedLengthAndTimeOutAsCancelled) {
    auto itf = claim();
    auto in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));
    device->push_in(0x81, std::vector<std::uint8_t>(100, 7));
    EXPECT_EQ(in->read(64, 10ms)->size(), 64u);
    EXPECT_EQ(in->read(64, 10ms)->size(), 36u);
    EXPECT_EQ(in->read(64, 10ms).error(), UsbTransferError::cancelled());
    EXPECT_EQ(in->read(63, 10ms).error(), UsbTransferError::invalid_argument());
    device->push_in_error(0x81, UsbTransferError::stall());
    EXPECT_EQ(in->read(64, 10ms).error(), UsbTransferError::stall());
}

TEST_F(FakeUsb, CountsTheReadsThatExpiredAndTheTimeTheyWaited) {
    auto itf = claim();
    auto in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));
    EXPECT_EQ(in->read(64, 20ms).error(), UsbTransferError::cancelled());
    device->push_in(0x81, std::vector<std::uint8_t>(8, 1));
    EXPECT_TRUE(in->read(64, 20ms).has_value());
    EXPECT_EQ(device->expired_reads(), 1u);
    EXPECT_GE(device->expired_read_time(), 20ms);
}

TEST_F(FakeUsb, AReadWaitingOnAnotherThreadGetsDataAndUnplugging) {
    auto itf = claim();
    auto in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));
    std::thread pusher([&] {
        std::this_thread::sleep_for(5ms);
        device->push_in(0x81, {1, 2, 3});
    });
    auto got = in->read(512, 10s);
    pusher.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3}));

    device->unplug();
    EXPECT_EQ(in->read(512, 10s).error(), UsbTransferError::disconnected());
    EXPECT_TRUE(host.list_devices()->empty());
}

TEST_F(FakeUsb, RecordsControlsAndWritesAndReleasesEveryHandle) {
    {
        auto itf = claim();
        device->script_control(1, std::unexpected(UsbTransferError::cancelled()));
        EXPECT_EQ(itf->control_in(0xC0, 1, 0, 0, 12, 500ms).error(), UsbTransferError::cancelled());
        EXPECT_EQ(itf->control_in(0xC0, 1, 0, 0, 12, 500ms)->size(), 12u);
        const std::vector<std::uint8_t> mode{1, 0, 0, 0};
        EXPECT_TRUE(itf->control_out(0x40, 4, 0, 0, mode, 500ms).has_value());
        auto out = std::move(*itf->open_endpoint(0x01, EndpointType::Bulk));
        EXPECT_EQ(out->write(mode, 100ms).value(), 4u);
        EXPECT_GT(device->live_handles(), 0u);
    }
    EXPECT_EQ(device->live_handles(), 0u);
    const auto controls = device->controls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[2].data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(device->writes().at(0).endpoint, 0x01);
}

}  // namespace
