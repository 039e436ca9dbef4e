// A whole download through the main flow and the Wren USB adapter, in real time, against a
// scripted dongle that hosts a simulated bootloader node behind its 80-byte records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main_flow_driver.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/firmware_blocks.hpp"
#include "sim/simulated_node.hpp"
#include "sim/wren_dongle_model.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kRule(68, '-');

class WrenUsbDownload : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("flashnode-wren-" + std::to_string(::getpid()) + "-" + GetParam());
        fs::create_directories(dir_);
        model_.host(node_, common::steady_clock());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_file(const std::vector<std::vector<std::uint8_t>>& blocks) {
        const fs::path path = dir_ / "fw.bin";
        sim::write_block_file(path, blocks);
        return path.string();
    }

    int run(std::vector<std::string> args) {
        return flashnode::testing_support::run_main_with(
            std::move(args), io_, common::steady_clock(),
            flashnode::testing_support::opener_on(host_));
    }

    fs::path dir_;
    sim::FakeUsbHost host_;
    sim::WrenDongleModel model_{host_.add_device(0x1209, 0xBEEF, "WREN-0001")};
    sim::SimulatedNode node_{sim::NodeConfig{}};
    flashnode::RecordingStreams io_;
};

TEST_P(WrenUsbDownload, WritesEveryBlockThroughTheDongle) {
    const std::vector<std::vector<std::uint8_t>> blocks{sim::firmware_block(0x1000, 20),
                                                        sim::firmware_block(0x2000, 33),
                                                        sim::firmware_block(0x3000, 9)};
    const std::string file = write_file(blocks);
    const std::string mode = GetParam();

    // Short poll and check delays (units of 100 µs); every wait is real.
    const int status = run({"-n", "5", "--adapter", "wren", "--serial", "WREN-0001", "--baud",
                            "250000", "--sdoc-type", mode == "block" ? "2" : "0", "--delay", "10",
                            "--delay-check-app", "10", "--delay-check-bl", "10", file});

    EXPECT_EQ(status, 0) << io_.err_text;
    EXPECT_EQ(io_.err_text, "");
    EXPECT_NE(io_.out_text.find("Adapter : wren (port 1)\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find("SDO mode: " + mode + "\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find(kRule + "\nAdapter opened: Wren Dongle v1.0.12\n"),
              std::string::npos)
        << io_.out_text;
    EXPECT_NE(io_.out_text.find("  Blocks written     : 3\n"), std::string::npos);
    EXPECT_TRUE(io_.out_text.ends_with("Firmware download SUCCESSFUL.\n" + kRule + "\n"))
        << io_.out_text;
    EXPECT_EQ(node_.program_data(), blocks);

    // Open at 250 kbit/s from the 48 MHz clock, stopped at the end.
    EXPECT_EQ(model_.bit_timing(), (wren::protocol::BitTiming{12, 13, 2, 1}));
    EXPECT_EQ(model_.modes(), (std::vector<std::uint8_t>{0x01, 0x08}));
    EXPECT_EQ(model_.device().live_handles(), 0u);
    // Records go out in order, each under a number of its own (a refused attempt of a full
    // queue uses one up).
    const auto heard = model_.records_heard();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].sequence, 0);
    for (std::size_t i = 1; i < heard.size(); ++i)
        ASSERT_GT(heard[i].sequence, heard[i - 1].sequence) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, WrenUsbDownload, testing::Values("segmented", "block"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
