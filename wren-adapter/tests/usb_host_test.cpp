/*
 * Tests the USB layer in three parts. First, how transfer errors and libusb result codes become
 * UsbTransferError values and display text. Second, how PacketReader turns each asked length into
 * a whole-packet transfer and keeps the surplus bytes for later reads. Third, how the fake host
 * models devices, endpoints, timeouts, unplugging and handle lifetimes. The PacketReader table
 * runs a series of reads on one reader through a transfer callback that records the buffer length
 * asked for. The fake-host tests follow the order list, open, claim interface 0, open endpoint,
 * then push data or errors on the device side and read them back.
 */
#include "wren/adapter/usb_host.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_usb_host.hpp"
#include "usb/libusb_results.hpp"
#include "usb/packet_reader.hpp"

namespace {

using namespace std::chrono_literals;
using wren::adapter::usb::EndpointType;
using wren::adapter::usb::format_usb_error;
using wren::adapter::usb::format_usb_transfer_error;
using wren::adapter::usb::PacketReader;
using wren::adapter::usb::UsbError;
using wren::adapter::usb::UsbTransferError;
using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<Bytes, UsbTransferError>;

// `count` bytes of a stream whose byte i is i % 251, from byte `from` on.
Bytes stream(std::size_t from, std::size_t count) {
    // Because 251 divides none of the packet sizes used here (64, 512, 1024), a slice taken at the
    // wrong offset has different bytes, so comparing against at(from, n) checks position as well
    // as length.
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((from + i) % 251);
    return out;
}

// Named kinds print as their bare name, and only the unknown kind carries its numeric code, in
// parentheses.
TEST(UsbErrorText, TransferErrorsShowTheirKindAndUnknownItsCode) {
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::cancelled()), "Cancelled");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::stall()), "Stall");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::disconnected()), "Disconnected");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::fault()), "Fault");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::invalid_argument()), "InvalidArgument");
    EXPECT_EQ(format_usb_transfer_error(UsbTransferError::unknown(31)), "Unknown(31)");
}

TEST(UsbErrorText, OtherFailuresAddTheSystemCodeOnlyWhenThereIsOne) {
    // An os_code of 0 counts as no code, so the " (error N)" suffix is left off.
    EXPECT_EQ(format_usb_error(UsbError{"Access denied", 0}), "Access denied");
    EXPECT_EQ(format_usb_error(UsbError{"Access denied", 13}), "Access denied (error 13)");
}

// --- libusb's results ---

struct LibusbResultCase {
    int code;
    const char* name;
    UsbTransferError transfer;
};

// Several codes fold into one transfer error: IO and OVERFLOW become fault, TIMEOUT and
// INTERRUPTED become cancelled. Codes with no matching kind keep their number inside unknown().
// -1000 is a code libusb does not define, and its name column is "**UNKNOWN**".
const LibusbResultCase kLibusbResults[] = {
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", UsbTransferError::fault()},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM",
     UsbTransferError::invalid_argument()},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", UsbTransferError::unknown(LIBUSB_ERROR_ACCESS)},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", UsbTransferError::disconnected()},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND",
     UsbTransferError::unknown(LIBUSB_ERROR_NOT_FOUND)},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", UsbTransferError::unknown(LIBUSB_ERROR_BUSY)},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", UsbTransferError::cancelled()},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", UsbTransferError::fault()},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", UsbTransferError::stall()},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", UsbTransferError::cancelled()},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", UsbTransferError::unknown(LIBUSB_ERROR_NO_MEM)},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     UsbTransferError::unknown(LIBUSB_ERROR_NOT_SUPPORTED)},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", UsbTransferError::unknown(LIBUSB_ERROR_OTHER)},
    {-1000, "**UNKNOWN**", UsbTransferError::unknown(-1000)},
};

class LibusbResult : public testing::TestWithParam<LibusbResultCase> {};

