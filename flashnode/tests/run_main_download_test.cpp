// The main flow against a simulated bootloader node, reached through an adapter, in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main_flow_driver.hpp"
#include "sim/fake_pcan.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/firmware_blocks.hpp"
#include "sim/node_bus.hpp"
#include "sim/scripted_bus.hpp"
#include "sim/simulated_node.hpp"
#include "sim/virtual_clock.hpp"

namespace {

namespace fs = std::filesystem;
using wren::adapter::AdapterError;
using wren::adapter::AdapterFrame;
using wren::adapter::CanAdapter;
using wren::adapter::FrameId;
using wren::adapter::ReceivedFrame;

// A row of 68 dashes, matching the rule lines the program prints around its banner, header,
// summary and result.
const std::string kRule(68, '-');

// A CAN adapter whose bus holds one simulated node.
class NodeAdapter final : public CanAdapter {
  public:
    // The bus gets its own clock reference, and the node is attached at construction, so every
    // frame sent through this adapter reaches the node from the first call.
    NodeAdapter(sim::VirtualClock& clock, sim::SimulatedNode& node) : bus_(clock) {
        sim::attach(bus_, node);
    }

    // Turns the bus's frame into an adapter frame. An empty result from the bus becomes the
    // adapter's receive timeout, which is what the main flow waits on.
    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override {
        auto frame = bus_.recv(timeout);
        if (!frame)
            return std::unexpected(AdapterError::receive_timeout());
        ReceivedFrame received;
        // Standard identifiers are narrowed to 16 bits here; the bus keeps every identifier as a
        // plain 32-bit value.
        received.frame.id = frame->extended
                                ? FrameId::extended(frame->id)
                                : FrameId::standard(static_cast<std::uint16_t>(frame->id));
        received.frame.len = static_cast<std::uint8_t>(frame->data.size());
        // Copies into the fixed frame buffer and relies on the bus delivering at most as many
        // bytes as that buffer holds.
        std::copy(frame->data.begin(), frame->data.end(), received.frame.data.begin());
        return received;
    }
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override {
        // Only the first len bytes of the fixed buffer are real data, so the payload is cut there
        // before it goes onto the bus.
        flashnode::core::CanFrame out{{frame.data.begin(), frame.data.begin() + frame.len},
                                      frame.id.value,
                                      frame.id.is_extended()};
        if (!bus_.send(out))
            return std::unexpected(AdapterError::io("send failed"));
        return {};
    }
    std::string_view name() const override { return "Simulated node"; }

  private:
    sim::ScriptedBus bus_;
};

// Thin alias so the tests read block(address, size) when building firmware files.
std::vector<std::uint8_t> block(std::uint32_t address, std::size_t size) {
    return sim::firmware_block(address, size);
}

// Each test gets a fresh virtual clock, simulated node and recording streams, so timing,
// programmed data and output never carry over between tests.
class MainFlowDownload : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep the directory unique per test, so parallel runs and
        // earlier leftovers cannot share a firmware file.
        dir_ = fs::temp_directory_path() /
               ("flashnode-main-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_file(const std::vector<std::vector<std::uint8_t>>& blocks,
                           std::size_t stray = 0) {
        const fs::path path = dir_ / "fw.bin";
        sim::write_block_file(path, blocks, stray);
        return path.string();
    }

    int run(std::vector<std::string> args) {
        // The opener ignores the configuration, bit rate, mode flag and clock it is given and
        // always hands back a NodeAdapter over the fixture's clock and node.
        return run_with(std::move(args), [this](const wren::adapter::AdapterConfig&, std::uint32_t,
                                                bool, common::Clock&) {
            return std::expected<std::unique_ptr<CanAdapter>, AdapterError>(
                std::make_unique<NodeAdapter>(clock_, node_));
        });
    }

    int run_with(std::vector<std::string> args, flashnode::AdapterOpener opener) {
        return flashnode::testing_support::run_main_with(std::move(args), io_, clock_,
                                                         std::move(opener));
    }

    fs::path dir_;
    sim::VirtualClock clock_;
    sim::SimulatedNode node_{sim::NodeConfig{}};
    flashnode::RecordingStreams io_;
};

