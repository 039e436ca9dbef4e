// The PCAN-Basic channel against the fake libpcanbasic.so, through the real loader.
#include "summit/pcan_channel.hpp"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/fake_pcan.hpp"
#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using wren::adapter::AdapterFrame;
using wren::adapter::FrameId;
using wren::adapter::summit::ChannelError;
using wren::adapter::summit::format_channel_error;
using wren::adapter::summit::PcanChannel;
using Kind = ChannelError::Kind;

// No file exists at this path, so the loader fails.
constexpr const char* kMissingLibrary = "/nonexistent/flashnode/libpcanbasic.so";

// Builds the fake's log line for an initialisation, with the handle as two hex digits and the
// bit-rate code as four. For example, (0x51, 0x001C) gives "CAN_Initialize(0x51, 0x001C, 5, 0,
// 0)".
std::string initialize_call(std::uint16_t handle, std::uint16_t code) {
    return fmt::format("CAN_Initialize(0x{:02X}, 0x{:04X}, 5, 0, 0)", handle, code);
}

// RTLD_NOLOAD returns a handle only if the library is already loaded, and never loads it. The
// dlclose gives back the reference that this dlopen took, so the check leaves the load count
// unchanged.
bool library_loaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

class Channel : public testing::Test {
  protected:
    // Defaults to port "1" at 500000, which gives handle 0x51 and code 0x001C.
    std::expected<PcanChannel, ChannelError> open(std::string_view port = "1",
                                                  std::uint32_t bit_rate = 500000) {
        return PcanChannel::open(sim::FakePcanLibrary::path(), port, bit_rate);
    }

    sim::FakePcanLibrary fake_;
    sim::VirtualClock clock_;
};

struct PortCase {
    const char* port;
    // A valid port maps to 0x50 plus its digit.
    std::uint16_t handle;  // 0: names no channel
};

class ChannelPort : public Channel, public testing::WithParamInterface<PortCase> {};

// A bad port is refused before any library call is made. A good port initialises its handle at the
// 500000 code.
TEST_P(ChannelPort, MapsThePortTextToAUsbChannelHandle) {
    const PortCase c = GetParam();
    auto channel = open(c.port);
    if (c.handle == 0) {
        ASSERT_FALSE(channel.has_value());
        EXPECT_EQ(channel.error().kind, Kind::InvalidChannel);
        EXPECT_EQ(format_channel_error(channel.error()), "Unknown adapter device");
        EXPECT_THAT(fake_->calls(), testing::IsEmpty());
        return;
    }
    ASSERT_TRUE(channel.has_value()) << format_channel_error(channel.error());
    EXPECT_EQ(channel->handle(), c.handle);
    EXPECT_EQ(fake_->calls().at(0), initialize_call(c.handle, 0x001C));
}

// Only a single digit from 1 to 8 is accepted, and the empty text means port 1. Zero, 9, a leading
// zero, two digits, letters and surrounding spaces are all refused.
INSTANTIATE_TEST_SUITE_P(Ports, ChannelPort,
                         testing::Values(PortCase{"", 0x51}, PortCase{"1", 0x51},
                                         PortCase{"2", 0x52}, PortCase{"5", 0x55},
                                         PortCase{"8", 0x58}, PortCase{"9", 0}, PortCase{"0", 0},
                                         PortCase{"01", 0}, PortCase{"10", 0}, PortCase{"a", 0},
                                         PortCase{" 1", 0}, PortCase{"1 ", 0}));

struct BitRateCase {
    std::uint32_t bit_rate;
    std::uint16_t code;  // 0: unsupported
};

class ChannelBitRate : public Channel, public testing::WithParamInterface<BitRateCase> {};

