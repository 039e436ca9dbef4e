// The built program, run as a child process: streams, exit statuses, the demo bus run, and the
// summit back-end with and without the (fake) PCAN-Basic library on the loader's path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fake_pcan.hpp"

extern char** environ;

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

// This process's environment with `overrides` ("NAME=value") in place of the variables they name.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& o : overrides)
            overridden = overridden || o.starts_with(name);
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Runs the program with `args`; standard output goes to `stdout_path` (a temporary file when
// empty), standard error to a temporary file. `env` overrides variables of the environment.
Outcome run_program(const std::vector<std::string>& args, const std::string& stdout_path = "",
                    const std::vector<std::string>& env = {}) {
    const fs::path dir =
        fs::temp_directory_path() / ("flashnode-process-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    const fs::path out_path = stdout_path.empty() ? dir / "out" : fs::path(stdout_path);
    const fs::path err_path = dir / "err";

    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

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
        ::execve(program.c_str(), argv.data(), envp.data());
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

// Without a dongle (or, where the system's USB host cannot be listed at all, with the listing
// error) the wren adapter fails to open: a plain error, never a crash or a hang.
TEST(Program, WrenWithoutADongleFailsToOpenTheAdapter) {
    const std::string file = std::string(FLASHNODE_SOURCE_DIR) + "/examples/demo.bin";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--adapter", "wren", file},
          std::vector<std::string>{"--adapter", "WREN", "--serial", "WX-9", file}}) {
        const Outcome o = run_program(args);
        const bool serial = args.size() > 3;
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.out.ends_with("SDO mode: segmented\n" + kRule + "\n")) << o.out;
        const std::string not_found =
            serial ? "adapter not found: Wren dongle serial 'WX-9' not found"
                   : "adapter not found: no Wren dongle found (VID=0x1209 PID=0xBEEF)";
        if (o.err.find("USB enumeration: ") == std::string::npos)
            EXPECT_EQ(o.err, "Error: failed to open adapter: " + not_found + "\n");
        else
            EXPECT_THAT(o.err, testing::StartsWith(
                                   "Error: failed to open adapter: I/O error: USB enumeration: "));
    }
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

const std::string kDriverHint =
    "Summit driver library not found. Please install the PCANBasic driver:\n"
    "\u2022 macOS: https://www.mac-can.com\n"
    "\u2022 Windows: https://www.peak-system.com/PCAN-Basic.239.0.html\n";

// Summit is the default adapter; an empty directory stands first on the loader's path.
TEST(Program, SummitWithoutTheLibraryShowsTheDriverHint) {
    if (void* installed = ::dlopen("libpcanbasic.so", RTLD_NOW)) {
        ::dlclose(installed);
        GTEST_SKIP() << "a PCAN-Basic library is installed here";
    }
    const fs::path empty =
        fs::temp_directory_path() / ("flashnode-nolib-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    const Outcome o = run_program({"fw.bin"}, "", {"LD_LIBRARY_PATH=" + empty.string()});
    fs::remove_all(empty);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, testing::HasSubstr("Adapter : summit (port 1)\n"));
    EXPECT_THAT(o.out, testing::EndsWith("SDO mode: segmented\n" + kRule + "\n"));
    EXPECT_EQ(o.err, "Error: failed to open adapter: adapter not found: " + kDriverHint +
                         "(libpcanbasic.so: cannot open shared object file: No such file or "
                         "directory)\n");
}

TEST(Program, SummitWithTheLibraryJudgesPortAndBaud) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    for (const Case& c :
         {Case{{"--port", "9", "fw.bin"}, "Unknown adapter device"},
          Case{{"--baud", "33333", "fw.bin"}, "Unsupported baud rate"},
          Case{{"--port", "9", "--baud", "33333", "fw.bin"}, "Unknown adapter device"}}) {
        SCOPED_TRACE(c.text);
        const Outcome o =
            run_program(c.args, "", {"LD_LIBRARY_PATH=" + sim::FakePcanLibrary::directory()});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, std::string("Error: failed to open adapter: adapter not found: ") +
                             c.text + "\n");
    }
}

// A whole download through the fake library's simulated node, in real time.
TEST(Program, SummitDownloadsThroughTheLibrarysNode) {
    const fs::path dir =
        fs::temp_directory_path() / ("flashnode-summit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string blocks;
    for (std::uint32_t b = 0; b < 3; ++b) {
        const std::uint32_t size = 64 + 100 * b;
        std::string block(12 + size + 4, '\0');
        block[0] = static_cast<char>(0x10 * (b + 1));
        for (int i = 0; i < 4; ++i)
            block[8 + i] = static_cast<char>(size >> (8 * i));
        for (std::size_t i = 12; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + b);
        blocks += block;
    }
    const fs::path file = dir / "fw.bin";
    std::ofstream(file, std::ios::binary) << blocks;
    const fs::path received = dir / "received.bin";

    const Outcome o =
        run_program({"--node-id", "5", "--sdoc-type", "2", "--delay", "10", "--delay-check-app",
                     "10", "--delay-check-bl", "10", file.string()},
                    "",
                    {"LD_LIBRARY_PATH=" + sim::FakePcanLibrary::directory(),
                     std::string(sim::kFakePcanNodeVariable) + "=" + received.string()});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, testing::HasSubstr(kRule + "\nAdapter opened: Summit\n"));
    EXPECT_THAT(o.out, testing::HasSubstr("  Blocks written     : 3\n"));
    EXPECT_THAT(o.out, testing::EndsWith("Firmware download SUCCESSFUL.\n" + kRule + "\n"));
    EXPECT_EQ(slurp(received), blocks);
    fs::remove_all(dir);
}

}  // namespace
