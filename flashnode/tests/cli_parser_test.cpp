/*
 * Runs whole flashnode command lines through parse_command_line on a colourless terminal and
 * compares each result with exact expectations. Accepted lines must give status 0, no text and a
 * Cli equal to defaults_for("f.bin") after the case's expect lambda edits it. Rejected lines must
 * give status 2, nothing on stdout and an exact stderr text built by value_error, usage_error or
 * tip_error. The rejected cases fall into four suites that share one fixture. The last tests call
 * format_cli_error and read_cli directly, filling Matches by hand, to check how missing or wrongly
 * typed values are reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/definition.hpp"

namespace {

using flashnode::cli::Cli;
using flashnode::cli::ParseOutcome;
using flashnode::cli::Terminal;

// No colour anywhere: the plain texts.
Terminal plain_terminal() {
    // Every variable is unset and neither stream is a terminal, so every expected text is
    // unstyled.
    return Terminal{.getenv = [](std::string_view) { return std::optional<std::string>{}; },
                    .stdout_is_terminal = false,
                    .stderr_is_terminal = false};
}

ParseOutcome parse(std::vector<std::string> args) {
    // args is taken by value, so prepending the program name leaves the case's own list untouched;
    // cases list only the arguments after it.
    args.insert(args.begin(), "flashnode");
    // The prepended name also feeds the usage line, which is why rejected texts read 'Usage:
    // flashnode'.
    return flashnode::cli::parse_command_line(args, plain_terminal());
}

// The record a bare file must produce: numbers as integers, the hex settings still as their
// default texts, both mode flags off and serial absent. The values match the [default: ...]
// entries of the help.
Cli defaults_for(std::string file) {
    return Cli{.input_file = std::move(file),
               .node_id = 1,
               .program_number = 1,
               .timeout = 500,
               .delay = 500,
               .delay_check_app = 20000,
               .delay_check_bl = 20000,
               .sdoc_type = 0,
               .repeats = 200000,
               .repeats_crc = 10000,
               .tx_baseid = "0x600",
               .rx_baseid = "0x580",
               .vendor_id = "0x0",
               .product_code = "0x0",
               .total_steps = 0,
               .current_step = 0,
               .blupdate_app = false,
               .blupdate = false,
               .adapter = "summit",
               .port = "1",
               .baud = 500000,
               .serial = std::nullopt};
}

// ---- accepted command lines ----

struct AcceptCase {
    // Becomes the generated test name.
    const char* name;
    std::vector<std::string> args;
    std::function<void(Cli&)> expect;  // changes to the defaults for "f.bin"
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class AcceptsCommandLine : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptsCommandLine, IntoTheExpectedRecord) {
    const ParseOutcome outcome = parse(GetParam().args);
    // Streaming both texts shows the parser's own message when a line that should pass is
    // rejected.
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.err_text << outcome.out_text;
    EXPECT_EQ(outcome.exit_status, 0);
    // An accepted line prints nothing on either stream.
    EXPECT_EQ(outcome.out_text, "");
    EXPECT_EQ(outcome.err_text, "");
    Cli expected = defaults_for("f.bin");
    // A null expect is an empty std::function, which tests false, so the defaults stand unchanged.
    if (GetParam().expect)
        GetParam().expect(expected);
    // Comparing the whole record also catches a value landing in the wrong field.
    EXPECT_EQ(*outcome.cli, expected);
}

// Shared by every case that sets the node ID to 5 through some other spelling.
const auto node_5 = [](Cli& c) { c.node_id = 5; };

// One option in every spelling: separate, joined with '=', attached to the short name, and the
// same three through the hidden -N alias; all must give the same record.
INSTANTIATE_TEST_SUITE_P(
    Parser, AcceptsCommandLine,
    testing::Values(
        AcceptCase{"FileAloneTakesEveryDefault", {"f.bin"}, nullptr},
        AcceptCase{"LongSeparate", {"--node-id", "5", "f.bin"}, node_5},
        AcceptCase{"LongJoined", {"--node-id=5", "f.bin"}, node_5},
        AcceptCase{"ShortSeparate", {"-n", "5", "f.bin"}, node_5},
        AcceptCase{"ShortJoined", {"-n=5", "f.bin"}, node_5},
        AcceptCase{"ShortAttached", {"-n5", "f.bin"}, node_5},
        AcceptCase{"HiddenShortAliasSeparate", {"-N", "5", "f.bin"}, node_5},
        AcceptCase{"HiddenShortAliasJoined", {"-N=5", "f.bin"}, node_5},
        AcceptCase{"HiddenShortAliasAttached", {"-N5", "f.bin"}, node_5},
        AcceptCase{
            "ProgramNumberAlias", {"f.bin", "-P", "3"}, [](Cli& c) { c.program_number = 3; }},
        AcceptCase{"LeadingZerosAndPlusSign",
                   {"f.bin", "-n", "007", "-p", "+2"},
                   [](Cli& c) {
                       // '007' and '+2' read as 7 and 2: leading zeros and a plus sign are
                       // allowed.
                       c.node_id = 7;
                       c.program_number = 2;
                   }},
        // The parser accepts the whole u8 range; the main flow narrows it.
        AcceptCase{
            "NodeIdZeroPassesTheParser", {"f.bin", "-n", "0"}, [](Cli& c) { c.node_id = 0; }},
        AcceptCase{
            "NodeId255PassesTheParser", {"f.bin", "-n", "255"}, [](Cli& c) { c.node_id = 255; }},
        AcceptCase{"TimeoutTakesTheWholeU64Range",
                   {"f.bin", "--timeout", "18446744073709551615"},
                   [](Cli& c) { c.timeout = 18446744073709551615u; }},
        AcceptCase{"BaudTakesTheWholeU32Range",
                   {"f.bin", "--baud=4294967295"},
                   [](Cli& c) { c.baud = 4294967295u; }},
        AcceptCase{
            "SerialByItsName", {"f.bin", "--serial", "AB12"}, [](Cli& c) { c.serial = "AB12"; }},
        AcceptCase{"SerialByItsHiddenAlias",
                   {"f.bin", "--wren-serial=AB12"},
                   [](Cli& c) { c.serial = "AB12"; }},
        AcceptCase{"TextIsKeptUnchanged",
                   {"f.bin", "--port", " can0 ", "--adapter", ""},
                   [](Cli& c) {
                       // Text values are stored exactly as given, spaces and the empty string
                       // included; checking them is left to the main flow.
                       c.port = " can0 ";
                       c.adapter = "";
                   }},
        AcceptCase{"HyphenTextThatIsNoOptionIsAValue",
                   {"f.bin", "--port", "-x"},
                   [](Cli& c) { c.port = "-x"; }},
        AcceptCase{"HexTextIsLeftToTheMainFlow",
                   {"f.bin", "--tx-baseid", "0x1000"},
                   [](Cli& c) { c.tx_baseid = "0x1000"; }},
        AcceptCase{"OneModeFlag", {"--blupdate", "f.bin"}, [](Cli& c) { c.blupdate = true; }},
        AcceptCase{"FileAfterDoubleDash",
                   {"-n", "5", "--", "-weird.bin"},
                   [](Cli& c) {
                       // After '--' nothing is an option, so '-weird.bin' becomes the file
                       // although it starts with a hyphen.
                       c.node_id = 5;
                       c.input_file = "-weird.bin";
                   }},
        AcceptCase{"LoneHyphenIsAFile", {"-"}, [](Cli& c) { c.input_file = "-"; }},
        // File names on this platform are bytes, not necessarily UTF-8.
        AcceptCase{
            "FileNameNeedNotBeUtf8", {"f\xff.bin"}, [](Cli& c) { c.input_file = "f\xff.bin"; }},
        AcceptCase{"EveryOptionLandsInItsField",
                   {"-n",
                    "9",
                    "-p",
                    "2",
                    "--timeout",
                    "750",
                    "--delay",
                    "11",
                    "--delay-check-app",
                    "12",
                    "f.bin",
                    "--delay-check-bl",
                    "13",
                    "--sdoc-type",
                    "2",
                    "--repeats",
                    "14",
                    "--repeats-crc",
                    "15",
                    "--tx-baseid",
                    "0x601",
                    "--rx-baseid",
                    "0x581",
                    "--vendor-id",
                    "0x1234",
                    "--product-code",
                    "0x5678",
                    "--total-steps",
                    "4",
                    "--current-step",
                    "3",
                    "--blupdate-app",
                    "--adapter",
                    "Virtual",
                    "--port",
                    "can0",
                    "--baud",
                    "250000",
                    "--serial",
                    "S1"},
                   [](Cli& c) {
                       // The file sits among the options, so the positional's place on the line
                       // does not matter; 'Virtual' keeps its case because text is not normalised.
                       c = Cli{.input_file = "f.bin",
                               .node_id = 9,
                               .program_number = 2,
                               .timeout = 750,
                               .delay = 11,
                               .delay_check_app = 12,
                               .delay_check_bl = 13,
                               .sdoc_type = 2,
                               .repeats = 14,
                               .repeats_crc = 15,
                               .tx_baseid = "0x601",
                               .rx_baseid = "0x581",
                               .vendor_id = "0x1234",
                               .product_code = "0x5678",
                               .total_steps = 4,
                               .current_step = 3,
                               .blupdate_app = true,
                               .blupdate = false,
                               .adapter = "Virtual",
                               .port = "can0",
                               .baud = 250000,
                               .serial = "S1"};
                   }}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// ---- rejected command lines ----

constexpr const char* kMore = "\nFor more information, try '--help'.\n";
// The usage line that structural and tip errors carry and value errors leave out.
constexpr const char* kUsage = "\nUsage: flashnode [OPTIONS] <FILE>\n";

// Value errors: the message, then only the blank line and the pointer to --help.
std::string value_error(const std::string& message) {
    return "error: " + message + "\n" + kMore;
}
// Structural errors put the usage line between the message and the pointer to --help.
std::string usage_error(const std::string& message) {
    return "error: " + message + "\n" + kUsage + kMore;
}
// Tip errors add a blank line and an indented tip before the usage line.
std::string tip_error(const std::string& message, const std::string& tip) {
    return "error: " + message + "\n\n  tip: " + tip + "\n" + kUsage + kMore;
}

struct RejectCase {
    const char* name;
    std::vector<std::string> args;
    // The whole expected standard error, compared exactly.
    std::string err_text;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectsCommandLine : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectsCommandLine, WithItsMessageOnStandardErrorAndStatus2) {
    const ParseOutcome outcome = parse(GetParam().args);
    EXPECT_FALSE(outcome.cli.has_value());
    // Every rejection ends with status 2 and writes nothing to standard output.
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out_text, "");
    EXPECT_EQ(outcome.err_text, GetParam().err_text);
}

// The texts separate a range failure from a parse failure: '+0300' is reported as 300 out of
// range, and '-9223372036854775808' is read and then found outside 0..=4294967295, while
// '9223372036854775808' already fails as too large. Overflow is reported before the trailing 'x'
// is reached. A '-1' after --node-id is taken as its value, not as an option. The timeout takes no
// minus sign at all, not even in '-0'.
INSTANTIATE_TEST_SUITE_P(
    NumberValues, RejectsCommandLine,
    testing::Values(
        RejectCase{"U8AboveRange",
                   {"--node-id", "300", "f.bin"},
                   value_error("invalid value '300' for '--node-id <NUM>': 300 is not in 0..=255")},
        RejectCase{
            "RangeMessageShowsThePlainNumber",
            {"f.bin", "-N", "+0300"},
            value_error("invalid value '+0300' for '--node-id <NUM>': 300 is not in 0..=255")},
        RejectCase{"NegativeJoined",
                   {"f.bin", "--node-id=-1"},
                   value_error("invalid value '-1' for '--node-id <NUM>': -1 is not in 0..=255")},
        RejectCase{"NegativeSeparateIsTakenAsTheValue",
                   {"f.bin", "--node-id", "-1"},
                   value_error("invalid value '-1' for '--node-id <NUM>': -1 is not in 0..=255")},
        RejectCase{
            "NegativeAttached",
            {"f.bin", "-p-7"},
            value_error("invalid value '-7' for '--program-number <NUM>': -7 is not in 0..=255")},
        RejectCase{"U32AboveRange",
                   {"f.bin", "--baud", "4294967296"},
                   value_error("invalid value '4294967296' for '--baud <BPS>': 4294967296 is not "
                               "in 0..=4294967295")},
        RejectCase{"LowestSigned64BitNumberIsOutOfRange",
                   {"f.bin", "--delay", "-9223372036854775808"},
                   value_error("invalid value '-9223372036854775808' for '--delay <100US>': "
                               "-9223372036854775808 is not in 0..=4294967295")},
        RejectCase{"HexPrefix",
                   {"f.bin", "-n", "0x10"},
                   value_error("invalid value '0x10' for '--node-id <NUM>': invalid digit found "
                               "in string")},
        RejectCase{"InnerSpace",
                   {"f.bin", "--repeats", "1 000"},
                   value_error("invalid value '1 000' for '--repeats <NUM>': invalid digit found "
                               "in string")},
        RejectCase{"SignAlone",
                   {"f.bin", "--sdoc-type", "+"},
                   value_error("invalid value '+' for '--sdoc-type <TYPE>': invalid digit found "
                               "in string")},
        RejectCase{"EmptyNumber",
                   {"f.bin", "--node-id="},
                   value_error("invalid value '' for '--node-id <NUM>': cannot parse integer from "
                               "empty string")},
        RejectCase{"BeyondSigned64Bits",
                   {"f.bin", "--delay", "9223372036854775808"},
                   value_error("invalid value '9223372036854775808' for '--delay <100US>': number "
                               "too large to fit in target type")},
        RejectCase{"BelowSigned64Bits",
                   {"f.bin", "--delay", "-9223372036854775809"},
                   value_error("invalid value '-9223372036854775809' for '--delay <100US>': "
                               "number too small to fit in target type")},
        RejectCase{"OverflowBeforeAnInvalidDigitDecides",
                   {"f.bin", "--delay", "99999999999999999999x"},
                   value_error("invalid value '99999999999999999999x' for '--delay <100US>': "
                               "number too large to fit in target type")},
        RejectCase{"TimeoutBeyondUnsigned64Bits",
                   {"f.bin", "--timeout", "18446744073709551616"},
                   value_error("invalid value '18446744073709551616' for '--timeout <MS>': number "
                               "too large to fit in target type")},
        RejectCase{"TimeoutTakesNoMinusSign",
                   {"f.bin", "--timeout", "-0"},
                   value_error("invalid value '-0' for '--timeout <MS>': invalid digit found in "
                               "string")}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// An option cannot take as its value a known option such as --delay, -h or the alias
// --wren-serial=x, nor '--', though an unknown hyphen word like '-x' is accepted as a value. An
// empty file path counts as no value at all. These errors carry no usage line.
INSTANTIATE_TEST_SUITE_P(
    MissingValues, RejectsCommandLine,
    testing::Values(
        RejectCase{"EmptyFilePath",
                   {""},
                   value_error("a value is required for '<FILE>' but none was supplied")},
        RejectCase{"OptionAtTheEnd",
                   {"f.bin", "--node-id"},
                   value_error("a value is required for '--node-id <NUM>' but none was supplied")},
        RejectCase{"OptionBeforeAnotherOption",
                   {"--timeout", "--delay", "5", "f.bin"},
                   value_error("a value is required for '--timeout <MS>' but none was supplied")},
        RejectCase{"OptionBeforeTheHelpFlag",
                   {"-n", "-h"},
                   value_error("a value is required for '--node-id <NUM>' but none was supplied")},
        RejectCase{"OptionBeforeAnAlias",
                   {"f.bin", "--port", "--wren-serial=x"},
                   value_error("a value is required for '--port <PORT>' but none was supplied")},
        RejectCase{
            "OptionBeforeDoubleDash",
            {"--serial", "--", "f.bin"},
            value_error("a value is required for '--serial <SERIAL>' but none was supplied")}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// An unknown long name gets a tip naming a close known long name, the version flag and hidden
// aliases included, even with a value attached; the message quotes the whole word. When nothing is
// close, or the option is short, the tip shows how to pass the word after '--'. A surplus
// positional, including an option word after '--', gets no tip.
INSTANTIATE_TEST_SUITE_P(
    UnknownArguments, RejectsCommandLine,
    testing::Values(RejectCase{"SimilarLongName",
                               {"f.bin", "--nodeid", "5"},
                               tip_error("unexpected argument '--nodeid' found",
                                         "a similar argument exists: '--node-id'")},
                    RejectCase{"SimilarToTheVersionFlag",
                               {"f.bin", "--verison"},
                               tip_error("unexpected argument '--verison' found",
                                         "a similar argument exists: '--version'")},
                    RejectCase{"SimilarToAHiddenAliasWithItsValueAttached",
                               {"f.bin", "--wren-serail=abc"},
                               tip_error("unexpected argument '--wren-serail=abc' found",
                                         "a similar argument exists: '--wren-serial'")},
                    RejectCase{
                        "NothingSimilar",
                        {"f.bin", "--frobnicate"},
                        tip_error("unexpected argument '--frobnicate' found",
                                  "to pass '--frobnicate' as a value, use '-- --frobnicate'")},
                    RejectCase{"UnknownShortOption",
                               {"-x", "f.bin"},
                               tip_error("unexpected argument '-x' found",
                                         "to pass '-x' as a value, use '-- -x'")},
                    RejectCase{"NegativeNumberWhereTheFileGoes",
                               {"-1"},
                               tip_error("unexpected argument '-1' found",
                                         "to pass '-1' as a value, use '-- -1'")},
                    RejectCase{"SecondPositionalGetsNoTip",
                               {"f.bin", "g.bin"},
                               usage_error("unexpected argument 'g.bin' found")},
                    RejectCase{"OptionAfterDoubleDashIsASecondPositional",
                               {"--", "f.bin", "-n"},
                               usage_error("unexpected argument '-n' found")}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// The file is required, and the two mode flags exclude each other, with the later one named first.
// An option used twice is caught across its aliases and named by its long form. Flags take no
// joined value, and -h is named as --help. Invalid UTF-8 in any option or value is rejected,
// although file names need not be UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Structure, RejectsCommandLine,
    testing::Values(
        RejectCase{"EmptyCommandLineLacksTheFile",
                   {},
                   usage_error("the following required arguments were not provided:\n  <FILE>")},
        RejectCase{"OptionsWithoutTheFile",
                   {"--node-id", "5", "--blupdate"},
                   usage_error("the following required arguments were not provided:\n  <FILE>")},
        RejectCase{"ModeFlagsInDefinitionOrder",
                   {"f.bin", "--blupdate-app", "--blupdate"},
                   usage_error("the argument '--blupdate' cannot be used with '--blupdate-app'")},
        RejectCase{"ModeFlagsInReverseOrder",
                   {"--blupdate", "f.bin", "--blupdate-app"},
                   usage_error("the argument '--blupdate-app' cannot be used with '--blupdate'")},
        RejectCase{"FlagTwice",
                   {"f.bin", "--blupdate", "--blupdate"},
                   usage_error("the argument '--blupdate' cannot be used multiple times")},
        RejectCase{"OptionTwiceThroughItsShortAlias",
                   {"-n", "1", "f.bin", "-N", "2"},
                   usage_error("the argument '--node-id <NUM>' cannot be used multiple times")},
        RejectCase{"OptionTwiceThroughItsLongAlias",
                   {"f.bin", "--serial=a", "--wren-serial", "b"},
                   usage_error("the argument '--serial <SERIAL>' cannot be used multiple times")},
        RejectCase{"ValueJoinedToAFlag",
                   {"f.bin", "--blupdate=yes"},
                   usage_error("unexpected value 'yes' for '--blupdate' found; no more were "
                               "expected")},
        RejectCase{"ValueJoinedToTheHelpFlag",
                   {"f.bin", "-h=x"},
                   usage_error("unexpected value 'x' for '--help' found; no more were expected")},
        RejectCase{"TextValueThatIsNotUtf8",
                   {"f.bin", "--adapter", "vir\xfftual"},
                   usage_error("invalid UTF-8 was detected in one or more arguments")},
        RejectCase{"NumberValueThatIsNotUtf8",
                   {"f.bin", "-n", "\xc0\xb5"},
                   usage_error("invalid UTF-8 was detected in one or more arguments")},
        RejectCase{"OptionThatIsNotUtf8",
                   {"f.bin", "--n\xe2\x82"},
                   usage_error("invalid UTF-8 was detected in one or more arguments")}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// ---- values missing after a successful parse ----

TEST(FormatCliError, NamesTheIdAgainstAFreshDefinition) {
    // A hand-made error keeps its message unchanged; the usage line names flashnode, and with
    // false as the second argument the text carries no styles.
    const flashnode::cli::CliError error{
        .kind = flashnode::cli::ErrorKind::missing_required,
        .message = "the following required argument was not provided: node_id"};
    EXPECT_EQ(flashnode::cli::format_cli_error(error, false),
              "error: the following required argument was not provided: node_id\n"
              "\n"
              "Usage: flashnode [OPTIONS] <FILE>\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(ReadCli, AbsentValueIsAMissingArgumentWithStatus2) {
    // Only the file is set, as a path, so every other field is absent.
    flashnode::cli::Matches matches;
    matches.set("input_file", std::filesystem::path("f.bin"));
    const ParseOutcome outcome = flashnode::cli::read_cli(matches, plain_terminal());
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 2);
    // node_id, which follows input_file in Cli, is reported as a missing required argument, with
    // the usage line and status 2.
    EXPECT_EQ(outcome.err_text,
              "error: the following required argument was not provided: node_id\n" +
                  std::string(kUsage) + kMore);
}

TEST(ReadCli, ValueOfAnotherTypeIsAnInternalFault) {
    flashnode::cli::Matches matches;
    // A std::string where a path is expected is treated as a fault of the program, not of the
    // user: status 101, and the message names the id.
    matches.set("input_file", std::string("f.bin"));
    const ParseOutcome outcome = flashnode::cli::read_cli(matches, plain_terminal());
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 101);
    EXPECT_NE(outcome.err_text.find("input_file"), std::string::npos);
}

TEST(ReadCli, SerialMayBeAbsent) {
    // serial may stay absent; it comes back as an empty optional rather than as an error.
    const ParseOutcome outcome = parse({"f.bin"});
    ASSERT_TRUE(outcome.cli.has_value());
    EXPECT_FALSE(outcome.cli->serial.has_value());
}

}  // namespace
