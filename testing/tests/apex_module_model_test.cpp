// The modelled apex module and the fake host's refused writes it relies on.
#include "sim/apex_module_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbTransferError;
using Bytes = std::vector<std::uint8_t>;

// Fixture that shares one fake USB host and one virtual clock with the module model each test
// builds. claim() needs a device to be listed already, so every test constructs the model before
// calling it.
class ApexModule : public testing::Test {
  protected:
    // Lists every device, opens the first one and claims interface 0. Each expected result is
    // dereferenced directly, so the helper depends on the open and the claim both succeeding.
    std::shared_ptr<wren::adapter::usb::UsbInterface> claim() {
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
        EXPECT_TRUE(listed && !listed->empty());
        auto device = host.open(listed->at(0));
        return *(*device)->claim_interface(0);
    }

    sim::FakeUsbHost host;
    sim::VirtualClock clock;
};

// The listed product id changes from 0x1100 to 0x1101 only when the clock reaches reappears_after.
// At 999 ms the old id is still listed, and at exactly 1 s the new one is, so the boundary itself
// counts as elapsed.
TEST_F(ApexModule, ComesBackInRunningModeOnlyAfterItsTimeSinceReconnect) {
    sim::ApexModuleConfig config;
    config.product_id = 0x1100;
    config.reappears_after = 1s;
    sim::ApexModuleModel module(host, clock, config);
    auto itf = claim();
    // 0x40 is a host-to-device vendor request with no data stage. Request 0xB6 is the command that
    // starts the timed reconnect checked below.
    ASSERT_TRUE(itf->control_out(0x40, 0xB6, 0, 0, {}, 500ms).has_value());

    // Only clock.advance moves this time, so the boundary can be probed to the millisecond.
    clock.advance(999ms);
    EXPECT_EQ(host.list_devices(wren::adapter::usb::SerialQuery::all())->at(0).product_id, 0x1100);
    clock.advance(1ms);
    EXPECT_EQ(host.list_devices(wren::adapter::usb::SerialQuery::all())->at(0).product_id, 0x1101);
}

// Commands go out on 0x02 and their answers come back on 0x82. Data records pass to the hosted
// node through 0x01 and come back through 0x81, the IN addresses carrying the high bit.
TEST_F(ApexModule, AnswersEachCommandOnMsgInAndHostsTheNodeOnTheDataEndpoints) {
    sim::SimulatedNode node;
    sim::ApexModuleModel module(host, clock);
    module.host_node(node);
    auto itf = claim();
    auto msg_out = std::move(*itf->open_endpoint(0x02, EndpointType::Bulk));
    auto msg_in = std::move(*itf->open_endpoint(0x82, EndpointType::Bulk));
    auto data_out = std::move(*itf->open_endpoint(0x01, EndpointType::Bulk));
    auto data_in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));

    const Bytes command{0x0C, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(msg_out->write(command, 500ms).has_value());
    // A command whose first byte is 0x0C is answered with four zero bytes and is also recorded
    // verbatim in commands().
    EXPECT_EQ(msg_in->read(64, 500ms).value(), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(module.commands(), std::vector<Bytes>{command});

    // Upload of 0x1000 sub 0 from node 5: request 0x605, answer 0x585 with the device type.
    const Bytes request{0x08, 0xC0, 0xA0, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 16-byte data record is handed to the hosted node. Its answer comes back as another
    // 16-byte record, of which only the first seven bytes are compared.
    ASSERT_TRUE(data_out->write(request, 100ms).has_value());
    const auto answer = data_in->read(64, 500ms);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 16u);
    EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 7),
              (Bytes{0x08, 0xB0, 0xA0, 0x43, 0x00, 0x10, 0x00}));
    EXPECT_EQ(module.frames_to_node(), 1u);
}

// Each scripted failure is keyed on a command's first byte and is used up once it fires. fail_send
// makes that command's write fail, while fail_reply lets the write pass and fails the read that
// follows it.
TEST_F(ApexModule, FailsTheScriptedSendAndReplyOnce) {
    sim::ApexModuleModel module(host, clock);
    module.fail_send(0x05, UsbTransferError::fault());
    module.fail_reply(0x01, UsbTransferError::cancelled());
    auto itf = claim();
    auto msg_out = std::move(*itf->open_endpoint(0x02, EndpointType::Bulk));
    auto msg_in = std::move(*itf->open_endpoint(0x82, EndpointType::Bulk));
    const Bytes five{0x05, 0, 0, 0, 0, 0, 0, 0};
    const Bytes one{0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(msg_out->write(five, 500ms).error(), UsbTransferError::fault());
    // The same command now goes through because its scripted send failure has been spent, and its
    // answer can then be read.
    EXPECT_TRUE(msg_out->write(five, 500ms).has_value());
    EXPECT_TRUE(msg_in->read(64, 500ms).has_value());
    // The write of command 0x01 succeeds, since its failure is scripted for the reply instead.
    EXPECT_TRUE(msg_out->write(one, 500ms).has_value());
    EXPECT_EQ(msg_in->read(64, 500ms).error(), UsbTransferError::cancelled());
}

TEST_F(ApexModule, RefusedWritesWaitTheirTimeOutUnlessTheRefusalEnds) {
    sim::ApexModuleModel module(host, clock);
    auto itf = claim();
    auto data_out = std::move(*itf->open_endpoint(0x01, EndpointType::Bulk));
    const Bytes record(16, 0);

    module.device().refuse_writes(0x01);
    // While writes to 0x01 are refused, the write waits out its whole 10 ms and ends cancelled.
    // The attempt is counted, and no record reaches the module.
    EXPECT_EQ(data_out->write(record, 10ms).error(), UsbTransferError::cancelled());
    EXPECT_EQ(module.device().refused_writes(0x01), 1u);
    EXPECT_TRUE(module.data_records().empty());

    // The refusal is lifted from another thread after 20 ms of real time. The 10 s limit on the
    // write below leaves ample room for that.
    std::thread lift([&] {
        std::this_thread::sleep_for(20ms);
        module.device().refuse_writes(0x01, false);
    });
    EXPECT_TRUE(data_out->write(record, 10s).has_value());  // taken once the refusal ends
    // The join comes before the record check, so the lifting thread has finished first.
    lift.join();
    EXPECT_EQ(module.data_records().size(), 1u);
}

}  // namespace
