// The Wren USB adapter's reader thread, receive, send and close against a scripted dongle. The
// reader works in real time against the fake device; receive waits on a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "sim/wren_dongle_model.hpp"
#include "wren/protocol/frame_record.hpp"
#include "wren/record_conversion.hpp"
#include "wren/wren_usb_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;
using wren::adapter::WrenUsbAdapter;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;
using wren::protocol::FrameRecord;
using Kind = AdapterError::Kind;
using Bytes = std::vector<std::uint8_t>;

FrameRecord record(std::uint32_t can_id, std::uint8_t type = 1, std::uint8_t flags = 0) {
    FrameRecord r;
    r.record_type = type;
    r.flags = flags;
    r.can_id = can_id;
    r.length = 8;
    for (std::size_t i = 0; i < 8; ++i)
        r.data[i] = static_cast<std::uint8_t>(can_id + i);
    return r;
}

Bytes wire(const FrameRecord& r) {
    const auto b = wren::protocol::encode_frame_record(r);
    return {b.begin(), b.end()};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return {b.begin() + static_cast<std::ptrdiff_t>(from),
            b.begin() + static_cast<std::ptrdiff_t>(to)};
}

AdapterFrame frame(FrameId id, std::initializer_list<std::uint8_t> data) {
    AdapterFrame f;
    f.id = id;
    std::copy(data.begin(), data.end(), f.data.begin());
    f.len = static_cast<std::uint8_t>(data.size());
    return f;
}

// Threads of this process that carry `name`. A joined thread may stay listed for a moment
// after the join returns, so a count is waited for (real time, bounded).
int threads_named(const std::string& name, int expected) {
    int count = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        count = 0;
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string text;
            std::getline(comm, text);
            count += text == name ? 1 : 0;
        }
        if (count == expected)
            break;
        std::this_thread::sleep_for(5ms);
    }
    return count;
}

// Holds the dongle's OUT endpoint: every write waits until it is opened.
class WriteGate {
  public:
    sim::FakeUsbDevice::WriteResult pass(const sim::EndpointWrite& write) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return write.data.size();
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

class WrenIo : public testing::Test {
  protected:
    // A dongle whose endpoints have `max_packet` bytes, its IN endpoint at packet level when
    // `packet_level` is set.
    explicit WrenIo(std::uint16_t max_packet = 64, bool packet_level = false)
        : device_(host_.add_device(0x1209, 0xBEEF, "W-7")),
          model_(device_, {}, max_packet, packet_level) {
        // Long enough for the reader to hand over what it was given even on a loaded machine;
        // tests that expect nothing shorten it.
        clock_.set_grace(10s);
        auto opened = wren::adapter::open_wren_usb_adapter(AdapterEnvironment{clock_, host_},
                                                           std::nullopt, 500'000, false);
        EXPECT_TRUE(opened.has_value());
        adapter_ = std::move(*opened);
    }
    // A test that stopped early must not leave the reader held in a write.
    ~WrenIo() override { gate_.open(); }

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout = 1s) {
        return adapter_->recv(timeout);
    }
    void push(Bytes bytes) { device_->push_in(0x81, std::move(bytes)); }
    // Waits until the reader has read everything pushed so far.
    void drained() { ASSERT_TRUE(device_->wait_until_drained(10s)); }

    sim::FakeUsbHost host_;
    std::shared_ptr<sim::FakeUsbDevice> device_;
    sim::WrenDongleModel model_;
    sim::VirtualClock clock_;
    // Write handlers may still run on the reader until the adapter is gone, so the gate they
    // use outlives it.
    WriteGate gate_;
    std::unique_ptr<WrenUsbAdapter> adapter_;
};

TEST_F(WrenIo, StartsANamedReaderAndJoinsItWhenDropped) {
    EXPECT_EQ(threads_named("wren-reader", 1), 1);
    adapter_.reset();
    EXPECT_EQ(threads_named("wren-reader", 0), 0);
    EXPECT_EQ(device_->live_handles(), 0u);
}

TEST_F(WrenIo, CutsTheStreamIntoRecordsAndKeepsTheRemainder) {
    const Bytes r1 = wire(record(0x581)), r2 = wire(record(0x582)), r3 = wire(record(0x583));
    push(concat({r1, r2, slice(r3, 0, 40)}));  // 200 bytes in one read
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x581));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x582));
    drained();
    clock_.set_grace(100ms);
    EXPECT_EQ(recv(50ms).error().kind, Kind::ReceiveTimeout);  // 40 bytes wait for the rest

    clock_.set_grace(10s);
    push(slice(r3, 40, 80));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x583));
}