TEST_F(MainFlowDownload, SucceedsWithStateLinesBarAndSummary) {
    const auto b1 = block(0x1000, 100);
    const auto b2 = block(0x2000, 200);
    const std::string file = write_file({b1, b2});

    // --sdoc-type 2 selects block transfer (the header shows "block"), and giving --vendor-id adds
    // the CheckVendorId state, which is absent from runs without it.
    const int status = run({"-n", "5", "--sdoc-type", "2", "--vendor-id", "0x1F4", file});

    EXPECT_EQ(status, 0) << io_.err_text;
    EXPECT_EQ(io_.err_text, "");
    // The bar is 36 cells. After the first block, 116 of 332 bytes are done: 116 × 36 / 332 =
    // 12.58 gives 12 full cells, and 116 × 100 / 332 = 34.9 gives 34%, so both values are
    // truncated. The 332 is 300 payload bytes plus 16 more per block.
    const std::string bar_half = "\r[flashnode] [" + [] {
        std::string s;
        for (int i = 0; i < 12; ++i)
            s += "\u2588";
        for (int i = 0; i < 24; ++i)
            s += "\u2591";
        return s;
    }() + "]  34%      116 / 332 bytes  ";
    const std::string bar_full = "\r[flashnode] [" + [] {
        std::string s;
        for (int i = 0; i < 36; ++i)
            s += "\u2588";
        return s;
    }() + "] 100%      332 / 332 bytes  \n";
    const std::string expected =
        kRule + "\nflashnode — CANopen bootloader firmware update tool v0.2.0\n" + kRule + "\n" +
        "Adapter : summit (port 1)\nNode ID : 5\nBaud    : 500000 bps\nFile    : " + file +
        "\nSDO mode: block\n" + kRule + "\n" +
        "Adapter opened: Simulated node\n"
        "[flashnode] State: CheckBootloader (application running)\n"
        "[flashnode] State: StartBootloader\n"
        "[flashnode] State: CheckVendorId\n"
        "[flashnode] State: ClearFlash\n"
        "[flashnode] State: WaitClear\n"
        "[flashnode] State: Download\n" +
        bar_half + bar_full +
        "[flashnode] State: FirstStartApp\n"
        "[flashnode] State: DelayCheckApp\n"
        "[flashnode] State: CheckAppWorks\n"
        "[flashnode] State: Application working (0x00020192)\n"
        "[flashnode] State: RestartBootloader\n"
        "[flashnode] State: DelayCheckReenterBootloader\n"
        "[flashnode] State: CheckReenterBootloader\n"
        "[flashnode] State: Bootloader re-entered (0x10000000)\n"
        "[flashnode] State: SetSignature\n"
        "[flashnode] State: WaitSetSignature\n"
        "[flashnode] State: FinalStartApp\n"
        "[flashnode] State: DelayFinalCheckApp\n"
        "[flashnode] State: FinalCheckApp\n"
        "[flashnode] State: Application working (0x00020192)\n"
        "[flashnode] State: Done\n" +
        kRule + "\nDownload Summary\n" + kRule + "\n" +
        "  Bootloader version : 3.1.0.0\n"
        "  Application (old)  : app 1.0.0\n"
        "  Application (new)  : app 2.0.0\n"
        "  Blocks written     : 2\n" +
        kRule + "\nFirmware download SUCCESSFUL.\n" + kRule + "\n";
    EXPECT_EQ(io_.out_text, expected);
    ASSERT_EQ(node_.program_data().size(), 2u);
    EXPECT_EQ(node_.program_data()[0], b1);
    EXPECT_EQ(node_.program_data()[1], b2);
}

TEST_F(MainFlowDownload, CompletesTheBarWhenStrayBytesFollowTheLastBlock) {
    // One 100-byte block (116 file bytes) followed by 5 stray bytes gives a total of 121.
    const std::string file = write_file({block(0x1000, 100)}, 5);

    ASSERT_EQ(run({"-n", "5", file}), 0) << io_.err_text;

    // 116 / 121 gives 34 full cells (34.5 truncated) and 95% (95.87 truncated). The stray bytes
    // are never sent, so the bar only reaches 100% when it is drawn again after the run.
    std::string full_cells;
    for (int i = 0; i < 36; ++i)
        full_cells += "\u2588";
    std::string short_cells;
    for (int i = 0; i < 34; ++i)
        short_cells += "\u2588";
    for (int i = 0; i < 2; ++i)
        short_cells += "\u2591";
    // The short bar is left open (the next state line follows it on the same line); after the
    // run it is drawn once more, complete, before the summary.
    const std::string short_bar = "\r[flashnode] [" + short_cells + "]  95%      116 / 121 bytes  ";
    const std::string full_bar = "\r[flashnode] [" + full_cells + "] 100%      121 / 121 bytes  \n";
    EXPECT_NE(io_.out_text.find(short_bar + "[flashnode] State: FirstStartApp\n"),
              std::string::npos)
        << io_.out_text;
    EXPECT_NE(
        io_.out_text.find("[flashnode] State: Done\n" + full_bar + kRule + "\nDownload Summary\n"),
        std::string::npos)
        << io_.out_text;
}

