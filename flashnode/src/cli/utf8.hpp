#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace flashnode::cli {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The number of code points in `text`: what a terminal column count is based on.
std::size_t code_point_count(std::string_view text);

// The code points of `text`; each invalid sequence counts as one U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

}  // namespace flashnode::cli