// Port "3" gives handle 0x53, so only the bit-rate code changes between the cases.
TEST_P(ChannelBitRate, InitialisesWithTheBitRatesCode) {
    const BitRateCase c = GetParam();
    auto channel = open("3", c.bit_rate);
    if (c.code == 0) {
        ASSERT_FALSE(channel.has_value());
        EXPECT_EQ(format_channel_error(channel.error()), "Unsupported baud rate");
        EXPECT_THAT(fake_->calls(), testing::IsEmpty());
        return;
    }
    ASSERT_TRUE(channel.has_value()) << format_channel_error(channel.error());
    EXPECT_EQ(fake_->calls().at(0), initialize_call(0x53, c.code));
}

// Nine bit rates are supported, each with its own code. Near misses such as 33333 and 125001 are
// refused with no library call, and so are 0 and the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(BitRates, ChannelBitRate,
                         testing::Values(BitRateCase{10000, 0x672F}, BitRateCase{20000, 0x532F},
                                         BitRateCase{50000, 0x472F}, BitRateCase{100000, 0x432F},
                                         BitRateCase{125000, 0x031C}, BitRateCase{250000, 0x011C},
                                         BitRateCase{500000, 0x001C}, BitRateCase{800000, 0x0016},
                                         BitRateCase{1000000, 0x0014}, BitRateCase{33333, 0},
                                         BitRateCase{0, 0}, BitRateCase{125001, 0},
                                         BitRateCase{0xFFFFFFFF, 0}));

// Both the port and the bit rate are bad here, and the port error is the one reported.
TEST_F(Channel, JudgesThePortBeforeTheBitRate) {
    auto channel = open("9", 33333);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, Kind::InvalidChannel);
}

// With the library missing, the loader error wins even though the port and the bit rate are also
// bad.
TEST(ChannelLoad, LoadsTheLibraryBeforeJudgingPortOrBitRate) {
    auto channel = PcanChannel::open(kMissingLibrary, "9", 33333);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, Kind::LibraryNotLoaded);
    // The loader's own text.
    EXPECT_EQ(format_channel_error(channel.error()),
              std::string(kMissingLibrary) +
                  ": cannot open shared object file: No such file or directory");
}

TEST(ChannelLoad, ALibraryLackingAFunctionIsRefusedByName) {
    // This build of the fake lacks CAN_Uninitialize. The open names the missing function and
    // leaves the library unloaded.
    const std::string path = FAKE_PCANBASIC_INCOMPLETE_PATH;
    auto channel = PcanChannel::open(path, "1", 500000);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, Kind::FunctionMissing);
    EXPECT_EQ(format_channel_error(channel.error()), path + " has no function CAN_Uninitialize");
    EXPECT_FALSE(library_loaded(path));
}

// Opening makes exactly two calls: the initialisation, then a read of parameter 3 into a 4-byte
// buffer. Leaving the scope adds the uninitialise call as the third.
TEST_F(Channel, OpensWithHardwareTypeFiveAndReadsTheReceiveEventParameter) {
    {
        auto channel = open("2", 250000);
        ASSERT_TRUE(channel.has_value());
        EXPECT_THAT(fake_->calls(), ElementsAre(initialize_call(0x52, 0x011C),
                                                "CAN_GetValue(0x52, 3, 00000000, 4)"));
    }
    EXPECT_EQ(fake_->calls().back(), "CAN_Uninitialize(0x52)");
    EXPECT_EQ(fake_->calls().size(), 3u);
}

TEST_F(Channel, AFailedInitialisationIsReportedAndNothingIsUninitialised) {
    // The initialisation fails with status 0x4000. Since no channel was opened, the open makes no
    // uninitialise call.
    fake_->set_status(sim::FakePcanControl::Call::Initialize, 0x4000);
    auto channel = open();
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(format_channel_error(channel.error()), "Could not open adapter interface");
    EXPECT_THAT(fake_->calls(), ElementsAre(initialize_call(0x51, 0x001C)));
}

