/*
 * Runs run_main in-process on argument lists and checks the exact text it writes and the status it
 * returns, for each way a run can end before or during adapter setup. The run helpers prepend the
 * program name, record out, err and their interleaving, and use a virtual clock, so timeouts pass
 * without real waiting. Parameterised suites cover option validation order and the UTF-8 display
 * of file paths, and fixed cases cover parser exits, adapter errors and the demo bus timeout.
 */
#include "run_main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using flashnode::RecordingStreams;

const std::string kRule(68, '-');
// Every run that gets past the parser prints this first, including runs that then fail option
// validation.
const std::string kBanner =
    kRule + "\nflashnode — CANopen bootloader firmware update tool v0.2.0\n" + kRule + "\n";

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    // The interleaved text of both streams, in the order it was written.
    std::string both;
};

// A terminal whose lookup returns nothing for every name, with both flags off. This keeps the
// output plain, with no environment-driven decoration.
flashnode::cli::Terminal plain_terminal() {
    return {[](std::string_view) { return std::optional<std::string>(); }, false, false};
}

RunResult run(std::vector<std::string> args, sim::VirtualClock& clock) {
    // run_main expects argv form, so the program name is put first.
    args.insert(args.begin(), "flashnode");
    RecordingStreams io;
    const int status = flashnode::run_main(args, {io, plain_terminal(), clock});
    return {status, io.out_text, io.err_text, io.both};
}

// A fresh virtual clock per call, for tests that do not need to read elapsed time.
RunResult run(std::vector<std::string> args) {
    sim::VirtualClock clock;
    return run(std::move(args), clock);
}

// Builds the ruled header block with the defaults an unset run shows, segmented SDO mode and
// 500000 bps, ending in the rule line that follows it.
std::string header(const std::string& adapter, const std::string& port, int node,
                   const std::string& file, const std::string& mode = "segmented",
                   unsigned baud = 500000) {
    return "Adapter : " + adapter + " (port " + port + ")\n" + "Node ID : " + std::to_string(node) +
           "\n" + "Baud    : " + std::to_string(baud) + " bps\n" + "File    : " + file + "\n" +
           "SDO mode: " + mode + "\n" + kRule + "\n";
}

struct ValidationCase {
    std::vector<std::string> args;
    std::string error;
};

class RejectsInvalidOptions : public testing::TestWithParam<ValidationCase> {};

TEST_P(RejectsInvalidOptions, AfterTheBannerWithStatusOne) {
    std::vector<std::string> args = GetParam().args;
    // Each case gets a file argument, so the parser accepts it and the failure comes from
    // validation, giving status 1 after the banner rather than status 2 from the parser.
    args.push_back("fw.bin");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Error: " + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, RejectsInvalidOptions,
    testing::Values(
        ValidationCase{{"--node-id", "0"}, "node ID must be in range 1–127, got 0"},
        ValidationCase{{"--node-id", "128"}, "node ID must be in range 1–127, got 128"},
        ValidationCase{{"--node-id", "255"}, "node ID must be in range 1–127, got 255"},
        ValidationCase{{"--tx-baseid", "0x"},
                       "--tx-baseid: invalid hex value 0x: cannot parse integer from empty string"},
        ValidationCase{{"--rx-baseid", "-1"},
                       "--rx-baseid: invalid decimal value -1: invalid digit found in string"},
        ValidationCase{{"--tx-baseid", "0x10000"}, "--tx-baseid: out of 16-bit range"},
        ValidationCase{{"--rx-baseid", "65536"}, "--rx-baseid: out of 16-bit range"},
        // Both bases are parsed before either is range-checked.
        ValidationCase{{"--tx-baseid", "0x10000", "--rx-baseid", "x"},
                       "--rx-baseid: invalid decimal value x: invalid digit found in string"},
        ValidationCase{
            {"--vendor-id", ""},
            "--vendor-id: invalid decimal value : cannot parse integer from empty string"},
        ValidationCase{{"--product-code", "0x100000000"},
                       "--product-code: invalid hex value 0x100000000: number too large to fit in "
                       "target type"},
        ValidationCase{{"--sdoc-type", "1"},
                       "--sdoc-type must be 0 (segmented) or 2 (block), got 1"},
        ValidationCase{{"--sdoc-type", "3"},
                       "--sdoc-type must be 0 (segmented) or 2 (block), got 3"},
        // The node id is checked first, the transfer type last.
        ValidationCase{{"--node-id", "0", "--tx-baseid", "zz", "--sdoc-type", "1"},
                       "node ID must be in range 1–127, got 0"},
        ValidationCase{{"--vendor-id", "q", "--sdoc-type", "1"},
                       "--vendor-id: invalid decimal value q: invalid digit found in string"}));

