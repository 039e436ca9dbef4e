#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace wren::adapter::wren_net {

// A device's X25519 public key, as its address pins it.
using PublicKey = std::array<std::uint8_t, 32>;

// Where a wren device is, with the key it must present: directly at an IPv4 address (port
// 3333), or behind a relay that first receives the device's 6-byte code.
struct W1Address {
    struct Direct {
        std::array<std::uint8_t, 4> ipv4{};  // first octet first, as in dotted notation
        PublicKey key{};
        bool operator==(const Direct&) const = default;
    };
    struct Relay {
        std::array<std::uint8_t, 6> device_code{};  // verbatim bytes of the address text
        PublicKey key{};
        bool operator==(const Relay&) const = default;
    };

    std::variant<Direct, Relay> form;

    const PublicKey& key() const {
        return std::visit([](const auto& f) -> const PublicKey& { return f.key; }, form);
    }
    bool operator==(const W1Address&) const = default;
};

inline constexpr std::size_t kW1AddressLength = 55;
inline constexpr std::size_t kKeyTextLength = 43;

// Reads "W1:" addresses, after trimming white space at both ends: exactly 55 bytes,
//   W1:r/CCCCCC/KEY   (relay: any six bytes of device code)
//   W1:HHHHHHHH/KEY   (direct: the IPv4 address as eight hex digits)
// with KEY the 43 base64url characters of the key. Every failure is the same: nothing.
std::optional<W1Address> parse_w1_address(std::string_view text);

// The 32 bytes of a key written as 43 base64url characters without padding. The two low bits
// of the last character carry nothing and are ignored.
std::optional<PublicKey> decode_key_base64url(std::string_view text);

}  // namespace wren::adapter::wren_net
