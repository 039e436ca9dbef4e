#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.hpp"

namespace flashnode::cli {

// A typed value: bool for flags, the three integer widths, text, or a path.
using Value = std::variant<bool, std::uint8_t, std::uint32_t, std::uint64_t, std::string,
                           std::filesystem::path>;

struct ValueError {
    enum class Kind {
        empty,     // an empty path: reported as a missing value
        invalid,   // `reason` says why
        not_utf8,  // text that is not UTF-8
    };
    Kind kind;
    std::string reason;
};

// Reads `text` as a value of `kind` (which must not be a flag). Paths are taken as bytes, as
// the platform's file names are; every other kind requires UTF-8.
std::expected<Value, ValueError> read_value(ValueKind kind, std::string_view text);

}  // namespace flashnode::cli
