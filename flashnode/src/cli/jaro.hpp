#pragma once

#include <string_view>

namespace flashnode::cli {

// The Jaro similarity of two UTF-8 texts, compared code point by code point: 1 for equal
// texts, 0 for texts with nothing in common (or when one of them is empty).
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace flashnode::cli