TEST_F(WrenIo, DropsEightyBytesThatAreNoRecordAndStaysOutOfStepUntilAStallIsCleared) {
    Bytes bad = wire(record(0x501));
    bad[0] = 0xCB;
    push(concat({bad, wire(record(0x502))}));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x502));

    // One byte lost: every later cut falls inside a record.
    const Bytes r3 = wire(record(0x503));
    push(concat({slice(r3, 1, 80), wire(record(0x504)), wire(record(0x505))}));
    drained();
    clock_.set_grace(100ms);
    EXPECT_EQ(recv(50ms).error().kind, Kind::ReceiveTimeout);

    // A halt that clears empties the buffer, and the stream is in step again.
    clock_.set_grace(10s);
    device_->push_in_error(0x81, UsbTransferError::stall());
    push(wire(record(0x506)));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x506));
    EXPECT_EQ(device_->clear_halts(0x81), 2u);  // once at open, once for the stall
}

TEST_F(WrenIo, GoesOnAfterExpiredAndRefusedReads) {
    device_->push_in_error(0x81, UsbTransferError::cancelled());
    device_->push_in_error(0x81, UsbTransferError::invalid_argument());
    push(wire(record(0x123)));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x123));
}

TEST_F(WrenIo, DeliversTypeTwoWithTheSkipFlagAndDropsOtherTypes) {
    push(concat({wire(record(0x10, 3)), wire(record(0x11, 0)), wire(record(0x12, 2)),
                 wire(record(0x13, 1))}));
    const auto skipped = recv();
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->frame.id, FrameId::standard(0x12));
    EXPECT_TRUE(skipped->skip);
    const auto plain = recv();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->frame.id, FrameId::standard(0x13));
    EXPECT_FALSE(plain->skip);
}

TEST_F(WrenIo, RefusesARecordWithFlagBitOneAndStaysUsable) {
    push(concat({wire(record(0x581, 1, 0x02)), wire(record(0x582, 2, 0x03)), wire(record(0x583))}));
    EXPECT_EQ(recv().error(), AdapterError::protocol("invalid CAN ID in received frame"));
    EXPECT_EQ(recv().error(), AdapterError::protocol("invalid CAN ID in received frame"));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x583));
}

// A clock whose every reading moves it on by 30 ms, so that time passes while receive drops
// records.
class TickingClock final : public common::Clock {
  public:
    time_point now() override {
        inner_.advance(30ms);
        return inner_.now();
    }
    void sleep_for(duration d) override { inner_.advance(d); }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        inner_.wait_until(cv, lock, deadline);
    }
    sim::VirtualClock inner_;
};

