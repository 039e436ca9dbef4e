// The wren-net back-end against a device behind a relay on loopback (ephemeral ports, so runs
// never collide): connecting, the key exchange and its failures, the reader thread, recv, send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "sim/virtual_clock.hpp"
#include "sim/wrennet_device.hpp"
#include "wren_net/wren_net_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using sim::wrennet::device_record;
using sim::wrennet::DeviceEnd;
using sim::wrennet::Listener;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::format_adapter_error;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;
using wren::protocol::FrameRecord;
namespace wn = wren::adapter::wren_net;

// Sets WREN_RELAY (or unsets it) for one test.
class RelayVariable {
  public:
    // Saves the current value first, so the destructor can restore it after the test.
    explicit RelayVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("WREN_RELAY"))
            old_ = old;
        if (value)
            ::setenv("WREN_RELAY", value->c_str(), 1);
        else
            ::unsetenv("WREN_RELAY");
    }
    ~RelayVariable() {
        if (old_)
            ::setenv("WREN_RELAY", old_->c_str(), 1);
        else
            ::unsetenv("WREN_RELAY");
    }

  private:
    // Empty when the variable was unset, so the destructor unsets it instead of setting it to an
    // empty string.
    std::optional<std::string> old_;
};

// A relay on 127.0.0.1 with the device behind it in one: it takes the device code and then
// speaks as the device, following a script on its own thread.
class FakeRelay {
  public:
    using Script = std::function<void(DeviceEnd&)>;

    // listener_ is declared before variable_, so the port is open and known when relay_text()
    // builds the variable's value.
    FakeRelay() : listener_(*Listener::open_ephemeral()), variable_(relay_text()) {}
    // Joining here keeps the script thread from outliving the listener, secret and code it uses.
    ~FakeRelay() { join(); }

    std::string relay_text() const { return fmt::format("127.0.0.1:{}", listener_.port()); }
    // The address carries the device code and the device's public key, which the host checks
    // against the key sent in the handshake.
    std::string w1() const { return sim::wrennet::relay_w1_address(kCode, key_); }
    const wn::PublicKey& key() const { return key_; }

    // The thread accepts one connection, reads the six-byte code (kCode has six characters), and
    // then hands the socket to a DeviceEnd holding the device secret. Any failure ends the thread
    // silently, leaving the host to report the error.
    void serve(Script script) {
        thread_ = std::thread([this, script = std::move(script)] {
            auto socket = listener_.accept(10s);
            if (!socket)
                return;
            std::array<std::uint8_t, 6> code{};
            if (!socket->read_exact(code, 10s))
                return;
            // Written on the relay thread; code() is only safe to read after join().
            code_.assign(code.begin(), code.end());
            DeviceEnd device(std::move(*socket), secret_);
            script(device);
        });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // What the host sent first; read once the script has run.
    const std::string& code() const { return code_; }

    static constexpr std::string_view kCode = "dev/42";

  private:
    Listener listener_;
    RelayVariable variable_;
    wn::Secret secret_ = sim::wrennet::random_secret();
    // Declared after secret_, so the key is derived from the secret already initialised.
    wn::PublicKey key_ = sim::wrennet::public_key_of(secret_);
    std::thread thread_;
    std::string code_;
};

// Keeps the device end open until the host closes (or 10 s pass).
void wait_until_closed(DeviceEnd& device) {
    // read_exact returns on a full buffer, an error, end of stream or the 10 s limit. Each of
    // these simply ends the script.
    std::array<std::uint8_t, 108> sink{};
    (void)device.socket().read_exact(sink, 10s);
}

void handshake_and(DeviceEnd& device, const std::function<void(DeviceEnd&)>& then) {
    // If the key exchange fails, the script stops and the device end closes with it.
    if (!device.handshake(10s))
        return;
    then(device);
}

// Consecutive byte values starting at first, wrapping past 0xFF. For example, bytes8(0x40) is 0x40
// to 0x47.
std::array<std::uint8_t, 8> bytes8(std::uint8_t first) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Type 1 is the default; the recv tests show type 2 delivered with skip set and type 3 dropped.
FrameRecord answer(std::uint32_t id, std::uint8_t first, std::uint8_t type = 1) {
    const auto data = bytes8(first);
    return device_record(id, data, type);
}

// Records a non-fatal failure and returns nullptr if the connection fails.
std::unique_ptr<wn::WrenNetAdapter> connect(const std::string& w1,
                                            common::Clock& clock = common::steady_clock()) {
    auto adapter = wn::connect_wren_net_adapter(w1, clock);
    EXPECT_TRUE(adapter.has_value()) << format_adapter_error(adapter.error());
    return adapter ? std::move(*adapter) : nullptr;
}

TEST(WrenNetRelay, SendsTheDeviceCodeThenExchangesKeysAndCarriesFramesBothWays) {
    FakeRelay relay;
    std::optional<std::pair<FrameRecord, std::uint32_t>> got;
    relay.serve([&](DeviceEnd& device) {
        handshake_and(device, [&](DeviceEnd& d) {
            auto r = d.read_record_with_counter(10s);
            if (r)
                got = *r;
            FrameRecord reply = answer(0x585, 0x40);
            // A device_time of 7 must reach the caller as timestamp 700, and reserved must pass
            // through unchanged.
            reply.device_time = 7;
            reply.reserved = 0x5A;
            (void)d.send_record(reply);
            wait_until_closed(d);
        });
    });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->name(), "WrenNet relay " + relay.relay_text());
    EXPECT_TRUE(adapter->is_wren_backend());
    // This back-end reports no firmware version or serial number.
    EXPECT_FALSE(adapter->firmware_version().has_value());
    EXPECT_FALSE(adapter->serial_number().has_value());

