/*
 * Turns an argument's text into a typed Value. Paths are taken as raw bytes; every other kind must
 * be UTF-8. After that check, u8 and u32 go through a signed 64-bit reading and a range check, u64
 * through an unsigned reading, and text is copied. Numeric failures carry a reason text with the
 * same wording for every width.
 */
#include "cli/values.hpp"

#include <fmt/format.h>

#include <limits>

#include "cli/utf8.hpp"

namespace flashnode::cli {

namespace {

enum class NumberError { empty, invalid_digit, too_large, too_small };

std::string reason_text(NumberError error) {
    switch (error) {
        case NumberError::empty:
            return "cannot parse integer from empty string";
        case NumberError::invalid_digit:
            return "invalid digit found in string";
        case NumberError::too_large:
            return "number too large to fit in target type";
        case NumberError::too_small:
            return "number too small to fit in target type";
    }
    // Reached only for a value outside the enumerators; the reason is then empty.
    return {};
}

// Reads an optional sign (only "+" when `allow_minus` is false) and decimal digits, left to
// right; the first invalid digit or overflow decides. Returns the magnitude and the sign.
struct Magnitude {
    std::uint64_t value;
    bool negative;
};

// The check before each digit keeps value * 10 + digit within `limit`: for u64,
// "18446744073709551616" stops at its last digit, where 1844674407370955161 exceeds (max - 6) /
// 10.
std::expected<Magnitude, NumberError> read_magnitude(std::string_view text, bool allow_minus,
                                                     std::uint64_t positive_limit,
                                                     std::uint64_t negative_limit) {
    if (text.empty())
        return std::unexpected(NumberError::empty);
    bool negative = false;
    std::size_t at = 0;
    // Without `allow_minus`, a leading '-' is not a sign and fails as an invalid digit in the
    // loop; a lone sign fails here.
    if (text[0] == '+' || (allow_minus && text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
        if (text.size() == 1)
            return std::unexpected(NumberError::invalid_digit);
    }
    // A negative number may reach one more than the positive maximum, as -9223372036854775808 does
    // for 64 bits.
    const std::uint64_t limit = negative ? negative_limit : positive_limit;
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9')
            return std::unexpected(NumberError::invalid_digit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return std::unexpected(negative ? NumberError::too_small : NumberError::too_large);
        value = value * 10 + digit;
    }
    return Magnitude{value, negative};
}

std::expected<std::int64_t, NumberError> read_i64(std::string_view text) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto magnitude = read_magnitude(text, true, max, max + 1);
    if (!magnitude)
        return std::unexpected(magnitude.error());
    if (!magnitude->negative)
        return static_cast<std::int64_t>(magnitude->value);
    // Negating in unsigned arithmetic reaches the lowest value without overflow.
    return static_cast<std::int64_t>(~magnitude->value + 1);
}

template <typename T>
std::expected<Value, ValueError> read_ranged(std::string_view text) {
    const auto number = read_i64(text);
    if (!number)
        return std::unexpected(ValueError{ValueError::Kind::invalid, reason_text(number.error())});
    constexpr auto low = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    constexpr auto high = static_cast<std::int64_t>(std::numeric_limits<T>::max());
    // Narrow widths are checked after the 64-bit reading, so "300" for u8 gives "300 is not in
    // 0..=255" and "-1" gives "-1 is not in 0..=255" rather than a digit error.
    if (*number < low || *number > high)
        return std::unexpected(ValueError{ValueError::Kind::invalid,
                                          fmt::format("{} is not in {}..={}", *number, low, high)});
    return Value{static_cast<T>(*number)};
}

std::expected<Value, ValueError> read_u64(std::string_view text) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The negative limit is never used, since a minus sign is refused for this kind.
    const auto magnitude = read_magnitude(text, false, max, 0);
    if (!magnitude)
        return std::unexpected(
            ValueError{ValueError::Kind::invalid, reason_text(magnitude.error())});
    return Value{magnitude->value};
}

}  // namespace

std::expected<Value, ValueError> read_value(ValueKind kind, std::string_view text) {
    if (kind == ValueKind::path) {
        // An empty path is refused with the empty kind and no reason; any other bytes make a path
        // with no UTF-8 check.
        if (text.empty())
            return std::unexpected(ValueError{ValueError::Kind::empty, {}});
        return Value{std::filesystem::path(text)};
    }
    if (!is_valid_utf8(text))
        return std::unexpected(ValueError{ValueError::Kind::not_utf8, {}});
    switch (kind) {
        case ValueKind::u8:
            return read_ranged<std::uint8_t>(text);
        case ValueKind::u32:
            return read_ranged<std::uint32_t>(text);
        case ValueKind::u64:
            return read_u64(text);
        case ValueKind::text:
            return Value{std::string(text)};
        // A flag kind, and the path case already handled above, leave the switch and yield true.
        case ValueKind::flag:
        case ValueKind::path:
            break;
    }
    return Value{true};
}

}  // namespace flashnode::cli