TEST(WrenReceive, DroppedRecordsNeverLengthenTheWait) {
    sim::FakeUsbHost host;
    sim::WrenDongleModel model(host.add_device(0x1209, 0xBEEF));
    TickingClock clock;
    clock.inner_.set_grace(100ms);
    auto adapter = wren::adapter::open_wren_usb_adapter(AdapterEnvironment{clock, host},
                                                        std::nullopt, 500'000, false);
    ASSERT_TRUE(adapter.has_value());
    Bytes stream;
    for (int i = 0; i < 6; ++i)
        stream = concat({stream, wire(record(0x700, 3))});
    model.device().push_in(0x81, stream);
    ASSERT_TRUE(model.device().wait_until_drained(10s));

    const auto start = clock.now();
    EXPECT_EQ((*adapter)->recv(200ms).error().kind, Kind::ReceiveTimeout);
    // The reading that sets the deadline, the time-out at that deadline, and the reading that
    // finds it passed; a wait that started again after each drop would end later.
    EXPECT_LE(clock.inner_.now() - start, 30ms + 200ms + 30ms);
}

struct RecordCase {
    const char* name;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t can_id;
    std::uint8_t length;
    std::uint32_t device_time;
    std::uint8_t reserved;
    FrameId id;
    std::uint8_t len;
    bool skip;
};

const RecordCase kRecordCases[] = {
    {"ExtendedMasked", 1, 0x01, 0xFFFFFFFF, 12, 5, 0, FrameId::extended(0x1FFFFFFF), 8, false},
    {"StandardMasked", 1, 0x00, 0xFFFFFFFF, 12, 0, 0, FrameId::standard(0x7FF), 8, false},
    {"HighFlagBitsIgnored", 2, 0xFD, 0x12345, 3, 7, 0xA5, FrameId::extended(0x12345), 3, true},
    {"Empty", 1, 0x00, 0x581, 0, 0xFFFFFFFF, 1, FrameId::standard(0x581), 0, false},
};

class WrenRecordToFrame : public testing::TestWithParam<RecordCase> {};

TEST_P(WrenRecordToFrame, MasksTheIdentifierLimitsTheLengthAndKeepsTimeAndReserved) {
    const RecordCase& c = GetParam();
    FrameRecord r;
    r.record_type = c.type;
    r.flags = c.flags;
    r.can_id = c.can_id;
    r.length = c.length;
    r.device_time = c.device_time;
    r.reserved = c.reserved;
    for (std::size_t i = 0; i < r.data.size(); ++i)
        r.data[i] = static_cast<std::uint8_t>(0xB0 + i);

    const auto got = wren::adapter::frame_from_record(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frame.id, c.id);
    EXPECT_EQ(got->frame.len, c.len);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(got->frame.data[i], i < c.len ? 0xB0 + i : 0) << i;
    EXPECT_EQ(got->timestamp, std::uint64_t{c.device_time} * 100);
    EXPECT_EQ(got->skip, c.skip);
    EXPECT_EQ(got->reserved, c.reserved);
}

INSTANTIATE_TEST_SUITE_P(Records, WrenRecordToFrame, testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrenIo, DeliversTheRecordsFieldsThroughTheReader) {
    FrameRecord r = record(0xFFFFFFFF, 1, 0x01);
    r.length = 12;
    r.device_time = 5;
    r.reserved = 0x42;
    push(wire(r));
    const auto got = recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frame.id, FrameId::extended(0x1FFFFFFF));
    EXPECT_EQ(got->frame.len, 8);
    EXPECT_EQ(got->timestamp, 500u);
    EXPECT_EQ(got->reserved, 0x42);
}

