/*
 * Wraps POSIX TCP sockets for the adapter: it resolves "host:port" text, connects within a
 * time-out, and moves bytes under either the socket's own per-call time-outs or one overall
 * deadline. Calls bound by a deadline fix a single steady-clock deadline up front and hand poll
 * only the time still left before each kernel call, so retries and partial transfers never stretch
 * the total. Sockets connect non-blocking and are then switched back to blocking. As a result,
 * read_some follows SO_RCVTIMEO, while read_exact and write_all pass MSG_DONTWAIT and do their own
 * waiting.
 */
#include "wren_net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace wren::adapter::wren_net {

// Socket waits are kernel waits on real time, so they read the steady clock itself.
namespace {

using steady = std::chrono::steady_clock;

// Rounds up so that a remainder under a millisecond still waits: 1.2 ms left gives 2, not a 0 that
// would make poll return at once and spin. A deadline already passed gives 0, and the cap of 2^30
// ms keeps the value inside poll's int.
int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready, 0 timed out, -1 error
// (errno set).
int wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Each retry after EINTR asks again for the time left, so interruptions never extend the
        // overall wait.
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc;
    }
}

timeval to_timeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 µs. A zero time-out gives a zero timeval, which SO_RCVTIMEO
    // and SO_SNDTIMEO read as no limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return tv;
}

bool set_blocking(int fd, bool blocking) {
    // Changes only O_NONBLOCK and keeps the other status flags; false when either fcntl fails.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars into a uint16_t rejects a sign and values from 65536 up, and the end check
    // rejects trailing bytes such as "80x".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("invalid port value"));
    return port;
}

}  // namespace

std::string SocketAddress::text() const {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    // Any family other than AF_INET6 is read as IPv4; the port is stored in network order and
    // converted back for display.
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, buffer.data(), buffer.size());
        return fmt::format("[{}]:{}", buffer.data(), ntohs(in6.sin6_port));
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &in4.sin_addr, buffer.data(), buffer.size());
    return fmt::format("{}:{}", buffer.data(), ntohs(in4.sin_port));
}

SocketAddress ipv4_socket_address(const std::array<std::uint8_t, 4>& ipv4, std::uint16_t port) {
    SocketAddress address;
    auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    std::memcpy(&in4.sin_addr, ipv4.data(), ipv4.size());
    address.length = sizeof(sockaddr_in);
    return address;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // The self-move check keeps a socket from closing its own descriptor; otherwise the old
    // descriptor is closed before the other's is taken.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

std::expected<Socket, std::string> Socket::try_clone() const {
    // The duplicate is close-on-exec and shares the open socket, so time-outs, shutdown and the
    // connection are common to both handles; closing one leaves the other open.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(common::os_error_text(errno));
    return Socket(fd);
}

bool Socket::set_read_timeout(std::chrono::milliseconds timeout) {
    const timeval tv = to_timeval(timeout);
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool Socket::set_write_timeout(std::chrono::milliseconds timeout) {
    const timeval tv = to_timeval(timeout);
    return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::expected<std::size_t, ReadError> Socket::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        const int error = errno;
        // A time-out set with SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK, so these set
        // timed_out and the caller can simply read again.
        return std::unexpected(
            ReadError{error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT,
                      common::os_error_text(error)});
    }
}

std::expected<void, std::string> Socket::read_exact(std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // Polling before each recv and passing MSG_DONTWAIT keep the total within the deadline
        // whatever the socket's own read time-out is; an empty buffer returns at once. Running out
        // of time is reported with EAGAIN's text.
        const int ready = wait_ready(fd_, POLLIN, deadline);
        if (ready < 0)
            return std::unexpected(common::os_error_text(errno));
        if (ready == 0)
            return std::unexpected(common::os_error_text(EAGAIN));
        const ssize_t n = ::recv(fd_, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        // End of stream ends the read even when part of the buffer is already filled.
        if (n == 0)
            return std::unexpected(std::string(common::kEndOfStreamText));
        if (n < 0) {
            // A readiness that yields no data goes back to poll with the time left.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::unexpected(common::os_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> Socket::write_all(std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Sends first and waits only when the kernel buffer is full; MSG_NOSIGNAL turns a closed
        // peer into EPIPE instead of SIGPIPE.
        const ssize_t n =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(common::os_error_text(errno));
        // Reached on EAGAIN or on a zero-byte send; a deadline that runs out reports EAGAIN's
        // text.
        const int ready = wait_ready(fd_, POLLOUT, deadline);
        if (ready < 0)
            return std::unexpected(common::os_error_text(errno));
        if (ready == 0)
            return std::unexpected(common::os_error_text(EAGAIN));
    }
    return {};
}

void Socket::shutdown_both() {
    // Shutting down the read side makes a recv blocked on this socket, in any handle, return end
    // of stream.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() {
    if (fd_ >= 0)
        ::close(release());
}

std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout) {
    // Non-blocking from the start so that connect cannot block past the time-out; the Socket
    // closes the descriptor on every early return.
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                           IPPROTO_TCP));
    if (!socket.valid())
        return std::unexpected(common::os_error_text(errno));
    const auto deadline = steady::now() + timeout;
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        // EINPROGRESS, or an interrupted connect, leaves the connection continuing in the
        // background, and writability marks when it ends.
        if (errno != EINPROGRESS && errno != EINTR)
            return std::unexpected(common::os_error_text(errno));
        const int ready = wait_ready(socket.fd(), POLLOUT, deadline);
        if (ready < 0)
            return std::unexpected(common::os_error_text(errno));
        if (ready == 0)
            return std::unexpected(common::os_error_text(ETIMEDOUT));
        int error = 0;
        socklen_t len = sizeof error;
        // SO_ERROR gives the real outcome of the finished connect, such as a refusal.
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            return std::unexpected(common::os_error_text(errno));
        if (error != 0)
            return std::unexpected(common::os_error_text(error));
    }
    // Back to blocking, so later reads and writes follow the socket's SO_RCVTIMEO and SO_SNDTIMEO.
    if (!set_blocking(socket.fd(), true))
        return std::unexpected(common::os_error_text(errno));
    return socket;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_socket_addresses(
    std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    // "[::1]:5555" gives host "::1" and port "5555"; the brackets let an IPv6 literal contain
    // colons.
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos)
            return std::unexpected(std::string("invalid socket address"));
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // Splits at the last colon: "example.org:80" gives host "example.org" and port "80".
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::unexpected(std::string("invalid socket address"));
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // The port is checked before any lookup, so a bad port never reaches the resolver.
    const auto port = parse_port(port_text);
    if (!port)
        return std::unexpected(port.error());

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A bracketed host must be a numeric address and is never looked up as a name.
    if (text.starts_with('['))
        hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    // No service is given; the port is written into each result below.
    const int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            return std::unexpected(common::os_error_text(errno));
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Only IPv4 and IPv6 entries that fit the storage are kept, so the list can come back
        // empty.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(*port);
        else
            reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(*port);
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace wren::adapter::wren_net
