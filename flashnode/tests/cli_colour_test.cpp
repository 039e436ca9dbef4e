/*
 * Checks colour_wanted, which decides from environment variables and the terminal state of one
 * stream whether that stream gets styles. It also checks that styled command-line output is the
 * plain output with escape sequences added. terminal_with builds a Terminal whose getenv reads a
 * fixed map, so each case sets exactly the variables it names. The table fixes the precedence the
 * decision must keep: a non-empty NO_COLOR beats everything, and a non-empty CLICOLOR_FORCE
 * colours even a pipe. CLICOLOR=0 turns colour off, and TERM=dumb loses colour unless CLICOLOR or
 * CI is set, even to an empty value.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/colour.hpp"
#include "cli/definition.hpp"

namespace {

using flashnode::cli::colour_wanted;
using flashnode::cli::Stream;
using flashnode::cli::Terminal;

// A name missing from the map yields nullopt, so the cases can tell an unset variable from one set
// to the empty string.
Terminal terminal_with(std::map<std::string, std::string> env, bool out_tty, bool err_tty) {
    return Terminal{
        .getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            // The map compares keys as std::string, so the string_view is copied into one before
            // the lookup.
            const auto found = env.find(std::string(name));
            if (found == env.end())
                return std::nullopt;
            return found->second;
        },
        .stdout_is_terminal = out_tty,
        .stderr_is_terminal = err_tty};
}

// One table row: name becomes the test name, is_terminal is the state of the stream being asked
// about, and colour is the expected answer.
struct ColourCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool is_terminal;
    bool colour;
};

// Lets a failing case print as its name instead of a dump of its fields.
void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class DecidesColour : public testing::TestWithParam<ColourCase> {};

TEST_P(DecidesColour, ForEitherStream) {
    const ColourCase& c = GetParam();
    // The stream asked about has the terminal state of the case; the other has the opposite.
    EXPECT_EQ(colour_wanted(terminal_with(c.env, c.is_terminal, !c.is_terminal), Stream::out),
              c.colour);
    // Swapping the flags for stderr gives stdout the opposite state, so the answer must depend
    // only on the stream asked about.
    EXPECT_EQ(colour_wanted(terminal_with(c.env, !c.is_terminal, c.is_terminal), Stream::err),
              c.colour);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, DecidesColour,
    testing::Values(
        ColourCase{"NoColorBeatsForce", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
        ColourCase{"EmptyNoColorCountsAsUnset", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
        ColourCase{"ForceColoursAPipe", {{"CLICOLOR_FORCE", "1"}}, false, true},
        ColourCase{
            "ForceBeatsClicolorZero", {{"CLICOLOR_FORCE", "yes"}, {"CLICOLOR", "0"}}, false, true},
        ColourCase{"EmptyForceCountsAsUnset", {{"CLICOLOR_FORCE", ""}}, false, false},
        ColourCase{"ClicolorZeroTurnsItOff", {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
        ColourCase{"ClicolorDoesNotColourAPipe", {{"CLICOLOR", "1"}}, false, false},
        ColourCase{"PipeGetsNone", {{"TERM", "xterm"}}, false, false},
        ColourCase{"TerminalWithoutTerm", {}, true, true},
        ColourCase{"TerminalWithTerm", {{"TERM", "xterm-256color"}}, true, true},
        ColourCase{"DumbTerminal", {{"TERM", "dumb"}}, true, false},
        ColourCase{"DumbTerminalWithClicolor", {{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
        ColourCase{
            "DumbTerminalWithEmptyClicolor", {{"TERM", "dumb"}, {"CLICOLOR", ""}}, true, true},
        ColourCase{"DumbTerminalWithEmptyCi", {{"TERM", "dumb"}, {"CI", ""}}, true, true}),
    [](const testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

// An empty getenv leaves only the terminal state: stdout is a terminal and gets colour, while
// stderr_is_terminal is left out and stderr gets none.
TEST(DecidesColour, WithoutAnEnvironmentByTheTerminalAlone) {
    EXPECT_TRUE(colour_wanted(Terminal{.getenv = {}, .stdout_is_terminal = true}, Stream::out));
    EXPECT_FALSE(colour_wanted(Terminal{.getenv = {}, .stdout_is_terminal = true}, Stream::err));
}

std::string strip_styles(const std::string& text) {
    // Matches an escape, '[', any digits and semicolons, then 'm'; being static, it is compiled
    // once for all calls.
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

flashnode::cli::ParseOutcome run(std::vector<std::string> args, const Terminal& terminal) {
    return flashnode::cli::parse_command_line(args, terminal);
}

// Coloured output is the plain text with styles around some of its pieces, so the help
// columns stay aligned on screen.
TEST(ColouredOutput, IsThePlainTextWithStyles) {
    const Terminal plain = terminal_with({}, false, false);
    const Terminal tty = terminal_with({{"TERM", "xterm"}}, true, true);
    // Help, an unknown long option with a tip, an unknown short option, an out-of-range value, a
    // missing file and two conflicting flags; each run leaves text on stdout or on stderr.
    const std::vector<std::vector<std::string>> lines = {
        {"flashnode", "--help"}, {"flashnode", "--nodeid"},
        {"flashnode", "-x"},     {"flashnode", "--node-id", "300", "f.bin"},
        {"flashnode"},           {"flashnode", "--blupdate", "--blupdate-app", "f.bin"},
    };
    for (const auto& args : lines) {
        const auto uncoloured = run(args, plain);
        const auto coloured = run(args, tty);
        // Help writes to stdout and errors to stderr, so whichever text is non-empty is the one to
        // compare.
        const std::string& plain_text =
            uncoloured.out_text.empty() ? uncoloured.err_text : uncoloured.out_text;
        const std::string& coloured_text =
            coloured.out_text.empty() ? coloured.err_text : coloured.out_text;
        EXPECT_EQ(plain_text.find('\x1b'), std::string::npos) << args.back();
        // Must differ, so the styled run really added styles; the last argument labels any
        // failure.
        EXPECT_NE(coloured_text, plain_text) << args.back();
        EXPECT_EQ(strip_styles(coloured_text), plain_text) << args.back();
        // Colour changes only the text, never the exit status.
        EXPECT_EQ(coloured.exit_status, uncoloured.exit_status);
    }
}

// Each stream is coloured by its own terminal state: help follows stdout, and the missing-file
// error follows stderr.
TEST(ColouredOutput, HelpFollowsStandardOutputAndErrorsStandardError) {
    const Terminal out_only = terminal_with({}, true, false);
    EXPECT_NE(run({"flashnode", "-h"}, out_only).out_text.find('\x1b'), std::string::npos);
    EXPECT_EQ(run({"flashnode"}, out_only).err_text.find('\x1b'), std::string::npos);

    const Terminal err_only = terminal_with({}, false, true);
    EXPECT_EQ(run({"flashnode", "-h"}, err_only).out_text.find('\x1b'), std::string::npos);
    EXPECT_NE(run({"flashnode"}, err_only).err_text.find('\x1b'), std::string::npos);
}

TEST(ColouredOutput, StylesTheErrorWord) {
    // CLICOLOR_FORCE styles the error although neither stream is a terminal; the text must open
    // with the styled error word, a reset and a plain space.
    const auto outcome = run({"flashnode"}, terminal_with({{"CLICOLOR_FORCE", "1"}}, false, false));
    EXPECT_TRUE(outcome.err_text.starts_with("\x1b[1;31merror:\x1b[0m "));
}

}  // namespace
