// The SocketCAN back-end: frame conversions, error mapping, the open failures, the receive and
// send paths over a local datagram socket pair that stands in for a CAN socket, and a round
// trip on a virtual CAN interface where one can be created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__linux__)

#include <linux/can.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/os_error.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/link_control.hpp"
#include "sim/virtual_clock.hpp"
#include "socketcan/socketcan_adapter.hpp"
#include "socketcan/socketcan_frame.hpp"
#include "socketcan/socketcan_interface.hpp"
#include "wren/adapter/factory.hpp"
#include "wren/adapter/probe.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::AdapterKind;
using wren::adapter::FrameId;
using wren::adapter::SocketCanAdapter;
using wren::adapter::SocketHandle;
using wren::adapter::SocketOperation;
using Bytes = std::array<std::uint8_t, 8>;
using Steady = std::chrono::steady_clock;

// Builds a kernel frame record with the id bits and flags exactly as given. All 8 data bytes are
// copied whatever len says, so tests can check that conversions drop the bytes beyond the length.
can_frame kernel_frame(canid_t id, std::uint8_t len, const Bytes& data) {
    can_frame frame{};
    frame.can_id = id;
    frame.len = len;
    std::memcpy(frame.data, data.data(), data.size());
    return frame;
}

// Builds the adapter's own frame with all 8 data bytes as given, so callers pass zero padding
// where the frame should have none.
AdapterFrame adapter_frame(FrameId id, std::uint8_t len, const Bytes& data) {
    AdapterFrame frame;
    frame.id = id;
    frame.len = len;
    frame.data = data;
    return frame;
}

// Copies all 8 data bytes out of a kernel record, including any beyond len, so the padding can be
// compared too.
Bytes kernel_bytes(const can_frame& frame) {
    Bytes out{};
    std::memcpy(out.data(), frame.data, out.size());
    return out;
}

// kCounting has no zero byte, so any byte that leaks past len shows up in a comparison. kZero is
// the empty payload.
constexpr Bytes kCounting{1, 2, 3, 4, 5, 6, 7, 8};
constexpr Bytes kZero{};

// ----- kernel frame to adapter frame ---------------------------------------------------------

struct FromKernelCase {
    const char* what;
    canid_t can_id;
    std::uint8_t len;
    Bytes data;
    // nullopt where the record must be dropped rather than delivered.
    std::optional<AdapterFrame> expected;
};

class FromKernelFrame : public testing::TestWithParam<FromKernelCase> {};

// from_socketcan_frame gives a frame only for a data frame with len at most 8. Remote, error and
// over-long records give nullopt.
TEST_P(FromKernelFrame, DeliversDataFramesOnly) {
    const FromKernelCase& c = GetParam();
    EXPECT_EQ(wren::adapter::from_socketcan_frame(kernel_frame(c.can_id, c.len, c.data)),
              c.expected);
}