    AdapterFrame frame{FrameId::standard(0x605), bytes8(0x10), 8};
    ASSERT_TRUE(adapter->send(frame));
    auto received = adapter->recv(5s);
    ASSERT_TRUE(received.has_value()) << format_adapter_error(received.error());
    EXPECT_EQ(received->frame, (AdapterFrame{FrameId::standard(0x585), bytes8(0x40), 8}));
    EXPECT_EQ(received->timestamp, 700u);
    EXPECT_EQ(received->reserved, 0x5A);
    EXPECT_FALSE(received->skip);
    // Closing the adapter ends the device's wait_until_closed. Joining then makes got and code()
    // safe to read.
    adapter.reset();
    relay.join();

    EXPECT_EQ(relay.code(), FakeRelay::kCode);
    ASSERT_TRUE(got.has_value());
    // The first frame the host sends uses seal counter 0 and sequence 0, with device_time left at
    // 0.
    EXPECT_EQ(got->second, 0u);  // first seal counter
    const FrameRecord& sent = got->first;
    EXPECT_EQ(sent.record_type, 1);
    EXPECT_EQ(sent.flags, 0);
    EXPECT_EQ(sent.can_id, 0x605u);
    EXPECT_EQ(sent.length, 8);
    EXPECT_EQ(sent.sequence, 0);
    EXPECT_EQ(sent.device_time, 0u);
    EXPECT_TRUE(std::equal(sent.data.begin(), sent.data.begin() + 8, bytes8(0x10).begin()));
}

TEST(WrenNetRelay, NameShowsTheRelayTextNotTheAddressThatAnswered) {
    FakeRelay relay;
    const std::string text = fmt::format("localhost:{}", relay.relay_text().substr(10));
    // This variable overrides the one set by FakeRelay and is restored first, in reverse order of
    // construction.
    RelayVariable variable(text);
    relay.serve([](DeviceEnd& device) { handshake_and(device, wait_until_closed); });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->name(), "WrenNet relay " + text);
}

