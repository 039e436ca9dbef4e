#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// One step of UTF-8 decoding: a well-formed sequence and its code point, or one maximal
// invalid subpart (`valid` false), which a lossy decoding shows as one U+FFFD.
struct Utf8Unit {
    char32_t code_point = 0;
    std::size_t length = 0;  // at least 1 whenever `at` is inside the text
    bool valid = false;
};

// Decodes the unit that starts at byte `at` of `text`. A byte that cannot start a sequence is
// a subpart of its own; a valid lead byte followed by fewer fitting continuation bytes than it
// needs is one subpart together with them, and the byte that broke the sequence starts the
// next unit. Overlong forms, surrogates and values above U+10FFFF never decode.
inline Utf8Unit utf8_unit_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t need = 0;
    std::uint8_t low = 0x80;  // range of the first continuation byte
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t taken = 1;
    while (taken <= need && at + taken < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[at + taken]);
        if (b < (taken == 1 ? low : 0x80) || b > (taken == 1 ? high : 0xBF))
            break;
        value = (value << 6) | (b & 0x3F);
        ++taken;
    }
    if (taken == need + 1)
        return {value, taken, true};
    return {0xFFFD, taken, false};
}

// UTF-8 decoding in which each maximal invalid subpart becomes one U+FFFD; valid text comes
// back unchanged.
inline std::string decode_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Unit unit = utf8_unit_at(text, at);
        if (unit.valid)
            out.append(text.substr(at, unit.length));
        else
            out += "\xEF\xBF\xBD";
        at += unit.length;
    }
    return out;
}

inline std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Unit unit = utf8_unit_at(text, at);
        if (!unit.valid)
            return false;
        at += unit.length;
    }
    return true;
}

// Whether `c` has the Unicode White_Space property.
inline bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing Unicode white space. Any bytes are accepted: a sequence
// that is not valid UTF-8 (an overlong form included) is not white space.
inline std::string_view trim_unicode_white_space(std::string_view text) {
    // One pass forward: trimming from the back by stepping over continuation bytes cannot be
    // done safely on text that is not valid UTF-8.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Unit unit = utf8_unit_at(text, at);
        if (!unit.valid || !is_unicode_white_space(unit.code_point)) {
            begin = begin < at ? begin : at;
            end = at + unit.length;
        }
        at += unit.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace common