// Worked example from the third row: id 0x123 with len 3 and bytes 1 to 8 becomes a standard frame
// with bytes {1,2,3,0,0,0,0,0}. The extended flag, not the size of the id, decides the form, so
// 0x600 with the flag stays extended. Cases are named by index because the descriptions hold
// characters a test name cannot have.
INSTANTIATE_TEST_SUITE_P(
    Table, FromKernelFrame,
    testing::Values(
        FromKernelCase{"standard, 8 bytes", 0x581, 8, kCounting,
                       adapter_frame(FrameId::standard(0x581), 8, kCounting)},
        FromKernelCase{"highest standard id", 0x7FF, 1, kCounting,
                       adapter_frame(FrameId::standard(0x7FF), 1, {1})},
        FromKernelCase{"standard, 3 bytes: bytes beyond the length are zero", 0x123, 3, kCounting,
                       adapter_frame(FrameId::standard(0x123), 3, {1, 2, 3})},
        FromKernelCase{"standard, no data", 0x000, 0, kCounting,
                       adapter_frame(FrameId::standard(0), 0, kZero)},
        FromKernelCase{"extended, highest id", CAN_EFF_FLAG | 0x1FFFFFFF, 8, kCounting,
                       adapter_frame(FrameId::extended(0x1FFFFFFF), 8, kCounting)},
        FromKernelCase{"extended with a small id stays extended", CAN_EFF_FLAG | 0x600, 2,
                       kCounting, adapter_frame(FrameId::extended(0x600), 2, {1, 2})},
        FromKernelCase{"standard remote frame", CAN_RTR_FLAG | 0x701, 0, kZero, std::nullopt},
        FromKernelCase{"extended remote frame", CAN_EFF_FLAG | CAN_RTR_FLAG | 0x701, 8, kZero,
                       std::nullopt},
        FromKernelCase{"error frame", CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, kZero, std::nullopt},
        FromKernelCase{"length above 8", 0x123, 9, kCounting, std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ----- adapter frame to kernel frame ---------------------------------------------------------

struct ToKernelCase {
    const char* what;
    AdapterFrame frame;
    std::optional<canid_t> can_id;  // none: the frame is refused
    std::uint8_t len;
    Bytes data;
};

class ToKernelFrame : public testing::TestWithParam<ToKernelCase> {};

// Each accepted frame is also converted back, which checks that the two conversions undo each
// other on valid frames.
TEST_P(ToKernelFrame, CarriesIdentifierFormLengthAndPayload) {
    const ToKernelCase& c = GetParam();
    const auto raw = wren::adapter::to_socketcan_frame(c.frame);
    ASSERT_EQ(raw.has_value(), c.can_id.has_value()) << c.what;
    if (!raw)
        return;
    EXPECT_EQ(raw->can_id, *c.can_id) << c.what;
    EXPECT_EQ(raw->len, c.len) << c.what;
    EXPECT_EQ(kernel_bytes(*raw), c.data) << c.what;
    // and back again, unchanged
    EXPECT_EQ(wren::adapter::from_socketcan_frame(*raw), c.frame) << c.what;
}

// Limits the conversion enforces: standard ids up to 0x7FF, extended ids up to 0x1FFFFFFF, lengths
// up to 8. One past each limit is refused. An extended frame carries the extended flag in can_id
// even for a small id.
INSTANTIATE_TEST_SUITE_P(
    Table, ToKernelFrame,
    testing::Values(
        ToKernelCase{"standard, 8 bytes", adapter_frame(FrameId::standard(0x605), 8, kCounting),
                     0x605, 8, kCounting},
        ToKernelCase{"highest standard id", adapter_frame(FrameId::standard(0x7FF), 0, kZero),
                     0x7FF, 0, kZero},
        ToKernelCase{"standard id 0x800 is refused",
                     adapter_frame(FrameId::standard(0x800), 8, kCounting), std::nullopt, 0, kZero},
        ToKernelCase{"highest extended id",
                     adapter_frame(FrameId::extended(0x1FFFFFFF), 8, kCounting),
                     CAN_EFF_FLAG | 0x1FFFFFFF, 8, kCounting},
        ToKernelCase{"extended with a small id carries the flag",
                     adapter_frame(FrameId::extended(0x600), 4, {9, 8, 7, 6}),
                     CAN_EFF_FLAG | 0x600,
                     4,
                     {9, 8, 7, 6}},
        ToKernelCase{"extended id 0x20000000 is refused",
                     adapter_frame(FrameId::extended(0x20000000), 8, kCounting), std::nullopt, 0,
                     kZero},
        ToKernelCase{"length 9 is refused", adapter_frame(FrameId::standard(0x100), 9, kCounting),
                     std::nullopt, 0, kZero}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Only the first len bytes reach the kernel record, and the rest of its 8-byte buffer stays zero:
// here {1,2,3,0,0,0,0,0}.
TEST(ToKernelFrame, SendsOnlyThePayloadBytes) {
    const auto raw =
        wren::adapter::to_socketcan_frame(adapter_frame(FrameId::standard(0x123), 3, kCounting));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(kernel_bytes(*raw), (Bytes{1, 2, 3}));
}

// ----- socket errors -------------------------------------------------------------------------

struct SocketErrorCase {
    SocketOperation operation;
    int error;
    AdapterError expected;
};

class MapsSocketErrors : public testing::TestWithParam<SocketErrorCase> {};

// map_socket_error turns an errno from a send or receive on the named interface into an adapter
// error.
TEST_P(MapsSocketErrors, ToTheAdapterErrorKinds) {
    const SocketErrorCase& c = GetParam();
    EXPECT_EQ(wren::adapter::map_socket_error(c.operation, "can0", c.error), c.expected);
}

// Expected result for errors that get no kind of their own: an I/O error naming the interface, the
// operation and the system's text for the errno.
AdapterError io(const std::string& operation, int error) {
    return AdapterError::io("SocketCAN interface can0: " + operation +
                            " failed: " + common::os_error_text(error));
}

// ENOBUFS and EAGAIN on send become transmit_queue_full. ENXIO and ENODEV become usb_disconnected
// on either path. Everything else becomes a generic I/O error, including ENOBUFS on receive, so
// the same errno maps differently by operation.
INSTANTIATE_TEST_SUITE_P(
    Table, MapsSocketErrors,
    testing::Values(
        SocketErrorCase{SocketOperation::Send, ENOBUFS, AdapterError::transmit_queue_full()},
        SocketErrorCase{SocketOperation::Send, EAGAIN, AdapterError::transmit_queue_full()},
        SocketErrorCase{SocketOperation::Send, ENXIO, AdapterError::usb_disconnected()},
        SocketErrorCase{SocketOperation::Send, ENODEV, AdapterError::usb_disconnected()},
        SocketErrorCase{SocketOperation::Receive, ENODEV, AdapterError::usb_disconnected()},
        SocketErrorCase{SocketOperation::Receive, ENXIO, AdapterError::usb_disconnected()},
        SocketErrorCase{SocketOperation::Send, ENETDOWN, io("send", ENETDOWN)},
        SocketErrorCase{SocketOperation::Receive, ENETDOWN, io("receive", ENETDOWN)},
        SocketErrorCase{SocketOperation::Receive, ENOBUFS, io("receive", ENOBUFS)},
        SocketErrorCase{SocketOperation::Send, EINVAL, io("send", EINVAL)}));

// The formatted text joins the kind's prefix, the interface, the operation, and the system reason
// with its number.
TEST(MapsSocketErrors, NamesTheInterfaceAndTheSystemReason) {
    EXPECT_EQ(wren::adapter::format_adapter_error(
                  wren::adapter::map_socket_error(SocketOperation::Send, "can1", ENETDOWN)),
              "I/O error: SocketCAN interface can1: send failed: Network is down (os error 100)");
}

// ----- opening -------------------------------------------------------------------------------

std::string open_error(const std::string& port) {
    // Returns the detail of a failed open after checking that its kind is NotFound, or "opened" if
    // the open succeeds, so each expectation compares a single string.
    auto opened = wren::adapter::open_socketcan_adapter(port);
    if (opened)
        return "opened";
    EXPECT_EQ(opened.error().kind, AdapterError::Kind::NotFound);
    return opened.error().detail;
}

// A name must be 1 to 15 characters: the 16-character name is one over the limit. A name with an
// embedded NUL byte is refused with the same message, which quotes the name raw, NUL included.
TEST(OpenSocketCan, RefusesNamesNoInterfaceCanHave) {
    EXPECT_EQ(open_error(""), "SocketCAN interface name \"\" is not valid (1 to 15 characters)");
    EXPECT_EQ(open_error("can0123456789abc"),
              "SocketCAN interface name \"can0123456789abc\" is not valid (1 to 15 characters)");
    using namespace std::string_literals;
    EXPECT_EQ(open_error("can0\0x"s),
              "SocketCAN interface name \"can0\0x\" is not valid (1 to 15 characters)"s);
}

TEST(OpenSocketCan, NamesTheInterfaceAndTheSystemsReason) {
    // can_socket_error() gives 0 when a CAN socket can be made here. The open then gets as far as
    // looking up the interface; otherwise every name fails with the same no-support text.
    if (sim::can_socket_error() == 0) {
        EXPECT_EQ(open_error("nocan0"), "SocketCAN interface nocan0: no such network interface: " +
                                            common::os_error_text(ENODEV));
        // The loopback interface exists but is refused because of its hardware type.
        EXPECT_EQ(open_error("lo"),
                  "SocketCAN interface lo: not a CAN interface (hardware type 772)");
    } else {
        const std::string no_support =
            "this system has no CAN support: " + common::os_error_text(EAFNOSUPPORT);
        EXPECT_EQ(open_error("nocan0"), "SocketCAN interface nocan0: " + no_support);
        EXPECT_EQ(open_error("lo"), "SocketCAN interface lo: " + no_support);
        EXPECT_EQ(open_error("1"), "SocketCAN interface 1: " + no_support);
    }
}

// The factory ignores the bit rate for SocketCAN and returns the same NotFound detail as opening
// the interface directly.
TEST(OpenSocketCan, TheFactoryReturnsTheOpenFailureAtOnce) {
    for (const std::uint32_t bit_rate : {0u, 125000u, 0xFFFFFFFFu}) {
        auto opened = wren::adapter::open_adapter(
            AdapterConfig{AdapterKind::SocketCan, "nocan0", {}}, bit_rate, false);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), AdapterError::not_found(open_error("nocan0")));
    }
}

// Presence is false for an invalid name, a missing interface, and an interface that is not CAN.
TEST(SocketCanPresence, AnswersNoForAbsentOrNonCanInterfaces) {
    for (const char* name : {"", "lo", "nocan0", "can0123456789abc"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(wren::adapter::socketcan_interface_present(name));
    }
}

// ----- receive and send over a stand-in socket -----------------------------------------------

struct StreamedWait {
    // The receive's result, and how long it took on the steady clock.
    std::expected<wren::adapter::ReceivedFrame, AdapterError> got;
    Steady::duration waited;
};

// A 100 ms receive while `record(i)` is written to `bus` every 2 ms for up to 4 s: a wait that
// began again with each record passed over would last as long as the stream.
template <typename Record>
StreamedWait receive_while_streaming(SocketCanAdapter& adapter, int bus, Record record) {
    // stop ends the streaming thread once the receive has returned. The 4 s cap ends it even if
    // stop is never set.
    std::atomic<bool> stop = false;
    std::thread stream([&] {
        const auto end = Steady::now() + 4s;
        for (int i = 0; !stop && Steady::now() < end; ++i) {
            const can_frame f = record(i);
            ::send(bus, &f, sizeof f, MSG_DONTWAIT);
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto start = Steady::now();
    // The receive starts after the thread is launched, so records may already be waiting when it
    // begins.
    StreamedWait w{adapter.recv(100ms), {}};
    w.waited = Steady::now() - start;
    stop = true;
    stream.join();
    return w;
}

// A local datagram pair carries kernel frame records like a raw CAN socket: the adapter holds
// one end, the test plays the bus on the other.
class OverSocketPair : public testing::Test {
  protected:
    // Makes a non-blocking datagram pair, where each send arrives as one whole record, as one
    // frame does on a CAN socket. The adapter takes fds[0], and the test keeps fds[1] as the bus
    // end.
    void SetUp() override {
        std::array<int, 2> fds{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()),
                  0);
        bus_ = SocketHandle(fds[1]);
        // The loopback interface exists in every network namespace: the adapter's "is my
        // interface still there" check answers yes.
        adapter_.emplace(SocketHandle(fds[0]), "can0", static_cast<int>(::if_nametoindex("lo")));
    }

    // Sends one full kernel record on the bus end. A short write fails the test.
    void put(const can_frame& frame) {
        ASSERT_EQ(::send(bus_.get(), &frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    }

    // Reads one record without waiting. Returns nullopt when nothing is waiting or the record is
    // not full size.
    std::optional<can_frame> take() {
        can_frame frame{};
        if (::recv(bus_.get(), &frame, sizeof frame, MSG_DONTWAIT) != sizeof frame)
            return std::nullopt;
        return frame;
    }

    SocketHandle bus_;
    // Held in an optional because the adapter can only be built in SetUp, after the socket pair
    // exists.
    std::optional<SocketCanAdapter> adapter_;
};

TEST_F(OverSocketPair, IsNamedAfterThePort) {
    EXPECT_EQ(adapter_->name(), "SocketCAN can0");
    EXPECT_EQ(adapter_->firmware_version(), std::nullopt);
    EXPECT_EQ(adapter_->serial_number(), std::nullopt);
    EXPECT_FALSE(adapter_->is_wren_backend());
}

// With nothing sent, recv waits its full 30 ms before reporting a time-out.
TEST_F(OverSocketPair, TimesOutWhenNothingComes) {
    const auto start = Steady::now();
    const auto got = adapter_->recv(30ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AdapterError::receive_timeout());
    EXPECT_GE(Steady::now() - start, 30ms);
}

// A remote frame, an error frame, a 5-byte record and an extended remote frame are all passed
// over. Only the two data frames are delivered, in send order, and after them the queue is empty.
TEST_F(OverSocketPair, DeliversDataFramesInOrderAndPassesOverTheRest) {
    put(kernel_frame(CAN_RTR_FLAG | 0x701, 0, kZero));
    put(kernel_frame(0x581, 8, kCounting));
    put(kernel_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, kZero));
    const std::array<std::uint8_t, 5> short_record{1, 2, 3, 4, 5};
    // A record shorter than a kernel frame, to check that a partial record is dropped.
    ASSERT_EQ(::send(bus_.get(), short_record.data(), short_record.size(), 0), 5);
    put(kernel_frame(CAN_EFF_FLAG | 0x18FF1234, 3, kCounting));
    put(kernel_frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x1234, 0, kZero));

    const auto first = adapter_->recv(1s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frame, adapter_frame(FrameId::standard(0x581), 8, kCounting));
    // Frames from this back-end carry no timestamp, no skip flag and a zero reserved value.
    EXPECT_EQ(first->timestamp, std::nullopt);
    EXPECT_FALSE(first->skip);
    EXPECT_EQ(first->reserved, 0);

    const auto second = adapter_->recv(1s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->frame, adapter_frame(FrameId::extended(0x18FF1234), 3, {1, 2, 3}));

    const auto none = adapter_->recv(10ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AdapterError::receive_timeout());
}

// The 20 s limit is far above the 20 ms delay, so finishing under 10 s shows the wait woke when
// the frame arrived rather than running out.
TEST_F(OverSocketPair, WakesForAFrameThatArrivesDuringTheWait) {
    std::thread sender([this] {
        std::this_thread::sleep_for(20ms);
        put(kernel_frame(0x585, 8, kCounting));
    });
    const auto start = Steady::now();
    const auto got = adapter_->recv(20s);
    const auto waited = Steady::now() - start;
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frame.id, FrameId::standard(0x585));
    EXPECT_LT(waited, 10s);
}

// Remote and error frames alternate every 2 ms. The receive must still end near its 100 ms
// deadline and well under 3 s, which shows that records passed over do not restart the wait.
TEST_F(OverSocketPair, FramesPassedOverDoNotLengthenTheWait) {
    const StreamedWait w = receive_while_streaming(*adapter_, bus_.get(), [](int i) {
        return i % 2 == 0 ? kernel_frame(CAN_RTR_FLAG | 0x701, 0, kZero)
                          : kernel_frame(CAN_ERR_FLAG | CAN_ERR_ACK, 8, kZero);
    });
    ASSERT_FALSE(w.got.has_value());
    EXPECT_EQ(w.got.error(), AdapterError::receive_timeout());
    EXPECT_GE(w.waited, 100ms);
    EXPECT_LT(w.waited, 3s);
}

// Each send writes one kernel record: a standard id as it is, an extended id with the extended
// flag, and only len payload bytes followed by zeros.
TEST_F(OverSocketPair, SendsTheKernelFrameRecord) {
    const AdapterFrame standard = adapter_frame(FrameId::standard(0x601), 8, kCounting);
    const AdapterFrame extended = adapter_frame(FrameId::extended(0x1ABCDE), 2, {0xAA, 0xBB});
    ASSERT_TRUE(adapter_->send(standard).has_value());
    ASSERT_TRUE(adapter_->send(extended).has_value());

    const auto first = take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->can_id, 0x601u);
    EXPECT_EQ(first->len, 8);
    EXPECT_EQ(kernel_bytes(*first), kCounting);
    const auto second = take();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->can_id, CAN_EFF_FLAG | 0x1ABCDEu);
    EXPECT_EQ(second->len, 2);
    EXPECT_EQ(kernel_bytes(*second), (Bytes{0xAA, 0xBB}));
}

// An invalid frame is refused before anything is written, with an I/O error naming the id and the
// length.
TEST_F(OverSocketPair, RefusesAFrameNoCanBusCarries) {
    const auto sent = adapter_->send(adapter_frame(FrameId::standard(0x800), 8, kCounting));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::io("SocketCAN interface can0: no CAN frame has standard "
                                             "identifier 0x800 and length 8"));
    // Nothing reached the bus.
    EXPECT_EQ(take(), std::nullopt);
}

// Sends without reading until the socket refuses; the million cap stops the loop if the queue
// never fills. The first refusal must be transmit_queue_full, and once the bus end is drained a
// send succeeds again.
TEST_F(OverSocketPair, AFullQueueIsReportedAtOnceAndClearsWhenItDrains) {
    const AdapterFrame frame = adapter_frame(FrameId::standard(0x601), 8, kCounting);
    int accepted = 0;
    std::expected<void, AdapterError> sent;
    while ((sent = adapter_->send(frame)).has_value() && accepted < 1'000'000)
        ++accepted;
    ASSERT_FALSE(sent.has_value()) << "the queue never filled";
    EXPECT_EQ(sent.error(), AdapterError::transmit_queue_full());
    EXPECT_GT(accepted, 0);

    while (take().has_value()) {
    }
    EXPECT_TRUE(adapter_->send(frame).has_value());
}

// With the peer end closed, the send fails with ECONNREFUSED. The interface index points at
// loopback, which still exists, so the result is an I/O error that names the interface, not a
// disconnection.
TEST_F(OverSocketPair, ASendErrorNamesTheInterfaceWhileItExists) {
    bus_.reset();  // nobody at the other end
    const auto sent = adapter_->send(adapter_frame(FrameId::standard(0x601), 8, kCounting));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::io("SocketCAN interface can0: send failed: " +
                                             common::os_error_text(ECONNREFUSED)));
}

// Same closed peer, but the interface index names no interface, so the adapter reports
// usb_disconnected instead of the send error.
TEST(SocketCanAdapter, AnErrorOnAnInterfaceThatIsGoneIsADisconnection) {
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()), 0);
    ::close(fds[1]);
    // No interface has this number.
    SocketCanAdapter adapter{SocketHandle(fds[0]), "can0", 0x7FFFFFF0};
    const auto sent = adapter.send(adapter_frame(FrameId::standard(0x601), 8, kCounting));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::usb_disconnected());
}