TEST_F(Channel, AFailedValueReadReleasesTheInitialisedChannel) {
    // The channel was already initialised when the value read failed, so the open releases it
    // before reporting the error.
    fake_->set_status(sim::FakePcanControl::Call::GetValue, 0x1);
    auto channel = open();
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(format_channel_error(channel.error()), "Could not open adapter interface");
    EXPECT_THAT(fake_->calls(),
                ElementsAre(initialize_call(0x51, 0x001C), "CAN_GetValue(0x51, 3, 00000000, 4)",
                            "CAN_Uninitialize(0x51)"));
}

// No test handle keeps the fake loaded here, so its presence shows who holds it.
TEST(ChannelLoad, UnloadsTheLibraryWhenDestroyedAndAfterAFailedOpen) {
    const std::string path = sim::FakePcanLibrary::path();
    ASSERT_FALSE(library_loaded(path));
    {
        auto channel = PcanChannel::open(path, "1", 125000);
        ASSERT_TRUE(channel.has_value());
        // The moved-to channel keeps the library loaded. Once both objects leave the scope,
        // nothing holds it.
        PcanChannel moved = std::move(*channel);
        EXPECT_TRUE(library_loaded(path));
    }
    EXPECT_FALSE(library_loaded(path));

    // Port 9 is refused after the library has been loaded, and the failed open unloads it again.
    EXPECT_FALSE(PcanChannel::open(path, "9", 125000).has_value());
    EXPECT_FALSE(library_loaded(path));
}

// The channel polls every 10 µs, so 1 ms holds 100 polls, from 0 to 990 µs. It then reports the
// time-out text with the clock at exactly 1 ms.
TEST_F(Channel, ReadTimesOutAfterPollingEveryTenMicroseconds) {
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    const auto start = clock_.now();
    auto frame = channel->read(clock_, 1ms);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(format_channel_error(frame.error()), "The read operation timed out");
    EXPECT_EQ(clock_.now() - start, 1ms);
    EXPECT_EQ(fake_->reads(), 100u);  // at 0, 10, ..., 990 µs
}

// Even with no time to wait, each read polls once. The first poll finds the queued frame; the
// second finds nothing and fails, for two reads in all.
TEST_F(Channel, AZeroTimeOutStillPollsOnce) {
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    fake_->queue_read(sim::kPcanOk, {0x181, sim::kPcanStandard, 1, {7}});
    auto frame = channel->read(clock_, 0ns);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->id, FrameId::standard(0x181));

    EXPECT_FALSE(channel->read(clock_, 0ns).has_value());
    EXPECT_EQ(fake_->reads(), 2u);
}

// Three empty polls come at 0, 10 and 20 µs, and the fourth poll, at 30 µs, gets the frame.
TEST_F(Channel, AMessageAfterEmptyPollsArrivesWithinTheTimeOut) {
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    for (int i = 0; i < 3; ++i)
        fake_->queue_read(sim::kPcanQueueEmpty);
    fake_->queue_read(sim::kPcanOk, {0x1FFFFFFF, sim::kPcanExtended, 8, {1, 2, 3, 4, 5, 6, 7, 8}});
    const auto start = clock_.now();
    auto frame = channel->read(clock_, 1s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (AdapterFrame{FrameId::extended(0x1FFFFFFF), {1, 2, 3, 4, 5, 6, 7, 8}, 8}));
    EXPECT_EQ(clock_.now() - start, 30us);
}

struct MessageCase {
    const char* what;
    std::uint32_t status;
    sim::FakePcanMessage message;
    bool accepted;
    AdapterFrame frame;
};

class ChannelRead : public Channel, public testing::WithParamInterface<MessageCase> {};

// A message the channel rejects ends the read on its first poll instead of polling until the
// time-out. An accepted message keeps only its first length bytes.
TEST_P(ChannelRead, AcceptsOnlyDataFramesItsFrameCanCarry) {
    const MessageCase& c = GetParam();
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    fake_->queue_read(c.status, c.message);
    auto frame = channel->read(clock_, 1s);
    if (!c.accepted) {
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(format_channel_error(frame.error()), "Unable to receive message");
        EXPECT_EQ(fake_->reads(), 1u);  // at once, no waiting
        return;
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, c.frame);
}