TEST_P(LibusbResult, MapsToItsTransferErrorAndShowsTheLibrarysTextNameAndCode) {
    const LibusbResultCase& c = GetParam();
    EXPECT_EQ(wren::adapter::usb::transfer_error_from_libusb(c.code), c.transfer);

    // An empty context adds no prefix, so this description is the bare text that the next checks
    // build on.
    const UsbError error = wren::adapter::usb::usb_error_from_libusb("", c.code);
    EXPECT_EQ(error.os_code, c.code);
    // The description is libusb_strerror's text followed by the library's name for the code.
    // os_code keeps the raw negative code, which is never 0, so format_usb_error always appends
    // "(error N)" here.
    EXPECT_EQ(error.description, std::string(libusb_strerror(c.code)) + " (" + c.name + ")");
    EXPECT_EQ(format_usb_error(error),
              error.description + " (error " + std::to_string(c.code) + ")");
    // A non-empty context is put in front with ": ", ahead of the same description.
    EXPECT_EQ(wren::adapter::usb::usb_error_from_libusb("libusb_init", c.code).description,
              "libusb_init: " + error.description);

    // The halt-clearing error carries a fixed description, and only the code varies.
    const UsbError halt = wren::adapter::usb::clear_halt_error_from_libusb(c.code);
    EXPECT_EQ(format_usb_error(halt),
              "failed to clear halt (error " + std::to_string(c.code) + ")");
}

INSTANTIATE_TEST_SUITE_P(Codes, LibusbResult, testing::ValuesIn(kLibusbResults),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '*');
                             return name;
                         });

TEST(LibusbResultText, ReadsHumanTextFirstThenTheLibrarysNameAndCode) {
    // Worked order: libusb's human text, then "(LIBUSB_ERROR_ACCESS)", then "(error -3)". The
    // second case also puts the context first.
    EXPECT_EQ(format_usb_error(wren::adapter::usb::usb_error_from_libusb("", LIBUSB_ERROR_ACCESS)),
              "Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS) (error -3)");
    EXPECT_EQ(format_usb_error(wren::adapter::usb::usb_error_from_libusb(
                  "read configuration descriptor", LIBUSB_ERROR_NO_DEVICE)),
              "read configuration descriptor: No such device (it may have been disconnected) "
              "(LIBUSB_ERROR_NO_DEVICE) (error -4)");
}

// --- reading an IN endpoint in whole packets ---

// One read of a PacketReader, and the transfer it makes, if any.
struct PacketStep {
    // The length passed to PacketReader::read.
    std::size_t ask;
    std::optional<std::size_t> buffer;  // the transfer's buffer length; none: no transfer
    ReadResult given;                   // what that transfer gives
    ReadResult expected;                // what the read returns
    std::size_t kept;                   // bytes kept after the read
};

// The steps run in order on one reader, so bytes kept by one step are served to the next.
struct PacketCase {
    const char* name;
    std::uint16_t packet;
    std::vector<PacketStep> steps;
};

