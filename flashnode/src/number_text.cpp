/*
 * Reads the 32-bit numbers of the command line in base 16 after a "0x" or "0X" prefix, otherwise
 * in base 10. Both bases share one digit loop and one set of reasons.
 */
#include "number_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.hpp"

namespace flashnode {

namespace {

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
    // A letter digit not below the base is refused, so 'a' gives -1 in base 10.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// One unsigned 32-bit reading, shared by both bases: the first invalid digit or the first
// digit that overflows decides, whichever comes first from the left.
std::expected<std::uint32_t, Reason> read_u32(std::string_view digits, unsigned base) {
    if (digits.empty())
        return std::unexpected(Reason::Empty);
    // A lone sign is an invalid digit, not empty; a leading '-' before digits is never stripped
    // and fails in the loop.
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
        // The 64-bit accumulator holds at most 0xFFFFFFFF * 16 + 15 before this check, so it
        // cannot wrap; "4294967296" fails at its last digit.
        if (value > 0xFFFFFFFFull)
            return std::unexpected(Reason::TooLarge);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_u32_hex_or_decimal(std::string_view text) {
    const std::string_view t = trim_unicode_white_space(text);
    const bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    // The prefix is removed before reading, so "0x" alone reports the empty-string reason.
    auto value = hex ? read_u32(t.substr(2), 16) : read_u32(t, 10);
    if (value)
        return *value;
    const std::string_view reason = reason_text(value.error());
    return std::unexpected(hex ? fmt::format("invalid hex value {}: {}", t, reason)
                               : fmt::format("invalid decimal value {}: {}", t, reason));
}

}  // namespace flashnode
