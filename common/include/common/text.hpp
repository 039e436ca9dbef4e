#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Decodes the well-formed UTF-8 sequence at `at` (no overlong forms, surrogates or values past
// U+10FFFF); `length` receives its size in bytes, or 0 when none starts there.
inline char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = 0;
    std::size_t size = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + size > text.size())
        return 0;
    for (std::size_t i = 1; i < size; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    length = size;
    return value;
}

// True when `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        decode_utf8(text, at, length);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// Whether `c` has the Unicode White_Space property.
inline bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing Unicode white space. Bytes that are no valid UTF-8 are
// never taken for white space.
inline std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        const char32_t c = decode_utf8(text, begin, len);
        if (len == 0 || !is_unicode_white_space(c))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The code point that ends at `end` starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 0;
        const char32_t c = decode_utf8(text, start, len);
        if (len == 0 || start + len != end || !is_unicode_white_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace common
