/*
 * Protects frame records on a relay link with AES-256-GCM under a key agreed by X25519.
 * establish_session derives the shared secret from the session's secret and the peer's public key,
 * builds a SessionCipher from it, wipes it and resets the counters; seal_frame_record and
 * open_sealed_frame answer NotEstablished until then. Each sealed frame carries its counter, which
 * with a per-direction prefix forms the nonce, and the receiver refuses counters not above the
 * last one it accepted. encode_sealed_frame and decode_sealed_frame map a frame to and from its
 * fixed byte layout.
 */
#include "wren_net/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/bytes.hpp"

namespace wren::adapter::wren_net {

namespace {

// Never used as a counter: seal refuses once tx_counter reaches it, so one key seals at most
// 0xFFFFFFFF frames.
constexpr std::uint32_t kLastCounter = 0xFFFFFFFF;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

EVP_CIPHER_CTX* as_cipher(void* ctx) {
    return static_cast<EVP_CIPHER_CTX*>(ctx);
}

}  // namespace

void SessionCipher::ContextFree::operator()(void* ctx) const {
    EVP_CIPHER_CTX_free(as_cipher(ctx));
}

// Cipher and key are set once per context with no nonce; seal and open supply the nonce on each
// call.
std::optional<SessionCipher> SessionCipher::create(std::span<const std::uint8_t, 32> key) {
    Context encrypt(EVP_CIPHER_CTX_new());
    Context decrypt(EVP_CIPHER_CTX_new());
    if (!encrypt || !decrypt)
        return std::nullopt;
    // GCM's default nonce length is the 96 bits used here.
    if (EVP_EncryptInit_ex(as_cipher(encrypt.get()), EVP_aes_256_gcm(), nullptr, key.data(),
                           nullptr) != 1 ||
        EVP_DecryptInit_ex(as_cipher(decrypt.get()), EVP_aes_256_gcm(), nullptr, key.data(),
                           nullptr) != 1)
        return std::nullopt;
    return SessionCipher(std::move(encrypt), std::move(decrypt));
}

// Only the nonce is set again, keeping key and cipher; GCM output is as long as its input, so the
// update must fill all of cipher_out and the final step must add nothing before the tag is read.
bool SessionCipher::seal(std::span<const std::uint8_t, kNonceSize> nonce, const RecordBytes& plain,
                         RecordBytes& cipher_out, std::array<std::uint8_t, kTagSize>& tag_out) {
    EVP_CIPHER_CTX* ctx = as_cipher(encrypt_.get());
    int len = 0;
    int final_len = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(ctx, cipher_out.data(), &len, plain.data(),
                             static_cast<int>(plain.size())) == 1 &&
           len == static_cast<int>(plain.size()) &&
           EVP_EncryptFinal_ex(ctx, cipher_out.data() + len, &final_len) == 1 && final_len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                               tag_out.data()) == 1;
}

bool SessionCipher::open(std::span<const std::uint8_t, kNonceSize> nonce, const RecordBytes& cipher,
                         const std::array<std::uint8_t, kTagSize>& tag, RecordBytes& plain_out) {
    EVP_CIPHER_CTX* ctx = as_cipher(decrypt_.get());
    // Copied because the set-tag control takes a writable pointer.
    std::array<std::uint8_t, kTagSize> expected = tag;
    int len = 0;
    int final_len = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                    EVP_DecryptUpdate(ctx, plain_out.data(), &len, cipher.data(),
                                      static_cast<int>(cipher.size())) == 1 &&
                    len == static_cast<int>(cipher.size()) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                        expected.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain_out.data() + len, &final_len) == 1;
    // A wrong tag fails in DecryptFinal_ex; the decrypted bytes are then wiped so the caller never
    // holds unauthenticated plaintext.
    if (!ok)
        OPENSSL_cleanse(plain_out.data(), plain_out.size());
    return ok;
}

RelaySession::~RelaySession() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::optional<Secret> x25519(const Secret& secret, const PublicKey& peer) {
    // One result object on every path, built in the caller's place: the shared key is never
    // copied through a local that would stay on the stack.
    std::optional<Secret> result;
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!own || !other)
        return result;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    Secret& shared = result.emplace();
    // len goes in as the buffer size and comes back as the bytes written; anything short of the
    // full size counts as failure.
    std::size_t len = shared.size();
    // OpenSSL refuses an all-zero result itself.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        OPENSSL_cleanse(shared.data(), shared.size());
        result.reset();
    }
    return result;
}