// ----- a virtual CAN interface ---------------------------------------------------------------

// Each test runs in a network namespace of its own, so the interfaces it makes touch nothing
// else on the machine. Where that, CAN sockets or virtual CAN interfaces are not available,
// the test reports itself skipped.
class OnVirtualCan : public testing::Test {
  protected:
    // Name of the interface created in the test's private namespace.
    static constexpr const char* kName = "vcan0";

    void SetUp() override {
        // add_private_vcan returns a reason when something needed is unavailable. The test is then
        // skipped, and TearDown removes nothing because created_ stays false.
        if (const auto unavailable = sim::add_private_vcan(links_, kName))
            GTEST_SKIP() << *unavailable;
        created_ = true;
    }
    void TearDown() override {
        if (created_)
            links_->remove(kName);
    }

    // Opens the interface directly. A failure is recorded with its detail and gives nullopt, so
    // the caller can stop.
    static std::optional<SocketCanAdapter> open() {
        auto opened = wren::adapter::open_socketcan_adapter(kName);
        if (!opened) {
            ADD_FAILURE() << opened.error().detail;
            return std::nullopt;
        }
        return std::move(*opened);
    }

    // Link control that TearDown and the tests use to bring the interface down or remove it.
    std::optional<sim::LinkControl> links_;
    // Set only after the interface exists, and cleared by a test that removes it itself, so
    // TearDown removes it at most once.
    bool created_ = false;
};

