// The apex I/O thread and the adapter's receive, send and close, against a modelled module.
// The thread works in real time against the fake device; the adapter's receive waits on a
// virtual clock that gives the thread a generous real grace before its time runs on.
#include "apex/reader_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "apex/apex_adapter.hpp"
#include "apex/open.hpp"
#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/virtual_clock.hpp"
#include "util/named_thread.hpp"

namespace {

using namespace std::chrono_literals;
using sim::ApexModuleModel;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::ApexAdapter;
using wren::adapter::ApexReaderEnds;
using wren::adapter::ApexRxFrame;
using wren::adapter::ApexTxMessage;
using wren::adapter::FrameId;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;
using Bytes = std::vector<std::uint8_t>;
namespace util = wren::adapter::util;

// Bounds every real wait below (eventually, next, the drain and write waits), so a thread that
// never answers fails its test after five seconds instead of hanging it.
constexpr auto kPatience = 5s;  // real time a test waits for the thread at most

// Builds the module's bytes for one frame with a standard id. The tests treat each record as
// sixteen bytes: two whole ones plus eight more make the forty bytes of the first test, and
// long-packet totals must divide by sixteen.
Bytes record(std::uint16_t id, Bytes data, bool remote = false) {
    return sim::apex_module_record(flashnode::core::CanFrame{std::move(data), id, false}, 0,
                                   remote);
}

// Joins the parts in the order given; an empty list gives no bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Polls `done` in real time for at most kPatience.
template <class Done>
bool eventually(Done done) {
    // The deadline is fixed once before polling, and done() is checked before the clock, so a
    // condition that already holds returns true without sleeping.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// --- the thread on its own, with its channel ends in the test's hands ---

class ApexReaderThread : public testing::Test {
  protected:
    // The module is built from host and clock, then the constructor opens the first listed device
    // and builds the thread's endpoint handles and channel ends, keeping the opposite ends for the
    // test. Endpoints are 0x81 data-in, 0x83 stat-in, 0x01 data-out and 0x02 msg-out, in the order
    // ApexReaderEnds takes them. listed->at(0) throws if no device was listed.
    explicit ApexReaderThread(sim::ApexModuleConfig config = {})
        : module(host, clock, std::move(config)) {
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
        auto device = host.open(listed->at(0));
        auto interface = (*device)->claim_interface(0);
        auto frames_channel = util::make_unbounded_channel<ApexRxFrame>();
        // Thirty-two entries: while the thread takes nothing, a thirty-third send fails, as the
        // adapter tests below show.
        auto outgoing_channel = util::make_bounded_channel<ApexTxMessage>(32);
        // Room for the single status line the failure tests read once the thread has ended.
        auto status_channel = util::make_bounded_channel<std::string>(1);
        stop = std::make_shared<std::atomic<bool>>(false);
        ends =
            ApexReaderEnds{std::move(*(*interface)->open_endpoint(0x81, EndpointType::Bulk)),
                           std::move(*(*interface)->open_endpoint(0x83, EndpointType::Interrupt)),
                           std::move(*(*interface)->open_endpoint(0x01, EndpointType::Bulk)),
                           std::move(*(*interface)->open_endpoint(0x02, EndpointType::Bulk)),
                           std::move(frames_channel.sender),
                           std::move(outgoing_channel.receiver),
                           std::move(status_channel.sender),
                           stop};
        // Until start() runs, ends still owns the thread's side; these are the sides the test
        // drives.
        frames = std::move(frames_channel.receiver);
        outgoing = std::move(outgoing_channel.sender);
        status = std::move(status_channel.receiver);
    }
    // Asks a started thread to end both through a Shutdown on the queue and through the shared
    // stop flag, then joins it. The send's result is dropped because the queue may be full or its
    // receiver already gone. If start() never ran, the thread is not joinable and nothing is
    // joined.
    ~ApexReaderThread() override {
        (void)outgoing.try_send(ApexTxMessage::shutdown());
        stop->store(true);
        if (thread.joinable())
            thread.join();
    }

    // Moves ends into the thread, so it can run only once per fixture. Tests push their input
    // before start() when the first read should already find it.
    void start() {
        thread = std::thread([e = std::move(ends)]() mutable {
            wren::adapter::run_apex_reader_thread(std::move(e));
        });
    }
    // Waits in real time, not on the virtual clock; once the thread has ended and dropped its
    // sender, the drained channel gives RecvError::Closed.
    std::expected<ApexRxFrame, util::RecvError> next() {
        return frames.recv_until(common::steady_clock(), common::steady_clock().now() + kPatience);
    }
    // data must fit the eight-byte data array. A failed ASSERT here returns from this helper only;
    // the calling test goes on.
    void queue(std::uint16_t id, Bytes data) {
        AdapterFrame f;
        f.id = FrameId::standard(id);
        f.len = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), f.data.begin());
        ASSERT_TRUE(outgoing.try_send(ApexTxMessage::frame(wren::adapter::encode_apex_record(f))));
    }
    // The thread's queue receiver goes away when run_apex_reader_thread returns, so this sees the
    // end without joining.
    bool thread_ended() {
        return eventually([&] { return !outgoing.receiver_alive(); });
    }