TEST(WrenNetRelay, SendsExtendedIdentifiersWithTheirFlag) {
    FakeRelay relay;
    std::optional<FrameRecord> got;
    relay.serve([&](DeviceEnd& device) {
        handshake_and(device, [&](DeviceEnd& d) {
            if (auto r = d.read_record(10s))
                got = *r;
            wait_until_closed(d);
        });
    });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->send(AdapterFrame{FrameId::extended(0x600), bytes8(1), 3}));
    adapter.reset();
    relay.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->flags, wren::protocol::kFlagExtended);
    EXPECT_EQ(got->can_id, 0x600u);
    EXPECT_EQ(got->length, 3);
    // bytes8(1) gives 1, 2, 3, ..., so data[2] is the last copied byte. data[3] being 0 shows that
    // bytes past the length are not carried.
    EXPECT_EQ(got->data[2], 3);
    EXPECT_EQ(got->data[3], 0);
}

std::string open_error(const std::string& w1) {
    // Uses the default clock; only the error text or "opened" is of interest.
    auto adapter = wn::connect_wren_net_adapter(w1);
    return adapter ? std::string("opened") : format_adapter_error(adapter.error());
}

TEST(WrenNetConnect, ShowsABadAddressAsGivenWithItsWhiteSpace) {
    // The address is reported exactly as given, with its surrounding spaces and tab kept.
    EXPECT_EQ(open_error("  W1:nonsense \t"), "protocol error: bad W1 URI:   W1:nonsense \t");
}

struct RelayVariableCase {
    const char* name;
    std::string value;
    std::string error;
};

class WrenNetRelayAddress : public testing::TestWithParam<RelayVariableCase> {};

TEST_P(WrenNetRelayAddress, FailsToResolveWithTheResolversText) {
    RelayVariable variable(GetParam().value);
    // The code and key never reach a device, since every case fails while resolving the relay
    // address.
    const std::string w1 = sim::wrennet::relay_w1_address("abcdef", wn::PublicKey{1});
    EXPECT_EQ(open_error(w1), GetParam().error);
}

// None of these reaches a name server: glibc refuses a host name with a space itself.
INSTANTIATE_TEST_SUITE_P(
    Table, WrenNetRelayAddress,
    testing::Values(
        RelayVariableCase{"Empty", "", "I/O error: relay DNS: invalid socket address"},
        RelayVariableCase{"NoPort", "127.0.0.1", "I/O error: relay DNS: invalid socket address"},
        RelayVariableCase{"BadPort", "127.0.0.1:55x", "I/O error: relay DNS: invalid port value"},
        RelayVariableCase{"PortTooLarge", "127.0.0.1:65536",
                          "I/O error: relay DNS: invalid port value"},
        RelayVariableCase{"Unresolvable", "no such host:5555",
                          fmt::format("I/O error: relay DNS: {}", ::gai_strerror(EAI_NONAME))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrenNetConnect, ARelayThatRefusesGivesTheLastAttemptsError) {
    std::uint16_t port = 0;
    {
        // The listener closes at the end of this block, so nothing accepts on the port and the
        // connection is refused.
        auto closed = Listener::open_ephemeral();
        ASSERT_TRUE(closed);
        port = closed->port();
    }
    RelayVariable variable(fmt::format("127.0.0.1:{}", port));
    const std::string w1 = sim::wrennet::relay_w1_address("abcdef", wn::PublicKey{1});
    EXPECT_EQ(open_error(w1), "I/O error: connect relay: Connection refused (os error 111)");
}

TEST(WrenNetConnect, ADeviceThatSendsPartOfItsKeyAndClosesFailsTheRead) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        // The device reads the host key, sends only 20 bytes of its own, and the thread ends,
        // which closes the socket mid-key.
        if (device.read_host_key(10s))
            (void)device.write(std::span(device.public_key().data(), 20));
    });
    EXPECT_EQ(open_error(relay.w1()), "I/O error: read: failed to fill whole buffer");
}

