#pragma once

#include <expected>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

namespace wren::adapter::util {

// Starts `body` on a new thread that carries `name` (at most 15 characters, as the system keeps
// it), for debuggers and process listings. A thread that cannot be started gives the system's
// error. The body ends the thread quietly whatever happens inside it: an internal fault of an
// I/O thread must not take the program down, and its owner learns of the end through the
// thread's channels.
template <class Body>
std::expected<std::thread, std::error_code> spawn_named_thread(const char* name, Body body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            try {
                body();
            } catch (...) {  // NOLINT(bugprone-empty-catch): the end is seen through the channels
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

}  // namespace wren::adapter::util
