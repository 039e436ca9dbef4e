#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/colour.hpp"
#include "cli/command.hpp"

namespace flashnode::cli {

enum class ErrorKind {
    invalid_value,     // a value that its reader rejects: `value`, `argument`, `reason`
    missing_value,     // an option without its value, or an empty path: `argument`
    unknown_argument,  // an unrecognised option or a positional too many: `value`, `tip`
    missing_required,  // required arguments not given: `missing`, or a plain `message`
    conflict,          // two members of an exclusive group: `argument` and `other`
    repeated,          // an argument given twice: `argument`
    unexpected_value,  // a value attached to a flag: `value`, `argument`
    invalid_utf8,      // an argument that is not UTF-8
};

enum class TipKind {
    none,
    similar,   // a long name close to what was typed: `suggestion` with its hyphens
    as_value,  // pass the text after "--"
};

// A rejected command line. Arguments are held in their display form ("--node-id <NUM>").
struct CliError {
    ErrorKind kind{};
    std::string argument{};
    std::string value{};  // as typed
    std::string other{};
    std::string reason{};
    TipKind tip = TipKind::none;
    std::string suggestion{};
    std::vector<std::string> missing{};
    std::string message{};  // when not empty, shown in place of the kind's own message
};

// The text after "error: " (may span lines).
std::string error_message(const CliError& error, const Styles& styles);

// The whole report for standard error: message, tip, usage where the kind carries one, and
// the pointer to the help. `bin_name` is the program's file name used in the usage line.
std::string render_error(const Command& command, std::string_view bin_name, const CliError& error,
                         bool colour);

}  // namespace flashnode::cli
