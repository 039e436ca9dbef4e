#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/errors.hpp"
#include "cli/values.hpp"

namespace flashnode::cli {

enum class LookupError { absent, wrong_type };

// The typed values of one parsed command line, by argument id: what was given, the defaults
// of what was not, and false for every flag not given.
class Matches {
  public:
    void set(std::string id, Value value) { values_.emplace_back(std::move(id), std::move(value)); }

    template <typename T>
    std::expected<T, LookupError> get(std::string_view id) const {
        for (const auto& [key, value] : values_) {
            if (key != id)
                continue;
            if (const T* typed = std::get_if<T>(&value))
                return *typed;
            return std::unexpected(LookupError::wrong_type);
        }
        return std::unexpected(LookupError::absent);
    }

  private:
    std::vector<std::pair<std::string, Value>> values_;
};

enum class Request { help, version };

// Why a parse gave no matches: the user asked for help or the version, or the line is wrong.
using ParseStop = std::variant<Request, CliError>;

// Parses `args`, whose first element is the program's own path. Options may come before and
// after the positionals; "--" makes every later argument positional. A value missing after an
// option is one at the end, "--", or an argument that is itself a recognised option; any other
// argument after an option is its value, also when it begins with a hyphen (as "-1").
std::expected<Matches, ParseStop> parse(const Command& command, std::span<const std::string> args);

// The program's file name for usage lines: the last component of the first argument, or the
// command's name when there is none.
std::string bin_name(const Command& command, std::span<const std::string> args);

}  // namespace flashnode::cli
