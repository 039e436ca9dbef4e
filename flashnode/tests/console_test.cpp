/*
 * Pins the console output of the download tool byte for byte: the progress-bar line, the one-line
 * report for each download event, and the summary block. Each test writes into a RecordingStreams,
 * which gathers standard output and standard error as text and counts flushes. The tests then
 * compare what it gathered. DownloadEventReporter is built over a caller's last-total and finished
 * flag and changes them as events arrive, so the tests keep those as locals and check them
 * afterwards. Each parameter struct's name becomes the suffix of its test's name.
 */
#include "console.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "console_streams.hpp"

namespace {

using flashnode::DownloadEventReporter;
using flashnode::draw_progress_bar;
using flashnode::print_download_summary;
using flashnode::RecordingStreams;
using flashnode::core::DownloadEvent;
using flashnode::core::DownloadSummary;

// Appends `cell` n times. An n of zero yields an empty string, which is how a bar with no filled
// cells or no empty cells is built.
std::string repeat(std::string_view cell, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += cell;
    return s;
}

// The bar is always 36 cells wide: `filled` full-block cells, then light-shade cells for the rest,
// so `filled` runs from 0 to 36.
std::string bar_cells(std::size_t filled) {
    return repeat("\u2588", filled) + repeat("\u2591", 36 - filled);
}

TEST(ProgressBar, PinsTheWholeLineByteForByte) {
    RecordingStreams io;
    draw_progress_bar(io, 1, 3, false);
    EXPECT_EQ(io.out_text,
              "\r[flashnode] ["
              "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88"
              "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88" +
                  repeat("\xE2\x96\x91", 25) + "]  33%        1 / 3 bytes  ");
}

struct BarCase {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    // A finished bar ends its line with a newline. An unfinished one leaves the cursor on the
    // line, and the leading carriage return lets the next draw overwrite it.
    bool finish;
    std::size_t filled;
    const char* tail;  // everything after the bar's closing bracket
};

class DrawsProgressBar : public testing::TestWithParam<BarCase> {};

// Every draw writes only to standard output and flushes it exactly once.
TEST_P(DrawsProgressBar, WithPercentCellsAndCounts) {
    const BarCase& c = GetParam();
    RecordingStreams io;
    draw_progress_bar(io, c.done, c.total, c.finish);
    EXPECT_EQ(io.out_text, "\r[flashnode] [" + bar_cells(c.filled) + "]" + c.tail);
    EXPECT_TRUE(io.err_text.empty());
    EXPECT_EQ(io.flushes, 1);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The cases fit percent = done × 100 / total, rounded down, capped at 100, and 0 when the total is
// 0. Filled cells = percent × 36 / 100, rounded down: 999 of 1000 gives 99% and 35 cells, 2% gives
// 0 cells and 3% gives 1. The percent is right-aligned to four columns. Two spaces follow, then
// the done count right-aligned to seven columns, which wider counts grow past. Counts above the
// total print as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawsProgressBar,
    testing::Values(
        BarCase{"NothingOfNothing", 0, 0, true, 0, "   0%        0 / 0 bytes  \n"},
        BarCase{"OneThird", 1, 3, false, 11, "  33%        1 / 3 bytes  "},
        BarCase{"Complete", 332, 332, true, 36, " 100%      332 / 332 bytes  \n"},
        BarCase{"AboveTotalCapped", 500, 332, true, 36, " 100%      500 / 332 bytes  \n"},
        BarCase{"RoundsDownBelowTheEnd", 999, 1000, false, 35, "  99%      999 / 1000 bytes  "},
        BarCase{"TwoPercentNoCell", 2, 100, false, 0, "   2%        2 / 100 bytes  "},
        BarCase{"ThreePercentOneCell", 3, 100, false, 1, "   3%        3 / 100 bytes  "},
        BarCase{"Half", 50, 100, false, 18, "  50%       50 / 100 bytes  "},
        BarCase{"WideCountGrowsTheLine", 12345678, 20000000, false, 21,
                "  61%  12345678 / 20000000 bytes  "},
        // done × 100 overflows 64 bits here; the percent must still be exact.
        BarCase{"HugeCountsDoNotOverflow", kMax / 2, kMax, false, 17,
                "  49%  9223372036854775807 / 18446744073709551615 bytes  "},
        BarCase{"HugeCountsComplete", kMax, kMax, true, 36,
                " 100%  18446744073709551615 / 18446744073709551615 bytes  \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Flushing may fail on a closed pipe; the redraw must carry on as if it had worked.
class FailingFlushStreams final : public flashnode::ConsoleStreams {
  public:
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }
    // Reports every flush as failed but still counts it, so the test can see the drawer called it
    // and carried on.
    bool flush_out() override {
        ++flushes;
        return false;
    }
    std::string out_text;
    std::string err_text;
    int flushes = 0;
};

// Both finished draws reach the stream in full and both try a flush, so a failed flush neither
// stops nor changes the next line.
TEST(ProgressBar, IgnoresAFailedFlush) {
    FailingFlushStreams io;
    draw_progress_bar(io, 1, 1, true);
    draw_progress_bar(io, 1, 1, true);
    EXPECT_EQ(io.flushes, 2);
    EXPECT_EQ(io.out_text,
              repeat("\r[flashnode] [" + bar_cells(36) + "] 100%        1 / 1 bytes  \n", 2));
}

struct EventLineCase {
    const char* name;
    DownloadEvent event;
    const char* line;
};

class ReportsEvent : public testing::TestWithParam<EventLineCase> {};

// The locals start at 77 and false so the test can tell that a non-progress event leaves both
// untouched.
TEST_P(ReportsEvent, AsItsStateLine) {
    RecordingStreams io;
    std::uint64_t last_total = 77;
    bool bar_finished = false;
    DownloadEventReporter report(io, last_total, bar_finished);
    report(GetParam().event);
    EXPECT_EQ(io.out_text, GetParam().line);
    EXPECT_TRUE(io.err_text.empty());
    EXPECT_EQ(last_total, 77u);
    EXPECT_FALSE(bar_finished);
}

// State names print as given, whatever their length. CheckBootloader's flag picks the bootloader
// or application wording. The 32-bit values print as 0x and eight upper-case, zero-padded hex
// digits, so 0x0000abcd shows as 0x0000ABCD.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportsEvent,
    testing::Values(EventLineCase{"State",
                                  {DownloadEvent::State{"ClearFlash"}},
                                  "[flashnode] State: ClearFlash\n"},
                    EventLineCase{"StateLongName",
                                  {DownloadEvent::State{"DelayCheckReenterBootloader"}},
                                  "[flashnode] State: DelayCheckReenterBootloader\n"},
                    EventLineCase{"InBootloader",
                                  {DownloadEvent::CheckBootloader{true}},
                                  "[flashnode] State: CheckBootloader (bootloader running)\n"},
                    EventLineCase{"InApplication",
                                  {DownloadEvent::CheckBootloader{false}},
                                  "[flashnode] State: CheckBootloader (application running)\n"},
                    EventLineCase{"ApplicationWorking",
                                  {DownloadEvent::ApplicationWorking{0xDEADBEEF}},
                                  "[flashnode] State: Application working (0xDEADBEEF)\n"},
                    EventLineCase{"ApplicationWorkingLeadingZeros",
                                  {DownloadEvent::ApplicationWorking{0x00000191}},
                                  "[flashnode] State: Application working (0x00000191)\n"},
                    EventLineCase{"BootloaderReentered",
                                  {DownloadEvent::BootloaderReentered{0x10000000}},
                                  "[flashnode] State: Bootloader re-entered (0x10000000)\n"},
                    EventLineCase{"BootloaderReenteredLeadingZeros",
                                  {DownloadEvent::BootloaderReentered{0x0000abcd}},
                                  "[flashnode] State: Bootloader re-entered (0x0000ABCD)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportsProgress, TracksTheLastTotalAndFinishesOnlyAtTheTotal) {
    RecordingStreams io;
    std::uint64_t last_total = 0;
    bool bar_finished = false;
    DownloadEventReporter report(io, last_total, bar_finished);

    // 116 × 100 / 332 = 34.9, so 34%, and 34 × 36 / 100 gives 12 cells. The done count is below
    // the total, so there is no newline and the flag stays false.
    report({DownloadEvent::Progress{116, 332}});
    EXPECT_EQ(last_total, 332u);
    EXPECT_FALSE(bar_finished);
    EXPECT_EQ(io.out_text, "\r[flashnode] [" + bar_cells(12) + "]  34%      116 / 332 bytes  ");

    report({DownloadEvent::Progress{332, 332}});
    EXPECT_TRUE(bar_finished);
    EXPECT_EQ(io.out_text.back(), '\n');

    // A later short event redraws without a newline but never clears the flag.
    io.out_text.clear();
    // 10 of 400 is 2%, so no filled cell. last_total follows each event's total.
    report({DownloadEvent::Progress{10, 400}});
    EXPECT_EQ(last_total, 400u);
    EXPECT_TRUE(bar_finished);
    EXPECT_EQ(io.out_text, "\r[flashnode] [" + bar_cells(0) + "]   2%       10 / 400 bytes  ");
    // One flush per progress event, three in all.
    EXPECT_EQ(io.flushes, 3);
}

// With a total of 0 the percent is 0, yet done equals the total, so the bar counts as finished and
// its line ends with a newline. last_total drops from 9 to 0.
TEST(ReportsProgress, EmptyTotalCountsAsFinished) {
    RecordingStreams io;
    std::uint64_t last_total = 9;
    bool bar_finished = false;
    flashnode::report_download_event(io, {DownloadEvent::Progress{0, 0}}, last_total, bar_finished);
    EXPECT_EQ(last_total, 0u);
    EXPECT_TRUE(bar_finished);
    EXPECT_EQ(io.out_text, "\r[flashnode] [" + bar_cells(0) + "]   0%        0 / 0 bytes  \n");
}

// The reporter converts to a DownloadEventCallback. 332 of 337 is 98%, still below the total, so
// the line stays open and the flag stays false.
TEST(ReportsProgress, StaysShortWhenStrayBytesKeepDoneBelowTotal) {
    RecordingStreams io;
    std::uint64_t last_total = 0;
    bool bar_finished = false;
    flashnode::core::DownloadEventCallback callback =
        DownloadEventReporter(io, last_total, bar_finished);
    callback({DownloadEvent::Progress{332, 337}});
    EXPECT_EQ(last_total, 337u);
    EXPECT_FALSE(bar_finished);
    EXPECT_NE(io.out_text.back(), '\n');
}

struct SummaryCase {
    const char* name;
    DownloadSummary summary;
    const char* body;  // the four lines between the title's rules and the closing rule
};

class PrintsSummary : public testing::TestWithParam<SummaryCase> {};

// The block is a rule, the title, a rule, the four body lines and a closing rule, all on standard
// output.
TEST_P(PrintsSummary, AsTheSummaryBlock) {
    RecordingStreams io;
    print_download_summary(io, GetParam().summary);
    const std::string rule(flashnode::kRule);
    EXPECT_EQ(io.out_text, rule + "Download Summary\n" + rule + GetParam().body + rule);
    EXPECT_TRUE(io.err_text.empty());
}

// The bootloader version is a 32-bit value shown as four dot-separated bytes, most significant
// first and unsigned, so 0xC8FF0A00 gives 200.255.10.0. No version gives N/A, while 0 gives
// 0.0.0.0. A missing application version prints as unknown, but an empty one prints as empty text.
INSTANTIATE_TEST_SUITE_P(
    Summaries, PrintsSummary,
    testing::Values(
        SummaryCase{"Everything", DownloadSummary{"1.0", "2.0", 0x01020304, 2},
                    "  Bootloader version : 1.2.3.4\n"
                    "  Application (old)  : 1.0\n"
                    "  Application (new)  : 2.0\n"
                    "  Blocks written     : 2\n"},
        SummaryCase{"HighByteShownUnsigned", DownloadSummary{std::nullopt, "v3", 0xC8FF0A00, 0},
                    "  Bootloader version : 200.255.10.0\n"
                    "  Application (old)  : unknown\n"
                    "  Application (new)  : v3\n"
                    "  Blocks written     : 0\n"},
        SummaryCase{"NothingKnown",
                    DownloadSummary{std::nullopt, std::nullopt, std::nullopt, 4294967295u},
                    "  Bootloader version : N/A\n"
                    "  Application (old)  : unknown\n"
                    "  Application (new)  : unknown\n"
                    "  Blocks written     : 4294967295\n"},
        SummaryCase{"EmptyVersionTextIsShownEmpty", DownloadSummary{"", "", 0, 1},
                    "  Bootloader version : 0.0.0.0\n"
                    "  Application (old)  : \n"
                    "  Application (new)  : \n"
                    "  Blocks written     : 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
