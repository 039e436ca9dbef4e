/*
 * Exercises the generic parser and help renderer on a small Command unlike flashnode's, so
 * features the real definition never uses are covered. Each test rebuilds small_command, and one
 * test edits its copy to give gap a bad default. The checks cover help layout, the absence of a
 * version flag, typed lookups on the parse result and the texts of two errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace {

using namespace flashnode::cli;

// A command unlike flashnode's: no version, an optional positional, a short-only option and a
// value name with a non-ASCII character.
Command small_command() {
    Command command{.name = "tool", .about = "Does things"};
    command.args.push_back(Arg{.id = "target", .value_name = "TARGET", .help = "Where to"});
    // The value name holds a two-byte UTF-8 character, and the default is text that the u32 reader
    // must parse.
    command.args.push_back(Arg{.id = "gap",
                               .value_name = "\u00B5S",
                               .kind = ValueKind::u32,
                               .help = "Gap",
                               .long_name = "gap",
                               .default_text = "7"});
    // quiet has a short name only, so help and errors have no long form to show for it.
    command.args.push_back(
        Arg{.id = "quiet", .kind = ValueKind::flag, .help = "Say less", .short_name = 'q'});
    return command;
}

TEST(Facility, AlignsHelpByCharactersNotBytes) {
    // The widest entry, '      --gap <µS>', is 16 characters but 17 bytes; every help text starts
    // two columns after it, at column 18, which byte counting would push one further.
    EXPECT_EQ(render_help(small_command(), "tool", false),
              "Does things\n"
              "\n"
              "Usage: tool [OPTIONS] [TARGET]\n"
              "\n"
              "Arguments:\n"
              "  [TARGET]  Where to\n"
              "\n"
              "Options:\n"
              "      --gap <\u00B5S>  Gap [default: 7]\n"
              "  -q              Say less\n"
              "  -h, --help      Print help\n");
}

TEST(Facility, OffersNoVersionFlagWithoutAVersion) {
    const std::vector<std::string> args = {"tool", "-V"};
    // Without a version in the command, -V is no request but an unknown argument.
    const auto parsed = parse(small_command(), args);
    ASSERT_FALSE(parsed.has_value());
    const auto* error = std::get_if<CliError>(&parsed.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ErrorKind::unknown_argument);
}

TEST(Facility, OptionalPositionalMayBeLeftOut) {
    const std::vector<std::string> args = {"tool", "-q"};
    const auto parsed = parse(small_command(), args);
    ASSERT_TRUE(parsed.has_value());
    // An optional positional that is not given reads back as absent, not as an empty string.
    EXPECT_EQ(parsed->get<std::string>("target").error(), LookupError::absent);
    EXPECT_EQ(parsed->get<bool>("quiet"), true);
    EXPECT_EQ(parsed->get<std::uint32_t>("gap"), 7u);
    // gap holds a u32, and asking for u8 is a wrong_type error even though 7 fits, so get does not
    // convert between integer types.
    EXPECT_EQ(parsed->get<std::uint8_t>("gap").error(), LookupError::wrong_type);
}

TEST(Facility, ShortOnlyOptionIsNamedByItsLetter) {
    const std::vector<std::string> args = {"tool", "-q=1"};
    const auto parsed = parse(small_command(), args);
    ASSERT_FALSE(parsed.has_value());
    // A flag takes no joined value; with no long name, the message names the option by its letter.
    const auto& error = std::get<CliError>(parsed.error());
    EXPECT_EQ(error_message(error, Styles(false)),
              "unexpected value '1' for '-q' found; no more were expected");
}

TEST(Facility, DefaultThatItsReaderRejectsIsAnInvalidValue) {
    Command command = small_command();
    // A default is read through the option's reader at parse time, so a default the reader rejects
    // fails as an invalid value even when the option is not given.
    command.args[1].default_text = "lots";
    const std::vector<std::string> args = {"tool"};
    const auto parsed = parse(command, args);
    ASSERT_FALSE(parsed.has_value());
    const auto& error = std::get<CliError>(parsed.error());
    EXPECT_EQ(error_message(error, Styles(false)),
              "invalid value 'lots' for '--gap <\u00B5S>': invalid digit found in string");
}

}  // namespace