TEST(WrenNetConnect, ADeviceWithAnotherKeyIsRefusedAndTheConnectionClosed) {
    FakeRelay relay;
    std::atomic<bool> closed{false};
    relay.serve([&](DeviceEnd& device) {
        if (!device.read_host_key(10s))
            return;
        wn::PublicKey other = device.public_key();
        // Flipping the low bit of the last byte makes the sent key differ by one bit from the
        // pinned one.
        other[31] ^= 0x01;
        (void)device.write(other);
        std::array<std::uint8_t, 1> byte{};
        auto read = device.socket().read_exact(byte, 10s);
        // Set only when the device's next read ends at end of stream, meaning the host closed
        // without sending anything more.
        closed = !read && read.error() == common::kEndOfStreamText;
    });
    EXPECT_EQ(open_error(relay.w1()),
              "protocol error: device pubkey from handshake does not match W1 URI \u2014 "
              "possible MITM");
    // Join before reading closed, since the relay thread sets it.
    relay.join();
    EXPECT_TRUE(closed);
}

// An address that pins a key of small order: the device shows exactly that key, but no session
// can be keyed from it (its shared secret would be known to anybody).
TEST(WrenNetConnect, AKeyOfSmallOrderCannotKeyTheSession) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        if (device.read_host_key(10s))
            (void)device.write(wn::PublicKey{});
        wait_until_closed(device);
    });
    // The address pins the very key the device sends, so the pin check passes and the failure
    // comes from keying the session.
    EXPECT_EQ(open_error(sim::wrennet::relay_w1_address(FakeRelay::kCode, wn::PublicKey{})),
              "protocol error: ECDH establish_session failed");
}

TEST(WrenNetConnect, TheHostSendsItsOwnPublicKeyAfterTheCode) {
    FakeRelay relay;
    std::optional<wn::PublicKey> host_key;
    relay.serve([&](DeviceEnd& device) {
        auto key = device.read_host_key(10s);
        if (key)
            host_key = *key;
        // The device sends its key and keys its side with the host's key. Any failure ends the
        // script before a frame is sent.
        if (!device.write(device.public_key()) || !key || !device.establish(*key))
            return;
        // A frame under the agreed key opens on the host only if both sides agree.
        (void)device.send_record(answer(0x581, 1));
        wait_until_closed(device);
    });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    // recv succeeds only if the host opened the sealed frame under its own session key.
    EXPECT_TRUE(adapter->recv(5s).has_value());
    adapter.reset();
    relay.join();
    ASSERT_TRUE(host_key.has_value());
    // The host sent a key of its own, not an echo of the device's.
    EXPECT_NE(*host_key, relay.key());
}

// Captures standard error around a test's body.
class StandardError {
  public:
    // Capturing starts on construction. The destructor ends a capture never taken, so a later test
    // can start its own.
    StandardError() { testing::internal::CaptureStderr(); }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }
    ~StandardError() {
        if (!taken_)
            testing::internal::GetCapturedStderr();
    }

  private:
    bool taken_ = false;
};

TEST(WrenNetReader, AssemblesAFrameFromSingleBytesWithPausesLongerThanItsReadTimeOut) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        handshake_and(device, [](DeviceEnd& d) {
            const auto bytes = d.seal(answer(0x581, 0x21));
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                (void)d.write(std::span(&bytes[i], 1));
                // Pauses after the first two bytes and at two later offsets split one sealed
                // record into pieces that arrive with gaps. The reader must keep partial bytes
                // across its own read time-outs.
                if (i == 0 || i == 1 || i == 53 || i == 106)
                    std::this_thread::sleep_for(250ms);
            }
            wait_until_closed(d);
        });
    });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    auto received = adapter->recv(10s);
    ASSERT_TRUE(received.has_value()) << format_adapter_error(received.error());
    EXPECT_EQ(received->frame.data, bytes8(0x21));
}

enum class BadFrame { DamagedTag, ReplayedCounter };

class WrenNetBadFrame : public testing::TestWithParam<BadFrame> {};

