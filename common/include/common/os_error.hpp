#pragma once

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace common {

namespace detail {

// GNU strerror_r returns the text; the XSI form fills the buffer. Both are handled so the
// program builds against either.
[[maybe_unused]] inline const char* strerror_result(const char* text, const char*) {
    return text;
}
[[maybe_unused]] inline const char* strerror_result(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

}  // namespace detail

// The text of an operating-system error: its description, " (os error N)".
inline std::string os_error_text(int errno_value) {
    std::array<char, 256> buffer{};
    const char* text = detail::strerror_result(
        strerror_r(errno_value, buffer.data(), buffer.size()), buffer.data());
    return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace common
