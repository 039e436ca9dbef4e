#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "console_streams.hpp"
#include "run_main.hpp"

namespace {

// Last words of an internal fault; standard error is unbuffered and may itself be gone.
int internal_fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 101;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that closes its end of a pipe early must not end the program by a signal: the
    // write then fails with EPIPE and is reported like any other failed console write.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output is line-buffered (the progress bar flushes itself); standard error is not
    // buffered at all.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    int status = 101;
    try {
        const std::vector<std::string> args(argv, argv + argc);
        flashnode::StdStreams io;
        status = flashnode::run_main(args, {io, flashnode::cli::process_terminal()});
        flashnode::flush_stream(stdout, "stdout");
    } catch (const flashnode::ConsoleWriteError& e) {
        return internal_fault(e.what());
    } catch (const std::exception& e) {
        return internal_fault((std::string("internal error: ") + e.what()).c_str());
    } catch (...) {
        return internal_fault("internal error: unknown exception");
    }
    return status;
}