// Shorthands: `n` bytes of the stream from `from`; a failure.
ReadResult at(std::size_t from, std::size_t n) {
    return stream(from, n);
}
ReadResult fails(UsbTransferError e) {
    return std::unexpected(e);
}
// A step with no transfer never calls the callback, so this value is never returned.
const ReadResult kUnused = Bytes{};
// The largest size_t, used where rounding up to a whole packet would overflow.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Trace of the first case, with 1024-byte packets. Asking 512 submits a 1024-byte buffer; 560
// arrive, 512 are returned and 48 kept. The next read is served only from the kept 48, with no
// transfer, even though 512 were asked. Also covered: a 65-byte result in a 64-byte buffer is a
// fault that keeps nothing; packet size 0 submits the length unchanged; after kept bytes run out,
// errors come back as given.
const PacketCase kPacketCases[] = {
    {"SmallerThanAPacketKeepsTheRestForTheNextRead",
     1024,
     {{512, 1024, at(0, 560), at(0, 512), 48},
      {512, std::nullopt, kUnused, at(512, 48), 0},
      {512, 1024, at(560, 960), at(560, 512), 448},
      {512, std::nullopt, kUnused, at(1072, 448), 0}}},
    {"KeptBytesComeOutInPiecesOfTheAskedLength",
     512,
     {{64, 512, at(0, 200), at(0, 64), 136},
      {64, std::nullopt, kUnused, at(64, 64), 72},
      {64, std::nullopt, kUnused, at(128, 64), 8},
      {64, std::nullopt, kUnused, at(192, 8), 0},
      {64, 512, at(200, 16), at(200, 16), 0}}},
    {"EqualToAPacket", 64, {{64, 64, at(0, 64), at(0, 64), 0}}},
    {"WholePacketsPassAsAsked", 512, {{1024, 1024, at(0, 1024), at(0, 1024), 0}}},
    {"LargerThanAPacketRoundsUpToWholePackets",
     64,
     {{100, 128, at(0, 128), at(0, 100), 28}, {100, std::nullopt, kUnused, at(100, 28), 0}}},
    {"ShortResultIsReturnedWhole", 1024, {{512, 1024, at(0, 80), at(0, 80), 0}}},
    {"ZeroLengthResult", 64, {{512, 512, Bytes{}, Bytes{}, 0}}},
    {"PacketSizeZeroPassesTheLengthOn", 0, {{100, 100, at(0, 100), at(0, 100), 0}}},
    {"ErrorsPassThroughAndKeptBytesComeFirst",
     1024,
     {{512, 1024, at(0, 600), at(0, 512), 88},
      {512, std::nullopt, kUnused, at(512, 88), 0},
      {512, 1024, fails(UsbTransferError::stall()), fails(UsbTransferError::stall()), 0},
      {512, 1024, fails(UsbTransferError::cancelled()), fails(UsbTransferError::cancelled()), 0},
      {512, 1024, at(600, 10), at(600, 10), 0}}},
    {"AZeroLengthReadLeavesKeptBytes",
     64,
     {{10, 64, at(0, 20), at(0, 10), 10},
      {0, std::nullopt, kUnused, Bytes{}, 10},
      {10, std::nullopt, kUnused, at(10, 10), 0}}},
    {"ATransferGivingMoreThanItsBufferIsAFault",
     64,
     {{10, 64, at(0, 65), fails(UsbTransferError::fault()), 0}}},
    {"ALengthThatCannotBeRoundedIsRefusedWithoutATransfer",
     64,
     {{kHuge, std::nullopt, kUnused, fails(UsbTransferError::invalid_argument()), 0}}},
};

class PacketReading : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketReading, SubmitsWholePacketsAndKeepsWhatWasNotAskedFor) {
    const PacketCase& c = GetParam();
    // One reader for every step, so kept() carries over between steps.
    PacketReader reader(c.packet);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const PacketStep& step = c.steps[i];
        std::optional<std::size_t> asked_buffer;
        const auto got =
            reader.read(step.ask, 37ms, [&](std::size_t length, std::chrono::milliseconds t) {
                EXPECT_FALSE(asked_buffer.has_value()) << "one transfer per read";
                EXPECT_EQ(t, 37ms);
                asked_buffer = length;
                return step.given;
            });
        // An expected nullopt means the read must have been served without calling the callback.
        EXPECT_EQ(asked_buffer, step.buffer) << "step " << i;
        EXPECT_EQ(got, step.expected) << "step " << i;
        EXPECT_EQ(reader.kept(), step.kept) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, PacketReading, testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketReading, TheBufferIsTheLeastWholeNumberOfPacketsThatHoldsTheAskedLength) {
    // The sizes include 1 and 2047, so rounding is checked for a size that is not a power of two.
    for (const std::uint16_t packet : {1, 8, 64, 512, 1024, 2047}) {
        const PacketReader reader(packet);
        for (std::size_t ask = 0; ask <= 3000; ++ask) {
            const auto buffer = reader.buffer_length(ask);
            ASSERT_TRUE(buffer.has_value());
            // Together the three checks pin the buffer to the least multiple of the packet size
            // that is at least the asked length. For example, packet 64 and ask 100 give 128, and
            // ask 0 gives 0.
            ASSERT_EQ(*buffer % packet, 0u) << packet << " " << ask;
            ASSERT_GE(*buffer, ask) << packet << " " << ask;
            ASSERT_LT(*buffer, ask + packet) << packet << " " << ask;
        }
    }
    // At the top of the range: kHuge - 1023 is the last whole number of 1024-byte packets.
    const PacketReader reader(1024);
    // kHuge is 2^64-1, so kHuge-1023 equals 2^64-1024, a multiple of 1024. Any larger ask would
    // round up to 2^64, which does not fit, so those asks give nullopt.
    EXPECT_EQ(reader.buffer_length(kHuge - 2046), kHuge - 1023);
    EXPECT_EQ(reader.buffer_length(kHuge - 1023), kHuge - 1023);
    EXPECT_EQ(reader.buffer_length(kHuge - 1022), std::nullopt);
    EXPECT_EQ(reader.buffer_length(kHuge), std::nullopt);
    // With packet size 0 nothing is rounded, so even the largest length passes through.
    EXPECT_EQ(PacketReader(0).buffer_length(kHuge), kHuge);
}

