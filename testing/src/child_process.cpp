/*
 * Starts child programs with fork and execve for tests, in two ways. run_process waits for the
 * child to end and returns its exit status and terminating signal, plus its output and error text
 * when they went to files in its own temporary directory. RunningProcess::start leaves the child
 * running, with its stdout on a pipe that read_line splits into lines and its stderr in a
 * temporary file. wait reaps the child; the destructor ends and reaps it if that has not happened,
 * then removes the file's directory.
 */
#include "sim/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace sim {

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "flashnode-child-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fs::temp_directory_path();
    return pattern;
}

// The environment with `extra` added, a later entry replacing an earlier one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const auto& entry : extra) {
        // The name keeps its '=', so setting FOO=1 replaces an inherited FOO entry but leaves
        // FOOBAR alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// In the child: wires the three streams and runs the program; never returns.
[[noreturn]] void exec_child(const std::string& program, std::vector<std::string> argv_texts,
                             std::vector<std::string> env, int out, int err) {
    // A failed open of any of the three streams ends the child with 127 before exec. stdin from
    // /dev/null gives the child end of file at once, and SIGPIPE goes back to default because an
    // ignored signal stays ignored across execve.
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0)
        ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The argument and environment lists point into the strings moved in here, which live until
    // exec. execve does no PATH search, so `program` must be a path; 127 also reports a failed
    // exec.
    auto argv = pointers(argv_texts);
    auto envp = pointers(env);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int status_of(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
    const fs::path dir = make_temp_dir();
    // Output goes to stdout_fd, else to stdout_path, else to a file in the temporary directory,
    // and only that last one is read back into `out`.
    const fs::path out_path =
        options.stdout_path.empty() ? dir / "out" : fs::path(options.stdout_path);
    const fs::path err_path = dir / "err";
    auto env = environment_with(options.env);
    auto argv = argv_of(program, args);

    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(
            program, std::move(argv), std::move(env),
            options.stdout_fd >= 0 ? options.stdout_fd
                                   : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
            options.stderr_fd >= 0 ? options.stderr_fd
                                   : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessOutcome outcome;
    outcome.status = status_of(wstatus);
    if (WIFSIGNALED(wstatus))
        outcome.signal = WTERMSIG(wstatus);
    if (options.stdout_path.empty() && options.stdout_fd < 0)
        outcome.out = read_file(out_path);
    if (options.stderr_fd < 0)
        outcome.err = read_file(err_path);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return outcome;
}

std::expected<RunningProcess, std::string> RunningProcess::start(
    const std::string& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's original fds out of the child's program; dup2 gives its
    // stdout a copy without the flag. The parent closes its write end below, so read_line sees end
    // of file once the child's stdout closes.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    RunningProcess process;
    process.err_path_ = (make_temp_dir() / "err").string();
    auto env = environment_with({});
    auto argv = argv_of(program, args);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The child gets SIGTERM when its parent goes; comparing getppid with the pid taken before
    // fork catches a parent that went before prctl took effect.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        exec_child(program, std::move(argv), std::move(env), pipe_fds[1],
                   ::open(process.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(std::string(std::strerror(errno)));
    }
    process.pid_ = pid;
    process.out_fd_ = pipe_fds[0];
    return process;
}

RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_path_(std::move(other.err_path_)),
      pending_(std::move(other.pending_)),
      status_(other.status_) {}

RunningProcess::~RunningProcess() {
    // An unreaped child gets SIGTERM and five seconds to exit, then SIGKILL and a blocking reap.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (!err_path_.empty()) {
        std::error_code ignored;
        fs::remove_all(fs::path(err_path_).parent_path(), ignored);
    }
}

std::optional<std::string> RunningProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        // Whole lines come out of pending_ first, without their newline: given a, newline, b, the
        // call returns a and keeps b until its line ends.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        // Less than one whole millisecond left counts as none.
        if (left.count() <= 0 || out_fd_ < 0)
            return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        // At end of file or a read error the call returns nothing, even if pending_ holds an
        // unfinished line.
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<int> RunningProcess::wait(std::chrono::milliseconds limit) {
    // The status is kept once reaped, since the pid cannot be waited for again; the destructor
    // uses it to skip a finished child.
    if (status_)
        return status_;
    const auto deadline = steady::now() + limit;
    for (;;) {
        int wstatus = 0;
        const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
        if (done == pid_) {
            status_ = status_of(wstatus);
            return status_;
        }
        if (steady::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string RunningProcess::err() const {
    return read_file(err_path_);
}

}  // namespace sim
