#pragma once

#include <pthread.h>

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace wren::adapter::util {

// Starts `body` on a new thread that carries `name` (at most 15 characters are kept), so that
// a debugger or `top -H` shows which back-end it serves. A thread the system cannot start is
// reported as its error, never thrown.
template <class Body>
std::expected<std::thread, std::system_error> spawn_named_thread(std::string name, Body body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            body();
        });
    } catch (const std::system_error& error) {
        return std::unexpected(error);
    }
}

}  // namespace wren::adapter::util
