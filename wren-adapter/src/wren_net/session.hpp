#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "wren/protocol/frame_record.hpp"
#include "wren_net/w1_address.hpp"

namespace wren::adapter::wren_net {

using Secret = std::array<std::uint8_t, 32>;
using RecordBytes = wren::protocol::FrameRecordBytes;

inline constexpr std::size_t kSealedFrameSize = 108;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// One sealed frame record on the wire, the same in both directions:
// ciphertext (80) | tag (16) | counter (u32 LE) | 8 reserved bytes (zero when sent).
struct SealedFrame {
    RecordBytes ciphertext{};
    std::array<std::uint8_t, kTagSize> tag{};
    std::uint32_t counter = 0;
    std::array<std::uint8_t, 8> reserved{};

    bool operator==(const SealedFrame&) const = default;
};

using SealedFrameBytes = std::array<std::uint8_t, kSealedFrameSize>;

SealedFrameBytes encode_sealed_frame(const SealedFrame& frame);
// Reads the first three fields; the reserved bytes are not read and come back as zero.
SealedFrame decode_sealed_frame(std::span<const std::uint8_t, kSealedFrameSize> bytes);

enum class SessionError : std::uint8_t {
    NotEstablished,        // no keys yet
    AuthenticationFailed,  // the tag does not verify
    Replay,                // authentic, but its counter is not above the last accepted one
    CryptoFailure,         // the cipher cannot be keyed, or the send counter is used up
};

// The AES-256-GCM cipher of one session: one context for each direction, keyed once. Freeing a
// context wipes its key schedule.
class SessionCipher {
  public:
    // Nothing when OpenSSL cannot key the cipher.
    static std::optional<SessionCipher> create(std::span<const std::uint8_t, 32> key);

    // Encrypts 80 bytes under `nonce`; nothing on an internal failure.
    bool seal(std::span<const std::uint8_t, kNonceSize> nonce, const RecordBytes& plain,
              RecordBytes& cipher_out, std::array<std::uint8_t, kTagSize>& tag_out);
    // Decrypts and verifies; false when the tag does not verify.
    bool open(std::span<const std::uint8_t, kNonceSize> nonce, const RecordBytes& cipher,
              const std::array<std::uint8_t, kTagSize>& tag, RecordBytes& plain_out);

  private:
    struct ContextFree {
        void operator()(void* ctx) const;
    };
    using Context = std::unique_ptr<void, ContextFree>;
    SessionCipher(Context encrypt, Context decrypt)
        : encrypt_(std::move(encrypt)), decrypt_(std::move(decrypt)) {}

    Context encrypt_;
    Context decrypt_;
};

struct SessionKeys {
    SessionCipher cipher;
    std::uint32_t tx_counter = 0;                  // counter of the next frame this side seals
    std::optional<std::uint32_t> last_rx_counter;  // counter of the last frame accepted
};

// The state of one connection: the host's X25519 secret (never sent, shown or logged, and
// wiped when the session ends), the keys once established, and the nonce prefixes of the two
// directions. The host seals with prefix 1 and opens with prefix 0; a device does the reverse.
class RelaySession {
  public:
    explicit RelaySession(const Secret& secret) : secret_(secret) {}
    ~RelaySession();
    RelaySession(const RelaySession&) = delete;
    RelaySession& operator=(const RelaySession&) = delete;

    std::optional<SessionKeys> keys;
    std::uint8_t tx_prefix = 1;
    std::uint8_t rx_prefix = 0;

  private:
    friend PublicKey session_public_key(const RelaySession& session);
    friend std::expected<PublicKey, SessionError> establish_session(RelaySession& session,
                                                                    const PublicKey& peer);
    Secret secret_;
};

// X25519(secret, peer) after RFC 7748: the secret clamped, the top bit of the peer's
// u-coordinate ignored. Nothing when the result is all zero (a peer key of small order), which
// would make the shared key known to anybody.
std::optional<Secret> x25519(const Secret& secret, const PublicKey& peer);

// X25519(secret, 9): the key this side sends.
PublicKey session_public_key(const RelaySession& session);

// Keys the session from the peer's public key: AES-256-GCM under the raw shared secret, both
// counters reset. Gives this side's public key.
std::expected<PublicKey, SessionError> establish_session(RelaySession& session,
                                                         const PublicKey& peer);

// Seals one record under the next send counter (at most 0xFFFFFFFF frames per session).
std::expected<SealedFrame, SessionError> seal_frame_record(RelaySession& session,
                                                           const RecordBytes& record);

// Opens a frame of the other direction. A frame that fails leaves the session unchanged.
std::expected<RecordBytes, SessionError> open_sealed_frame(RelaySession& session,
                                                           const SealedFrame& frame);

// [prefix, seven zero bytes, counter as u32 little-endian].
std::array<std::uint8_t, kNonceSize> frame_nonce(std::uint8_t prefix, std::uint32_t counter);

}  // namespace wren::adapter::wren_net
