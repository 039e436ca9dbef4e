#include "cli/utf8.hpp"

namespace flashnode::cli {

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
        std::size_t length = 0;
        const char32_t value = common::decode_utf8(text, at, length);
        if (length == 0) {
            points.push_back(0xFFFD);
            at += 1;
        } else {
            points.push_back(value);
            at += length;
        }
    }
    return points;
}

}  // namespace flashnode::cli