// The probe finds the interface just created and answers no for a name that was never created.
TEST_F(OnVirtualCan, TheProbeFindsTheInterface) {
    sim::VirtualClock clock;
    sim::FakeUsbHost usb;
    const wren::adapter::AdapterEnvironment environment{clock, usb};
    EXPECT_TRUE(wren::adapter::probe_adapter_presence(
        AdapterConfig{AdapterKind::SocketCan, kName, std::nullopt}, environment));
    EXPECT_FALSE(wren::adapter::probe_adapter_presence(
        AdapterConfig{AdapterKind::SocketCan, "vcan1", std::nullopt}, environment));
}

// An adapter from the factory sends four frames at the id and length limits. A second adapter on
// the same interface receives them in order and unchanged.
TEST_F(OnVirtualCan, FramesTravelBetweenTwoAdapters) {
    EXPECT_TRUE(wren::adapter::socketcan_interface_present(kName));
    auto opened = wren::adapter::open_adapter(AdapterConfig{AdapterKind::SocketCan, kName, {}},
                                              500000, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    auto& sender = **opened;
    EXPECT_EQ(sender.name(), "SocketCAN vcan0");
    auto receiver = open();
    ASSERT_TRUE(receiver.has_value());

    const std::array<AdapterFrame, 4> frames{
        adapter_frame(FrameId::standard(0x605), 8, kCounting),
        adapter_frame(FrameId::extended(0x1FFFFFFF), 3, {1, 2, 3}),
        adapter_frame(FrameId::extended(0x600), 0, kZero),
        adapter_frame(FrameId::standard(0x7FF), 1, {0x42}),
    };
    for (const AdapterFrame& f : frames)
        ASSERT_TRUE(sender.send(f).has_value());
    for (const AdapterFrame& f : frames) {
        const auto got = receiver->recv(2s);
        ASSERT_TRUE(got.has_value()) << wren::adapter::format_adapter_error(got.error());
        EXPECT_EQ(got->frame, f);
    }
    // The sender does not hear its own frames.
    const auto own = sender.recv(20ms);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error(), AdapterError::receive_timeout());
}

