/*
 * Parses the text form of W1 device addresses. Fixed-position checks split the 55 bytes into a
 * prefix, a form part and a key. The key is decoded from base64url, and the form part becomes
 * either relay device-code bytes or an IPv4 address read from hex digits.
 */
#include "wren_net/w1_address.hpp"

#include "common/utf8.hpp"

namespace wren::adapter::wren_net {

namespace {

// base64url alphabet: A–Z, a–z, 0–9, '-', '_' map to 0–63; anything else, '=' padding included,
// gives -1.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<PublicKey> decode_key_base64url(std::string_view text) {
    if (text.size() != kKeyTextLength)
        return std::nullopt;
    std::array<unsigned, kKeyTextLength> v{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = base64url_value(text[i]);
        if (value < 0)
            return std::nullopt;
        v[i] = static_cast<unsigned>(value);
    }
    PublicKey key{};
    std::size_t out = 0;
    // Ten groups of four characters give bytes 0–29. Characters 40–42 give bytes 30 and 31, and
    // v[42] / 4 drops its two spare bits. For example, "AAEC" gives 0x00, 0x01, 0x02.
    for (std::size_t g = 0; g < 40; g += 4) {
        key[out++] = static_cast<std::uint8_t>(v[g] * 4 + v[g + 1] / 16);
        key[out++] = static_cast<std::uint8_t>((v[g + 1] % 16) * 16 + v[g + 2] / 4);
        key[out++] = static_cast<std::uint8_t>((v[g + 2] % 4) * 64 + v[g + 3]);
    }
    key[30] = static_cast<std::uint8_t>(v[40] * 4 + v[41] / 16);
    key[31] = static_cast<std::uint8_t>((v[41] % 16) * 16 + v[42] / 4);
    return key;
}

std::optional<W1Address> parse_w1_address(std::string_view text) {
    const std::string_view t = common::trim_unicode_white_space(text);
    // Length is checked after trimming. The 55 bytes are "W1:", eight form bytes, '/' and the
    // 43-byte key, so the slash sits at index 11 in both forms.
    if (!t.starts_with("W1:") || t.size() != kW1AddressLength || t[11] != '/')
        return std::nullopt;
    const auto key = decode_key_base64url(t.substr(12));
    if (!key)
        return std::nullopt;

    // Only "r/" marks a relay; any other eight bytes must be hex digits.
    if (t.substr(3, 2) == "r/") {
        W1Address::Relay relay;
        for (std::size_t i = 0; i < relay.device_code.size(); ++i)
            relay.device_code[i] = static_cast<std::uint8_t>(t[5 + i]);
        relay.key = *key;
        return W1Address{relay};
    }

    W1Address::Direct direct;
    for (std::size_t i = 0; i < direct.ipv4.size(); ++i) {
        // Two hex digits make each octet, in either case: "7F000001" gives 127.0.0.1.
        const int high = hex_value(t[3 + 2 * i]);
        const int low = hex_value(t[4 + 2 * i]);
        if (high < 0 || low < 0)
            return std::nullopt;
        direct.ipv4[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    direct.key = *key;
    return W1Address{direct};
}

}  // namespace wren::adapter::wren_net
