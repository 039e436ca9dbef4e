/*
 * Small UTF-8 helpers for the command line; validity is delegated to the common checker and code
 * points are decoded unit by unit.
 */
#include "cli/utf8.hpp"

#include "common/utf8.hpp"

namespace flashnode::cli {

bool is_valid_utf8(std::string_view text) {
    return common::is_valid_utf8(text);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const common::Utf8Unit unit = common::utf8_unit_at(text, at);
        points.push_back(unit.code_point);  // U+FFFD for an invalid sequence
        at += unit.length;
    }
    return points;
}

}  // namespace flashnode::cli
