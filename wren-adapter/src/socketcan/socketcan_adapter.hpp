#pragma once

#if defined(__linux__)

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "socketcan/socket_handle.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

enum class SocketOperation : std::uint8_t { Send, Receive };

// The adapter error for a failed send or receive on the socket of interface `port`: a full
// transmit queue (ENOBUFS, EAGAIN) on send, a vanished interface (ENODEV, ENXIO), else an I/O
// error that names the interface and the system's reason.
AdapterError map_socket_error(SocketOperation operation, std::string_view port, int error);

// A raw CAN socket on one Linux network interface. The interface's bit rate is the system's
// configuration; the adapter sets none. Receive and send work on the caller's thread; the
// receive waits in the kernel, so its deadline is kept on the steady clock.
class SocketCanAdapter final : public CanAdapter {
  public:
    // Adopts `socket`, a raw CAN socket bound to interface number `index` named `port`.
    SocketCanAdapter(SocketHandle socket, std::string port, int index);

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override;
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override;
    std::string_view name() const override { return name_; }

  private:
    AdapterError socket_error(SocketOperation operation, int error) const;

    SocketHandle socket_;
    std::string port_;
    std::string name_;
    int index_;
};

// Opens a raw CAN socket bound to the interface named `port`. Every failure is
// AdapterError::Kind::NotFound with a text naming the interface and the reason.
std::expected<SocketCanAdapter, AdapterError> open_socketcan_adapter(std::string_view port);

}  // namespace wren::adapter

#endif
