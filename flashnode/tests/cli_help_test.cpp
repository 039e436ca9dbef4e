/*
 * Pins down the exact help, version and usage texts of the real flashnode definition, run through
 * parse_command_line on a terminal that never colours. A help or version request must end with
 * status 0, text on stdout only and no parsed record, even when the file is missing or other
 * arguments surround it. The program name in usage lines is the last component of the path the
 * program was started from, while the version line keeps the name flashnode. occurrences checks
 * that hidden aliases stay out of the help.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/definition.hpp"

namespace {

using flashnode::cli::ParseOutcome;
using flashnode::cli::Terminal;

Terminal plain_terminal() {
    // getenv finds no variable and neither stream is a terminal, so no styles enter the compared
    // texts.
    return Terminal{.getenv = [](std::string_view) { return std::optional<std::string>{}; },
                    .stdout_is_terminal = false,
                    .stderr_is_terminal = false};
}

// args must include the program path as its first element, since that path names the program in
// usage lines.
ParseOutcome run(std::vector<std::string> args) {
    return flashnode::cli::parse_command_line(args, plain_terminal());
}

// Written out by hand: every help text starts two columns after the widest entry
// ("      --delay-check-app <100US>"); hidden aliases appear nowhere.
const std::string kHelp =
    "CANopen bootloader firmware download tool (CiA 301/302 SDO)\n"
    "\n"
    "Usage: flashnode [OPTIONS] <FILE>\n"
    "\n"
    "Arguments:\n"
    "  <FILE>  Binary block file to download (.bin)\n"
    "\n"
    "Options:\n"
    "  -n, --node-id <NUM>            Target CANopen node ID (1\u2013127). Accepts -n or -N "
    "[default: 1]\n"
    "  -p, --program-number <NUM>     Application program slot number (subindex of "
    "0x1F50/0x1F51/0x1F57). Accepts -p or -P [default: 1]\n"
    "      --timeout <MS>             SDO response timeout in milliseconds [default: 500]\n"
    "      --delay <100US>            Poll delay between flash-status reads, in 100 \u00B5s units "
    "(default 500 = 50 ms) [default: 500]\n"
    "      --delay-check-app <100US>  Delay before checking if the application started, in 100 "
    "\u00B5s units (default 20000 = 2 s) [default: 20000]\n"
    "      --delay-check-bl <100US>   Delay before checking if the bootloader re-entered, in 100 "
    "\u00B5s units (default 20000 = 2 s) [default: 20000]\n"
    "      --sdoc-type <TYPE>         SDO transfer mode for large block downloads: 0 = segmented "
    "(default), 2 = block [default: 0]\n"
    "      --repeats <NUM>            Maximum retry count for flash-BUSY polling [default: "
    "200000]\n"
    "      --repeats-crc <NUM>        Maximum retry count for flash-CRC-BUSY polling [default: "
    "10000]\n"
    "      --tx-baseid <HEX>          SDO request (master\u2192node) COB-ID base (default 0x600) "
    "[default: 0x600]\n"
    "      --rx-baseid <HEX>          SDO response (node\u2192master) COB-ID base (default 0x580) "
    "[default: 0x580]\n"
    "      --vendor-id <HEX>          Vendor ID to validate (0 = skip check) [default: 0x0]\n"
    "      --product-code <HEX>       Product code to validate (0 = skip check) [default: 0x0]\n"
    "      --total-steps <NUM>        Total number of steps in a multi-step flash sequence (for "
    "progress display) [default: 0]\n"
    "      --current-step <NUM>       Current step number in a multi-step flash sequence "
    "[default: 0]\n"
    "      --blupdate-app             Load the bootloader-update application (mutually exclusive "
    "with --blupdate)\n"
    "      --blupdate                 Update the bootloader itself via the blupdate-app (mutually "
    "exclusive with --blupdate-app)\n"
    "      --adapter <ADAPTER>        CAN adapter backend: summit, wren, wren-net, apex, "
    "socketcan, or virtual [default: summit]\n"
    "      --port <PORT>              Adapter port / channel: Summit channel (e.g. \"1\"), "
    "SocketCAN interface (e.g. \"can0\"), or the W1: URI for wren-net. Ignored by "
    "wren/apex/virtual [default: 1]\n"
    "      --baud <BPS>               CAN bus baud rate in bits per second (e.g. 500000) "
    "[default: 500000]\n"
    "      --serial <SERIAL>          USB serial number to pin a specific Wren dongle or Apex "
    "module (optional; the first device found is used if omitted)\n"
    "  -h, --help                     Print help\n"
    "  -V, --version                  Print version\n";

struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    std::string out_text;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswersRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(AnswersRequest, OnStandardOutputWithStatus0) {
    const ParseOutcome outcome = run(GetParam().args);
    // A request ends the run, so no Cli record comes back.
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err_text, "");
    EXPECT_EQ(outcome.out_text, GetParam().out_text);
}

// Help is answered although --bogus follows it and no file is given, and -V wins over a file given
// before it.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, AnswersRequest,
    testing::Values(RequestCase{"LongHelp", {"flashnode", "--help"}, kHelp},
                    RequestCase{"ShortHelpIsTheSame", {"flashnode", "-h"}, kHelp},
                    RequestCase{
                        "HelpWithoutTheFileAndAfterOtherOptions",
                        {"/usr/local/bin/flashnode", "-n", "5", "--blupdate", "-h", "--bogus"},
                        kHelp},
                    RequestCase{"UsageNamesTheProgramFileAsStarted",
                                {"./tools/fn-1.exe", "--help"},
                                [] {
                                    std::string help = kHelp;
                                    const std::string from = "Usage: flashnode ";
                                    // Only the first 'Usage: flashnode ' is replaced; started as
                                    // './tools/fn-1.exe', the usage line reads 'Usage: fn-1.exe '
                                    // while the rest of the help is unchanged.
                                    help.replace(help.find(from), from.size(), "Usage: fn-1.exe ");
                                    return help;
                                }()},
                    RequestCase{"LongVersion", {"flashnode", "--version"}, "flashnode 0.2.0\n"},
                    RequestCase{"ShortVersion", {"/opt/fn", "f.bin", "-V"}, "flashnode 0.2.0\n"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search restarts one past each match, so overlapping matches count: 'aa' occurs twice in
    // 'aaa'.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(Help, NeverListsTheHiddenAliases) {
    const std::string help = run({"flashnode", "--help"}).out_text;
    // Only the help texts that say the aliases are accepted mention them.
    EXPECT_EQ(occurrences(help, "-N"), 1u);
    // -P appears only inside 'Accepts -p or -P', and --wren-serial, the hidden alias of --serial,
    // appears nowhere.
    EXPECT_EQ(occurrences(help, "-P"), 1u);
    EXPECT_EQ(occurrences(help, "wren-serial"), 0u);
}

TEST(Errors, UsageLineNamesTheProgramFileAsStarted) {
    // Errors name the program by the same rule: '/opt/tools/fn' gives 'Usage: fn'. A second file
    // is rejected with the usage line and no tip.
    const ParseOutcome outcome = run({"/opt/tools/fn", "f.bin", "g.bin"});
    EXPECT_EQ(outcome.err_text,
              "error: unexpected argument 'g.bin' found\n"
              "\n"
              "Usage: fn [OPTIONS] <FILE>\n"
              "\n"
              "For more information, try '--help'.\n");
}

}  // namespace
