// A whole download through the main flow and the apex back-end: the front end opens the apex
// adapter on a scripted USB host whose module carries a simulated bootloader node behind its
// 16-byte records. The adapter's I/O thread works in real time, so the run keeps the steady
// clock, with every poll and check delay at zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "main_flow_driver.hpp"
#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/simulated_node.hpp"
#include "wren/adapter/environment.hpp"

namespace {

namespace fs = std::filesystem;

// Builds one block of the firmware file. Bytes 0–3 hold the little-endian address, bytes 4–7 are
// zero, bytes 8–11 hold the little-endian size, and size + 4 pattern bytes follow. For example,
// block(0x1000, 100) is 116 bytes starting 00 10 00 00, and data byte i is i*7 + 16, truncated to
// 8 bits.
std::vector<std::uint8_t> block(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> b(12 + size + 4);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(address >> (8 * i));
    for (int i = 0; i < 4; ++i)
        b[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    for (std::size_t i = 0; i < size + 4; ++i)
        b[12 + i] = static_cast<std::uint8_t>(i * 7 + address / 256);
    return b;
}

class ApexDownload : public testing::TestWithParam<const char*> {
  protected:
    // The directory name includes the process id and the first character of the mode ("0" or "2"),
    // so parallel runs and both modes never share a file. The three blocks are written back to
    // back.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("flashnode-apex-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(GetParam()[0]));
        fs::create_directories(dir_);
        blocks_ = {block(0x1000, 100), block(0x2000, 300), block(0x3000, 20)};
        path_ = dir_ / "fw.bin";
        std::ofstream out(path_, std::ios::binary);
        for (const auto& b : blocks_)
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The opener is wired to the scripted host, so the adapter the main flow opens talks to the
    // module model.
    int run(std::vector<std::string> args) {
        return flashnode::testing_support::run_main_with(
            std::move(args), io_, common::steady_clock(),
            flashnode::testing_support::opener_on(host_));
    }

    fs::path dir_;
    fs::path path_;
    std::vector<std::vector<std::uint8_t>> blocks_;
    sim::FakeUsbHost host_;
    sim::SimulatedNode node_{sim::NodeConfig{}};
    flashnode::RecordingStreams io_;
};

TEST_P(ApexDownload, WritesEveryBlockThroughTheModuleAndSucceeds) {
    sim::ApexModuleConfig config;
    config.product_id = 0x1100;  // in its bootloader: switched first
    config.reappears_after = std::chrono::nanoseconds(0);
    config.serial = "APX-7";
    sim::ApexModuleModel module(host_, common::steady_clock(), config);
    module.host_node(node_);

    const int status = run({"--adapter", "apex", "--serial", "APX-7", "--baud", "250000", "-n", "5",
                            "--sdoc-type", GetParam(), "--delay", "0", "--delay-check-app", "0",
                            "--delay-check-bl", "0", path_.string()});

    EXPECT_EQ(status, 0) << io_.err_text << io_.out_text;
    EXPECT_EQ(io_.err_text, "");
    EXPECT_NE(io_.out_text.find("Adapter : apex (port 1)\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find("Adapter opened: Apex [0878:1101]\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find("Firmware download SUCCESSFUL.\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find("  Blocks written     : 3\n"), std::string::npos);
    // The node must hold exactly the blocks of the file, in order.
    EXPECT_EQ(node_.program_data(), blocks_);
    // The module heard the bit rate, and the adapter closed it.
    const auto commands = module.commands();
    ASSERT_GE(commands.size(), 8u);
    EXPECT_EQ(commands[0], (std::vector<std::uint8_t>{0x19, 0x05, 0x00, 0x1C, 0x40, 0, 0, 0}));
    EXPECT_EQ(commands[commands.size() - 2][0], 0x04);
    EXPECT_EQ(commands.back()[0], 0x05);
    // No USB handle is left open once the run ends.
    EXPECT_EQ(module.device().live_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ApexDownload, testing::Values("0", "2"), [](const auto& info) {
    return std::string(info.param) == "0" ? "Segmented" : "Block";
});

// The rate check happens before any device listing, which is why listings stays zero. The failure
// gives exit status 1 with the message on the error stream.
TEST(ApexDownloadOpen, AnUnsupportedRateFailsBeforeAnyUsbAccess) {
    sim::FakeUsbHost host;
    flashnode::RecordingStreams io;
    EXPECT_EQ(flashnode::testing_support::run_main_with(
                  {"--adapter", "APEX", "--baud", "83333", "fw.bin"}, io, common::steady_clock(),
                  flashnode::testing_support::opener_on(host)),
              1);
    EXPECT_EQ(io.err_text,
              "Error: failed to open adapter: adapter not found: Apex: unsupported bitrate 83333; "
              "use a standard CAN rate (10000, 20000, 50000, 100000, 125000, 250000, 500000, "
              "800000, 1000000)\n");
    EXPECT_EQ(host.listings(), 0u);
}

}  // namespace
