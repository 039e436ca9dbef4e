#include "adapter_selection.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "cli/utf8.hpp"

namespace flashnode {

namespace {

using wren::adapter::AdapterConfig;
using wren::adapter::AdapterKind;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The C library's case tables of a UTF-8 locale, held for the call only; the process
// locale is left alone. ASCII is mapped directly, so names match even without such a locale.
class Utf8Locale {
  public:
    Utf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}
    ~Utf8Locale() {
        if (locale_ != nullptr)
            freelocale(locale_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

    char32_t lower(char32_t c) const {
        if (c < 0x80)
            return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
        if (locale_ == nullptr)
            return c;
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_));
    }

  private:
    locale_t locale_;
};

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    const Utf8Locale locale;
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : cli::code_points(text))
        append_utf8(out, locale.lower(c));
    return out;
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
