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
        std::thread thread(std::move(body));
        // Named from here, so that it carries the name once this returns.
        ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
        return thread;
    } catch (const std::system_error& error) {
        return std::unexpected(error);
    }
}

}  // namespace wren::adapter::util
