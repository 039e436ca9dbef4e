/*
 * Supplies the device side of the wren-net link for the simulator: text forms of W1 addresses,
 * creation of the secret and its public key, loopback TCP listeners, and a DeviceEnd that owns one
 * accepted socket together with a relay session built from the secret. A DeviceEnd is used in this
 * order: read the host's public key, send its own key, establish the session keys, then seal and
 * send records or read and open them. Sealing and opening rely on the keys that establish creates.
 * Listener::open binds and listens, then reads the bound address back from the kernel so that
 * port() and ipv4() report what was actually chosen.
 */
#include "sim/wrennet_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace sim::wrennet {

namespace ws = wren::adapter::wren_net;

namespace {

// URL-safe base64 alphabet; each character is picked by a 6-bit index from 0 to 63.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Packs bytes into a bit buffer and emits one character per 6 bits, most significant first, with
// no padding. Only the low count+6 bits of bits are ever read, so older bits shifted out of the
// 32-bit value do not matter. Example: the single byte 0xFF gives index 63 '_' with 2 bits left
// over, then those 2 bits shifted up by 4 give 48 'w', so the text is "_w".
std::string encode_key_base64url(const PublicKey& key) {
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (const std::uint8_t byte : key) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    // Leftover 2 or 4 bits are left-aligned into one final character, and the bits below them are
    // zero.
    if (count > 0)
        text.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    return text;
}

std::string direct_w1_address(const std::array<std::uint8_t, 4>& ipv4, const PublicKey& key) {
    return fmt::format("W1:{:02x}{:02x}{:02x}{:02x}/{}", ipv4[0], ipv4[1], ipv4[2], ipv4[3],
                       encode_key_base64url(key));
}

// The device code is inserted unchanged between the fixed "W1:r/" prefix and the encoded key.
std::string relay_w1_address(std::string_view device_code, const PublicKey& key) {
    return fmt::format("W1:r/{}/{}", device_code, encode_key_base64url(key));
}

// Loops because getrandom may return fewer bytes than asked; calls that return zero or fail are
// retried until every byte is filled.
Secret random_secret() {
    Secret secret{};
    std::size_t filled = 0;
    while (filled < secret.size()) {
        const ssize_t n = ::getrandom(secret.data() + filled, secret.size() - filled, 0);
        if (n > 0)
            filled += static_cast<std::size_t>(n);
    }
    return secret;
}

// Builds a throwaway relay session from the secret and asks it for its key, which is the same
// construction DeviceEnd uses for its own public key.
PublicKey public_key_of(const Secret& secret) {
    const ws::RelaySession session(secret);
    return ws::session_public_key(session);
}

std::expected<Listener, std::string> Listener::open(const SocketAddress& address) {
    Listener listener;
    // The socket family follows the given address, so IPv4 and IPv6 addresses both work;
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    listener.socket_ =
        Socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listener.socket_.valid())
        return std::unexpected(common::os_error_text(errno));
    // SO_REUSEADDR lets the address be bound again while connections from an earlier run are still
    // closing.
    const int one = 1;
    ::setsockopt(listener.socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bind and listen share one error path, whose message names the address; the backlog is 8
    // pending connections.
    if (::bind(listener.socket_.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
               address.length) != 0 ||
        ::listen(listener.socket_.fd(), 8) != 0)
        return std::unexpected(
            fmt::format("cannot listen on {}: {}", address.text(), common::os_error_text(errno)));
    // Reads back the bound address: when port 0 was requested the kernel picks the port, and
    // port() reports it from this copy.
    listener.address_.length = sizeof(listener.address_.storage);
    ::getsockname(listener.socket_.fd(), reinterpret_cast<sockaddr*>(&listener.address_.storage),
                  &listener.address_.length);
    return listener;
}

// Tries up to 32 random addresses 127.a.b.c, each octet in 1..254, all on the same port, so
// several simulators can share one fixed port on different loopback addresses. If every attempt
// fails, the error of the last one is returned.
std::expected<Listener, std::string> Listener::open_free_loopback(std::uint16_t port) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> octet(1, 254);
    std::string last;
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::array<std::uint8_t, 4> ipv4{127, static_cast<std::uint8_t>(octet(random)),
                                               static_cast<std::uint8_t>(octet(random)),
                                               static_cast<std::uint8_t>(octet(random))};
        auto listener = open(ws::ipv4_socket_address(ipv4, port));
        if (listener)
            return listener;
        last = std::move(listener.error());
    }
    return std::unexpected(last);
}

std::expected<Listener, std::string> Listener::open_ephemeral() {
    return open(ws::ipv4_socket_address({127, 0, 0, 1}, 0));
}