// A raw CAN socket bound to the interface plays a remote node. A stream of remote frames must
// neither be delivered nor stretch the 100 ms wait, and a data frame sent afterwards must still
// arrive.
TEST_F(OnVirtualCan, RemoteFramesAreNotDeliveredAndDoNotLengthenTheWait) {
    auto receiver = open();
    ASSERT_TRUE(receiver.has_value());
    // A raw socket outside the adapter, so the test can write any kernel record, remote frames
    // included.
    SocketHandle raw(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    ASSERT_TRUE(raw.valid());
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(kName));
    ASSERT_EQ(::bind(raw.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const StreamedWait w = receive_while_streaming(
        *receiver, raw.get(), [](int) { return kernel_frame(CAN_RTR_FLAG | 0x701, 0, kZero); });
    ASSERT_FALSE(w.got.has_value());
    EXPECT_EQ(w.got.error(), AdapterError::receive_timeout());
    EXPECT_LT(w.waited, 3s);

    // A data frame after the stream shows the receiver still delivers normally once the remote
    // frames stop.
    const can_frame data = kernel_frame(0x581, 2, {7, 7});
    ASSERT_EQ(::send(raw.get(), &data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
    const auto next = receiver->recv(2s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->frame, adapter_frame(FrameId::standard(0x581), 2, {7, 7}));
}

// With the interface down, open fails and says so, while the presence check still answers yes
// because the interface exists.
TEST_F(OnVirtualCan, OpenNamesWhatIsWrongWithTheInterface) {
    EXPECT_EQ(open_error("lo"), "SocketCAN interface lo: not a CAN interface (hardware type 772)");
    // Brings the interface down without removing it.
    ASSERT_EQ(links_->set_up(kName, false), 0);
    EXPECT_EQ(open_error(kName), "SocketCAN interface vcan0: the interface is down");
    EXPECT_TRUE(wren::adapter::socketcan_interface_present(kName));
}

// Removing the interface under an open adapter turns both receive and send into usb_disconnected.
TEST_F(OnVirtualCan, AVanishedInterfaceIsADisconnection) {
    auto adapter = open();
    ASSERT_TRUE(adapter.has_value());
    ASSERT_EQ(links_->remove(kName), 0);
    // Already removed here, so TearDown must not try to remove it again.
    created_ = false;
    EXPECT_FALSE(wren::adapter::socketcan_interface_present(kName));

    const auto got = adapter->recv(2s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AdapterError::usb_disconnected());
    const auto sent = adapter->send(adapter_frame(FrameId::standard(0x601), 8, kCounting));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AdapterError::usb_disconnected());
}

}  // namespace

#endif
