// The built program, run as a child process: streams, exit statuses and the demo bus run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with `args`; standard output goes to `stdout_path` (a temporary file when
// empty), standard error to a temporary file.
Outcome run_program(const std::vector<std::string>& args, const std::string& stdout_path = "") {
    const fs::path dir =
        fs::temp_directory_path() / ("flashnode-process-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    const fs::path out_path = stdout_path.empty() ? dir / "out" : fs::path(stdout_path);
    const fs::path err_path = dir / "err";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        std::string program = FLASHNODE_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (stdout_path.empty())
        o.out = slurp(out_path);
    o.err = slurp(err_path);
    fs::remove_all(dir);
    return o;
}

const std::string kRule(68, '-');

TEST(Program, PrintsItsVersionAndExitsWithZero) {
    const Outcome o = run_program({"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "flashnode 0.2.0\n");
    EXPECT_EQ(o.err, "");
}

TEST(Program, RejectsAnEmptyCommandLineWithStatusTwo) {
    const Outcome o = run_program({});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err,
                testing::StartsWith(
                    "error: the following required arguments were not provided:\n  <FILE>\n"));
}

TEST(Program, RefusesSocketCanAfterTheHeader) {
    const Outcome o = run_program({"--adapter", "socketcan", "fw.bin"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, testing::EndsWith("SDO mode: segmented\n" + kRule + "\n"));
    EXPECT_EQ(o.err,
              "Error: failed to open adapter: adapter not found: SocketCAN is only available on "
              "Linux.\n");
}

TEST(Program, AFailedWriteToStandardOutputIsAnInternalFault) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    const Outcome o =
        run_program({"--adapter", "virtual", "fw.bin", "--node-id", "0"}, "/dev/full");
    EXPECT_EQ(o.status, 101);
    EXPECT_THAT(o.err, testing::StartsWith("failed printing to stdout: "));
}

// The demo bus models no bootloader: after the 2 s bootloader delay and the 30 s limit of the
// bootloader wait (real time, once) the run fails.
TEST(Program, DemoBusRunEndsInTheBootloaderTimeout) {
    const std::string file = std::string(FLASHNODE_SOURCE_DIR) + "/examples/demo.bin";
    const Outcome o = run_program({"--adapter", "virtual", file});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, kRule + "\nflashnode — CANopen bootloader firmware update tool v0.2.0\n" +
                         kRule +
                         "\nAdapter : virtual (port 1)\nNode ID : 1\nBaud    : 500000 bps\n" +
                         "File    : " + file + "\nSDO mode: segmented\n" + kRule + "\n" +
                         "Adapter opened: Virtual CAN (demo)\n"
                         "[flashnode] State: CheckBootloader (application running)\n"
                         "[flashnode] State: StartBootloader\n");
    const std::string text =
        "bootloader timeout: node did not enter the bootloader within the timeout window";
    EXPECT_EQ(o.err, "\n" + kRule + "\nFirmware download FAILED: " + text + "\n" + kRule +
                         "\nError: " + text + "\n");
}

}  // namespace