TEST_F(MainFlowDownload, EmptyFileDrawsNoBar) {
    const std::string file = write_file({});

    ASSERT_EQ(run({"-n", "5", file}), 0) << io_.err_text;
    // Without a \r the bar was never drawn, yet the run still succeeds and reports zero blocks.
    EXPECT_EQ(io_.out_text.find("\r"), std::string::npos);
    EXPECT_NE(io_.out_text.find("  Blocks written     : 0\n"), std::string::npos);
}

TEST_F(MainFlowDownload, FailureIsShownInTheBlockAndAgainAsTheError) {
    // The node answers this command with an SDO abort. Because the output ends at ClearFlash, the
    // failure comes before any data is sent, which the empty program data confirms.
    node_.inject(sim::command(0x03), sim::abort_with(0x08000020));
    const std::string file = write_file({block(0x1000, 16)});

    EXPECT_EQ(run({"-n", "5", file}), 1);
    const std::string text = "SDO error: SDO abort 0x08000020";
    // The failure text appears twice on the error stream: once inside the ruled FAILED block, then
    // again as the final "Error:" line.
    EXPECT_EQ(io_.err_text, "\n" + kRule + "\nFirmware download FAILED: " + text + "\n" + kRule +
                                "\nError: " + text + "\n");
    EXPECT_TRUE(io_.out_text.ends_with("[flashnode] State: ClearFlash\n")) << io_.out_text;
    EXPECT_TRUE(node_.program_data().empty());
}

// The whole program with the real factory, over the fake PCAN-Basic library loaded by its path,
// whose own simulated node answers.
TEST_F(MainFlowDownload, DownloadsThroughTheSummitAdapter) {
    const auto b1 = block(0x1000, 300);
    const auto b2 = block(0x2000, 1000);
    const std::string file = write_file({b1, b2});
    sim::FakePcanLibrary fake;
    // The fake library hosts its own node, so this test checks that node; the fixture's node_
    // plays no part here.
    sim::SimulatedNode& node = fake->host_node(sim::NodeConfig{}, clock_);
    sim::FakeUsbHost usb;

    const int status = run_with(
        {"-n", "5", "--sdoc-type", "2", "--port", "3", "--baud", "250000", file},
        [&usb](const wren::adapter::AdapterConfig& config, std::uint32_t bit_rate, bool mode_flag,
               common::Clock& clock) {
            // The real adapter factory is used, with the fake USB host and the fake library's path
            // injected through the environment.
            return wren::adapter::open_adapter(
                config, bit_rate, mode_flag,
                wren::adapter::AdapterEnvironment{clock, usb, sim::FakePcanLibrary::path()});
        });

    EXPECT_EQ(status, 0) << io_.err_text;
    EXPECT_EQ(io_.err_text, "");
    EXPECT_NE(io_.out_text.find("Adapter opened: Summit\n"), std::string::npos);
    ASSERT_EQ(node.program_data().size(), 2u);
    EXPECT_EQ(node.program_data()[0], b1);
    EXPECT_EQ(node.program_data()[1], b2);
    const auto calls = fake->calls();
    // The first and last recorded library calls show that the channel from --port and the rate
    // from --baud were initialised, and that the same channel was released at the end.
    EXPECT_EQ(calls.front(), "CAN_Initialize(0x53, 0x011C, 5, 0, 0)");
    EXPECT_EQ(calls.back(), "CAN_Uninitialize(0x53)");
    // Nothing failed but waits for answers, so the USB devices were never listed.
    EXPECT_EQ(usb.listings(), 0u);
}

}  // namespace
