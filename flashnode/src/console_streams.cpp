#include "console_streams.hpp"

#include "flashnode/core/block_file.hpp"

#include <cerrno>
#include <cstdio>

namespace flashnode {

namespace {

void write_all(std::FILE* stream, const char* name, std::string_view text) {
    if (text.empty())
        return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        const int code = errno;
        std::clearerr(stream);
        throw ConsoleWriteError(
            name, code != 0 ? core::os_error_text(code) : std::string("write failed"));
    }
}

}  // namespace

void StdStreams::out(std::string_view text) {
    write_all(stdout, "stdout", text);
}

void StdStreams::err(std::string_view text) {
    write_all(stderr, "stderr", text);
}

bool StdStreams::flush_out() {
    if (std::fflush(stdout) == 0)
        return true;
    std::clearerr(stdout);
    return false;
}

}  // namespace flashnode