TEST_F(WrenIo, SendsEachFrameAsARecordWithTheNextSequenceNumber) {
    ASSERT_TRUE(adapter_->send(frame(FrameId::standard(0x605), {0x40, 0x00, 0x10, 0x00})));
    ASSERT_TRUE(adapter_->send(frame(FrameId::extended(0x18FF0005), {1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_TRUE(adapter_->send(frame(FrameId::standard(0x7FF), {})));
    ASSERT_TRUE(device_->wait_for_writes(3, 10s));

    const auto writes = device_->writes();
    ASSERT_EQ(writes.size(), 3u);
    const Bytes first{0x40, 0x00, 0x10, 0x00};
    const Bytes second{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(writes[0].endpoint, 0x01);
    EXPECT_EQ(writes[0].data, wire(wren::protocol::build_frame_record(0x605, 0, 4, first, 0)));
    EXPECT_EQ(writes[1].data,
              wire(wren::protocol::build_frame_record(0x18FF0005, 1, 8, second, 1)));
    EXPECT_EQ(writes[2].data, wire(wren::protocol::build_frame_record(0x7FF, 0, 0, {}, 2)));
}

std::uint16_t sequence_of(const sim::EndpointWrite& write) {
    return common::read_u16_le(write.data, 14);
}

TEST_F(WrenIo, AFullQueueRefusesTheFrameAndUsesUpItsSequenceNumber) {
    device_->on_write([this](const sim::EndpointWrite& w) { return gate_.pass(w); });
    const AdapterFrame f = frame(FrameId::standard(0x605), {0x40});
    ASSERT_TRUE(adapter_->send(f));  // sequence 0, taken by the reader and held in its write
    ASSERT_TRUE(gate_.wait_entered(1));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(adapter_->send(f)) << i;  // sequences 1 to 8 fill the queue
    EXPECT_EQ(adapter_->send(f).error(), AdapterError::transmit_queue_full());  // sequence 9

    gate_.open();
    ASSERT_TRUE(device_->wait_for_writes(9, 10s));
    for (int i = 0;; ++i) {  // the reader frees an entry soon
        if (adapter_->send(f))
            break;
        ASSERT_LT(i, 10000);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(device_->wait_for_writes(10, 10s));
    std::vector<std::uint16_t> sequences;
    for (const auto& w : device_->writes())
        sequences.push_back(sequence_of(w));
    // The refused attempt's number 9 never goes out; retries until the queue freed may have
    // used up more numbers, but the last record is always sent under a fresh one.
    ASSERT_EQ(sequences.size(), 10u);
    for (std::uint16_t s = 0; s < 9; ++s)
        EXPECT_EQ(sequences[s], s);
    EXPECT_GT(sequences[9], 9);
}

TEST_F(WrenIo, UnpluggingDeliversQueuedRecordsFirstThenDisconnectsQuietly) {
    push(concat({wire(record(0x581)), wire(record(0x582))}));
    drained();
    device_->unplug();
    testing::internal::CaptureStderr();
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x581));
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x582));
    EXPECT_EQ(recv().error(), AdapterError::usb_disconnected());
    EXPECT_EQ(recv().error(), AdapterError::usb_disconnected());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(adapter_->send(frame(FrameId::standard(0x605), {1})).error(),
              AdapterError::transmit_queue_full());
    EXPECT_EQ(clock_.elapsed(), 0ms);  // the end of the reader is seen at once
}

struct FatalCase {
    const char* name;
    UsbTransferError error;
    bool halt_stays;  // clearing the halt fails
    const char* status;
};

const FatalCase kFatalCases[] = {
    {"Fault", UsbTransferError::fault(), false, "bulk-in fatal: Fault"},
    {"Unknown", UsbTransferError::unknown(-12), false, "bulk-in fatal: Unknown(-12)"},
    {"StallNotCleared", UsbTransferError::stall(), true, "bulk-in stall, clear_halt failed"},
};

class WrenReaderDies : public WrenIo, public testing::WithParamInterface<FatalCase> {};

TEST_P(WrenReaderDies, PrintsTheReasonOnceAndReportsADisconnection) {
    const FatalCase& c = GetParam();
    if (c.halt_stays)
        device_->fail_clear_halt(0x81, UsbError{wren::adapter::usb::kClearHaltFailed, 0});
    push(wire(record(0x581)));
    device_->push_in_error(0x81, c.error);
    drained();

    testing::internal::CaptureStderr();
    EXPECT_EQ(recv()->frame.id, FrameId::standard(0x581));
    EXPECT_EQ(recv().error(), AdapterError::usb_disconnected());
    EXPECT_EQ(recv().error(), AdapterError::usb_disconnected());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Wren reader thread died: ") + c.status + " (treating as disconnect)\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, WrenReaderDies, testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A dongle on a fast bus sends 1024-byte packets, more than the reader's 512-byte reads.
struct LongPacketCase {
    const char* name;
    std::vector<std::size_t> transfers;  // bytes of each transfer from the dongle, in order
};

const LongPacketCase kLongPacketCases[] = {
    {"SevenRecordsInOnePacket", {7 * 80}},
    {"TwelveRecordsInOnePacket", {12 * 80}},
    {"ARecordStraddlesTwoPackets", {13 * 80}},
    {"ThirtyRecordsInThreePackets", {30 * 80}},
    {"RecordsSplitAcrossTransfers", {600, 1000, 80}},
};

class WrenIoOnLongPackets : public WrenIo, public testing::WithParamInterface<LongPacketCase> {
  protected:
    WrenIoOnLongPackets() : WrenIo(1024, true) {}
};

TEST_P(WrenIoOnLongPackets, DeliversEveryRecordIntactAndInOrder) {
    std::size_t total = 0;
    for (const std::size_t n : GetParam().transfers)
        total += n;
    ASSERT_EQ(total % 80, 0u);
    const std::size_t count = total / 80;
    Bytes all;
    for (std::size_t i = 0; i < count; ++i) {
        FrameRecord r = record(static_cast<std::uint32_t>(0x100 + i), i % 2 == 0 ? 1 : 2);
        r.device_time = static_cast<std::uint32_t>(i);
        all = concat({all, wire(r)});
    }
    std::size_t at = 0;
    for (const std::size_t n : GetParam().transfers) {
        push(slice(all, at, at + n));
        at += n;
    }

    // Everything is received before the check, so that stderr is given back on any outcome.
    testing::internal::CaptureStderr();
    std::vector<std::expected<ReceivedFrame, AdapterError>> got;
    while (got.size() < count && (got.empty() || got.back().has_value()))
        got.push_back(recv());
    push(wire(record(0x7AB)));  // the reader lives on and stays in step
    const auto after = recv();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].has_value())
            << "record " << i << ": " << wren::adapter::format_adapter_error(got[i].error());
        const auto id = static_cast<std::uint32_t>(0x100 + i);
        EXPECT_EQ(got[i]->frame.id, FrameId::standard(id)) << i;
        for (std::size_t b = 0; b < 8; ++b)
            EXPECT_EQ(got[i]->frame.data[b], static_cast<std::uint8_t>(id + b)) << i;
        EXPECT_EQ(got[i]->timestamp, std::uint64_t{i} * 100) << i;
        EXPECT_EQ(got[i]->skip, i % 2 == 1) << i;
    }
    ASSERT_TRUE(after.has_value()) << wren::adapter::format_adapter_error(after.error());
    EXPECT_EQ(after->frame.id, FrameId::standard(0x7AB));
}