// Only the first three bytes matter. The 0xEE filler would show if bytes beyond the length were
// copied.
constexpr std::array<std::uint8_t, 8> kGarbage = {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// The id limits are 0x7FF for standard frames and 0x1FFFFFFF with the extended flag 0x02. Remote,
// status, flexible-data-rate and error-frame flags are refused, and so are lengths above eight and
// any nonzero read status.
INSTANTIATE_TEST_SUITE_P(
    Messages, ChannelRead,
    testing::Values(
        MessageCase{"standard",
                    0,
                    {0x7FF, 0x00, 3, kGarbage},
                    true,
                    {FrameId::standard(0x7FF), {1, 2, 3}, 3}},
        MessageCase{"empty", 0, {0x000, 0x00, 0, kGarbage}, true, {FrameId::standard(0), {}, 0}},
        MessageCase{"standard id too large", 0, {0x800, 0x00, 8, kGarbage}, false, {}},
        MessageCase{"extended",
                    0,
                    {0x600, 0x02, 8, kGarbage},
                    true,
                    {FrameId::extended(0x600), kGarbage, 8}},
        MessageCase{"extended id too large", 0, {0x20000000, 0x02, 8, kGarbage}, false, {}},
        MessageCase{"remote", 0, {0x181, sim::kPcanRemote, 0, {}}, false, {}},
        MessageCase{"extended remote", 0, {0x181, 0x03, 0, {}}, false, {}},
        MessageCase{"status", 0, {0x0, sim::kPcanStatus, 4, {}}, false, {}},
        MessageCase{"flexible data rate", 0, {0x181, 0x04, 8, {}}, false, {}},
        MessageCase{"error frame", 0, {0x181, 0x40, 8, {}}, false, {}},
        MessageCase{"length beyond eight", 0, {0x181, 0x00, 9, kGarbage}, false, {}},
        MessageCase{"read error", 0x1, {0x181, 0x00, 8, kGarbage}, false, {}},
        MessageCase{"bus off", 0x10, {}, false, {}}),
    [](const testing::TestParamInfo<MessageCase>& info) {
        // Parameter names in the test suite may hold only letters, digits and underscores. So
        // "standard id too large" becomes "standard_id_too_large".
        std::string name = info.param.what;
        for (char& ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Writes zero the bytes beyond the frame's length: kGarbage at length 3 is written as {1, 2, 3, 0,
// 0, 0, 0, 0}. The extended frame is written with flag 0x02.
TEST_F(Channel, WritesTheRecordOfAStandardFrameWithZerosBeyondItsLength) {
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE(channel->write({FrameId::standard(0x605), kGarbage, 3}).has_value());
    ASSERT_TRUE(
        channel->write({FrameId::extended(0x1FFFFFFF), {8, 7, 6, 5, 4, 3, 2, 1}, 8}).has_value());
    EXPECT_THAT(fake_->writes(),
                ElementsAre(sim::FakePcanMessage{0x605, 0x00, 3, {1, 2, 3, 0, 0, 0, 0, 0}},
                            sim::FakePcanMessage{0x1FFFFFFF, 0x02, 8, {8, 7, 6, 5, 4, 3, 2, 1}}));
    EXPECT_EQ(fake_->calls().back(), "CAN_Write(0x51)");
}

TEST_F(Channel, AFailedWriteIsReported) {
    auto channel = open();
    ASSERT_TRUE(channel.has_value());
    // Only the next write fails, with status 0x4. The write after it succeeds, so one failed write
    // does not leave the channel unusable.
    fake_->fail_writes(1, 0x4);
    auto written = channel->write({FrameId::standard(0x605), {}, 8});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(format_channel_error(written.error()), "Unable to send message");
    EXPECT_TRUE(channel->write({FrameId::standard(0x605), {}, 8}).has_value());
}

}  // namespace