PublicKey session_public_key(const RelaySession& session) {
    // The X25519 base point, first byte 9 and the rest zero; the secret applied to it gives the
    // session's public key.
    constexpr PublicKey kBasePoint{9};
    auto key = x25519(session.secret_, kBasePoint);
    return key ? *key : PublicKey{};
}

std::expected<PublicKey, SessionError> establish_session(RelaySession& session,
                                                         const PublicKey& peer) {
    auto shared = x25519(session.secret_, peer);
    if (!shared)
        return std::unexpected(SessionError::CryptoFailure);
    auto cipher = SessionCipher::create(*shared);
    // Wiped as soon as create has used it, whether or not create succeeded.
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!cipher)
        return std::unexpected(SessionError::CryptoFailure);
    // Old keys and their contexts go first; the new keys send from counter 0 and have no received
    // counter yet, so the peer's first frame is accepted whatever its counter.
    session.keys.reset();
    session.keys.emplace(SessionKeys{std::move(*cipher), 0, std::nullopt});
    return session_public_key(session);
}

// Byte 0 holds the prefix and bytes 8 to 11 the counter little-endian; e.g. prefix 1, counter
// 0x0102 gives 01, seven zeros, then 02 01 00 00.
std::array<std::uint8_t, kNonceSize> frame_nonce(std::uint8_t prefix, std::uint32_t counter) {
    std::array<std::uint8_t, kNonceSize> nonce{};
    nonce[0] = prefix;
    common::write_u32_le(nonce, 8, counter);
    return nonce;
}

std::expected<SealedFrame, SessionError> seal_frame_record(RelaySession& session,
                                                           const RecordBytes& record) {
    if (!session.keys)
        return std::unexpected(SessionError::NotEstablished);
    SessionKeys& keys = *session.keys;
    const std::uint32_t counter = keys.tx_counter;
    if (counter == kLastCounter)
        return std::unexpected(SessionError::CryptoFailure);
    // The counter moves on before encrypting: a nonce is never used twice, even after a failure.
    keys.tx_counter = counter + 1;
    SealedFrame frame;
    frame.counter = counter;
    if (!keys.cipher.seal(frame_nonce(session.tx_prefix, counter), record, frame.ciphertext,
                          frame.tag))
        return std::unexpected(SessionError::CryptoFailure);
    return frame;
}

std::expected<RecordBytes, SessionError> open_sealed_frame(RelaySession& session,
                                                           const SealedFrame& frame) {
    if (!session.keys)
        return std::unexpected(SessionError::NotEstablished);
    SessionKeys& keys = *session.keys;
    RecordBytes plain{};
    if (!keys.cipher.open(frame_nonce(session.rx_prefix, frame.counter), frame.ciphertext,
                          frame.tag, plain))
        return std::unexpected(SessionError::AuthenticationFailed);
    // Checked only after the tag verifies, so a forged frame reports AuthenticationFailed and
    // never moves last_rx_counter; counters must rise strictly, so 4 after 5 is refused as Replay.
    if (keys.last_rx_counter && frame.counter <= *keys.last_rx_counter)
        return std::unexpected(SessionError::Replay);
    keys.last_rx_counter = frame.counter;
    return plain;
}

// Ciphertext in bytes 0 to 79, tag in 80 to 95, counter little-endian from byte 96.
SealedFrameBytes encode_sealed_frame(const SealedFrame& frame) {
    SealedFrameBytes bytes{};
    std::copy(frame.ciphertext.begin(), frame.ciphertext.end(), bytes.begin());
    std::copy(frame.tag.begin(), frame.tag.end(), bytes.begin() + 80);
    common::write_u32_le(bytes, 96, frame.counter);
    return bytes;
}

SealedFrame decode_sealed_frame(std::span<const std::uint8_t, kSealedFrameSize> bytes) {
    SealedFrame frame;
    std::copy(bytes.begin(), bytes.begin() + 80, frame.ciphertext.begin());
    std::copy(bytes.begin() + 80, bytes.begin() + 96, frame.tag.begin());
    frame.counter = common::read_u32_le(bytes, 96);
    return frame;
}

}  // namespace wren::adapter::wren_net
