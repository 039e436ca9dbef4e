#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace flashnode {

// Reads a COB-ID base, vendor id or product code: trimmed of white space, "0x"/"0X" for
// hexadecimal, decimal otherwise. The error text names the trimmed value and the reason.
std::expected<std::uint32_t, std::string> parse_u32_hex_or_decimal(std::string_view text);

// `text` without leading and trailing Unicode white space. Any bytes are accepted: a sequence
// that is not valid UTF-8 (an overlong form included) is not white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace flashnode