    // host and clock are declared before module because members are built in declaration order and
    // module's constructor takes both.
    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    ApexModuleModel module;
    ApexReaderEnds ends;
    util::Receiver<ApexRxFrame> frames;
    util::Sender<ApexTxMessage> outgoing;
    util::Receiver<std::string> status;
    // Shared with the thread, so a test and the destructor can ask it to stop from outside.
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

TEST_F(ApexReaderThread, FortyBytesGiveTwoRecordsAndKeepEightForTheNext) {
    const Bytes a = record(0x181, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes b = record(0x182, {9});
    const Bytes c = record(0x183, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5});
    // 16 + 16 + 8 = 40 bytes in one transfer: two whole records and the first half of c.
    module.device().push_in(0x81, cat({a, b, Bytes(c.begin(), c.begin() + 8)}));
    start();

    auto first = next();
    auto second = next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 0x181u);
    EXPECT_EQ(second->id, 0x182u);
    EXPECT_EQ(second->dlc, 1);

    // The other eight bytes of c complete the half the thread kept from its earlier read.
    module.device().push_in(0x81, Bytes(c.begin() + 8, c.end()));
    auto third = next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->id, 0x183u);
    // Six data bytes, padded with zeros to eight.
    EXPECT_EQ(third->data, (std::array<std::uint8_t, 8>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0, 0}));
    // Exactly three frames: the kept half was neither dropped nor handed over twice.
    EXPECT_FALSE(frames.try_recv().has_value());
}

TEST_F(ApexReaderThread, AClearedStallDropsThePartialRecord) {
    const Bytes stale = record(0x181, {1, 2, 3});
    // Half a record, then a stall, then a whole record: if the half survived the cleared stall,
    // the next sixteen bytes would be read out of step and 0x282 would not come through whole.
    module.device().push_in(0x81, Bytes(stale.begin(), stale.begin() + 8));
    module.device().push_in_error(0x81, UsbTransferError::stall());
    module.device().push_in(0x81, record(0x282, {7, 7}));
    start();

    auto frame = next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->id, 0x282u);
    EXPECT_EQ(frame->dlc, 2);
    // The stall was cleared with one clear-halt on data-in.
    EXPECT_EQ(module.device().clear_halts(0x81), 1u);
    EXPECT_FALSE(frames.try_recv().has_value());
    // No status line: a cleared stall leaves the thread running.
    EXPECT_FALSE(status.try_recv().has_value());
}

