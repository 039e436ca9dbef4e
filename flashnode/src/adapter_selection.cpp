#include "adapter_selection.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>

#include <fmt/format.h>

namespace flashnode {

namespace {

using wren::adapter::AdapterConfig;
using wren::adapter::AdapterKind;

// Runs one ICU conversion whose output length is not known beforehand: a first try into a
// buffer the size of the input, and a second one of the exact size it asked for.
// ICU's name of the root locale (a null pointer would be the process's default locale).
constexpr const char* kRootLocale = "";

template <class Out, class Convert>
Out convert(std::size_t guess, Convert run) {
    Out out(guess, {});
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = run(out.data(), static_cast<std::int32_t>(out.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), {});
        status = U_ZERO_ERROR;
        length = run(out.data(), static_cast<std::int32_t>(out.size()), status);
    }
    if (U_FAILURE(status))
        throw std::runtime_error(fmt::format("lower-casing failed: {}", u_errorName(status)));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    const auto utf16 = convert<std::u16string>(
        text.size(), [&](char16_t* dst, std::int32_t cap, UErrorCode& status) {
            std::int32_t written = 0;
            u_strFromUTF8WithSub(dst, cap, &written, text.data(), length, 0xFFFD, nullptr, &status);
            return written;
        });
    // The root locale: the mapping is the same whatever language the process runs in.
    const auto lower = convert<std::u16string>(
        utf16.size(), [&](char16_t* dst, std::int32_t cap, UErrorCode& status) {
            return u_strToLower(dst, cap, utf16.data(), static_cast<std::int32_t>(utf16.size()),
                                kRootLocale, &status);
        });
    return convert<std::string>(text.size(), [&](char* dst, std::int32_t cap, UErrorCode& status) {
        std::int32_t written = 0;
        u_strToUTF8(dst, cap, &written, lower.data(), static_cast<std::int32_t>(lower.size()),
                    &status);
        return written;
    });
}

std::expected<AdapterConfig, std::string> select_adapter_config(
    std::string_view adapter, std::string_view port, const std::optional<std::string>& serial) {
    const std::string name = to_lower_unicode(adapter);
    AdapterConfig config;
    if (name == "summit") {
        config = {AdapterKind::Summit, std::string(port), std::nullopt};
    } else if (name == "wren") {
        config = {AdapterKind::WrenUsb, {}, serial};
    } else if (name == "socketcan") {
        config = {AdapterKind::SocketCan, std::string(port), std::nullopt};
    } else if (name == "apex") {
        config = {AdapterKind::Apex, {}, serial};
    } else if (name == "wren-net" || name == "wrennet") {
        config = {AdapterKind::WrenNet, std::string(port), std::nullopt};
    } else if (name == "virtual") {
        config = {AdapterKind::Virtual, {}, std::nullopt};
    } else {
        return std::unexpected(
            fmt::format("unknown adapter {}. Use 'summit', 'wren', 'wren-net', 'apex', 'socketcan' "
                        "or 'virtual'.",
                        name));
    }
    return config;
}

}  // namespace flashnode