TEST_P(WrenNetBadFrame, IsDiscardedWithOneMessageAndTheNextFrameArrives) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        handshake_and(device, [](DeviceEnd& d) {
            auto first = d.seal(answer(0x581, 1));
            (void)d.write(first);
            if (GetParam() == BadFrame::DamagedTag) {
                auto bad = d.seal(answer(0x581, 2));
                // One bit of the second sealed frame is flipped, so it fails authentication.
                bad[90] ^= 0x40;
                (void)d.write(bad);
            } else {
                (void)d.write(first);
            }
            (void)d.send_record(answer(0x581, 3));
            wait_until_closed(d);
        });
    });
    StandardError err;
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    auto one = adapter->recv(5s);
    auto three = adapter->recv(5s);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(one->frame.data[0], 1);
    EXPECT_EQ(three->frame.data[0], 3);
    // Both kinds of bad frame produce the same single message on standard error, and the frame
    // after them still arrives.
    EXPECT_EQ(err.take(), "wrennet: GCM authentication failed \u2014 frame discarded\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WrenNetBadFrame,
                         testing::Values(BadFrame::DamagedTag, BadFrame::ReplayedCounter));

TEST(WrenNetReader, ABlockThatIsNoFrameRecordIsDroppedSilently) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        handshake_and(device, [](DeviceEnd& d) {
            FrameRecord wrong = answer(0x581, 1);
            // A block with a different version is not taken as a frame record and is dropped
            // without any message.
            wrong.version = 3;
            (void)d.send_record(wrong);
            (void)d.send_record(answer(0x581, 2));
            wait_until_closed(d);
        });
    });
    StandardError err;
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    auto got = adapter->recv(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.data[0], 2);
    EXPECT_EQ(err.take(), "");
}

TEST(WrenNetRecv, DeliversTypeTwoWithTheSkipFlagAndDropsTypeThreeWithinTheSameDeadline) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        handshake_and(device, [](DeviceEnd& d) {
            (void)d.send_record(answer(0x581, 2, 2));
            (void)d.send_record(answer(0x581, 3, 3));
            wait_until_closed(d);
        });
    });
    // A virtual clock makes the length of the timed-out wait exact.
    sim::VirtualClock clock;
    auto adapter = connect(relay.w1(), clock);
    ASSERT_TRUE(adapter);
    auto two = adapter->recv(10s);
    ASSERT_TRUE(two.has_value());
    EXPECT_TRUE(two->skip);
    EXPECT_EQ(two->frame.data[0], 2);

    // The type-3 record is taken and dropped inside this wait, which still ends at its deadline.
    const auto before = clock.now();
    auto none = adapter->recv(100ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AdapterError::receive_timeout());
    // Dropping the type-3 record neither restarts nor shortens the wait: it still lasts exactly
    // 100 ms.
    EXPECT_EQ(clock.now() - before, 100ms);
}

struct RecordCase {
    const char* name;
    std::uint32_t can_id;
    std::uint8_t flags;
    std::uint8_t length;
    std::expected<AdapterFrame, AdapterError> expected;
};

class WrenNetRecordConversion : public testing::TestWithParam<RecordCase> {};

TEST_P(WrenNetRecordConversion, MasksTheIdentifierAndLimitsTheLength) {
    // answer() fills the data with 0x70 onwards, which frame_of below reproduces for the expected
    // frames.
    FrameRecord record = answer(GetParam().can_id, 0x70);
    record.flags = GetParam().flags;
    record.length = GetParam().length;
    auto got = wn::received_frame_from_record(record);
    if (!GetParam().expected) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), GetParam().expected.error());
        return;
    }
    // The conversion result is nested, so both the outer result and the inner value must be
    // present before the frame is compared.
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->frame, *GetParam().expected);
}

// Copies the first len bytes of the 0x70 series and leaves the rest zero, matching what a
// converted record of that length should hold.
AdapterFrame frame_of(FrameId id, std::uint8_t len) {
    AdapterFrame f{id, {}, len};
    const auto b = bytes8(0x70);
    std::copy_n(b.begin(), len, f.data.begin());
    return f;
}