TEST_F(ApexReaderThread, AStallThatCannotBeClearedEndsTheThreadWithItsStatus) {
    // The clear-halt fails, so the stall pushed next cannot be recovered from.
    module.device().fail_clear_halt(0x81, UsbError{"failed to clear halt", 0});
    module.device().push_in_error(0x81, UsbTransferError::stall());
    start();

    // Closed shows the thread ended and dropped its frame sender.
    EXPECT_EQ(next().error(), util::RecvError::Closed);
    EXPECT_EQ(status.try_recv().value(), "bulk-in stall");
    EXPECT_TRUE(module.commands().empty());  // no close commands on a failure
}

TEST_F(ApexReaderThread, UnpluggingDeliversWhatCameFirstThenEndsWithTheDisconnectStatus) {
    module.device().push_in(0x81, record(0x181, {1}));
    start();
    // Without the drain the unplug could come before the thread's read, and the record would never
    // arrive.
    ASSERT_TRUE(module.device().wait_until_drained(kPatience));
    auto frame = next();
    ASSERT_TRUE(frame.has_value());
    module.device().unplug();

    EXPECT_EQ(next().error(), util::RecvError::Closed);
    // Closed on the frames, with this status line to tell why.
    EXPECT_EQ(status.try_recv().value(), "__disconnected__");
}

TEST_F(ApexReaderThread, PassingReadFaultsDoNotEndTheThread) {
    // Four kinds of failed read on data-in, one after another; the thread goes on through each and
    // still hands over the record behind them.
    for (const auto error : {UsbTransferError::fault(), UsbTransferError::invalid_argument(),
                             UsbTransferError::unknown(-99), UsbTransferError::cancelled()})
        module.device().push_in_error(0x81, error);
    module.device().push_in(0x81, record(0x181, {1}));
    start();
    auto frame = next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->id, 0x181u);
}

TEST_F(ApexReaderThread, FillerRecordsAreSkippedAndRemoteFramesHandedOver) {
    // Sixteen bytes, the size of one record, which the thread must skip without handing anything
    // over.
    Bytes filler(16, 0x00);
    filler[0] = 0x0F;
    module.device().push_in(0x81,
                            cat({filler, record(0x181, {}, true), filler, record(0x182, {5})}));
    start();
    auto remote = next();
    auto data = next();
    ASSERT_TRUE(remote && data);
    // The thread passes remote frames on with remote set; dropping them is the adapter's part, as
    // RemoteFramesNeverReachACallerNorLengthenTheWait shows.
    EXPECT_TRUE(remote->remote);
    EXPECT_EQ(remote->id, 0x181u);
    EXPECT_FALSE(data->remote);
    EXPECT_EQ(data->id, 0x182u);
}

TEST_F(ApexReaderThread, StatInIsReadAndDiscarded) {
    // Two whole records on stat-in: if the thread handed them over, 0x181 would come first.
    module.device().push_in(0x83, cat({record(0x181, {1}), record(0x182, {2})}));
    module.device().push_in(0x81, record(0x183, {3}));
    start();
    auto frame = next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->id, 0x183u);
    // The drain shows stat-in was read too, and the empty channel shows its records were
    // discarded.
    EXPECT_TRUE(module.device().wait_until_drained(kPatience));
    EXPECT_FALSE(frames.try_recv().has_value());
}

