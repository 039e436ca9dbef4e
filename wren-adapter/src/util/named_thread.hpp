#pragma once

#include <pthread.h>

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace wren::adapter::util {

// Starts `body` on a new thread that carries `name` (at most 15 characters are kept), so that
// a debugger or `top -H` shows which back-end it serves. The name is set on both sides: the
// body always runs under it, and it is in place once this returns. A thread the system cannot
// start is reported as its error, never thrown. The body ends the thread quietly whatever
// happens inside it: an internal fault of an I/O thread must not take the program down, and
// its owner learns of the end through the thread's channels.
template <class Body>
std::expected<std::thread, std::system_error> spawn_named_thread(std::string name, Body body) {
    name = name.substr(0, 15);
    try {
        std::thread thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            try {
                body();
            } catch (...) {  // NOLINT(bugprone-empty-catch): the end is seen through the channels
            }
        });
        ::pthread_setname_np(thread.native_handle(), name.c_str());
        return thread;
    } catch (const std::system_error& error) {
        return std::unexpected(error);
    }
}

}  // namespace wren::adapter::util
