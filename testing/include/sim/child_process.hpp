#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

// Built programs run as child processes, for the tests that check a program from outside: its
// exit status and its two streams.
namespace sim {

struct ProcessOutcome {
    int status = -1;  // the exit status; -1 when it ended by a signal
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) the environment
    std::string stdout_path;       // where standard output goes; captured when empty
    // Descriptors to use as standard output or error instead (such as the write end of a pipe
    // that nobody reads); that stream is then not captured.
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// The whole of a file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

// Runs `program` with `args` to its end, standard input from /dev/null, with the default
// disposition of SIGPIPE, as a shell starts it.
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

// A child left running, whose standard output is read line by line. It is told to stop
// (SIGTERM) and reaped when dropped, and it gets SIGTERM too if the test process dies first.
class RunningProcess {
  public:
    static std::expected<RunningProcess, std::string> start(const std::string& program,
                                                            const std::vector<std::string>& args);
    RunningProcess(RunningProcess&& other) noexcept;
    RunningProcess& operator=(RunningProcess&&) = delete;
    ~RunningProcess();

    // The next line of standard output without its line end; nothing at its end or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Its exit status once it has ended within `limit`; nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Standard error so far.
    std::string err() const;

  private:
    RunningProcess() = default;

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string err_path_;
    std::string pending_;
    std::optional<int> status_;
};

}  // namespace sim