INSTANTIATE_TEST_SUITE_P(Transfers, WrenIoOnLongPackets, testing::ValuesIn(kLongPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrenIo, CloseWritesWhatWasQueuedBeforeTheStopMarker) {
    device_->on_write([this](const sim::EndpointWrite& w) { return gate_.pass(w); });
    const AdapterFrame f = frame(FrameId::standard(0x605), {0x40});
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(adapter_->send(f));
    ASSERT_TRUE(gate_.wait_entered(1));
    gate_.open();
    adapter_.reset();
    EXPECT_EQ(device_->writes().size(), 4u);
    EXPECT_EQ(model_.modes(), (std::vector<std::uint8_t>{0x01, 0x08}));
    EXPECT_EQ(device_->live_handles(), 0u);
}

enum class Dongle { Healthy, TakesNoWrites, HangsInAWrite };

struct CloseCase {
    const char* name;
    Dongle dongle;
    // How long the reader is held in its first write, counted from the start of the close.
    std::chrono::milliseconds held_for;
    std::size_t taken;    // records the dongle took, the held one included
    std::size_t refused;  // writes that timed out unread
};

const CloseCase kCloseCases[] = {
    // All eight queued records still go out behind the one the reader was in.
    {"HealthyDongle", Dongle::Healthy, 100ms, 9, 0},
    // Each is offered and times out after 100 ms; the close waits for that, and no longer.
    {"DongleTakesNoWrites", Dongle::TakesNoWrites, 100ms, 1, 8},
    // The reader takes no entry for longer than the close waits to place its stop marker: the
    // close lets go of the frame receiver and the queued records are dropped.
    {"ReaderHangsInAWrite", Dongle::HangsInAWrite, 1600ms, 1, 0},
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class WrenClose : public WrenIo, public testing::WithParamInterface<CloseCase> {};

TEST_P(WrenClose, WithAllEightEntriesTakenWritesWhatTheDongleTakesInBoundedTime) {
    const CloseCase& c = GetParam();
    device_->on_write([this](const sim::EndpointWrite& w) { return gate_.pass(w); });
    const AdapterFrame f = frame(FrameId::standard(0x605), {0x40});
    ASSERT_TRUE(adapter_->send(f));  // sequence 0, held in the reader's write
    ASSERT_TRUE(gate_.wait_entered(1));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(adapter_->send(f)) << i;  // sequences 1 to 8
    ASSERT_EQ(adapter_->send(f).error(), AdapterError::transmit_queue_full());

    std::thread dongle_side([this, &c] {
        std::this_thread::sleep_for(c.held_for);
        if (c.dongle == Dongle::TakesNoWrites)
            device_->refuse_writes(0x01);
        gate_.open();
    });
    const auto start = std::chrono::steady_clock::now();
    adapter_.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    dongle_side.join();

    const auto writes = device_->writes();
    ASSERT_EQ(writes.size(), c.taken);
    for (std::size_t i = 0; i < writes.size(); ++i)
        EXPECT_EQ(sequence_of(writes[i]), static_cast<std::uint16_t>(i)) << i;
    EXPECT_EQ(device_->refused_writes(0x01), c.refused);
    // Loose on purpose: a stuck dongle costs one write time-out per queued record at most, and
    // a hung reader the close's wait for room plus the transfer it hangs in.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(model_.modes(), (std::vector<std::uint8_t>{0x01, 0x08}));
    EXPECT_EQ(device_->live_handles(), 0u);
    EXPECT_EQ(threads_named("wren-reader", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(FullQueue, WrenClose, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrenIo, CloseAfterTheReaderDiedStillStopsTheDongle) {
    device_->unplug();
    EXPECT_EQ(recv().error(), AdapterError::usb_disconnected());
    adapter_.reset();
    const auto controls = device_->controls();
    EXPECT_EQ(controls.back().request, 4);  // the dongle refuses it, which changes nothing
    EXPECT_EQ(device_->live_handles(), 0u);
}

}  // namespace
