#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace flashnode {

// Reads a COB-ID base, vendor id or product code: trimmed of white space, "0x"/"0X" for
// hexadecimal, decimal otherwise. The error text names the trimmed value and the reason.
std::expected<std::uint32_t, std::string> parse_u32_hex_or_decimal(std::string_view text);

using common::trim_unicode_white_space;

}  // namespace flashnode