// Standard identifiers are masked to 11 bits (0xFFFF becomes 0x7FF) and extended ones to 29 bits.
// A length of 64 is cut to 8. Flags 1 marks extended, 2 is refused, and the bits in 0xFC are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, WrenNetRecordConversion,
    testing::Values(
        RecordCase{"Standard", 0x581, 0, 8, frame_of(FrameId::standard(0x581), 8)},
        RecordCase{"StandardMasked", 0xFFFF, 0, 2, frame_of(FrameId::standard(0x7FF), 2)},
        RecordCase{"ExtendedMasked", 0xFFFFFFFF, 1, 8, frame_of(FrameId::extended(0x1FFFFFFF), 8)},
        RecordCase{"LengthAboveEight", 0x181, 0, 64, frame_of(FrameId::standard(0x181), 8)},
        RecordCase{"Empty", 0x181, 0, 0, frame_of(FrameId::standard(0x181), 0)},
        RecordCase{"InvalidIdFlag", 0x181, 2, 8,
                   std::unexpected(AdapterError::protocol("invalid CAN ID"))},
        RecordCase{"HighFlagBitsIgnored", 0x181, 0xFC, 1, frame_of(FrameId::standard(0x181), 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrenNetRecv, AfterTheDeviceClosesGivesTheQueuedFramesThenReportsOnce) {
    FakeRelay relay;
    relay.serve([](DeviceEnd& device) {
        // The script returns after two records, and the relay thread's end closes the device
        // socket.
        handshake_and(device, [](DeviceEnd& d) {
            (void)d.send_record(answer(0x581, 1));
            (void)d.send_record(answer(0x581, 2));
        });
    });
    StandardError err;
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    // Joining first means the stream has already ended before the first recv.
    relay.join();
    auto one = adapter->recv(5s);
    auto two = adapter->recv(5s);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->frame.data[0], 2);
    // After the queued frames, every recv reports the disconnect, while the reader's message
    // appears only once.
    EXPECT_EQ(adapter->recv(5s).error(), AdapterError::usb_disconnected());
    EXPECT_EQ(adapter->recv(5s).error(), AdapterError::usb_disconnected());
    EXPECT_EQ(err.take(), "wrennet reader died: connection closed\n");

    // The socket is gone: a send fails sooner or later, and closing returns at once.
    std::expected<void, AdapterError> sent;
    // Writes may still succeed for a while after the peer has closed, so it tries up to 100 times,
    // 1 ms apart, until one fails.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = adapter->send(AdapterFrame{FrameId::standard(0x601), {}, 8});
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_THAT(format_adapter_error(sent.error()), testing::StartsWith("I/O error: write: "));
}

TEST(WrenNetSend, TheSixtyFiveThousandFiveHundredThirtySeventhFrameCarriesSequenceZero) {
    // One more frame than a 16-bit sequence can number, so the last frame shows the wrap.
    constexpr std::uint32_t kFrames = 65537;
    FakeRelay relay;
    std::vector<std::uint16_t> sequences;
    std::vector<std::uint32_t> counters;
    relay.serve([&](DeviceEnd& device) {
        handshake_and(device, [&](DeviceEnd& d) {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                auto r = d.read_record_with_counter(10s);
                if (!r)
                    return;
                sequences.push_back(r->first.sequence);
                counters.push_back(r->second);
            }
            wait_until_closed(d);
        });
    });
    auto adapter = connect(relay.w1());
    ASSERT_TRUE(adapter);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(adapter->send(AdapterFrame{FrameId::standard(0x601), {}, 8})) << i;
    adapter.reset();
    relay.join();
    ASSERT_EQ(sequences.size(), kFrames);
    // The 16-bit sequence wraps from 0xFFFF to 0, while the 32-bit seal counter goes on to 65536.
    EXPECT_EQ(sequences[65535], 0xFFFF);
    EXPECT_EQ(sequences[65536], 0);
    EXPECT_EQ(counters[65536], 65536u);
}