// Waits at most limit for a pending connection, so callers can loop and check other conditions; a
// timeout gives "no connection in time" and a poll failure gives the errno text.
std::expected<Socket, std::string> Listener::accept(std::chrono::milliseconds limit) {
    pollfd p{socket_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0)
        return std::unexpected(ready == 0 ? std::string("no connection in time")
                                          : common::os_error_text(errno));
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return std::unexpected(common::os_error_text(errno));
    // TCP_NODELAY sends each small sealed frame at once instead of letting Nagle's algorithm hold
    // it back to combine it with later data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Socket(fd);
}

// Reads the stored address as sockaddr_in and converts the port from network byte order.
std::uint16_t Listener::port() const {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address_.storage).sin_port);
}

std::array<std::uint8_t, 4> Listener::ipv4() const {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in&>(address_.storage).sin_addr, 4);
    return out;
}

// The device end sends with prefix 0 and opens with prefix 1; both are set after the session has
// been built from the secret.
DeviceEnd::DeviceEnd(Socket socket, const Secret& secret)
    : socket_(std::move(socket)), session_(secret), public_key_(ws::session_public_key(session_)) {
    session_.tx_prefix = 0;
    session_.rx_prefix = 1;
}

// Reads exactly one public key's worth of bytes, which is the first thing the host sends.
std::expected<PublicKey, std::string> DeviceEnd::read_host_key(std::chrono::milliseconds limit) {
    PublicKey key{};
    if (auto read = socket_.read_exact(key, limit); !read)
        return std::unexpected(read.error());
    return key;
}

std::expected<void, std::string> DeviceEnd::write(std::span<const std::uint8_t> bytes) {
    // Every write from the device end has a fixed 10-second limit.
    return socket_.write_all(bytes, std::chrono::seconds(10));
}

// Keys the session from the host's key; returns false when establish_session reports an error.
// This must come before seal or read_record.
bool DeviceEnd::establish(const PublicKey& host_key) {
    return ws::establish_session(session_, host_key).has_value();
}

// The host's key is read before the device's key is written, and only then is the session keyed;
// any failing step ends the handshake with its error text.
std::expected<void, std::string> DeviceEnd::handshake(std::chrono::milliseconds limit) {
    auto host = read_host_key(limit);
    if (!host)
        return std::unexpected(host.error());
    if (auto written = write(public_key_); !written)
        return written;
    if (!establish(*host))
        return std::unexpected(std::string("cannot key the session"));
    return {};
}

// Encodes the record, seals it under the session and serialises the result. If sealing fails, a
// value-initialised SealedFrameBytes is returned instead, and send_record writes that.
SealedFrameBytes DeviceEnd::seal(const FrameRecord& record) {
    auto sealed = ws::seal_frame_record(session_, wren::protocol::encode_frame_record(record));
    return sealed ? ws::encode_sealed_frame(*sealed) : SealedFrameBytes{};
}

// Overwrites the send counter held in the session keys; before establish there are no keys, and
// the call does nothing.
void DeviceEnd::set_next_counter(std::uint32_t counter) {
    if (session_.keys)
        session_.keys->tx_counter = counter;
}

std::expected<void, std::string> DeviceEnd::send_record(const FrameRecord& record) {
    return write(seal(record));
}

// Reads one fixed-size sealed frame, decodes it, opens it with the session and parses the record,
// with a distinct error text for each failing step. The counter taken from the sealed frame is
// returned together with the record.
std::expected<std::pair<FrameRecord, std::uint32_t>, std::string>
DeviceEnd::read_record_with_counter(std::chrono::milliseconds limit) {
    SealedFrameBytes bytes{};
    if (auto read = socket_.read_exact(bytes, limit); !read)
        return std::unexpected(read.error());
    const ws::SealedFrame sealed = ws::decode_sealed_frame(bytes);
    auto plain = ws::open_sealed_frame(session_, sealed);
    if (!plain)
        return std::unexpected(std::string("frame does not open"));
    auto record = wren::protocol::parse_frame_record(*plain);
    if (!record)
        return std::unexpected(std::string("no frame record"));
    return std::pair{*record, sealed.counter};
}

// Same as read_record_with_counter, but the counter is dropped.
std::expected<FrameRecord, std::string> DeviceEnd::read_record(std::chrono::milliseconds limit) {
    auto got = read_record_with_counter(limit);
    if (!got)
        return std::unexpected(got.error());
    return got->first;
}

// The record length is data.size() cast to one byte, and the record type set here replaces the one
// the builder chose.
FrameRecord device_record(std::uint32_t can_id, std::span<const std::uint8_t> data,
                          std::uint8_t type, std::uint8_t flags) {
    FrameRecord record = wren::protocol::build_frame_record(
        can_id, flags, static_cast<std::uint8_t>(data.size()), data, 0);
    record.record_type = type;
    return record;
}

}  // namespace sim::wrennet
