#include "number_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.hpp"

namespace flashnode {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

enum class Reason { Empty, InvalidDigit, TooLarge };

std::string_view reason_text(Reason r) {
    switch (r) {
        case Reason::Empty:
            return "cannot parse integer from empty string";
        case Reason::InvalidDigit:
            return "invalid digit found in string";
        case Reason::TooLarge:
            return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// One unsigned 32-bit reading, shared by both bases: the first invalid digit or the first
// digit that overflows decides, whichever comes first from the left.
std::expected<std::uint32_t, Reason> read_u32(std::string_view digits, unsigned base) {
    if (digits.empty())
        return std::unexpected(Reason::Empty);
    if (digits == "+" || digits == "-")
        return std::unexpected(Reason::InvalidDigit);
    if (digits.front() == '+')
        digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0)
            return std::unexpected(Reason::InvalidDigit);
        value = value * base + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFull)
            return std::unexpected(Reason::TooLarge);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    // One pass forward: trimming from the back by stepping over continuation bytes cannot be
    // done safely on text that is not valid UTF-8.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const common::Utf8Unit unit = common::utf8_unit_at(text, at);
        if (!unit.valid || !is_white_space(unit.code_point)) {
            begin = std::min(begin, at);
            end = at + unit.length;
        }
        at += unit.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::expected<std::uint32_t, std::string> parse_u32_hex_or_decimal(std::string_view text) {
    const std::string_view t = trim_unicode_white_space(text);
    const bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    auto value = hex ? read_u32(t.substr(2), 16) : read_u32(t, 10);
    if (value)
        return *value;
    const std::string_view reason = reason_text(value.error());
    return std::unexpected(hex ? fmt::format("invalid hex value {}: {}", t, reason)
                               : fmt::format("invalid decimal value {}: {}", t, reason));
}

}  // namespace flashnode