// The reader thread on its own, over a socket pair: a device end on one side, the reader on the
// other, with channels of the test's choosing.
class ReaderOnSocketPair : public testing::Test {
  protected:
    // A Unix stream socket pair stands in for the relay. fds[0] is the host side and fds[1] the
    // device side. Each side keys its session with the other's public key, so both agree with no
    // handshake on the wire.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        host_socket_ = wn::Socket(fds[0]);
        const wn::Secret device_secret = sim::wrennet::random_secret();
        device_.emplace(wn::Socket(fds[1]), device_secret);
        ASSERT_TRUE(wn::establish_session(shared_->session, device_->public_key()));
        ASSERT_TRUE(device_->establish(wn::session_public_key(shared_->session)));
    }

    // Runs the reader to the end of the stream, after the device has sent everything.
    void run_reader(wn::RecordSender frames, wn::StatusSender status) {
        // Closing the device side first lets the reader take the buffered records, hit end of
        // stream and return on this thread.
        device_.reset();
        wn::run_wren_net_reader_thread(std::move(host_socket_), shared_, std::move(frames),
                                       std::move(status));
    }

    wn::Socket host_socket_;
    std::shared_ptr<wn::SharedSession> shared_ =
        std::make_shared<wn::SharedSession>(sim::wrennet::random_secret());
    std::optional<DeviceEnd> device_;
};

// A device that floods frames while nobody receives cannot take the host's memory: the reader
// keeps a bounded number and says once that it drops the rest.
TEST_F(ReaderOnSocketPair, KeepsABoundedQueueAndSaysOnceThatItDrops) {
    // All ten records are written before the reader starts, so they wait in the socket buffer.
    for (std::uint8_t i = 0; i < 10; ++i)
        ASSERT_TRUE(device_->send_record(answer(0x181, i)));
    // Four queue slots with nobody receiving; the status channel holds the one closing message.
    auto frames = wren::adapter::util::make_bounded_channel<FrameRecord>(4);
    auto status = wren::adapter::util::make_bounded_channel<std::string>(1);
    StandardError err;
    run_reader(std::move(frames.sender), std::move(status.sender));
    std::vector<std::uint8_t> kept;
    while (auto record = frames.receiver.try_recv())
        kept.push_back(record->data[0]);
    // The first four fill the queue and the other six are dropped.
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(status.receiver.try_recv(), std::string("connection closed"));
    EXPECT_EQ(err.take(),
              "wrennet: receive queue full \u2014 frames dropped until the program catches up\n");
    // The production queue is far larger than the four slots used here.
    EXPECT_GE(wn::kReceiveQueueCapacity, 1024u);
}

// Under a sustained flood every frame taken makes room for exactly one more: the notice is
// said once per overflow, and again only after the queue has been half empty.
TEST_F(ReaderOnSocketPair, SaysItDropsOncePerOverflowNotOncePerFrameTaken) {
    auto frames = wren::adapter::util::make_bounded_channel<FrameRecord>(4);
    auto status = wren::adapter::util::make_bounded_channel<std::string>(1);
    StandardError err;
    // The reader runs on its own thread because this test interleaves sending and taking.
    std::thread reader(
        [&, sender = std::move(frames.sender), status_sender = std::move(status.sender)]() mutable {
            wn::run_wren_net_reader_thread(std::move(host_socket_), shared_, std::move(sender),
                                           std::move(status_sender));
        });
    std::uint8_t next = 0;
    // Sends frames until the reader has opened every one of them.
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(device_->send_record(answer(0x181, next++)));
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                const auto& keys = shared_->session.keys;
                // The check relies on the device's counter starting at 0 and rising by one per
                // record. Reaching next - 1 means every record sent has been opened and either
                // queued or dropped.
                if (keys && keys->last_rx_counter == std::uint32_t(next - 1))
                    return;
            }
            // Fails the test if the reader has not caught up within 10 s.
            ASSERT_LT(std::chrono::steady_clock::now(), give_up);
            std::this_thread::sleep_for(1ms);
        }
    };
    std::vector<std::uint8_t> kept;
    const auto take = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto record = frames.receiver.try_recv();
            ASSERT_TRUE(record.has_value());
            kept.push_back(record->data[0]);
        }
    };

    send(6);  // 0-3 kept, 4 and 5 dropped: the first notice
    // After each single take the queue holds three of four and refills at once. It never gets down
    // to half, so no second notice is given during these rounds.
    for (int round = 0; round < 3; ++round) {
        take(1);
        send(2);  // one kept, one dropped, with no room to spare in between
    }
    take(3);  // one left: room again
    send(4);  // three kept, the fourth dropped: the second notice
    // Closing the device side ends the stream, so the reader returns and can be joined.
    device_.reset();
    reader.join();
    // The four left in the queue are 10, 12, 13 and 14.
    take(4);

    // 7, 9, 11 and 15 were dropped along with 4 and 5. Each later round kept the even-numbered
    // frame sent first.
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{0, 1, 2, 3, 6, 8, 10, 12, 13, 14}));
    const std::string notice =
        "wrennet: receive queue full \u2014 frames dropped until the program catches up\n";
    EXPECT_EQ(err.take(), notice + notice);
}

