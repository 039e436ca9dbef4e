/*
 * Owns one file descriptor and is move-only. A moved-from handle holds -1 and so closes nothing,
 * and assigning into a handle first closes the descriptor it already held.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace wren::adapter {

// Owns one file descriptor and closes it on destruction.
class SocketHandle {
  public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) {}
    SocketHandle(SocketHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        // The field becomes -1 even when close fails, so a descriptor is never closed twice.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

}  // namespace wren::adapter