// Runs against the real system host. The test passes whether or not listing works and only
// requires a non-empty description when it fails.
TEST(SystemUsbHost, ListsOrFailsWithADescriptionButNeverCrashes) {
    auto& host = wren::adapter::usb::system_usb_host();
    for (int i = 0; i < 2; ++i) {  // a second listing reuses the library's set-up
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
        if (!listed) {
            EXPECT_FALSE(listed.error().description.empty());
        }
    }
}

// One device with a bulk OUT endpoint (0x01, 64), a bulk IN endpoint (0x81, 64) and an interrupt
// IN endpoint (0x83, 16); bit 0x80 marks IN. claim() lists, opens the only device and claims
// interface 0.
class FakeUsb : public testing::Test {
  protected:
    FakeUsb() {
        device = host.add_device(0x1209, 0xBEEF, "A1");
        device->add_endpoint({0x01, EndpointType::Bulk, 64});
        device->add_endpoint({0x81, EndpointType::Bulk, 64});
        device->add_endpoint({0x83, EndpointType::Interrupt, 16});
    }

    std::shared_ptr<wren::adapter::usb::UsbInterface> claim() {
        auto listed = host.list_devices(wren::adapter::usb::SerialQuery::all());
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
    // 0x02 is absent. 0x03 shares number 3 with 0x83 but asks for OUT, so it fails on direction.
    // 0x83 exists as interrupt, so asking for bulk fails on type.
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
    // 100 bytes go out as 64 and then the remaining 36. Once the queue is empty, the read times
    // out and reports cancelled. On these endpoints, 63 is refused because it is not a whole
    // number of 64-byte packets. A pushed error is returned by the next read.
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
    // Only this read expires. The later read that finds data is not counted, and the wait is at
    // least the 20 ms timeout.
    EXPECT_EQ(in->read(64, 20ms).error(), UsbTransferError::cancelled());
    device->push_in(0x81, std::vector<std::uint8_t>(8, 1));
    EXPECT_TRUE(in->read(64, 20ms).has_value());
    EXPECT_EQ(device->expired_reads(), 1u);
    EXPECT_GE(device->expired_read_time(), 20ms);
}

TEST_F(FakeUsb, AReadWaitingOnAnotherThreadGetsDataAndUnplugging) {
    auto itf = claim();
    auto in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));
    // The read blocks with a 10 s timeout until the other thread pushes, then returns just the 3
    // bytes even though 512 were asked.
    std::thread pusher([&] {
        std::this_thread::sleep_for(5ms);
        device->push_in(0x81, {1, 2, 3});
    });
    auto got = in->read(512, 10s);
    pusher.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3}));

    // After unplug, reads fail as disconnected and the device drops out of listings.
    device->unplug();
    EXPECT_EQ(in->read(512, 10s).error(), UsbTransferError::disconnected());
    EXPECT_TRUE(host.list_devices(wren::adapter::usb::SerialQuery::all())->empty());
}

