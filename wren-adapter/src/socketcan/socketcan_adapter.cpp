/*
 * Implements the Linux raw-CAN adapter. Opening validates the name, creates a non-blocking socket,
 * checks that the interface is a CAN interface and is up, then binds to its index. Receive
 * alternates non-blocking reads with ppoll waits against one steady-clock deadline. Send makes a
 * single attempt per call and retries only after an interruption. Socket errors are mapped to
 * adapter error kinds, and an I/O error becomes a disconnection when the interface's index no
 * longer resolves to a name.
 */
#include "socketcan/socketcan_adapter.hpp"

#if defined(__linux__)

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "socketcan/socketcan_frame.hpp"
#include "socketcan/socketcan_interface.hpp"

namespace wren::adapter {

namespace {

// Splits a duration into whole seconds and a remainder for ppoll. The remainder's count is used
// directly as tv_nsec, so the clock's duration must count nanoseconds: 1.25 s becomes {1,
// 250000000}.
timespec to_timespec(common::Clock::duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {static_cast<std::time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

// Every open failure has the NotFound kind, and its text begins with the interface name.
std::unexpected<AdapterError> open_failure(std::string_view port, std::string_view reason) {
    return std::unexpected(
        AdapterError::not_found(fmt::format("SocketCAN interface {}: {}", port, reason)));
}

std::string_view socket_failure_reason(int error) {
    switch (error) {
        case EAFNOSUPPORT:
            return "this system has no CAN support";
        case EPROTONOSUPPORT:
            return "this system has no raw CAN protocol";
        default:
            return "cannot open a CAN socket";
    }
}

}  // namespace

AdapterError map_socket_error(SocketOperation operation, std::string_view port, int error) {
    // Only a send turns EAGAIN into a full queue. recv handles EAGAIN itself and never passes it
    // here.
    if (operation == SocketOperation::Send &&
        (error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK))
        return AdapterError::transmit_queue_full();
    if (error == ENODEV || error == ENXIO)
        return AdapterError::usb_disconnected();
    return AdapterError::io(fmt::format("SocketCAN interface {}: {} failed: {}", port,
                                        operation == SocketOperation::Send ? "send" : "receive",
                                        common::os_error_text(error)));
}

SocketCanAdapter::SocketCanAdapter(SocketHandle socket, std::string port, int index)
    : socket_(std::move(socket)),
      port_(std::move(port)),
      name_(fmt::format("SocketCAN {}", port_)),
      index_(index) {}

AdapterError SocketCanAdapter::socket_error(SocketOperation operation, int error) const {
    // Only an I/O result is checked again, by asking SIOCGIFNAME about the index saved at open. A
    // full queue or a disconnection passes through unchanged.
    AdapterError mapped = map_socket_error(operation, port_, error);
    // An interface that is being removed first goes down; once it is gone, that too is a
    // vanished interface.
    if (mapped.kind == AdapterError::Kind::Io && !interface_index_exists(socket_.get(), index_))
        return AdapterError::usb_disconnected();
    return mapped;
}

std::expected<ReceivedFrame, AdapterError> SocketCanAdapter::recv(
    std::chrono::nanoseconds timeout) {
    common::Clock& clock = common::steady_clock();
    // One deadline for the whole call: records that are not delivered never lengthen it.
    const common::Clock::time_point deadline =
        clock.now() + common::clamp_wait(std::max(timeout, std::chrono::nanoseconds::zero()));
    for (;;) {
        can_frame raw{};
        // The read never blocks. All waiting happens in ppoll below, and each wait is bounded by
        // the time left.
        const ssize_t got = ::recv(socket_.get(), &raw, sizeof raw, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof raw)) {
            // A full-size record that the converter rejects falls through to the deadline check
            // below.
            if (const auto frame = from_socketcan_frame(raw))
                return ReceivedFrame{std::nullopt, *frame, false, 0};
        } else if (got < 0) {
            const int error = errno;
            // An interrupted read is retried at once, against the same deadline.
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return std::unexpected(socket_error(SocketOperation::Receive, error));
            const common::Clock::duration left = common::time_left(clock, deadline);
            // A zero remainder means the deadline has been reached.
            if (left == common::Clock::duration::zero())
                return std::unexpected(AdapterError::receive_timeout());
            pollfd readable{socket_.get(), POLLIN, 0};
            const timespec wait = to_timespec(left);
            // Apart from an error, ppoll's result is ignored: readiness, a timeout or EINTR all
            // lead back to the read, which then either gets a frame or finds EAGAIN and checks the
            // time left again.
            if (::ppoll(&readable, 1, &wait, nullptr) < 0 && errno != EINTR)
                return std::unexpected(socket_error(SocketOperation::Receive, errno));
            continue;
        }
        // A remote or error frame, or a record of another size: passed over.
        if (clock.now() >= deadline)
            return std::unexpected(AdapterError::receive_timeout());
    }
}

std::expected<void, AdapterError> SocketCanAdapter::send(const AdapterFrame& frame) {
    const auto raw = to_socketcan_frame(frame);
    // A frame with no kernel form is reported as an I/O error that names its identifier form,
    // value and length.
    if (!raw)
        return std::unexpected(AdapterError::io(fmt::format(
            "SocketCAN interface {}: no CAN frame has {} identifier {:#x} and length {}", port_,
            frame.id.is_extended() ? "extended" : "standard", frame.id.value, frame.len)));
    for (;;) {
        // MSG_NOSIGNAL stops a send on a broken socket from raising SIGPIPE. Because the call
        // cannot block, a full kernel queue comes back as ENOBUFS or EAGAIN, which map to
        // transmit_queue_full.
        const ssize_t sent = ::send(socket_.get(), &*raw, sizeof *raw, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof *raw))
            return {};
        // Any byte count other than the whole frame is reported as an I/O error that gives both
        // sizes.
        if (sent >= 0)
            return std::unexpected(AdapterError::io(fmt::format(
                "SocketCAN interface {}: send took {} of {} bytes", port_, sent, sizeof *raw)));
        // Only EINTR loops, so send never waits for room in the queue.
        if (errno != EINTR)
            return std::unexpected(socket_error(SocketOperation::Send, errno));
    }
}

std::expected<SocketCanAdapter, AdapterError> open_socketcan_adapter(std::string_view port) {
    // The name must be shorter than IFNAMSIZ (16 on Linux) so that ifr_name keeps its terminating
    // zero: 15 characters pass and 16 fail.
    if (!is_valid_interface_name(port))
        return std::unexpected(AdapterError::not_found(fmt::format(
            "SocketCAN interface name \"{}\" is not valid (1 to 15 characters)", port)));

    // Non-blocking, so that a send never waits for room: a full queue is reported at once.
    SocketHandle socket(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (!socket.valid()) {
        // errno is saved before the formatting calls, which could change it.
        const int error = errno;
        return open_failure(port, fmt::format("{}: {}", socket_failure_reason(error),
                                              common::os_error_text(error)));
    }

    // The lookup returns errno as its error. ENODEV means no interface has this name.
    const auto info = look_up_interface(socket.get(), port);
    if (!info)
        return open_failure(port,
                            fmt::format("{}: {}",
                                        info.error() == ENODEV ? "no such network interface"
                                                               : "cannot look up the interface",
                                        common::os_error_text(info.error())));
    // The hardware type tells a CAN interface apart from, say, an Ethernet one that has a valid
    // name.
    if (info->hardware_type != ARPHRD_CAN)
        return open_failure(
            port, fmt::format("not a CAN interface (hardware type {})", info->hardware_type));
    // A down interface is refused here, at open.
    if (!info->up)
        return open_failure(port, "the interface is down");

    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = info->index;
    // Binding to the looked-up index limits the socket to frames from that one interface.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return open_failure(
            port, fmt::format("cannot bind the CAN socket: {}", common::os_error_text(errno)));

    // The index is kept so that socket_error can later check whether the interface still exists.
    return SocketCanAdapter(std::move(socket), std::string(port), info->index);
}

}  // namespace wren::adapter

#endif
