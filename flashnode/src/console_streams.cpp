/*
 * Writes to C streams and turns a short write or failed flush into ConsoleWriteError; the
 * standard-output flush used by the progress bar reports failure as false instead.
 */
#include "console_streams.hpp"

#include "flashnode/core/block_file.hpp"

#include <cerrno>
#include <cstdio>

namespace flashnode {

namespace {

[[noreturn]] void fail(std::FILE* stream, const char* name, int code) {
    // Clears the stream's error indicator before throwing; a zero errno gives the generic "write
    // failed" text.
    std::clearerr(stream);
    throw ConsoleWriteError(name,
                            code != 0 ? core::os_error_text(code) : std::string("write failed"));
}

}  // namespace

void write_stream(std::FILE* stream, const char* name, std::string_view text) {
    if (text.empty())
        return;
    // errno is reset so a value left by an earlier call is not reported.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        fail(stream, name, errno);
}

void flush_stream(std::FILE* stream, const char* name) {
    errno = 0;
    if (std::fflush(stream) != 0)
        fail(stream, name, errno);
}

void StdStreams::out(std::string_view text) {
    write_stream(stdout, "stdout", text);
}

void StdStreams::err(std::string_view text) {
    write_stream(stderr, "stderr", text);
}

bool StdStreams::flush_out() {
    if (std::fflush(stdout) == 0)
        return true;
    std::clearerr(stdout);
    return false;
}

}  // namespace flashnode