TEST_F(ApexReaderThread, QueuedRecordsAreAllWrittenBeforeTheNextRead) {
    // Queued before start(), so the thread finds all three waiting.
    queue(0x601, {1});
    queue(0x602, {2, 2});
    queue(0x603, {3, 3, 3});
    module.device().push_in(0x81, record(0x581, {9}));
    start();

    // By the time the data-in record arrives, all three writes are done.
    ASSERT_TRUE(next().has_value());
    const auto written = module.data_records();
    ASSERT_EQ(written.size(), 3u);
    // Byte 0 is the length 1, bytes 1 and 2 hold 0x601 << 5 = 0xC020, then the data byte and zeros
    // up to sixteen.
    EXPECT_EQ(written[0], (Bytes{0x01, 0xC0, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Lengths 2 and 3 in the first bytes show the queue's order was kept.
    EXPECT_EQ(written[1][0], 0x02);
    EXPECT_EQ(written[2][0], 0x03);
}

TEST_F(ApexReaderThread, ShutdownWritesTheCloseCommandsAndEndsWithoutStatus) {
    // Started first, so the frame and the Shutdown may arrive while the thread is in a read.
    start();
    queue(0x601, {1});
    ASSERT_TRUE(outgoing.try_send(ApexTxMessage::shutdown()));

    EXPECT_EQ(next().error(), util::RecvError::Closed);
    // Closed with nothing in it: a requested close leaves no status.
    EXPECT_EQ(status.try_recv().error(), util::RecvError::Closed);
    EXPECT_EQ(module.data_records().size(), 1u);  // the frame queued first still went out
    // Two eight-byte messages, 0x04 then 0x05, each zero after its first byte.
    EXPECT_EQ(module.commands(),
              (std::vector<Bytes>{{0x04, 0, 0, 0, 0, 0, 0, 0}, {0x05, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST_F(ApexReaderThread, EndsQuietlyWhenTheAdaptersReceiverIsGone) {
    start();
    // Drops the adapter's receiver; the record pushed next gives the thread something to hand
    // over, and that hand-over finds no receiver.
    frames.reset();
    module.device().push_in(0x81, record(0x181, {1}));
    EXPECT_TRUE(thread_ended());
    EXPECT_EQ(status.try_recv().error(), util::RecvError::Closed);
    // Ending this way writes no close commands, unlike Shutdown and the stop flag.
    EXPECT_TRUE(module.commands().empty());
}

TEST_F(ApexReaderThread, AStopWithAnEmptyQueueClosesAtOnce) {
    start();
    // No Shutdown on the queue: the flag alone ends the thread, which still writes the two close
    // commands.
    stop->store(true);
    EXPECT_TRUE(thread_ended());
    EXPECT_EQ(module.commands().size(), 2u);
}

// data-in on a fast bus has 512-byte packets, more than the thread's 64-byte reads.
struct LongPacketCase {
    const char* name;
    std::vector<std::size_t> transfers;  // bytes of each transfer from the module, in order
};

// Totals are 80, 512, 1504 and 1232 bytes; 1504 is 512 + 512 + 480, three packets. In the last
// case 600 bytes are 37 records and eight bytes, 640 make 40 whole records, 648 leave eight over
// again, and 1232 end on record 77, so two records are split across transfers.
const LongPacketCase kLongPacketCases[] = {
    {"FiveRecordsInOneShortPacket", {5 * 16}},
    {"ThirtyTwoRecordsFillAPacket", {32 * 16}},
    {"NinetyFourRecordsInThreePackets", {94 * 16}},
    {"RecordsSplitAcrossTransfers", {600, 40, 8, 584}},
};

// Makes the model send data-in in 512-byte packets, eight times the thread's 64-byte reads.
sim::ApexModuleConfig long_packets() {
    sim::ApexModuleConfig config;
    config.data_in_packet_size = 512;
    config.data_in_packets = true;
    return config;
}

class ApexReaderOnLongPackets : public ApexReaderThread,
                                public testing::WithParamInterface<LongPacketCase> {
  protected:
    // Passes the long-packet config on to the base constructor, which builds the module with it.
    ApexReaderOnLongPackets() : ApexReaderThread(long_packets()) {}
};

TEST_P(ApexReaderOnLongPackets, DeliversEveryRecordIntactAndInOrder) {
    std::size_t total = 0;
    for (const std::size_t n : GetParam().transfers)
        total += n;
    // Each case must hold whole records, or the count below would be off.
    ASSERT_EQ(total % 16, 0u);
    const std::size_t count = total / 16;
    Bytes all;
    // Each record carries i, 0xA5 and ~i, so a byte moved or lost between records shows up as
    // wrong data; ids 0x100 + i give the order.
    for (std::size_t i = 0; i < count; ++i)
        all =
            cat({all, record(static_cast<std::uint16_t>(0x100 + i),
                             {static_cast<std::uint8_t>(i), 0xA5, static_cast<std::uint8_t>(~i)})});
    std::size_t at = 0;
    for (const std::size_t n : GetParam().transfers) {
        // Cuts the one stream at the case's sizes and pushes the pieces, in order, as separate
        // transfers.
        module.device().push_in(0x81, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                            all.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    start();

    // One frame per record, in order; a missing one stops the loop with its index in the message.
    for (std::size_t i = 0; i < count; ++i) {
        auto frame = next();
        ASSERT_TRUE(frame.has_value()) << "record " << i;
        EXPECT_EQ(frame->id, 0x100u + i);
        EXPECT_EQ(frame->dlc, 3);
        EXPECT_EQ(frame->data,
                  (std::array<std::uint8_t, 8>{static_cast<std::uint8_t>(i), 0xA5,
                                               static_cast<std::uint8_t>(~i), 0, 0, 0, 0, 0}));
    }
    // The thread lives on and stays in step.
    module.device().push_in(0x81, record(0x7AB, {1}));
    // This last record comes through whole only if the thread kept its record boundary aligned
    // through every transfer.
    auto after = next();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->id, 0x7ABu);
    // No status: the thread is still running.
    EXPECT_FALSE(status.try_recv().has_value());
}

// Instances are named by the case's name field.
INSTANTIATE_TEST_SUITE_P(Transfers, ApexReaderOnLongPackets, testing::ValuesIn(kLongPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the adapter over an opened module ---

class ApexAdapterTest : public testing::Test {
  protected:
    // An ASSERT in a constructor cannot end the test, so a failed open leaves adapter null and
    // SetUp reports it. The one-second grace is the real time the virtual clock gives the thread
    // before recv's time runs on.
    ApexAdapterTest() : module(host, clock) {
        clock.set_grace(1s);
        auto opened = wren::adapter::open_apex_adapter(std::nullopt, 500000, false,
                                                       AdapterEnvironment{clock, host});
        if (opened)
            adapter = std::move(*opened);
    }

    void SetUp() override { ASSERT_NE(adapter, nullptr); }

    // Makes the thread's next write to data-out wait until release(); after that, every write
    // to data-out is taken `write_time` after it began, as by a slow module.
    void hold_data_writes(std::chrono::milliseconds write_time = 0ms) {
        // The callback runs inside the thread's write. Only data-out 0x01 is held; other endpoints
        // return at once. held counts writes that reached the gate; released stays true after
        // release(), so later writes pass the gate and only sleep write_time. Returning the whole
        // size reports each write as fully taken.
        module.device().on_write(
            [this, write_time](const sim::EndpointWrite& w) -> sim::FakeUsbDevice::WriteResult {
                if (w.endpoint == 0x01) {
                    {
                        std::unique_lock lock(gate_mutex);
                        ++held;
                        gate.notify_all();
                        gate.wait(lock, [this] { return released; });
                    }
                    std::this_thread::sleep_for(write_time);
                }
                return w.data.size();
            });
    }
    // True once any data-out write has reached the gate; false after kPatience.
    bool wait_until_held() {
        std::unique_lock lock(gate_mutex);
        return gate.wait_for(lock, kPatience, [this] { return held > 0; });
    }
    void release() {
        {
            // Set under the lock, so a waiter cannot check the predicate, miss the change and then
            // sleep for good.
            std::lock_guard lock(gate_mutex);
            released = true;
        }
        gate.notify_all();
    }

    // A standard-id frame, eight bytes long; the tests use only its id.
    static AdapterFrame frame(std::uint16_t id) {
        AdapterFrame f;
        f.id = FrameId::standard(id);
        f.len = 8;
        return f;
    }

    sim::FakeUsbHost host;
    sim::VirtualClock clock;
    ApexModuleModel module;
    std::mutex gate_mutex;
    std::condition_variable gate;
    int held = 0;
    bool released = false;
    std::unique_ptr<ApexAdapter> adapter;
};

TEST_F(ApexAdapterTest, DeliversFramesWithoutTimestampSkipOrReservedByte) {
    // The four id bytes are 0x1FFFFFFF << 3 = 0xFFFFFFF8, read back below as the 29-bit extended
    // id; the checks below show the last three bytes give no timestamp, skip or reserved value.
    module.device().push_in(
        0x81, Bytes{0x88, 0xFF, 0xFF, 0xFF, 0xF8, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x01, 0x02});
    auto got = adapter->recv(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp, std::nullopt);
    EXPECT_FALSE(got->skip);
    EXPECT_EQ(got->reserved, 0);
    EXPECT_EQ(got->frame.id, FrameId::extended(0x1FFFFFFF));
    EXPECT_EQ(got->frame.len, 8);
    EXPECT_EQ(got->frame.data, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ApexAdapterTest, RemoteFramesNeverReachACallerNorLengthenTheWait) {
    module.device().push_in(0x81, cat({record(0x181, {}, true), record(0x182, {4})}));
    // Virtual time before the first recv.
    const auto start = clock.now();
    auto got = adapter->recv(100ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frame.id, FrameId::standard(0x182));
    // The data frame behind the remote one came at once, so no virtual time passed.
    EXPECT_EQ(clock.now(), start);

    // A shorter grace lets the virtual clock run on sooner in real time while recv has nothing to
    // deliver.
    clock.set_grace(300ms);
    module.device().push_in(0x81, record(0x183, {}, true));
    auto none = adapter->recv(100ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AdapterError::receive_timeout());
    // Exactly the 100 ms asked for: the remote frame's arrival did not restart the wait.
    EXPECT_EQ(clock.now() - start, 100ms);
}

TEST_F(ApexAdapterTest, SendQueuesTheRecordForTheThread) {
    AdapterFrame f = frame(0x601);
    f.data = {0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(adapter->send(f).has_value());
    // Six writes from the open's commands, then the record.
    ASSERT_TRUE(module.device().wait_for_writes(6 + 1, kPatience));
    // Length 8, then 0x601 << 5 = 0xC020, then the three set data bytes, and zeros up to sixteen.
    EXPECT_EQ(module.data_records().at(0),
              (Bytes{0x08, 0xC0, 0x20, 0x40, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ApexAdapterTest, UnpluggingGivesDisconnectedWithoutAPrintAndFailsSends) {
    module.device().push_in(0x81, record(0x181, {1}));
    // The thread must have read the record before the unplug, or it would be lost.
    ASSERT_TRUE(module.device().wait_until_drained(kPatience));
    module.device().unplug();

    testing::internal::CaptureStderr();
    auto first = adapter->recv(10s);
    auto second = adapter->recv(10s);
    auto third = adapter->recv(10s);
    const std::string printed = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(first.has_value());  // what came before the unplug
    EXPECT_EQ(first->frame.id, FrameId::standard(0x181));
    EXPECT_EQ(second.error(), AdapterError::usb_disconnected());
    EXPECT_EQ(third.error(), AdapterError::usb_disconnected());
    // A disconnect prints nothing, unlike the uncleared stall in the next test.
    EXPECT_EQ(printed, "");
    // With the thread gone, nothing takes entries, and send reports a full queue.
    EXPECT_EQ(adapter->send(frame(0x601)).error(), AdapterError::transmit_queue_full());

    adapter.reset();  // the thread is gone already: the close returns at once
    // The close released every handle on the device.
    EXPECT_EQ(module.device().live_handles(), 0u);
}

TEST_F(ApexAdapterTest, AStallThatCannotBeClearedPrintsTheReaderDiedLineOnce) {
    module.device().fail_clear_halt(0x81, UsbError{"failed to clear halt", 0});
    module.device().push_in_error(0x81, UsbTransferError::stall());

    testing::internal::CaptureStderr();
    auto first = adapter->recv(10s);
    const std::string printed_first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    auto second = adapter->recv(10s);
    const std::string printed_second = testing::internal::GetCapturedStderr();

    EXPECT_EQ(first.error(), AdapterError::usb_disconnected());
    EXPECT_EQ(second.error(), AdapterError::usb_disconnected());
    // The stall's status is printed once, by the recv that first finds the thread dead.
    EXPECT_EQ(printed_first, "Apex reader thread died: bulk-in stall (treating as disconnect)\n");
    EXPECT_EQ(printed_second, "");
}

TEST_F(ApexAdapterTest, TheThirtyThirdQueuedSendFailsWhileTheThreadCannotTakeEntries) {
    // From here the thread's first data-out write waits at the gate.
    hold_data_writes();
    ASSERT_TRUE(adapter->send(frame(0x600)).has_value());
    ASSERT_TRUE(wait_until_held());  // the thread holds that one in its write

    // With the thread held, the queue takes its thirty-two entries; the thirty-third send fails.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(adapter->send(frame(static_cast<std::uint16_t>(0x601 + i))).has_value()) << i;
    EXPECT_EQ(adapter->send(frame(0x700)).error(), AdapterError::transmit_queue_full());

    release();
    // Six open commands, plus the held frame and the thirty-two queued ones.
    ASSERT_TRUE(module.device().wait_for_writes(6 + 33, kPatience));
    const auto written = module.data_records();
    // The front is the held frame: 0x600 << 5 = 0xC000, so its byte 1 is 0xC0.
    ASSERT_EQ(written.size(), 33u);
    // In order, the last queued one last: 0x620 << 5 = 0xC400.
    EXPECT_EQ(written.front()[1], 0xC0);
    EXPECT_EQ(written.back()[1], 0xC4);
    EXPECT_EQ(written.back()[2], 0x00);
    // Once drained, the queue takes sends again.
    EXPECT_TRUE(adapter->send(frame(0x701)).has_value());
}

struct CloseCase {
    const char* name;
    int queued;                            // behind the frame the thread is held in
    std::chrono::milliseconds write_time;  // how long each data-out write takes
    bool stuck;                            // the module takes no writes once the close began
};

// Twenty and thirty-one entries leave room for the close's Shutdown, and each write then takes its
// time. Thirty-two fill the queue, so Shutdown finds no room, and from the release on the module
// refuses every data-out write.
const CloseCase kCloseCases[] = {
    {"SlowModuleTwentyQueued", 20, 60ms, false},
    {"SlowModuleThirtyOneQueued", 31, 30ms, false},
    {"StuckModuleFullQueue", 32, 0ms, true},
};

// Lets gtest print a case by its name.
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class ApexAdapterClose : public ApexAdapterTest, public testing::WithParamInterface<CloseCase> {};

// Reverses the id encoding in bytes 1 and 2: 0xC0 and 0x20 make 0xC020, and >> 5 gives 0x601. The
// record must have at least three bytes, or at() throws.
std::uint16_t standard_id_of(const Bytes& record) {
    return static_cast<std::uint16_t>(((record.at(1) << 8) | record.at(2)) >> 5);
}

TEST_P(ApexAdapterClose, WritesWhatTheModuleTakesThenTheCloseCommandsAndEndsInBoundedTime) {
    const CloseCase& c = GetParam();
    // The first data-out write waits at the gate; after release each write takes write_time.
    hold_data_writes(c.write_time);
    ASSERT_TRUE(adapter->send(frame(0x600)).has_value());
    ASSERT_TRUE(wait_until_held());  // the thread is in that write; the queue stays as filled
    for (int i = 0; i < c.queued; ++i)
        ASSERT_TRUE(adapter->send(frame(static_cast<std::uint16_t>(0x601 + i))).has_value());

    // The module lets the held write go only once the close has queued its Shutdown or found
    // no room for it (a real pause: the close gives no sign of that).
    std::thread module_side([this, &c] {
        // Real time for adapter.reset() to reach its Shutdown before the held write is let go.
        std::this_thread::sleep_for(200ms);
        if (c.stuck)
            module.device().refuse_writes(0x01);
        release();
    });
    const auto start = std::chrono::steady_clock::now();
    // The close returns only once the thread has ended, so took measures the whole close.
    adapter.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, so the release and any refusal have happened.
    module_side.join();

    const Bytes close_first{0x04, 0, 0, 0, 0, 0, 0, 0};
    const Bytes close_second{0x05, 0, 0, 0, 0, 0, 0, 0};
    const auto commands = module.commands();
    // Six commands at open and two at close.
    ASSERT_EQ(commands.size(), 8u);  // six at open, two at close
    EXPECT_EQ(commands[6], close_first);
    EXPECT_EQ(commands[7], close_second);
    EXPECT_EQ(module.device().live_handles(), 0u);

    if (c.stuck) {
        // Shutdown found no room: the thread gave up on the queue well before trying every
        // entry, and still closed. The bound is loose on purpose.
        const std::size_t refused = module.device().refused_writes(0x01);
        EXPECT_GE(refused, 1u);
        EXPECT_LT(refused, 32u);
        EXPECT_LT(took, 3s);
        return;
    }
    // Every frame queued ahead of the Shutdown went out, in order, and only then the close
    // commands.
    std::vector<sim::EndpointWrite> after_held;
    // Keeps the held 0x600 write and every write after it, dropping the open's writes.
    for (const sim::EndpointWrite& w : module.device().writes()) {
        if (!after_held.empty() || (w.endpoint == 0x01 && standard_id_of(w.data) == 0x600))
            after_held.push_back(w);
    }
    // The held frame, each queued one, then the two close commands, and nothing else.
    ASSERT_EQ(after_held.size(), static_cast<std::size_t>(1 + c.queued + 2));
    for (int i = 0; i <= c.queued; ++i) {
        EXPECT_EQ(after_held[i].endpoint, 0x01) << i;
        EXPECT_EQ(standard_id_of(after_held[i].data), 0x600 + i) << i;
    }
    EXPECT_EQ(after_held[c.queued + 1].data, close_first);
    EXPECT_EQ(after_held[c.queued + 2].data, close_second);
}

INSTANTIATE_TEST_SUITE_P(Queues, ApexAdapterClose, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApexAdapterTest, CloseWritesWhatWasQueuedBeforeTheCloseCommands) {
    // No writes are held here, so the thread may write some records before the close starts.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(adapter->send(frame(static_cast<std::uint16_t>(0x601 + i))).has_value());
    // Closing writes all five records, then the close commands.
    adapter.reset();
    EXPECT_EQ(module.data_records().size(), 5u);
    const auto commands = module.commands();
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[6][0], 0x04);
    EXPECT_EQ(commands[7][0], 0x05);
}

TEST(ApexNamedThread, StartsTheBodyAndCarriesTheName) {
    std::string name;
    // Reads its own name from inside the thread; pthread_getname_np on Linux needs a buffer of 16
    // bytes, counting the terminating NUL.
    auto thread = wren::adapter::util::spawn_named_thread("apex-reader", [&name] {
        std::array<char, 16> buffer{};
        ::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size());
        name = buffer.data();
    });
    ASSERT_TRUE(thread.has_value());
    // Joined before the check, so the write to name is finished and visible.
    thread->join();
    EXPECT_EQ(name, "apex-reader");
}

}  // namespace
