#include "number_text.hpp"

#include <fmt/format.h>

namespace flashnode {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `at`; `len` receives its length in bytes. Bytes that
// do not form a valid sequence count as one non-space unit.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || at + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    len = n;
    return c;
}

// Length of the white-space code point that ends at `end`, or 0 when none does.
std::size_t white_space_ending_at(std::string_view s, std::size_t end) {
    std::size_t start = end;
    for (std::size_t k = 0; k < 4 && start > 0; ++k) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
            break;
    }
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    return start + len == end && is_white_space(c) ? len : 0;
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
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = white_space_ending_at(text, end);
        if (len == 0)
            break;
        end -= len;
    }
    return text.substr(begin, end - begin);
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
