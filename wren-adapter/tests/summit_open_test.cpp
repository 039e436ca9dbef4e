// Opening a summit adapter: channel failures as "adapter not found", and the hint to install
// the driver when the library cannot be loaded.
#include "summit/summit_open.hpp"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/fake_pcan.hpp"
#include "sim/virtual_clock.hpp"

namespace {

using testing::StartsWith;
using wren::adapter::AdapterError;
using wren::adapter::open_summit_adapter;
using wren::adapter::summit_open_failure_text;
using wren::adapter::summit::ChannelError;
using Kind = ChannelError::Kind;

// The fixed start of every text that carries the driver hint. The loader's or the channel's own
// text follows in parentheses.
const std::string kHintHead =
    "Summit driver library not found. Please install the PCANBasic driver:\n"
    "\u2022 macOS: https://www.mac-can.com\n"
    "\u2022 Windows: https://www.peak-system.com/PCAN-Basic.239.0.html\n";

// Reorders the arguments to open_summit_adapter (port and bit rate come before the library path).
// It passes a callback that always returns true.
std::expected<std::unique_ptr<wren::adapter::CanAdapter>, AdapterError> open(
    const std::string& library, std::string_view port, std::uint32_t bit_rate,
    sim::VirtualClock& clock) {
    return open_summit_adapter(port, bit_rate, library, clock, [] { return true; });
}

TEST(SummitOpen, AMissingLibraryGivesTheDriverHintWithTheLoadersText) {
    // A path that cannot exist, so the loader's "No such file" text appears verbatim after the
    // hint.
    const std::string library = "/nonexistent/flashnode/libpcanbasic.so";
    sim::VirtualClock clock;
    auto opened = open(library, "9", 33333, clock);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, AdapterError::Kind::NotFound);
    EXPECT_EQ(
        opened.error().detail,
        kHintHead + "(" + library + ": cannot open shared object file: No such file or directory)");
}

// The library found by the system's search, as the program loads it. Only meaningful where no
// PCAN-Basic library is installed.
TEST(SummitOpen, TheLibraryIsLookedForByItsFileNameOnTheSystemsSearchPath) {
    // Tries the same bare file name the program uses. If it loads, the failure cannot be produced,
    // so the handle is closed and the test skipped.
    if (void* installed = ::dlopen("libpcanbasic.so", RTLD_NOW)) {
        ::dlclose(installed);
        GTEST_SKIP() << "a PCAN-Basic library is installed here";
    }
    sim::VirtualClock clock;
    // The expected text shows the bare name with no directory, so where the library is found is
    // left to the loader's search path.
    auto opened = open(std::string(wren::adapter::summit::kPcanBasicLibrary), "1", 500000, clock);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(
        opened.error().detail,
        kHintHead + "(libpcanbasic.so: cannot open shared object file: No such file or directory)");
}

struct ChannelFailureCase {
    const char* port;
    std::uint32_t bit_rate;
    std::uint32_t initialize_status;
    const char* text;
};

class SummitOpenFailure : public testing::TestWithParam<ChannelFailureCase> {};

TEST_P(SummitOpenFailure, AChannelFailureIsNotFoundWithItsText) {
    const ChannelFailureCase& c = GetParam();
    sim::FakePcanLibrary fake;
    // The fake's Initialize returns this status. It is 0 (success) in every row but the last.
    fake->set_status(sim::FakePcanControl::Call::Initialize, c.initialize_status);
    sim::VirtualClock clock;
    auto opened = open(sim::FakePcanLibrary::path(), c.port, c.bit_rate, clock);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AdapterError::not_found(c.text));
}

// Port "9" gives "Unknown adapter device" even when the bit rate is also unsupported (third row),
// so the port failure wins. A good port with 33333 gives the bit-rate text. A good port and rate
// with Initialize status 0x1 gives "Could not open adapter interface".
INSTANTIATE_TEST_SUITE_P(
    Failures, SummitOpenFailure,
    testing::Values(ChannelFailureCase{"9", 500000, 0, "Unknown adapter device"},
                    ChannelFailureCase{"1", 33333, 0, "Unsupported baud rate"},
                    ChannelFailureCase{"9", 33333, 0, "Unknown adapter device"},
                    ChannelFailureCase{"1", 500000, 0x1, "Could not open adapter interface"}));

TEST(SummitOpen, OpensASummitAdapterOverTheChannel) {
    sim::FakePcanLibrary fake;
    sim::VirtualClock clock;
    auto opened = open(sim::FakePcanLibrary::path(), "4", 1000000, clock);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->name(), "Summit");
    // ElementsAre fixes the order and also rules out any other call to the library during the
    // open.
    EXPECT_THAT(fake->calls(), testing::ElementsAre("CAN_Initialize(0x54, 0x0014, 5, 0, 0)",
                                                    "CAN_GetValue(0x54, 3, 00000000, 4)"));
}

struct TextCase {
    ChannelError error;
    bool hint;
};

class SummitFailureText : public testing::TestWithParam<TextCase> {};

TEST_P(SummitFailureText, HintsAtTheDriverOnlyWhenTheTextTellsOfIt) {
    const TextCase& c = GetParam();
    // format_channel_error's output is what appears bare, or wrapped in parentheses after the
    // hint.
    const std::string text = wren::adapter::summit::format_channel_error(c.error);
    if (c.hint)
        EXPECT_EQ(summit_open_failure_text(c.error), kHintHead + "(" + text + ")");
    else
        EXPECT_EQ(summit_open_failure_text(c.error), text);
}

// The mixed-case "Cannot Open Shared object file" still gets the hint, so that match ignores case.
// "invalid ELF header" gets none, so not every load failure is hinted. A missing function is
// hinted. The channel kinds, with empty text, never are.
INSTANTIATE_TEST_SUITE_P(
    Texts, SummitFailureText,
    testing::Values(
        TextCase{{Kind::LibraryNotLoaded, "libPCBUSB.dylib: image not found"}, true},
        TextCase{{Kind::LibraryNotLoaded, "/opt/PCANBasic/lib.so: wrong ELF class"}, true},
        TextCase{{Kind::LibraryNotLoaded, "dlopen failed, but system did not report the error"},
                 true},
        TextCase{{Kind::LibraryNotLoaded, "x.so: Cannot Open Shared object file"}, true},
        TextCase{{Kind::LibraryNotLoaded, "The specified module could not be found."}, true},
        TextCase{{Kind::LibraryNotLoaded, "/lib/x.so: invalid ELF header"}, false},
        TextCase{{Kind::FunctionMissing, "/usr/lib/libpcanbasic.so has no function CAN_Write"},
                 true},
        TextCase{{Kind::InvalidChannel, {}}, false},
        TextCase{{Kind::UnsupportedBitRate, {}}, false}, TextCase{{Kind::OpenFailed, {}}, false}));

}  // namespace