TEST_F(FakeUsb, RecordsControlsAndWritesAndReleasesEveryHandle) {
    {
        auto itf = claim();
        // Scripts the first control transfer to fail as cancelled. The second, with nothing
        // scripted, returns the 12 bytes asked.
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
    // Three entries: both control_in calls, including the failed one, and the control_out, whose
    // data is at index 2.
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[2].data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(device->writes().at(0).endpoint, 0x01);
}

// The fake endpoint at packet level: each chunk is one transfer's worth in packets.
struct PacketLevelCase {
    const char* name;
    std::uint16_t packet;
    std::vector<std::size_t> chunks;  // sizes pushed in order, cut from one stream
    std::size_t ask;                  // what every read asks for
    std::vector<std::expected<std::size_t, UsbTransferError>> reads;
    bool intact;  // the bytes read are the stream, whole and in order
};

// Trace of the second case, with 1024-byte packets and 512 asked. The 560 chunk is one short
// packet: 512, then 48. The 1100 chunk is a 1024 packet plus 76: 512, 512, 76. Then the queue is
// empty and the read is cancelled. With 63 asked, the first 64-byte packet gives 63 and then 1.
// With packet size 0, the 20-byte chunk overflows a 10-byte read and is lost, so the stream is not
// intact.
const PacketLevelCase kPacketLevelCases[] = {
    {"AChunkOfThreePacketsIsReadPacketByPacket",
     64,
     {150},
     64,
     {64, 64, 22, std::unexpected(UsbTransferError::cancelled())},
     true},
    {"PacketsLongerThanAskedForAreKeptForTheNextRead",
     1024,
     {560, 1100},
     512,
     {512, 48, 512, 512, 76, std::unexpected(UsbTransferError::cancelled())},
     true},
    {"ChunksDoNotRunTogether", 64, {10, 10}, 64, {10, 10}, true},
    {"ALengthNotAWholeNumberOfPacketsIsTaken", 64, {100}, 63, {63, 1, 36}, true},
    {"AnEmptyChunkIsAZeroLengthPacket", 64, {0, 5}, 64, {0, 5}, true},
    {"APacketLongerThanTheBufferOverflows",
     0,  // no packet size to round to: the chunk goes as one packet
     {20, 8},
     10,
     {std::unexpected(UsbTransferError::fault()), 8},
     false},
};

class FakePacketLevel : public testing::TestWithParam<PacketLevelCase> {};

TEST_P(FakePacketLevel, DeliversTheStreamInPackets) {
    const PacketLevelCase& c = GetParam();
    sim::FakeUsbHost host;
    auto device = host.add_device(0x1209, 0xBEEF);
    device->add_endpoint({0x81, EndpointType::Bulk, c.packet, true});
    auto itf = (*(*host.open(host.list_devices(wren::adapter::usb::SerialQuery::all())->at(0)))
                     ->claim_interface(0));
    auto in = std::move(*itf->open_endpoint(0x81, EndpointType::Bulk));

    // pushed tracks the stream offset so that consecutive chunks continue one stream.
    std::size_t pushed = 0;
    for (const std::size_t n : c.chunks) {
        device->push_in(0x81, stream(pushed, n));
        pushed += n;
    }
    Bytes got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const auto read = in->read(c.ask, 10ms);
        // Each expected entry holds either the size of a successful read or the error it must
        // give.
        if (c.reads[i]) {
            ASSERT_TRUE(read.has_value())
                << "read " << i << ": " << format_usb_transfer_error(read.error());
            EXPECT_EQ(read->size(), *c.reads[i]) << "read " << i;
            got.insert(got.end(), read->begin(), read->end());
        } else {
            EXPECT_EQ(read.error(), c.reads[i].error()) << "read " << i;
        }
    }
    if (c.intact) {
        EXPECT_EQ(got, stream(0, pushed));
    }
    // By the end every pushed chunk must be used up, the overflowed one included, with no waiting.
    EXPECT_TRUE(device->wait_until_drained(0ms));
}

INSTANTIATE_TEST_SUITE_P(Reads, FakePacketLevel, testing::ValuesIn(kPacketLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
