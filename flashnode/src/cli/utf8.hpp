#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace flashnode::cli {

using common::is_valid_utf8;

// The number of code points in `text`: what a terminal column count is based on.
std::size_t code_point_count(std::string_view text);

// The code points of `text`; a byte that starts no valid sequence counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

}  // namespace flashnode::cli
