// The built program, run as a child process: streams, exit statuses, the demo bus run, and the
// summit back-end with and without the (fake) PCAN-Basic library on the loader's path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/child_process.hpp"
#include "sim/fake_pcan.hpp"

namespace {

namespace fs = std::filesystem;

using Outcome = sim::ProcessOutcome;

// Where the child's standard output and standard error go: a temporary file each (read back
// afterwards), or a given descriptor such as the write end of a pipe that nobody reads.
struct Streams {
    int out_fd = -1;
    int err_fd = -1;
};

// Runs the program with `args`; `env` overrides variables of the environment.
Outcome run_program(const std::vector<std::string>& args, Streams streams = {},
                    const std::vector<std::string>& env = {}) {
    return sim::run_process(
        FLASHNODE_BINARY, args,
        {.env = env, .stdout_path = {}, .stdout_fd = streams.out_fd, .stderr_fd = streams.err_fd});
}

// The write end of a pipe whose reader has already gone, like `| head -c 10` once head is done.
class ClosedPipe {
  public:
    ClosedPipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        write_end_ = fds[1];
    }
    ~ClosedPipe() {
        if (write_end_ >= 0)
            ::close(write_end_);
    }
    ClosedPipe(const ClosedPipe&) = delete;
    ClosedPipe& operator=(const ClosedPipe&) = delete;
    int fd() const { return write_end_; }

  private:
    int write_end_ = -1;
};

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

#if defined(__linux__)
// can0 as given and the default port "1": on a machine without such a CAN interface (or
// without CAN support) the open fails with a text naming the interface, and the run ends.
TEST(Program, ASocketCanOpenFailureNamesTheInterfaceAndEndsWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string port;
    };
    for (const Case& c : {Case{{"--adapter", "socketcan", "--port", "can0", "fw.bin"}, "can0"},
                          Case{{"--adapter", "socketcan", "fw.bin"}, "1"}}) {
        SCOPED_TRACE(c.port);
        if (fs::exists("/sys/class/net/" + c.port))
            GTEST_SKIP() << "this machine has an interface " << c.port;
        const Outcome o = run_program(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_THAT(o.out, testing::EndsWith("SDO mode: segmented\n" + kRule + "\n"));
        EXPECT_THAT(o.err, testing::StartsWith("Error: failed to open adapter: adapter not found: "
                                               "SocketCAN interface " +
                                               c.port + ": "));
        EXPECT_THAT(o.err, testing::EndsWith(")\n"));
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
    }
}
#else
TEST(Program, RefusesSocketCanAfterTheHeader) {
    const Outcome o = run_program({"--adapter", "socketcan", "fw.bin"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, testing::EndsWith("SDO mode: segmented\n" + kRule + "\n"));
    EXPECT_EQ(o.err,
              "Error: failed to open adapter: adapter not found: SocketCAN is only available on "
              "Linux.\n");
}
#endif

// Without an apex module attached (or without USB at all) the open fails cleanly, no hang.
TEST(Program, ApexWithoutTheModuleFailsToOpen) {
    const std::string file = std::string(FLASHNODE_SOURCE_DIR) + "/examples/demo.bin";
    const Outcome o = run_program({"--adapter", "apex", file});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, testing::EndsWith("SDO mode: segmented\n" + kRule + "\n"));
    EXPECT_THAT(o.err,
                testing::AnyOf(testing::Eq("Error: failed to open adapter: adapter not found: no "
                                           "Apex device found (VID=0x0878)\n"),
                               testing::StartsWith("Error: failed to open adapter: I/O error: USB "
                                                   "enumeration: ")));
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
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const Outcome o = run_program({"--adapter", "virtual", "fw.bin", "--node-id", "0"}, {full, -1});
    ::close(full);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.err, "failed printing to stdout: No space left on device (os error 28)\n");
}

struct ClosedPipeCase {
    const char* name;
    std::vector<std::string> args;
    bool stdout_closed;  // else standard error is the closed pipe
    std::string err;     // what standard error shows, when it is readable
};

class ClosedPipes : public testing::TestWithParam<ClosedPipeCase> {};

// A reader that quits early must not kill the program by SIGPIPE: the write fails, and that is
// reported as an internal fault.
TEST_P(ClosedPipes, AreAnInternalFaultNotASignal) {
    const ClosedPipe pipe;
    const ClosedPipeCase& c = GetParam();
    const Outcome o =
        run_program(c.args, c.stdout_closed ? Streams{pipe.fd(), -1} : Streams{-1, pipe.fd()});
    EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedPipes,
    testing::Values(ClosedPipeCase{"StdoutDuringARun",
                                   {"--adapter", "socketcan", "fw.bin"},
                                   true,
                                   "failed printing to stdout: Broken pipe (os error 32)\n"},
                    ClosedPipeCase{"StdoutForTheVersion",
                                   {"--version"},
                                   true,
                                   "failed printing to stdout: Broken pipe (os error 32)\n"},
                    ClosedPipeCase{"StderrForAnError", {"--node-id", "0", "fw.bin"}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
    const Outcome o = run_program({"fw.bin"}, {}, {"LD_LIBRARY_PATH=" + empty.string()});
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
            run_program(c.args, {}, {"LD_LIBRARY_PATH=" + sim::FakePcanLibrary::directory()});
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
                    {},
                    {"LD_LIBRARY_PATH=" + sim::FakePcanLibrary::directory(),
                     std::string(sim::kFakePcanNodeVariable) + "=" + received.string()});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, testing::HasSubstr(kRule + "\nAdapter opened: Summit\n"));
    EXPECT_THAT(o.out, testing::HasSubstr("  Blocks written     : 3\n"));
    EXPECT_THAT(o.out, testing::EndsWith("Firmware download SUCCESSFUL.\n" + kRule + "\n"));
    EXPECT_EQ(sim::read_file(received), blocks);
    fs::remove_all(dir);
}

}  // namespace
