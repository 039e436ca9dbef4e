// The sealed session: X25519 after RFC 7748, the AES-256-GCM nonce layout, counters, replays.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "wren_net/session.hpp"

namespace {

using namespace wren::adapter::wren_net;

// Byte i comes from hex digits 2i and 2i+1. Every string passed in has 64 digits.
std::array<std::uint8_t, 32> hex32(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// RFC 7748, section 6.1.
const Secret kAliceSecret =
    hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const PublicKey kAlicePublic =
    hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Secret kBobSecret = hex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
const PublicKey kBobPublic =
    hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// Both Diffie–Hellman directions must give this value. The independent AES helpers below use it
// directly as the AES-256-GCM key, so the session keys its frames with the raw shared secret.
const Secret kShared = hex32("4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");

// Each field is 64 hex digits: the scalar, the input u-coordinate and the expected output.
struct VectorCase {
    const char* name;
    const char* scalar;
    const char* u;
    const char* output;
};

class X25519Vector : public testing::TestWithParam<VectorCase> {};

// Section 5.2: the second vector's u-coordinate has its top bit set, which must be ignored.
TEST_P(X25519Vector, MatchesRfc7748) {
    // x25519 returns an optional, so a refusal compares unequal to the expected bytes and fails
    // the test.
    EXPECT_EQ(x25519(hex32(GetParam().scalar), hex32(GetParam().u)), hex32(GetParam().output));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc7748, X25519Vector,
    testing::Values(VectorCase{"First",
                               "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                               "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                               "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
                    VectorCase{"Second",
                               "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                               "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                               "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}),
    [](const auto& info) { return std::string(info.param.name); });

// Section 5.2, iterated: k = X25519(k, u), u = old k, from k = u = 9.
TEST(X25519, IteratedVectorsAfterOneAndAThousandRounds) {
    // {9} sets byte 0 to 9 and zeroes the rest, which is the little-endian encoding of u = 9.
    Secret k{9};
    PublicKey u{9};
    for (int i = 1; i <= 1000; ++i) {
        // Dereferencing assumes these inputs are never refused. u takes the old k before k
        // advances, as the RFC iteration requires.
        const Secret next = *x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(k, hex32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, hex32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// A RelaySession derives its public key from the secret alone, and it must equal the RFC's public
// key for that secret.
TEST(X25519, PublicKeysAndSharedSecretOfTheDiffieHellmanVector) {
    EXPECT_EQ(session_public_key(RelaySession(kAliceSecret)), kAlicePublic);
    EXPECT_EQ(session_public_key(RelaySession(kBobSecret)), kBobPublic);
    EXPECT_EQ(x25519(kAliceSecret, kBobPublic), kShared);
    EXPECT_EQ(x25519(kBobSecret, kAlicePublic), kShared);
}

// A peer key of small order would make the shared key all zero, known to anybody.
TEST(X25519, RefusesAPeerKeyOfSmallOrder) {
    EXPECT_FALSE(x25519(kAliceSecret, PublicKey{}).has_value());
    // A refused peer key must leave keys empty, so a half-established session is never left
    // behind.
    RelaySession host(kAliceSecret);
    EXPECT_EQ(establish_session(host, PublicKey{}).error(), SessionError::CryptoFailure);
    EXPECT_FALSE(host.keys.has_value());
}

// Byte i is fill + i, wrapping modulo 256, so records built with different fills differ in every
// byte.
RecordBytes record_bytes(std::uint8_t fill) {
    RecordBytes r{};
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(fill + i);
    return r;
}

// The host (Alice) and a device (Bob) that seals with prefix 0 and opens with 1.
class SessionPair : public testing::Test {
  protected:
    // The device swaps the host's default prefixes (tx 1, rx 0), so each side's sealing nonce
    // matches the other side's opening nonce. establish_session returns the caller's own public
    // key.
    void SetUp() override {
        device.tx_prefix = 0;
        device.rx_prefix = 1;
        ASSERT_EQ(establish_session(host, kBobPublic), kAlicePublic);
        ASSERT_EQ(establish_session(device, kAlicePublic), kBobPublic);
    }

    // Setting tx_counter lets a test choose the counter that the next sealed frame carries.
    SealedFrame device_frame(std::uint32_t counter, std::uint8_t fill = 0) {
        device.keys->tx_counter = counter;
        return *seal_frame_record(device, record_bytes(fill));
    }

    RelaySession host{kAliceSecret};
    RelaySession device{kBobSecret};
};

// Decrypts with the raw shared secret and the given nonce, apart from the session's own code.
std::optional<RecordBytes> open_independently(const SealedFrame& frame,
                                              const std::array<std::uint8_t, 12>& nonce) {
    // Decrypts 80 bytes and checks the 16-byte tag with no additional authenticated data. The
    // counter is therefore bound only through the nonce. The tag is copied because the ctrl call
    // writes through a non-const pointer.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    RecordBytes plain{};
    auto tag = frame.tag;
    int len = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kShared.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, frame.ciphertext.data(), 80) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional(plain) : std::nullopt;
}

// Builds frames the session itself would not seal, such as counter 0xFFFFFFFF. The caller sets
// out.counter, because only the ciphertext and tag are written here.
bool seal_independently(const RecordBytes& plain, const std::array<std::uint8_t, 12>& nonce,
                        SealedFrame& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kShared.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx, out.ciphertext.data(), &len, plain.data(), 80) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.ciphertext.data() + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The nonce layout is the prefix in byte 0, zeros in bytes 1–7, and the counter little-endian in
// bytes 8–11. After two seals, tx_counter holds 2, the counter for the next seal.
TEST_F(SessionPair, FirstSealCarriesCounterZeroUnderNonceOneThenElevenZeros) {
    const SealedFrame first = *seal_frame_record(host, record_bytes(1));
    EXPECT_EQ(first.counter, 0u);
    EXPECT_EQ(first.reserved, (std::array<std::uint8_t, 8>{}));
    const std::array<std::uint8_t, 12> nonce0{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(frame_nonce(1, 0), nonce0);
    EXPECT_EQ(open_independently(first, nonce0), record_bytes(1));

    const SealedFrame second = *seal_frame_record(host, record_bytes(2));
    EXPECT_EQ(second.counter, 1u);
    EXPECT_EQ(open_independently(second, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), record_bytes(2));
    EXPECT_EQ(host.keys->tx_counter, 2u);
}

TEST_F(SessionPair, DeviceFramesUsePrefixZeroAndOpenOnTheHost) {
    const SealedFrame frame = device_frame(0x01020304, 9);
    // Counter 0x01020304 occupies bytes 8–11 as 04 03 02 01, with the device prefix 0 in byte 0.
    EXPECT_EQ(open_independently(frame, {0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}), record_bytes(9));
    EXPECT_EQ(open_sealed_frame(host, frame), record_bytes(9));
    EXPECT_EQ(host.keys->last_rx_counter, 0x01020304u);
}

TEST_F(SessionPair, HostFramesGoThroughToTheDevice) {
    const SealedFrame frame = *seal_frame_record(host, record_bytes(5));
    EXPECT_EQ(open_sealed_frame(device, frame), record_bytes(5));
}

TEST_F(SessionPair, AFrameTheHostSealedDoesNotOpenOnTheHost) {
    const SealedFrame own = *seal_frame_record(host, record_bytes(3));
    // The host seals with prefix 1 but opens with prefix 0. The nonce therefore differs, the tag
    // fails, and the failure does not set last_rx_counter.
    EXPECT_EQ(open_sealed_frame(host, own).error(), SessionError::AuthenticationFailed);
    EXPECT_FALSE(host.keys->last_rx_counter.has_value());
}

// Until a frame has been accepted there is no lower bound, so counter 1000 is taken and stored.
TEST_F(SessionPair, FirstFrameIsAcceptedWhateverItsCounter) {
    EXPECT_TRUE(open_sealed_frame(host, device_frame(1000)).has_value());
    EXPECT_EQ(host.keys->last_rx_counter, 1000u);
}

// A counter must be strictly greater than the last one accepted. Five is below it and seven equals
// it, so both are refused without moving last_rx_counter.
TEST_F(SessionPair, ReplaysAreRefusedAndLeaveTheStateAsItWas) {
    const SealedFrame seven = device_frame(7);
    const SealedFrame five = device_frame(5);
    const SealedFrame eight = device_frame(8);
    ASSERT_TRUE(open_sealed_frame(host, seven).has_value());

    EXPECT_EQ(open_sealed_frame(host, five).error(), SessionError::Replay);
    EXPECT_EQ(host.keys->last_rx_counter, 7u);
    EXPECT_EQ(open_sealed_frame(host, seven).error(), SessionError::Replay);
    EXPECT_EQ(host.keys->last_rx_counter, 7u);

    EXPECT_TRUE(open_sealed_frame(host, eight).has_value());
    EXPECT_EQ(host.keys->last_rx_counter, 8u);
}

TEST_F(SessionPair, GapsBetweenCountersAreAllowed) {
    ASSERT_TRUE(open_sealed_frame(host, device_frame(2)).has_value());
    EXPECT_TRUE(open_sealed_frame(host, device_frame(90)).has_value());
}

// Only a device that breaks the counter rule could send counter 0xFFFFFFFF; once accepted, every
// later frame is a replay.
TEST_F(SessionPair, AfterCounterMaxEveryFrameIsAReplay) {
    // Sealed with prefix 0 and counter 0xFFFFFFFF, as the device would. No later counter can
    // exceed it.
    SealedFrame last;
    last.counter = 0xFFFFFFFF;
    ASSERT_TRUE(seal_independently(record_bytes(0), frame_nonce(0, last.counter), last));
    ASSERT_TRUE(open_sealed_frame(host, last).has_value());
    EXPECT_EQ(open_sealed_frame(host, device_frame(0)).error(), SessionError::Replay);
    EXPECT_EQ(open_sealed_frame(host, device_frame(0xFFFFFFFE)).error(), SessionError::Replay);
    EXPECT_EQ(host.keys->last_rx_counter, 0xFFFFFFFFu);
}

enum class Damage { Ciphertext, Tag, Counter };

class DamagedFrame : public SessionPair, public testing::WithParamInterface<Damage> {};

// Frame 3 sets the baseline. Reopening an intact frame 4 afterwards shows that the damaged attempt
// did not advance the counter.
TEST_P(DamagedFrame, FailsAuthenticationAndKeepsTheLastCounter) {
    ASSERT_TRUE(open_sealed_frame(host, device_frame(3)).has_value());
    SealedFrame frame = device_frame(4);
    switch (GetParam()) {
        case Damage::Ciphertext:
            frame.ciphertext[40] ^= 0x80;
            break;
        case Damage::Tag:
            frame.tag[0] ^= 0x01;
            break;
        case Damage::Counter:
            // Changing the counter changes the nonce, so the tag no longer matches. The result is
            // an authentication failure, not a replay.
            frame.counter += 1;
            break;
    }
    EXPECT_EQ(open_sealed_frame(host, frame).error(), SessionError::AuthenticationFailed);
    EXPECT_EQ(host.keys->last_rx_counter, 3u);
    EXPECT_TRUE(open_sealed_frame(host, device_frame(4)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedFrame,
                         testing::Values(Damage::Ciphertext, Damage::Tag, Damage::Counter));

// 0xFFFFFFFE is the last counter that gets sealed. tx_counter then rests at 0xFFFFFFFF, which is
// never used, and each further seal fails without moving it.
TEST_F(SessionPair, SealingStopsBeforeTheLastCounterValue) {
    host.keys->tx_counter = 0xFFFFFFFE;
    const auto last = seal_frame_record(host, record_bytes(0));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->counter, 0xFFFFFFFEu);
    EXPECT_EQ(seal_frame_record(host, record_bytes(0)).error(), SessionError::CryptoFailure);
    EXPECT_EQ(seal_frame_record(host, record_bytes(0)).error(), SessionError::CryptoFailure);
    EXPECT_EQ(host.keys->tx_counter, 0xFFFFFFFFu);
}

// After re-establishing, tx_counter is 0 and no receive counter is held. That is why counter 1,
// below the earlier 6, is accepted.
TEST_F(SessionPair, EstablishingAgainResetsBothCounters) {
    (void)seal_frame_record(host, record_bytes(0));
    ASSERT_TRUE(open_sealed_frame(host, device_frame(6)).has_value());
    ASSERT_TRUE(establish_session(host, kBobPublic));
    EXPECT_EQ(host.keys->tx_counter, 0u);
    EXPECT_FALSE(host.keys->last_rx_counter.has_value());
    EXPECT_TRUE(open_sealed_frame(host, device_frame(1)).has_value());
}

// Before establish_session, keys is empty and both calls fail. A new session seals with prefix 1
// and opens with prefix 0.
TEST(Session, NothingSealsOrOpensBeforeItIsEstablished) {
    RelaySession session(kAliceSecret);
    EXPECT_EQ(seal_frame_record(session, record_bytes(0)).error(), SessionError::NotEstablished);
    EXPECT_EQ(open_sealed_frame(session, SealedFrame{}).error(), SessionError::NotEstablished);
    EXPECT_EQ(session.tx_prefix, 1);
    EXPECT_EQ(session.rx_prefix, 0);
}

// The 108-byte layout is ciphertext 0–79, tag 80–95, counter little-endian 96–99 and reserved
// 100–107. Encoding writes the reserved bytes as zero whatever the frame holds, and decoding
// returns them as zero whatever the bytes hold.
TEST(SealedFrameCodec, LaysOutTheFieldsAndIgnoresTheReservedBytes) {
    SealedFrame frame;
    frame.ciphertext = record_bytes(0x10);
    for (std::size_t i = 0; i < frame.tag.size(); ++i)
        frame.tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    frame.counter = 0x11223344;
    frame.reserved = {1, 2, 3, 4, 5, 6, 7, 8};

    SealedFrameBytes bytes = encode_sealed_frame(frame);
    EXPECT_EQ(bytes[0], 0x10);
    EXPECT_EQ(bytes[79], 0x10 + 79);
    EXPECT_EQ(bytes[80], 0xA0);
    EXPECT_EQ(bytes[95], 0xAF);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[96], bytes[97], bytes[98], bytes[99]}),
              (std::array<std::uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
    for (std::size_t i = 100; i < 108; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    for (std::size_t i = 100; i < 108; ++i)
        bytes[i] = 0xEE;
    const SealedFrame decoded = decode_sealed_frame(bytes);
    EXPECT_EQ(decoded.ciphertext, frame.ciphertext);
    EXPECT_EQ(decoded.tag, frame.tag);
    EXPECT_EQ(decoded.counter, frame.counter);
    EXPECT_EQ(decoded.reserved, (std::array<std::uint8_t, 8>{}));
}

}  // namespace