TEST(MainFlow, UnknownAdapterFailsAfterTheActionLineAndBeforeTheHeader) {
    // The adapter name is matched case-insensitively: "FOO" is reported as "foo". The failure
    // lands after the action line but before the header.
    const RunResult r = run({"--adapter", "FOO", "--blupdate", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Action: UPDATE BOOTLOADER\n");
    EXPECT_EQ(
        r.err,
        "Error: unknown adapter foo. Use 'summit', 'wren', 'wren-net', 'apex', 'socketcan' or "
        "'virtual'.\n");
}

TEST(MainFlow, ASocketCanOpenFailureEndsTheRunAfterTheHeader) {
    const RunResult r = run({"--adapter", "SocketCAN", "--port", "nocan0", "-n", "5", "--sdoc-type",
                             "2", "--blupdate-app", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Action: LOAD BOOTLOADER UPDATE APPLICATION\n" +
                         header("SocketCAN", "nocan0", 5, "fw.bin", "block"));
#if defined(__linux__)
    // The interface does not exist, or the system has no CAN support: either way the text
    // names the interface.
    EXPECT_THAT(r.err, testing::StartsWith("Error: failed to open adapter: adapter not found: "
                                           "SocketCAN interface nocan0: "));
    EXPECT_THAT(r.err, testing::EndsWith(")\n"));
#else
    EXPECT_EQ(r.err,
              "Error: failed to open adapter: adapter not found: SocketCAN is only available on "
              "Linux.\n");
#endif
}

struct PathShownCase {
    const char* name;
    std::string path;   // bytes as given on the command line
    std::string shown;  // what the header's file line shows
};

class FilePathInTheHeader : public testing::TestWithParam<PathShownCase> {};

// A path is bytes and is accepted as given, but the console only ever gets UTF-8.
TEST_P(FilePathInTheHeader, IsShownAsUtf8WithEachInvalidSequenceReplaced) {
    sim::VirtualClock clock;
    RecordingStreams io;
    const std::vector<std::string> args{"flashnode", "--adapter", "virtual", GetParam().path};
    // The header is all this test is about: the adapter fails to open right after it.
    const auto no_adapter = [](const wren::adapter::AdapterConfig&, std::uint32_t, bool,
                               common::Clock&)
        -> std::expected<std::unique_ptr<wren::adapter::CanAdapter>, wren::adapter::AdapterError> {
        return std::unexpected(wren::adapter::AdapterError::not_found("none"));
    };
    // This overload of the run context takes an explicit opener, which here always fails with
    // not_found, so the run stops right after the header.
    const int status = flashnode::run_main(args, {io, plain_terminal(), clock, no_adapter});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(io.out_text, kBanner + header("virtual", "1", 1, GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FilePathInTheHeader,
    testing::Values(
        PathShownCase{"ValidUtf8Unchanged", "fw-\u00E9\u2014.bin", "fw-\u00E9\u2014.bin"},
        PathShownCase{"LoneInvalidByte", "\xFF", "\uFFFD"},
        PathShownCase{"TruncatedSequenceIsOneReplacement", "a\xE2\x82.bin", "a\uFFFD.bin"},
        PathShownCase{"OverlongFormIsTwoReplacements", "/tmp/\xC0\xAF", "/tmp/\uFFFD\uFFFD"},
        PathShownCase{"Latin1Name", "fw-\xE9.bin", "fw-\uFFFD.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainFlow, ParserOutcomesEndTheRunBeforeTheBanner) {
    const RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "flashnode 0.2.0\n");
    EXPECT_EQ(version.err, "");

    // The parser refuses 300 with status 2 and no banner, whereas 128 and 255 pass the parser and
    // fail validation with status 1.
    const RunResult rejected = run({"--node-id", "300", "fw.bin"});
    EXPECT_EQ(rejected.status, 2);
    EXPECT_EQ(rejected.out, "");
    EXPECT_THAT(rejected.err,
                testing::StartsWith("error: invalid value '300' for '--node-id <NUM>'"));
}

// The demo bus answers every upload with a generic value, so the node never reports its
// bootloader: the run ends after the bootloader wait's 30 s, here in virtual time.
TEST(MainFlow, VirtualBusRunEndsInTheBootloaderTimeout) {
    sim::VirtualClock clock;
    const RunResult r = run({"--adapter", "virtual", "examples/demo.bin"}, clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + header("virtual", "1", 1, "examples/demo.bin") +
                         "Adapter opened: Virtual CAN (demo)\n"
                         "[flashnode] State: CheckBootloader (application running)\n"
                         "[flashnode] State: StartBootloader\n");
    const std::string text =
        "bootloader timeout: node did not enter the bootloader within the timeout window";
    EXPECT_EQ(r.err, "\n" + kRule + "\nFirmware download FAILED: " + text + "\n" + kRule +
                         "\nError: " + text + "\n");
    // 2 s before the bootloader check, then the 30 s limit.
    EXPECT_GE(clock.elapsed(), 32s);
    EXPECT_LT(clock.elapsed(), 34s);
}

}  // namespace
