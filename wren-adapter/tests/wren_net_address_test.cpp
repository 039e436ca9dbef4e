// The "W1:" device address and its base64url key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wren_net/w1_address.hpp"

namespace {

using wren::adapter::wren_net::decode_key_base64url;
using wren::adapter::wren_net::parse_w1_address;
using wren::adapter::wren_net::PublicKey;
using wren::adapter::wren_net::W1Address;

// The key 00 01 02 ... 1f; its canonical last character is '8' (value 60, low bits 00).
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Byte i is i, so the key is 00 01 … 1f. This is the key that kKey encodes, and every accepted
// address in the table carries it.
PublicKey counting_key() {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// Byte i comes from hex digits 2i and 2i+1. For example, the pair "1f" at i = 31 gives 31.
PublicKey key_from_hex(std::string_view hex) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

// Each expected direct address pairs its four octets with counting_key(), because every accepted
// direct text ends in kKey or in a variant that decodes to the same bytes.
W1Address direct(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return W1Address{W1Address::Direct{{a, b, c, d}, counting_key()}};
}

W1Address relay(std::string_view code) {
    W1Address::Relay r;
    for (std::size_t i = 0; i < 6; ++i)
        r.device_code[i] = static_cast<std::uint8_t>(code[i]);
    r.key = counting_key();
    return W1Address{r};
}

// An empty expected value means parse_w1_address must refuse the text.
struct AddressCase {
    const char* name;
    std::string text;
    std::optional<W1Address> expected;
};

class W1AddressParse : public testing::TestWithParam<AddressCase> {};

// Comparing the optionals checks both outcomes with one assertion: the same address on acceptance,
// or no value on refusal.
TEST_P(W1AddressParse, GivesTheAddressOrNothing) {
    EXPECT_EQ(parse_w1_address(GetParam().text), GetParam().expected);
}

// Overwrites with.size() characters in place, so the length stays the same. Only the character at
// `at` changes, and the cases differ from kDirect by content alone.
std::string replaced(std::string text, std::size_t at, std::string_view with) {
    text.replace(at, with.size(), with);
    return text;
}

// "W1:" is bytes 0–2, the hex octets 3–10, the slash 11, and the 43-character key 12–54, giving 55
// bytes. OneByteShort has 54 and OneByteLong has 56.
const std::string kDirect = "W1:7f000001/" + kKey;
// "W1:r/" is 5 bytes, the device code fills 6–10… more precisely 5–10, the slash is again byte 11,
// and the key starts at 12. Both forms are 55 bytes long.
const std::string kRelay = "W1:r/abc123/" + kKey;

INSTANTIATE_TEST_SUITE_P(
    Table, W1AddressParse,
    testing::Values(
        AddressCase{"Direct", kDirect, direct(127, 0, 0, 1)},
        AddressCase{"FirstPairIsFirstOctet", "W1:c0a80001/" + kKey, direct(192, 168, 0, 1)},
        AddressCase{"MixedCaseHex", "W1:C0a8FfE1/" + kKey, direct(192, 168, 255, 225)},
        AddressCase{"TrimsAsciiWhiteSpace", " \t\r\n" + kDirect + "\r\n\t ", direct(127, 0, 0, 1)},
        AddressCase{"TrimsUnicodeWhiteSpace", "\u3000\u00A0" + kDirect + "\u2028",
                    direct(127, 0, 0, 1)},
        AddressCase{"OneByteShort", kDirect.substr(0, 54), std::nullopt},
        AddressCase{"OneByteLong", kDirect + "A", std::nullopt},
        AddressCase{"InnerSpaceIsNoTrim", "W1:7f000001/ " + kKey.substr(0, 42), std::nullopt},
        AddressCase{"LowerCasePrefix", "w1:7f000001/" + kKey, std::nullopt},
        AddressCase{"OtherVersion", "W2:7f000001/" + kKey, std::nullopt},
        AddressCase{"PrefixOnly", "W1:", std::nullopt}, AddressCase{"Empty", "", std::nullopt},
        AddressCase{"LetterBeyondF", "W1:7g000001/" + kKey, std::nullopt},
        AddressCase{"SignInHex", "W1:+f000001/" + kKey, std::nullopt},
        AddressCase{"DirectByte11NotSlash", "W1:7f000001:" + kKey, std::nullopt},
        AddressCase{"Relay", kRelay, relay("abc123")},
        AddressCase{"RelayCodeWithSlashes", "W1:r/a/b/c//" + kKey, relay("a/b/c/")},
        AddressCase{"RelayCodeOfUtf8", "W1:r/\u20AC\u20AC/" + kKey, relay("\u20AC\u20AC")},
        AddressCase{"RelayCodeOfSpaces", "W1:r/      /" + kKey, relay("      ")},
        AddressCase{"RelayCodeLooksLikeHex", "W1:r/000001/" + kKey, relay("000001")},
        AddressCase{"RelayByte11NotSlash", "W1:r/abc123:" + kKey, std::nullopt},
        AddressCase{"KeyPadded", replaced(kDirect, 54, "="), std::nullopt},
        AddressCase{"KeyWithPlus", replaced(kDirect, 12, "+"), std::nullopt},
        AddressCase{"KeyWithSlash", replaced(kDirect, 12, "/"), std::nullopt},
        AddressCase{"KeyWithSpace", replaced(kDirect, 30, " "), std::nullopt},
        AddressCase{"NonCanonicalLastCharacter", replaced(kDirect, 54, "_"), direct(127, 0, 0, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// When hex is present, it holds the 32 expected key bytes as 64 hex digits.
struct KeyCase {
    const char* name;
    std::string text;
    std::optional<std::string> hex;  // nothing: refused
};

class KeyDecode : public testing::TestWithParam<KeyCase> {};

// On a refusal, only emptiness is checked. ASSERT_TRUE stops the test before an empty result would
// be dereferenced.
TEST_P(KeyDecode, GivesTheBytesOrNothing) {
    const auto key = decode_key_base64url(GetParam().text);
    if (!GetParam().hex) {
        EXPECT_FALSE(key.has_value());
        return;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, key_from_hex(*GetParam().hex));
}

// 43 characters carry 258 bits, of which the first 256 are the key. In "ABCD…", the values 0,1,2,3
// give the bits 000000 000001 000010 000011, which read as the bytes 00 10 83. AllOnes uses 42 '_'
// characters for 252 one-bits, and '8' supplies the last four. '9' (61) and '-' (62) differ from
// '8' only in the dropped bits. NonAscii replaces two characters with two bytes, so the length
// stays at 43 and only the alphabet can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecode,
    testing::Values(KeyCase{"Counting", kKey,
                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                    KeyCase{"UpperAndLower", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq",
                            "00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29a"},
                    KeyCase{"DigitsDashUnderscore", "rstuvwxyz0123456789-_ABCDEFGHIJKLMNOPQRSTUV",
                            "aecb6ebf0c72cf4d76df8e7aefcf7efc00420c41461c824a2cc34e3d04524d45"},
                    KeyCase{"AllOnes", std::string(42, '_') + "8",
                            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
                    KeyCase{"LastLowBitsIgnored9", kKey.substr(0, 42) + "9",
                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                    KeyCase{"LastLowBitsIgnoredDash", kKey.substr(0, 42) + "-",
                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                    KeyCase{"TooShort", kKey.substr(0, 42), std::nullopt},
                    KeyCase{"TooLong", kKey + "A", std::nullopt},
                    KeyCase{"Padded", kKey.substr(0, 42) + "=", std::nullopt},
                    KeyCase{"Plus", "+" + kKey.substr(1), std::nullopt},
                    KeyCase{"NonAscii", "\xC3\xA9" + kKey.substr(2), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
