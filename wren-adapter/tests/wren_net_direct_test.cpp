// The wren-net back-end's direct form, which always reaches port 3333. The device listens on
// 3333 of a random address in 127.0.0.0/8, and the suite holds a lock on the port as well.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "sim/wrennet_device.hpp"
#include "wren_net/wren_net_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using sim::wrennet::DeviceEnd;
using sim::wrennet::Listener;
using wren::adapter::AdapterFrame;
using wren::adapter::format_adapter_error;
using wren::adapter::FrameId;
namespace wn = wren::adapter::wren_net;

// Formats the address as "a.b.c.d". Both the expected adapter name and the expected error text are
// built from it.
std::string dotted(const std::array<std::uint8_t, 4>& ip) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

// The device thread accepts, handshakes, sends one record with id 0x581, then waits for one record
// back. `got` is shared by reference and is read only after join(). If any device step fails,
// `got` stays empty and the last assertion fails.
TEST(WrenNetDirect, ConnectsToPort3333ExchangesKeysAndCarriesFrames) {
    auto listener = Listener::open_free_loopback(wn::kDevicePort);
    ASSERT_TRUE(listener) << listener.error();
    const wn::Secret secret = sim::wrennet::random_secret();
    std::optional<wren::protocol::FrameRecord> got;
    std::thread device_thread([&] {
        auto socket = listener->accept(10s);
        if (!socket)
            return;
        DeviceEnd device(std::move(*socket), secret);
        if (!device.handshake(10s))
            return;
        const std::array<std::uint8_t, 3> data{0x4B, 0x00, 0x10};
        (void)device.send_record(sim::wrennet::device_record(0x581, data));
        if (auto r = device.read_record(10s))
            got = *r;
    });
    // The W1 text names the listener's address together with the public key of the device's
    // secret, so the host can complete the key exchange with this device.
    const std::string w1 =
        sim::wrennet::direct_w1_address(listener->ipv4(), sim::wrennet::public_key_of(secret));
    auto adapter = wn::connect_wren_net_adapter(w1);
    ASSERT_TRUE(adapter) << format_adapter_error(adapter.error());
    // The adapter's name reports the dotted IPv4 address and the fixed device port.
    EXPECT_EQ((*adapter)->name(), fmt::format("WrenNet {}:3333", dotted(listener->ipv4())));
    auto received = (*adapter)->recv(5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->frame.len, 3);
    EXPECT_EQ(received->frame.data[0], 0x4B);
    // This frame is what the device thread's read_record receives. Its identifier is checked as
    // can_id 0x601 after the join.
    ASSERT_TRUE((*adapter)->send(AdapterFrame{FrameId::standard(0x601), {0x40}, 8}));
    device_thread.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->can_id, 0x601u);
}

// An address that just had a listener on 3333 and now has none.
std::array<std::uint8_t, 4> free_address() {
    // The listener is destroyed on return, leaving that address with nothing on the port. If no
    // listener could be opened, the function falls back to 127.0.0.1.
    auto listener = Listener::open_free_loopback(wn::kDevicePort);
    return listener ? listener->ipv4() : std::array<std::uint8_t, 4>{127, 0, 0, 1};
}

TEST(WrenNetDirect, ARefusedConnectionNamesTheSocketAddress) {
    const auto ip = free_address();
    // The connection is refused before any key exchange, so the key value plays no part in this
    // test.
    const std::string w1 = sim::wrennet::direct_w1_address(ip, wn::PublicKey{1});
    auto adapter = wn::connect_wren_net_adapter(w1);
    ASSERT_FALSE(adapter);
    // The text must match exactly: error kind, the "connect" step, the socket address with port
    // 3333, and the OS error.
    EXPECT_EQ(
        format_adapter_error(adapter.error()),
        fmt::format("I/O error: connect {}:3333: Connection refused (os error 111)", dotted(ip)));
}

// The listener never calls accept, so a true answer needs only a socket listening on port 3333 at
// that address.
TEST(WrenNetDirect, TheProbeAnswersWhetherTheDeviceListens) {
    auto listener = Listener::open_free_loopback(wn::kDevicePort);
    ASSERT_TRUE(listener);
    const std::string w1 = sim::wrennet::direct_w1_address(listener->ipv4(), wn::PublicKey{1});
    EXPECT_TRUE(wn::probe_wren_net_address(w1));
    EXPECT_FALSE(wn::probe_wren_net_address(
        sim::wrennet::direct_w1_address(free_address(), wn::PublicKey{1})));
}

}  // namespace
