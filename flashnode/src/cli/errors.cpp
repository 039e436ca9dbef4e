/*
 * Turns a CliError into the text written to standard error. error_message picks a message for each
 * kind unless the error carries its own, quoting the named pieces with styling applied inside the
 * quotes. render_error adds the "error:" prefix, an optional tip, a usage line for kinds where one
 * helps, and a closing pointer to --help.
 */
#include "cli/errors.hpp"

#include <fmt/format.h>

#include "cli/help.hpp"

namespace flashnode::cli {

namespace {

// Value errors point at one text the user can fix in place; a usage line adds nothing there.
bool carries_usage(ErrorKind kind) {
    // Only invalid_value and missing_value leave out the usage line; every other kind prints it.
    return kind != ErrorKind::invalid_value && kind != ErrorKind::missing_value;
}

// The quotes go outside the styled text, so they themselves are never styled.
std::string quoted(const std::string& styled) {
    return "'" + styled + "'";
}

}  // namespace

std::string error_message(const CliError& error, const Styles& s) {
    // A non-empty message wins over the kind, as read_cli uses for its single missing argument.
    if (!error.message.empty())
        return error.message;
    switch (error.kind) {
        case ErrorKind::invalid_value:
            return fmt::format("invalid value {} for {}: {}", quoted(s.invalid(error.value)),
                               quoted(s.literal(error.argument)), error.reason);
        case ErrorKind::missing_value:
            return fmt::format("a value is required for {} but none was supplied",
                               quoted(s.literal(error.argument)));
        case ErrorKind::unknown_argument:
            return fmt::format("unexpected argument {} found", quoted(s.invalid(error.value)));
        case ErrorKind::missing_required: {
            std::string text = "the following required arguments were not provided:";
            // Each missing argument goes on its own line, indented by two spaces, in the order the
            // parser collected them.
            for (const std::string& name : error.missing)
                text += "\n  " + s.valid(name);
            return text;
        }
        case ErrorKind::conflict:
            return fmt::format("the argument {} cannot be used with {}",
                               quoted(s.invalid(error.argument)), quoted(s.literal(error.other)));
        case ErrorKind::repeated:
            return fmt::format("the argument {} cannot be used multiple times",
                               quoted(s.literal(error.argument)));
        case ErrorKind::unexpected_value:
            return fmt::format("unexpected value {} for {} found; no more were expected",
                               quoted(s.invalid(error.value)), quoted(s.literal(error.argument)));
        case ErrorKind::invalid_utf8:
            return "invalid UTF-8 was detected in one or more arguments";
    }
    // Reached only for a value outside the enumerators, which gives an empty message.
    return {};
}

std::string render_error(const Command& command, std::string_view bin_name, const CliError& error,
                         bool colour) {
    const Styles s(colour);
    std::string out = s.error("error:") + " " + error_message(error, s) + "\n";
    // For a typed value "-x" the as_value tip reads "use '-- -x'", since after "--" the parser
    // treats every token as positional.
    if (error.tip == TipKind::similar) {
        out += fmt::format("\n  {} a similar argument exists: {}\n", s.valid("tip:"),
                           quoted(s.valid(error.suggestion)));
    } else if (error.tip == TipKind::as_value) {
        out += fmt::format("\n  {} to pass {} as a value, use {}\n", s.valid("tip:"),
                           quoted(s.invalid(error.value)), quoted(s.valid("-- " + error.value)));
    }
    // The usage line sits between the tip and the help pointer, each block set off by a blank
    // line.
    if (carries_usage(error.kind))
        out += "\n" + usage_line(command, bin_name, s) + "\n";
    out += "\nFor more information, try " + quoted(s.literal("--help")) + ".\n";
    return out;
}

}  // namespace flashnode::cli