TEST_F(ReaderOnSocketPair, StopsWithoutAStatusOnceTheAdapterIsGone) {
    ASSERT_TRUE(device_->send_record(answer(0x181, 1)));
    auto frames = wren::adapter::util::make_unbounded_channel<FrameRecord>();
    auto status = wren::adapter::util::make_bounded_channel<std::string>(1);
    // Dropping the receiver first makes the reader's first delivery find the channel closed.
    frames.receiver.reset();
    run_reader(std::move(frames.sender), std::move(status.sender));
    // The reader stops without writing a status, so the only outcome is the closed channel.
    EXPECT_EQ(status.receiver.try_recv().error(), wren::adapter::util::RecvError::Closed);
}

TEST(WrenNetProbe, AnswersForTheRelayWithoutSendingAByte) {
    auto listener = Listener::open_ephemeral();
    ASSERT_TRUE(listener);
    RelayVariable variable(fmt::format("127.0.0.1:{}", listener->port()));
    std::optional<std::string> seen;
    std::thread relay([&] {
        auto socket = listener->accept(10s);
        if (!socket)
            return;
        std::array<std::uint8_t, 1> byte{};
        auto read = socket->read_exact(byte, 10s);
        seen = read ? std::string("a byte") : read.error();
    });
    EXPECT_TRUE(
        wn::probe_wren_net_address(sim::wrennet::relay_w1_address("abcdef", wn::PublicKey{1})));
    relay.join();
    // End of stream means the probe connected and closed without writing anything.
    EXPECT_EQ(seen, std::string(common::kEndOfStreamText));
}

TEST(WrenNetProbe, IsFalseForABadAddressOrARelayThatRefuses) {
    // An address with nothing after the prefix is rejected before any connection is tried.
    EXPECT_FALSE(wn::probe_wren_net_address("W1:"));
    std::uint16_t port = 0;
    {
        auto closed = Listener::open_ephemeral();
        ASSERT_TRUE(closed);
        port = closed->port();
    }
    RelayVariable variable(fmt::format("127.0.0.1:{}", port));
    EXPECT_FALSE(
        wn::probe_wren_net_address(sim::wrennet::relay_w1_address("abcdef", wn::PublicKey{1})));
}

TEST(WrenNetRelayAddressSetting, TakesTheVariableOrTheBuiltInRelay) {
    {
        RelayVariable variable(std::string("relay.test:1"));
        // The variable is taken as it stands, even when empty.
        EXPECT_EQ(wn::get_relay_address(), "relay.test:1");
    }
    {
        RelayVariable variable(std::string(""));
        EXPECT_EQ(wn::get_relay_address(), "");
    }
    const std::string built_in = fmt::format("{}:5555", wn::kDefaultRelayHost);
    {
        RelayVariable variable(std::nullopt);
        // With the variable unset, the built-in host is used with port 5555.
        EXPECT_EQ(wn::get_relay_address(), built_in);
    }
    {
        RelayVariable variable(std::string("\xFF\xFE:5555"));
        // This value also gives the built-in relay instead of being used as it stands.
        EXPECT_EQ(wn::get_relay_address(), built_in);
    }
}

}  // namespace
