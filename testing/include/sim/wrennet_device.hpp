#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wren/protocol/frame_record.hpp"
#include "wren_net/session.hpp"
#include "wren_net/tcp.hpp"
#include "wren_net/w1_address.hpp"

// The device side of a wren-net connection, for the device simulator and the back-end's tests:
// addresses, a loopback listener, the key exchange and sealed frames as a device speaks them.
namespace sim::wrennet {

using wren::adapter::wren_net::PublicKey;
using wren::adapter::wren_net::SealedFrameBytes;
using wren::adapter::wren_net::Secret;
using wren::adapter::wren_net::Socket;
using wren::adapter::wren_net::SocketAddress;
using wren::protocol::FrameRecord;

// 43 base64url characters, no padding.
std::string encode_key_base64url(const PublicKey& key);
std::string direct_w1_address(const std::array<std::uint8_t, 4>& ipv4, const PublicKey& key);
// `device_code` must be 6 bytes.
std::string relay_w1_address(std::string_view device_code, const PublicKey& key);

Secret random_secret();
PublicKey public_key_of(const Secret& secret);

// A listening TCP socket on loopback.
class Listener {
  public:
    // Binds `address` (port 0 takes an ephemeral port).
    static std::expected<Listener, std::string> open(const SocketAddress& address);
    // Binds `port` on a loopback address of 127.0.0.0/8 that nobody uses for it, chosen at
    // random, so that runs on one machine never meet on a fixed port.
    static std::expected<Listener, std::string> open_free_loopback(std::uint16_t port);
    // 127.0.0.1, an ephemeral port.
    static std::expected<Listener, std::string> open_ephemeral();

    // The next connection within `limit`.
    std::expected<Socket, std::string> accept(std::chrono::milliseconds limit);
    const SocketAddress& address() const { return address_; }
    std::uint16_t port() const;
    std::array<std::uint8_t, 4> ipv4() const;
    int fd() const { return socket_.fd(); }

  private:
    Socket socket_;
    SocketAddress address_;
};

// The device end of one accepted connection: it seals with nonce prefix 0 and opens with 1.
class DeviceEnd {
  public:
    DeviceEnd(Socket socket, const Secret& secret);

    const PublicKey& public_key() const { return public_key_; }
    Socket& socket() { return socket_; }

    std::expected<PublicKey, std::string> read_host_key(std::chrono::milliseconds limit);
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    // Keys the session from the host's key; false when it cannot be keyed.
    bool establish(const PublicKey& host_key);
    // The whole exchange: read the host's key, answer with this device's key, key the session.
    std::expected<void, std::string> handshake(std::chrono::milliseconds limit);

    // Seals `record` under the next counter.
    SealedFrameBytes seal(const FrameRecord& record);
    void set_next_counter(std::uint32_t counter);
    std::expected<void, std::string> send_record(const FrameRecord& record);

    // The next frame from the host, opened and parsed, within `limit`.
    std::expected<FrameRecord, std::string> read_record(std::chrono::milliseconds limit);
    // Like read_record, with the frame's counter.
    std::expected<std::pair<FrameRecord, std::uint32_t>, std::string> read_record_with_counter(
        std::chrono::milliseconds limit);

  private:
    Socket socket_;
    wren::adapter::wren_net::RelaySession session_;
    PublicKey public_key_;
};

// A record of `type` carrying one CAN frame, as a device sends it.
FrameRecord device_record(std::uint32_t can_id, std::span<const std::uint8_t> data,
                          std::uint8_t type = 1, std::uint8_t flags = 0);

}  // namespace sim::wrennet
