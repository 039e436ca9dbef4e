#pragma once

#include <string>
#include <string_view>

#include "cli/colour.hpp"
#include "cli/command.hpp"

namespace flashnode::cli {

// "Usage: <bin_name> [OPTIONS] <FILE>", without a line end.
std::string usage_line(const Command& command, std::string_view bin_name, const Styles& styles);

// The help text for standard output: about, usage, arguments and options, each help text of a
// section starting in one column two spaces after the section's widest entry. Never wrapped.
std::string render_help(const Command& command, std::string_view bin_name, bool colour);

// "<name> <version>" and a line end.
std::string render_version(const Command& command);

}  // namespace flashnode::cli
