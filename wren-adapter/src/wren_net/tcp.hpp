#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::adapter::wren_net {

// One TCP endpoint: an IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // "a.b.c.d:port" or "[v6]:port".
    std::string text() const;
};

SocketAddress ipv4_socket_address(const std::array<std::uint8_t, 4>& ipv4, std::uint16_t port);

// A failed read: `timed_out` when the time-out ran out, else an error of the socket.
struct ReadError {
    bool timed_out = false;
    std::string text;
};

// An owned socket descriptor; closed when dropped. Writes never raise SIGPIPE.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // A second handle on the same socket.
    std::expected<Socket, std::string> try_clone() const;

    // Per-call time-outs of the socket; they hold for every handle on it.
    bool set_read_timeout(std::chrono::milliseconds timeout);
    bool set_write_timeout(std::chrono::milliseconds timeout);

    // At most `buffer.size()` bytes; 0 at the end of the stream. Waits at most the socket's read
    // time-out.
    std::expected<std::size_t, ReadError> read_some(std::span<std::uint8_t> buffer);
    // Exactly `buffer.size()` bytes within `limit` altogether, however the peer spreads them.
    std::expected<void, std::string> read_exact(std::span<std::uint8_t> buffer,
                                                std::chrono::milliseconds limit);
    // Every byte within `limit` altogether.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                               std::chrono::milliseconds limit);

    // Ends the connection in both directions for every handle; the result is ignored.
    void shutdown_both();
    void close();

  private:
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    int fd_ = -1;
};

// Connects within `timeout`.
std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout);

// The socket addresses of "host:port", in the resolver's order: a literal socket address
// ("127.0.0.1:5555", "[::1]:5555"), or a host name and a decimal port split at the last colon,
// looked up with the system resolver. An error gives the resolver's text.
std::expected<std::vector<SocketAddress>, std::string> resolve_socket_addresses(
    std::string_view text);

}  // namespace wren::adapter::wren_net
