// The built program downloads through the wren-net back-end into the device simulator's node:
// flashnode and wrennet-device-sim both run as child processes, on loopback. The direct form
// reaches port 3333 (of a random 127.x.y.z address, and the suite holds the port's lock); the
// relay form takes an ephemeral port through WREN_RELAY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A row of 68 dashes, matching the program's rule lines.
const std::string kRule(68, '-');

// Builds a file block: address little-endian in bytes 0–3, bytes 4–7 zero, size in bytes 8–11,
// then size + 4 patterned bytes. For example, block(0x08004000, 1500) is 1516 bytes long.
std::vector<std::uint8_t> block(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> b(12 + size + 4);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(address >> (8 * i));
        b[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    for (std::size_t i = 0; i < size + 4; ++i)
        b[12 + i] = static_cast<std::uint8_t>(i * 29 + address);
    return b;
}

// The 36 full cells of a finished progress bar.
std::string bar_full() {
    std::string bar;
    for (int i = 0; i < 36; ++i)
        bar += "\u2588";
    return bar;
}

// A running simulator together with what it printed at startup, used to point flashnode at it.
struct Simulator {
    sim::RunningProcess process;
    std::string address;  // the W1 address it printed
    std::string relay;    // host:port of its relay, when it runs one
};

class WrenNetProgram : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("flashnode-wrennet-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // Three blocks: one over several block-download sub-blocks, one of a few segments, one
        // of an odd size.
        for (const auto& b :
             {block(0x08004000, 1500), block(0x080045DC, 64), block(0x0800461C, 17)})
            file_bytes_.insert(file_bytes_.end(), b.begin(), b.end());
        std::ofstream(file_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(file_bytes_.data()),
                   static_cast<std::streamsize>(file_bytes_.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file_path() const { return (dir_ / "fw.bin").string(); }
    std::string record_path() const { return (dir_ / "node.bin").string(); }

    Simulator start_simulator(std::vector<std::string> args) {
        // One session with a recording path means the simulator exits after flashnode's single
        // connection and leaves the node's contents in node.bin.
        args.insert(args.end(),
                    {"--sessions", "1", "--lifetime", "120", "--record", record_path()});
        auto process = sim::RunningProcess::start(WRENNET_DEVICE_SIM, args);
        EXPECT_TRUE(process.has_value());
        Simulator s{std::move(*process), {}, {}};
        // Reads lines, each with a 10 s limit, until the W1 address appears. A relay line comes
        // before it, and its 19-character prefix is cut to leave host:port.
        while (auto line = s.process.read_line(10s)) {
            if (line->starts_with("relay listening on "))
                s.relay = line->substr(19);
            if (line->starts_with("W1:")) {
                s.address = *line;
                break;
            }
        }
        EXPECT_FALSE(s.address.empty()) << s.process.err();
        return s;
    }

    // Short check delays keep the real-time waits small. WREN_RELAY is set only when the simulator
    // runs a relay, which selects the relay form.
    sim::ProcessOutcome run_flashnode(const Simulator& s, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            "--adapter",         "wren-net", "--port",           s.address,
            "--delay-check-app", "100",      "--delay-check-bl", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file_path());
        sim::ProcessOptions options;
        if (!s.relay.empty())
            options.env.push_back("WREN_RELAY=" + s.relay);
        return sim::run_process(FLASHNODE_BINARY, args, options);
    }

    // What the node holds once the simulator has ended its one connection.
    std::string node_contents(Simulator& s) {
        // The record is read only after the simulator exits with status 0, so it holds everything
        // the node was given.
        EXPECT_EQ(s.process.wait(30s), 0) << s.process.err();
        return sim::read_file(record_path());
    }

    std::string file_text() const { return std::string(file_bytes_.begin(), file_bytes_.end()); }

    void expect_success(const sim::ProcessOutcome& o, const std::string& adapter_line,
                        const std::string& sdo_mode) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        // The bar's final line right-aligns the done count in seven columns; with this file that
        // reads "   1629 / 1629 bytes".
        const std::size_t total = file_bytes_.size();
        EXPECT_THAT(o.out, testing::HasSubstr("SDO mode: " + sdo_mode + "\n" + kRule + "\n" +
                                              adapter_line + "\n"));
        // No CheckVendorId state appears here because these runs give no --vendor-id.
        EXPECT_THAT(o.out,
                    testing::HasSubstr("[flashnode] State: CheckBootloader (application running)\n"
                                       "[flashnode] State: StartBootloader\n"
                                       "[flashnode] State: ClearFlash\n"
                                       "[flashnode] State: WaitClear\n"
                                       "[flashnode] State: Download\n"));
        EXPECT_THAT(o.out,
                    testing::HasSubstr(fmt::format("\r[flashnode] [{}] 100%  {:>7} / {} bytes",
                                                   bar_full(), total, total)));
        EXPECT_THAT(o.out,
                    testing::HasSubstr("[flashnode] State: FirstStartApp\n"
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
                                       "[flashnode] State: Done\n"));
        EXPECT_THAT(o.out,
                    testing::EndsWith(kRule + "\nDownload Summary\n" + kRule +
                                      "\n  Bootloader version : 3.1.0.0\n"
                                      "  Application (old)  : app 1.0.0\n"
                                      "  Application (new)  : app 2.0.0\n"
                                      "  Blocks written     : 3\n" +
                                      kRule + "\nFirmware download SUCCESSFUL.\n" + kRule + "\n"));
    }

    fs::path dir_;
    std::vector<std::uint8_t> file_bytes_;
};

struct ModeCase {
    const char* name;
    std::vector<std::string> flags;
    const char* sdo_mode;
};

class WrenNetProgramModes : public WrenNetProgram, public testing::WithParamInterface<ModeCase> {};

TEST_P(WrenNetProgramModes, DownloadsEveryBlockThroughTheDirectForm) {
    Simulator s = start_simulator({});
    const sim::ProcessOutcome o = run_flashnode(s, GetParam().flags);
    // The eight hex digits after "W1:" are the IPv4 host, two per octet. For example, 7F000001
    // would show as 127.0.0.1.
    const std::string host = s.address.substr(3, 8);
    const std::string dotted = std::to_string(std::stoi(host.substr(0, 2), nullptr, 16)) + "." +
                               std::to_string(std::stoi(host.substr(2, 2), nullptr, 16)) + "." +
                               std::to_string(std::stoi(host.substr(4, 2), nullptr, 16)) + "." +
                               std::to_string(std::stoi(host.substr(6, 2), nullptr, 16));
    expect_success(o, "Adapter opened: WrenNet " + dotted + ":3333", GetParam().sdo_mode);
    EXPECT_EQ(node_contents(s), file_text());
}

INSTANTIATE_TEST_SUITE_P(Modes, WrenNetProgramModes,
                         testing::Values(ModeCase{"Segmented", {}, "segmented"},
                                         ModeCase{"Block", {"--sdoc-type", "2"}, "block"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrenNetProgram, DownloadsThroughTheRelayForm) {
    // Port 0 lets the relay take an ephemeral port, which start_simulator reads back from the
    // simulator's output.
    Simulator s = start_simulator({"--relay", "--listen", "127.0.0.1:0"});
    ASSERT_FALSE(s.relay.empty());
    ASSERT_TRUE(s.address.starts_with("W1:r/sim001/"));
    const sim::ProcessOutcome o = run_flashnode(s, {"--sdoc-type", "2"});
    expect_success(o, "Adapter opened: WrenNet relay " + s.relay, "block");
    EXPECT_EQ(node_contents(s), file_text());
}

TEST_F(WrenNetProgram, AFlashStatusOfFourAfterTheFirstBlockFailsTheRun) {
    // The simulator reports status 4 after the first block, so the run stops in Download and the
    // node holds exactly that first block.
    Simulator s = start_simulator({"--block-status", "0:4"});
    const sim::ProcessOutcome o = run_flashnode(s);
    EXPECT_EQ(o.status, 1);
    const std::string text = "bootloader flash status 0x00000004: FORMAT (invalid block format)";
    EXPECT_EQ(o.err, "\n" + kRule + "\nFirmware download FAILED: " + text + "\n" + kRule +
                         "\nError: " + text + "\n");
    EXPECT_THAT(o.out, testing::HasSubstr("[flashnode] State: Download\n"));
    EXPECT_THAT(o.out, testing::Not(testing::HasSubstr("FirstStartApp")));
    EXPECT_THAT(o.out, testing::Not(testing::HasSubstr("SUCCESSFUL")));
    const auto first = block(0x08004000, 1500);
    EXPECT_EQ(node_contents(s), std::string(first.begin(), first.end()));
}

}  // namespace
