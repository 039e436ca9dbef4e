#pragma once

#include <array>
#include <string>
#include <string_view>

#include <string.h>

#include <fmt/format.h>

namespace common {

namespace detail {

// GNU strerror_r returns the text; the XSI form fills the buffer. Both are handled so the
// code builds against either.
[[maybe_unused]] inline const char* strerror_result(const char* text, const char*) {
    return text;
}
[[maybe_unused]] inline const char* strerror_result(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

}  // namespace detail

// The one form an operating-system error is shown in: its text and its number,
// "No such file or directory (os error 2)".
inline std::string os_error_text(int errno_value) {
    std::array<char, 256> buffer{};
    const char* text = detail::strerror_result(
        strerror_r(errno_value, buffer.data(), buffer.size()), buffer.data());
    return fmt::format("{} (os error {})", text, errno_value);
}

// What a read that needs a whole number of bytes says when the stream ends first.
inline constexpr std::string_view kEndOfStreamText = "failed to fill whole buffer";

}  // namespace common
