/*
 * Runs whole and partial downloads against a simulated node that speaks SDO over a scripted
 * virtual CAN bus, all in virtual time, so pauses of seconds cost nothing and timings are exact.
 * Rig ties one SimulatedNode, one ScriptedBus and one SdoClient to a VirtualClock. It runs
 * run_download with a callback that records each event as text stamped with the virtual time, and
 * lets tests pick out sent requests by command, index and sub-index. DownloadSequence gives each
 * test its own temporary directory for the block file. The tables then cover a full run in each
 * mode, a row per injected fault with its layered error text and last reported state, the timing
 * of pauses and limits, options without effect, and file edge cases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "flashnode/core/download.hpp"
#include "sim/node_bus.hpp"
#include "sim/scripted_bus.hpp"
#include "sim/simulated_node.hpp"
#include "sim/virtual_clock.hpp"

using namespace std::chrono_literals;
using namespace flashnode::core;

namespace {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = common::Clock::time_point;

// Default per-request SDO time-out for a Rig; only NeverPausingBus passes other values.
constexpr auto kSdoTimeout = 500ms;

// A block as the file holds it: 12-byte header, N data bytes, 4 CRC bytes.
Bytes make_block(std::uint32_t first_word, std::uint32_t data_length, std::uint8_t seed) {
    // Size is header plus data plus CRC word. For data_length 1000 that is 12 + 1000 + 4 = 1016
    // bytes.
    Bytes block(12 + data_length + 4);
    // Header words are little-endian: the first word, a fixed marker word, then the data length
    // that tells the reader how many data bytes follow. The first word matches the block number in
    // "truncated block 7" below.
    common::write_u32_le(block, 0, first_word);
    common::write_u32_le(block, 4, 0xA5A5A5A5);
    common::write_u32_le(block, 8, data_length);
    // Each byte is seed + i * 7 truncated to 8 bits, so blocks with different seeds carry
    // different data.
    for (std::uint32_t i = 0; i < data_length; ++i)
        block[12 + i] = static_cast<std::uint8_t>(seed + i * 7);
    // A fixed word rather than a computed CRC. The node's stored program data is compared against
    // these exact bytes.
    common::write_u32_le(block, 12 + data_length, 0xDEADBEEF);
    return block;
}

// Three blocks, the first and last each larger than one 127-segment sub-block (889 bytes).
std::vector<Bytes> three_blocks() {
    // Block sizes are 1016, 19 and 2016 bytes, 3051 in total. These are the figures the Progress
    // events report.
    return {make_block(1, 1000, 0x11), make_block(2, 3, 0x22), make_block(3, 2000, 0x33)};
}

void write_file(const std::filesystem::path& path, const std::vector<Bytes>& blocks,
                const Bytes& tail = {}) {
    // trunc empties a file left by an earlier call on the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& b : blocks)
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // Tail bytes follow the last whole block and model stray or cut-off data; they are empty by
    // default.
    out.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
}

// Formats like the event texts expect, for example 0x00020192.
std::string hex8(std::uint32_t v) {
    return fmt::format("0x{:08X}", v);
}

// One callback event as text. is_state marks State events, so last_state can skip Progress and
// check events. at is the virtual time when the callback ran.
struct Recorded {
    std::string text;
    bool is_state = false;
    TimePoint at;
};

// One node on one virtual bus, a client over it, and what the run reported.
struct Rig {
    // The order of members below matters here, because client's initializer calls make_bus, which
    // uses clock and node and sets bus. Requests go to 0x600 plus the node id, and answers come
    // back on 0x580 plus the node id.
    explicit Rig(sim::NodeConfig config = {}, std::chrono::nanoseconds sdo_timeout = kSdoTimeout)
        : node(std::move(config)),
          client(sdo_timeout, 0x600, 0x580, node.config().node_id, make_bus(), clock) {}

    // Keeps a raw pointer to the bus before handing ownership to client, so the pointer stays
    // valid for as long as client lives, which is the Rig's lifetime.
    std::unique_ptr<sim::ScriptedBus> make_bus() {
        auto b = std::make_unique<sim::ScriptedBus>(clock);
        bus = b.get();
        sim::attach(*bus, node);
        return b;
    }

    std::expected<DownloadSummary, DownloadError> run(const DownloadOptions& options,
                                                      const std::filesystem::path& path) {
        // Each event's variant is sent by std::visit to the matching describe overload and stored
        // in arrival order.
        return run_download(client, options, path, [this](const DownloadEvent& event) {
            events.push_back(
                std::visit([this](const auto& e) { return describe(e); }, event.value));
        });
    }

    // State events carry their name and are the only kind flagged is_state.
    Recorded describe(const DownloadEvent::State& e) {
        return {std::string(e.name), true, clock.now()};
    }
    // CheckBootloader is an event of its own, not a state, so it never changes last_state.
    Recorded describe(const DownloadEvent::CheckBootloader& e) {
        return {e.in_bootloader ? "CheckBootloader bootloader" : "CheckBootloader application",
                false, clock.now()};
    }
    Recorded describe(const DownloadEvent::Progress& e) {
        return {fmt::format("Progress {}/{}", e.done, e.total), false, clock.now()};
    }
    Recorded describe(const DownloadEvent::ApplicationWorking& e) {
        return {"ApplicationWorking " + hex8(e.device_type), false, clock.now()};
    }
    Recorded describe(const DownloadEvent::BootloaderReentered& e) {
        return {"BootloaderReentered " + hex8(e.device_type), false, clock.now()};
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e.text);
        return out;
    }
    // Returns the newest State text, or "" when no state was reported. Failure rows expect "" for
    // faults that end the run before its first state.
    std::string last_state() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->is_state)
                return it->text;
        return "";
    }
    // Returns the first event with this text. If none exists it records a non-fatal failure and
    // returns the clock's epoch, so the caller's time arithmetic still runs.
    TimePoint time_of(const std::string& text) const {
        for (const auto& e : events)
            if (e.text == text)
                return e.at;
        ADD_FAILURE() << "no event " << text;
        return {};
    }
    // Send times of the requests whose bytes 0 to 3 (command, index, sub-index) match.
    std::vector<TimePoint> requests(std::uint8_t command, std::uint16_t index,
                                    std::uint8_t sub) const {
        // Only 8-byte frames are considered; the index is read little-endian from bytes 1 and 2.
        std::vector<TimePoint> at;
        for (const auto& s : bus->sent())
            if (s.frame.data.size() == 8 && s.frame.data[0] == command &&
                common::read_u16_le(s.frame.data, 1) == index && s.frame.data[3] == sub)
                at.push_back(s.at);
        return at;
    }

    // The declaration order is needed: clock and node must exist before client's initializer runs
    // make_bus. bus's nullptr default runs before client is built, so the pointer assigned in
    // make_bus survives; declared after client, it would be reset to nullptr.
    sim::VirtualClock clock;
    sim::SimulatedNode node;
    sim::ScriptedBus* bus = nullptr;
    SdoClient client;
    // Filled by run's callback; texts, last_state and time_of read from it.
    std::vector<Recorded> events;
};

// Counts the entries in Linux's /proc/self/fd. The iterator's own descriptor is counted in every
// call alike, so comparing two counts shows descriptors left open in between.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class DownloadSequence : public testing::Test {
  protected:
    void SetUp() override {
        // The directory is named after the suite and the test, so each test gets its own
        // directory.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        name += "-";
        name += testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized suite and test names contain '/', which would otherwise create nested
        // directories.
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps runs of the suite side by side on one machine apart.
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("flashnode-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir_);
    }
    // Runs even when the test fails, removing the block file, the FIFO and anything else made in
    // dir_.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Every call writes the same image.blk, replacing what was there.
    std::filesystem::path file(const std::vector<Bytes>& blocks, const Bytes& tail = {}) {
        const auto path = dir_ / "image.blk";
        write_file(path, blocks, tail);
        return path;
    }
    // This path is never created, so opening it fails with "No such file or directory".
    std::filesystem::path missing() const { return dir_ / "missing.blk"; }

    std::filesystem::path dir_;
};

// The node of a whole download: it restarts realistically, answering with its old device
// type for two polls, and its flash is busy for a few reads after each operation.
sim::NodeConfig realistic_node(bool starts_in_bootloader) {
    // Used for the whole-download tables and InertOptions.
    sim::NodeConfig c;
    c.starts_in_bootloader = starts_in_bootloader;
    c.answer_delay = 1ms;
    // For two device-type polls after a restart, the node answers with the type it had before the
    // restart.
    c.restart_polls = 2;
    c.while_restarting = sim::RestartBehaviour::OldDeviceType;
    // The first field of each triple is the number of busy status reads: FlashStaysBusy puts
    // sim::kForever there to keep the flash busy up to the limit.
    c.clear_flash = {3, 1, 0};
    c.write_block = {2, 6, 0};
    c.set_signature = {1, 0x10000000, 0};
    return c;
}

using WholeParam = std::tuple<SdoTransferMode, bool /*starts in bootloader*/, bool /*checks*/>;

class WholeDownload : public DownloadSequence, public testing::WithParamInterface<WholeParam> {};

TEST_P(WholeDownload, ReportsEveryStateAndLeavesEveryBlockOnTheNode) {
    // Eight combinations: transfer mode, starting side, and whether vendor and product checks are
    // requested.
    const auto [mode, starts_in_bootloader, checks] = GetParam();
    Rig rig(realistic_node(starts_in_bootloader));
    DownloadOptions options;
    options.sdo_transfer_mode = mode;
    // 10 units of 100 µs make a 1 ms poll delay.
    options.delay = 10;
    if (checks) {
        // Setting either value adds its check state to the expected events.
        options.vendor_id = 0x1F4;
        options.product_code = 0x4711;
    }
    const auto blocks = three_blocks();
    const auto path = file(blocks);

    const auto result = rig.run(options, path);
    // On failure the formatted error is printed, so a broken run shows its layered text.
    ASSERT_TRUE(result.has_value()) << format_download_error(result.error());

    std::vector<std::string> expected;
    // A node already in the bootloader skips StartBootloader. A node in the application is first
    // reported as such and then sent there.
    if (starts_in_bootloader) {
        expected = {"CheckBootloader bootloader"};
    } else {
        expected = {"CheckBootloader application", "StartBootloader"};
    }
    if (checks)
        expected.insert(expected.end(), {"CheckVendorId", "CheckProductCode"});
    // Progress counts the bytes of whole blocks sent so far against the file size: 1016, then 1016
    // + 19 = 1035, then 3051.
    expected.insert(expected.end(), {"ClearFlash",
                                     "WaitClear",
                                     "Download",
                                     "Progress 1016/3051",
                                     "Progress 1035/3051",
                                     "Progress 3051/3051",
                                     "FirstStartApp",
                                     "DelayCheckApp",
                                     "CheckAppWorks",
                                     "ApplicationWorking 0x00020192",
                                     "RestartBootloader",
                                     "DelayCheckReenterBootloader",
                                     "CheckReenterBootloader",
                                     "BootloaderReentered 0x10000000",
                                     "SetSignature",
                                     "WaitSetSignature",
                                     "FinalStartApp",
                                     "DelayFinalCheckApp",
                                     "FinalCheckApp",
                                     "ApplicationWorking 0x00020192",
                                     "Done"});
    EXPECT_EQ(rig.texts(), expected);

    // app_version_old is expected only when the run starts in the application. Starting in the
    // bootloader leaves it unset.
    DownloadSummary summary;
    if (!starts_in_bootloader)
        summary.app_version_old = "app 1.0.0";
    summary.app_version_new = "app 2.0.0";
    summary.bootloader_version = 0x03010000;
    summary.blocks_written = 3;
    EXPECT_EQ(*result, summary);

    // The node keeps each block byte for byte, headers and CRC words included.
    EXPECT_EQ(rig.node.program_data(), blocks);
    EXPECT_EQ(rig.node.mode(), sim::SimulatedNode::Mode::Application);
    // The program-control commands in order: start bootloader (0x80, only when starting in the
    // application), clear flash (0x03), first application start (0x01), restart into the
    // bootloader (0x80), set signature (0x83), final start (0x01). The failure rows below tie each
    // of these bytes to its state.
    Bytes commands = {0x03, 0x01, 0x80, 0x83, 0x01};
    if (!starts_in_bootloader)
        commands.insert(commands.begin(), 0x80);
    EXPECT_EQ(rig.node.commands(), commands);

    // The run opens with an abort of any program-data transfer left behind.
    ASSERT_FALSE(rig.bus->sent().empty());
    // The frame holds the abort command byte, index 0x1F50 low byte first, sub-index 1, then abort
    // code 0x05040000 low byte first, as the node's record below confirms. It is sent to 0x600
    // plus the node id.
    EXPECT_EQ(rig.bus->sent().front().frame,
              sim::frame(0x605, {0x80, 0x50, 0x1F, 0x01, 0x00, 0x00, 0x04, 0x05}));
    ASSERT_FALSE(rig.node.aborts_received().empty());
    EXPECT_EQ(rig.node.aborts_received().front(),
              (sim::SimulatedNode::AbortReceived{0x1F50, 1, 0x05040000}));

    // The initiate byte differs by mode. Three initiations mean one transfer per block.
    const std::uint8_t initiate = mode == SdoTransferMode::Block ? 0xC6 : 0x21;
    EXPECT_EQ(rig.requests(initiate, 0x1F50, 1).size(), 3u);
}

// 2 × 2 × 2 = 8 instances, named for example Block_FromApplication_Checked.
INSTANTIATE_TEST_SUITE_P(
    Modes, WholeDownload,
    testing::Combine(testing::Values(SdoTransferMode::Segmented, SdoTransferMode::Block),
                     testing::Bool(), testing::Bool()),
    [](const auto& info) {
        return fmt::format(
            "{}_{}_{}", std::get<0>(info.param) == SdoTransferMode::Block ? "Block" : "Segmented",
            std::get<1>(info.param) ? "FromBootloader" : "FromApplication",
            std::get<2>(info.param) ? "Checked" : "Unchecked");
    });

// Whether the client's last frame starts with these bytes.
bool last_sent_is(const Rig& rig, std::initializer_list<std::uint8_t> start) {
    // Reads start.size() bytes from the last frame's data without checking its length, so callers
    // pass at most 8 bytes.
    const auto& sent = rig.bus->sent();
    return !sent.empty() && std::equal(start.begin(), start.end(), sent.back().frame.data.begin());
}

// Blocks writes three_blocks(); the other kinds give a missing path, a cut-off file, a FIFO or a
// character device.
enum class FileKind { Blocks, Missing, Truncated, Fifo, Device };

// One fault scenario. setup changes the node or the bus before the run, options adjusts
// DownloadOptions, and check runs extra assertions afterwards. A null function is skipped.
struct FailureRow {
    using Setup = std::function<void(sim::SimulatedNode&, sim::ScriptedBus&)>;
    using Options = std::function<void(DownloadOptions&)>;
    using Check = std::function<void(const Rig&, const std::optional<DownloadSummary>&)>;

    // By default the file is three_blocks() and no extra check runs.
    FailureRow(const char* name, Setup setup, Options options, std::optional<std::string> error,
               std::string last_state, FileKind file = FileKind::Blocks, Check check = nullptr)
        : name(name),
          setup(std::move(setup)),
          options(std::move(options)),
          error(std::move(error)),
          last_state(std::move(last_state)),
          file(file),
          check(std::move(check)) {}

    const char* name;
    Setup setup;
    Options options;
    std::optional<std::string> error;  // none: the fault is tolerated and the run succeeds
    // Text of the last State event when the run ends; "" when the run ends before any state is
    // reported.
    std::string last_state;
    FileKind file;
    // Receives the summary only when the run succeeded. Every row whose check dereferences it
    // expects success.
    Check check;
};

// Shared by the rows that simulate a lost CAN interface.
const sim::CanError kDisconnected = sim::CanError::disconnected();

// inject(match, action, count) applies an action to matching requests. A trailing count limits it
// to that many matches; the version-read rows have no count, and both of their versions stay
// absent, so their fault hits every matching read.
const FailureRow kFailureRows[] = {
    // Opening abort.
    {"OpeningAbortThatCannotBeSentIsIgnored",
     [](auto&, auto& bus) { bus.fail_next_send(kDisconnected); }, nullptr, std::nullopt, "Done"},
    // First device-type read.
    {"FirstDeviceTypeReadUnanswered",
     [](auto& node, auto&) { node.inject(sim::object(0x1000), sim::silence()); }, nullptr,
     "SDO error: SDO timeout (no response from node)", ""},
    {"FirstDeviceTypeReadDisconnected",
     [](auto& node, auto&) {
         // A receive error on the first device-type read ends the run before any state, like the
         // unanswered read above, only with the CAN text.
         node.inject(sim::object(0x1000), sim::receive_error(kDisconnected), 1);
     },
     nullptr, "SDO error: CAN error: CAN interface disconnected", ""},
    // Version reads.
    {"SoftwareVersionReadsThatFailLeaveTheVersionsAbsent",
     [](auto& node, auto&) { node.inject(sim::object(0x100A), sim::abort_with(0x06020000)); },
     nullptr, std::nullopt, "Done", FileKind::Blocks,
     [](const Rig&, const std::optional<DownloadSummary>& s) {
         // Every 0x100A read aborts, so neither the old nor the new application version is known,
         // yet the download still succeeds.
         EXPECT_FALSE(s->app_version_old);
         EXPECT_FALSE(s->app_version_new);
     }},
    {"BootloaderVersionReadsThatFailLeaveItAbsent",
     [](auto& node, auto&) { node.inject(sim::object(0x1018, 5), sim::silence()); }, nullptr,
     std::nullopt, "Done", FileKind::Blocks,
     [](const Rig&, const std::optional<DownloadSummary>& s) {
         // Silence on every sub-index 5 read also defeats the second request made of the
         // application, which BootloaderVersionIsAskedOfTheApplication shows.
         EXPECT_FALSE(s->bootloader_version);
     }},
    // Vendor id and product code.
    {"VendorIdReadAborted",
     [](auto& node, auto&) { node.inject(sim::object(0x1018, 1), sim::abort_with(0x06090011)); },
     [](DownloadOptions& o) { o.vendor_id = 0x1F4; }, "SDO error: SDO abort 0x06090011",
     "CheckVendorId"},
    {"VendorIdMismatch", [](auto& node, auto&) { node.config().vendor_id = 0; },
     [](DownloadOptions& o) { o.vendor_id = 0x1F4; },
     "validation error: vendor ID mismatch: expected 0x000001F4, got 0x00000000", "CheckVendorId"},
    {"ProductCodeReadUnanswered",
     [](auto& node, auto&) { node.inject(sim::object(0x1018, 2), sim::silence()); },
     [](DownloadOptions& o) { o.product_code = 0x4711; },
     "SDO error: SDO timeout (no response from node)", "CheckProductCode"},
    {"ProductCodeMismatch", nullptr,
     [](DownloadOptions& o) {
         // The vendor matches the default node, and the product code is one above the node's
         // 0x4711, so the mismatch text prints both values as eight hex digits.
         o.vendor_id = 0x1F4;
         o.product_code = 0x4712;
     },
     "validation error: product code mismatch: expected 0x00004712, got 0x00004711",
     "CheckProductCode"},
    // Clear flash and set signature.
    {"ClearFlashUnansweredGoesOn",
     [](auto& node, auto&) { node.inject(sim::command(0x03), sim::drop_answer(), 1); }, nullptr,
     std::nullopt, "Done"},
    {"ClearFlashAborted",
     [](auto& node, auto&) { node.inject(sim::command(0x03), sim::abort_with(0x08000020), 1); },
     nullptr, "SDO error: SDO abort 0x08000020", "ClearFlash"},
    {"ClearFlashDisconnected",
     [](auto& node, auto&) {
         // Unlike a missing answer, a lost interface during clear flash ends the run.
         node.inject(sim::command(0x03), sim::receive_error(kDisconnected), 1);
     },
     nullptr, "SDO error: CAN error: CAN interface disconnected", "ClearFlash"},
    {"SetSignatureUnansweredGoesOn",
     [](auto& node, auto&) { node.inject(sim::command(0x83), sim::drop_answer(), 1); }, nullptr,
     std::nullopt, "Done"},
    {"SetSignatureAborted",
     [](auto& node, auto&) { node.inject(sim::command(0x83), sim::abort_with(0x06060000), 1); },
     nullptr, "SDO error: SDO abort 0x06060000", "SetSignature"},
    // Program control.
    {"StartCommandsUnansweredGoOn",
     [](auto& node, auto&) { node.config().answers_start_commands = false; }, nullptr, std::nullopt,
     "Done"},
    {"StartBootloaderDisconnectedGoesOn",
     [](auto& node, auto&) {
         // A receive error on the start-bootloader write is tolerated, and the following
         // bootloader check still finds the node.
         node.inject(sim::command(0x80), sim::receive_error(kDisconnected), 1);
     },
     nullptr, std::nullopt, "Done"},
    {"StartBootloaderBusyTwiceIsRetried",
     [](auto& node, auto&) { node.inject(sim::command(0x80), sim::abort_with(0x05040001), 2); },
     nullptr, std::nullopt, "Done", FileKind::Blocks,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // 8 writes to 0x1F51 sub 1 = 3 start-bootloader attempts (two busy, one accepted) +
         // clear, first start, restart, signature and final start.
         EXPECT_EQ(rig.requests(0x2F, 0x1F51, 1).size(), 8u);  // three start-bootloader writes
     }},
    {"StartBootloaderBusyThreeTimes",
     [](auto& node, auto&) { node.inject(sim::command(0x80), sim::abort_with(0x05040001), 3); },
     nullptr, "SDO error: SDO abort 0x05040001", "StartBootloader"},
    {"FirstStartApplicationAbortedOtherwise",
     [](auto& node, auto&) { node.inject(sim::command(0x01), sim::abort_with(0x06090030), 1); },
     nullptr, "SDO error: SDO abort 0x06090030", "FirstStartApp"},
    {"FinalStartApplicationBusError",
     [](auto& node, auto&) {
         // pass consumes the first 0x01 command, the first application start, so the count-limited
         // error lands on the second one, the final start.
         node.inject(sim::command(0x01), sim::pass(), 1);
         node.inject(sim::command(0x01), sim::receive_error(sim::CanError::io("bus off")), 1);
     },
     nullptr, "SDO error: CAN error: CAN I/O error: bus off", "FinalStartApp"},
    {"RestartCommandThatNeverLeftIsFoundByTheBootloaderCheck",
     [](auto& node, auto&) {
         // The same pattern for 0x80: StartBootloader passes. The restart's send fails, which is
         // tolerated, but the node stays in the application, so CheckReenterBootloader times out.
         node.inject(sim::command(0x80), sim::pass(), 1);
         node.inject(sim::command(0x80), sim::send_error(kDisconnected), 1);
     },
     nullptr, "bootloader timeout: node did not enter the bootloader within the timeout window",
     "CheckReenterBootloader"},
    // Bootloader and application checks.
    {"SilentWhileRestartingGoesOn",
     [](auto& node, auto&) {
         // Three silent polls during each restart still leave the run to finish.
         node.config().restart_polls = 3;
         node.config().while_restarting = sim::RestartBehaviour::Silent;
     },
     nullptr, std::nullopt, "Done"},
    {"OldDeviceTypeWhileRestartingGoesOn",
     [](auto& node, auto&) {
         node.config().restart_polls = 3;
         node.config().while_restarting = sim::RestartBehaviour::OldDeviceType;
     },
     nullptr, std::nullopt, "Done"},
    {"DisconnectedReceiveWhileRestartingGoesOn",
     [](auto& node, auto&) {
         // A 300 ms restart keeps several polls inside the restart window, so the injected errors
         // are actually met.
         node.config().restart_time = 300ms;
         node.inject(sim::while_restarting(), sim::receive_error(kDisconnected));
     },
     nullptr, std::nullopt, "Done"},
    {"DisconnectedSendWhileRestartingGoesOn",
     [](auto& node, auto&) {
         node.config().restart_time = 300ms;
         node.inject(sim::while_restarting(), sim::send_error(kDisconnected));
     },
     nullptr, std::nullopt, "Done"},
    {"BootloaderCheckAborted",
     [](auto& node, auto&) {
         // An abort on a poll while waiting after StartBootloader is fatal. It is reported under
         // StartBootloader, since that wait has no state of its own.
         node.config().restart_polls = 1;
         node.inject(sim::while_restarting(sim::object(0x1000)), sim::abort_with(0x06040043));
     },
     nullptr, "SDO error: SDO abort 0x06040043", "StartBootloader"},
    {"BootloaderNeverEntered", [](auto& node, auto&) { node.config().enters_bootloader = false; },
     nullptr, "bootloader timeout: node did not enter the bootloader within the timeout window",
     "StartBootloader"},
    {"ApplicationNeverStarts", [](auto& node, auto&) { node.config().application_starts = false; },
     nullptr, "application failed to start after flashing", "CheckAppWorks"},
    {"ApplicationCheckShortFrame",
     [](auto& node, auto&) {
         // One poll per restart; the two count-limited injects below pick the first and second
         // restarts.
         node.config().restart_polls = 1;
         node.config().while_restarting = sim::RestartBehaviour::OldDeviceType;
         // The first restart (into the bootloader) passes; the second one answers short.
         node.inject(sim::while_restarting(sim::object(0x1000)), sim::pass(), 1);
         node.inject(sim::while_restarting(sim::object(0x1000)), sim::short_answer(7), 1);
     },
     nullptr, "SDO error: protocol error: response frame too short: 7 bytes", "CheckAppWorks"},
    // Flash-status waits.
    {"FlashBusyStatusesArePolledOn",
     [](auto& node, auto&) {
         // Signature setting now reports busy for two reads instead of one; the run still polls to
         // the end.
         node.config().clear_flash = {3, 1, 0};
         node.config().write_block = {2, 6, 0};
         node.config().set_signature = {2, 0x10000000, 0};
     },
     nullptr, std::nullopt, "Done"},
    {"FlashStatusTimeoutAbortAndProtocolErrorArePolledOn",
     [](auto& node, auto&) {
         // Silence, an abort and a 7-byte answer each hit one status read, and each is polled
         // past. Compare the disconnect row, which is fatal.
         node.inject(sim::object(0x1F57), sim::silence(), 1);
         node.inject(sim::object(0x1F57), sim::abort_with(0x06020000), 1);
         node.inject(sim::object(0x1F57), sim::short_answer(7), 1);
     },
     nullptr, std::nullopt, "Done"},
    {"FlashStatusDisconnected",
     [](auto& node, auto&) {
         node.inject(sim::object(0x1F57), sim::receive_error(kDisconnected), 1);
     },
     nullptr, "SDO error: CAN error: CAN interface disconnected", "WaitClear"},
    {"FlashStatusFormatErrorOnTheSecondBlock",
     [](auto& node, auto&) {
         // Scripts the status for the block at index 1, the second block of three_blocks().
         node.script_block(1, {1, 1, 4});
     },
     nullptr, "bootloader flash status 0x00000004: FORMAT (invalid block format)", "Download",
     FileKind::Blocks,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // The second block's data reached the node before its status read failed. Progress
         // stopped after the first block, and no frame follows that status read.
         EXPECT_EQ(rig.node.program_data().size(), 2u);
         EXPECT_EQ(rig.texts().back(), "Progress 1016/3051");
         EXPECT_TRUE(last_sent_is(rig, {0x40, 0x57, 0x1F, 0x01}));  // nothing after the failure
     }},
    {"FlashStaysBusy",
     [](auto& node, auto&) {
         // Clear flash stays busy at every read, so WaitClear hits its 120 s limit.
         node.config().clear_flash = {sim::kForever, 1, 0};
     },
     nullptr, "bootloader timeout: flash operation timed out after 120 s", "WaitClear"},
    {"SignatureRefused",
     [](auto& node, auto&) {
         // The signature operation ends with status 2, which names NOVALPROG.
         node.config().set_signature = {0, 1, 2};
     },
     nullptr,
     "bootloader flash status 0x00000002: NOVALPROG (no valid program \u2014 application CRC "
     "check failed)",
     "WaitSetSignature"},
    // Block transfer and file.
    {"ProgramDataAborted",
     [](auto& node, auto&) { node.inject(sim::object(0x1F50), sim::abort_with(0x06060000), 1); },
     nullptr, "SDO error: SDO abort 0x06060000", "Download"},
    {"ProgramDataSegmentUnanswered",
     [](auto& node, auto&) { node.inject(sim::segments_of(0x1F50), sim::silence(), 1); }, nullptr,
     "SDO error: SDO timeout (no response from node)", "Download"},
    {"ProgramDataBlockAckOutOfRange", [](auto& node, auto&) { node.script_ackseq({200}); },
     [](DownloadOptions& o) { o.sdo_transfer_mode = SdoTransferMode::Block; },
     "SDO error: protocol error: block ack out of range: sent 127 segments, server acked 200",
     "Download"},
    {"MissingFileIsFoundAfterTheFlashWasCleared", nullptr, nullptr,
     "file error: I/O error: No such file or directory (os error 2)", "Download", FileKind::Missing,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // Only start bootloader and clear flash ran, so the file is opened only once the Download
         // state begins.
         EXPECT_EQ(rig.node.commands(), (Bytes{0x80, 0x03}));
     }},
    // Paths that are no regular file are refused when the file is opened, without waiting for
    // a FIFO's writer and without reading a device.
    {"FifoIsRefusedAfterTheFlashWasCleared", nullptr, nullptr,
     "file error: I/O error: not a regular file: the path is a named pipe (FIFO)", "Download",
     FileKind::Fifo,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // Opening a FIFO for reading with no writer would block, so the run must refuse it before
         // reading.
         EXPECT_EQ(rig.node.commands(), (Bytes{0x80, 0x03}));
         EXPECT_TRUE(rig.node.program_data().empty());
     }},
    {"CharacterDeviceIsRefused", nullptr, nullptr,
     "file error: I/O error: not a regular file: the path is a character device", "Download",
     FileKind::Device,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // /dev/zero never reaches end of file, so reading it as blocks would not end.
         EXPECT_TRUE(rig.node.program_data().empty());
     }},
    {"TruncatedBlock", nullptr, nullptr,
     "file error: invalid block format: truncated block 7: expected 512 data bytes + 4 CRC "
     "bytes, got: failed to fill whole buffer",
     "Download", FileKind::Truncated,
     [](const Rig& rig, const std::optional<DownloadSummary>&) {
         // The 10-byte block before the cut one was written. The failure comes while reading the
         // next block, after the first block's status read.
         EXPECT_EQ(rig.node.program_data().size(), 1u);
         EXPECT_TRUE(last_sent_is(rig, {0x40, 0x57, 0x1F, 0x01}));  // nothing after the failure
     }},
    // Stray traffic.
    {"ForeignFramesAndOtherAbortsBeforeEveryAnswerAreIgnored",
     [](auto& node, auto&) {
         // An empty Match hits every request, so a foreign frame and an abort for another object
         // precede each answer.
         node.inject(sim::Match{}, sim::interleave({sim::frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}),
                                                    node.abort_frame(0x2000, 1, 0x08000000)}));
     },
     nullptr, std::nullopt, "Done"},
};

class DownloadFailure : public DownloadSequence, public testing::WithParamInterface<FailureRow> {};

TEST_P(DownloadFailure, EndsWithItsLayeredTextOrIsTolerated) {
    const FailureRow& row = GetParam();
    // A default node, which starts in the application: MissingFile's commands begin with 0x80.
    Rig rig;
    if (row.setup)
        row.setup(rig.node, *rig.bus);
    DownloadOptions options;
    // 100 units = 10 ms poll delay, keeping long waits short in virtual time.
    options.delay = 100;
    if (row.options)
        row.options(options);
    std::filesystem::path path;
    switch (row.file) {
        case FileKind::Blocks:
            path = file(three_blocks());
            break;
        case FileKind::Missing:
            path = missing();
            break;
        case FileKind::Fifo:
            path = dir_ / "image.fifo";
            // Creates a FIFO with no writer. A plain open for reading would block forever.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case FileKind::Device:
            path = "/dev/zero";
            break;
        case FileKind::Truncated: {
            // A block of 512 data bytes of which the file holds only the first 88.
            const Bytes cut = make_block(7, 512, 2);
            // A 26-byte block, then the first 100 bytes of a 528-byte block: its 12-byte header
            // and 88 of its 512 data bytes.
            path = file({make_block(6, 10, 1)}, Bytes(cut.begin(), cut.begin() + 100));
            break;
        }
    }

    // Counted just before the run, so descriptors held by gtest and the Rig cancel out.
    const std::size_t descriptors = open_descriptors();
    const auto result = rig.run(options, path);
    EXPECT_EQ(open_descriptors(), descriptors);  // the block file is closed on every exit

    if (row.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(format_download_error(result.error()), *row.error);
    } else {
        ASSERT_TRUE(result.has_value()) << format_download_error(result.error());
        // Tolerated faults still write all three blocks.
        EXPECT_EQ(result->blocks_written, 3u);
    }
    EXPECT_EQ(rig.last_state(), row.last_state);
    if (row.check)
        row.check(rig, result ? std::optional<DownloadSummary>(*result) : std::nullopt);
}

// Row names become the test names.
INSTANTIATE_TEST_SUITE_P(Table, DownloadFailure, testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Pauses and limits, all in virtual time.

TEST_F(DownloadSequence, PausesForEachDelayBeforeItsCheck) {
    // A default node with short restarts and a clear operation that is busy for two reads.
    sim::NodeConfig config;
    config.restart_polls = 2;
    config.while_restarting = sim::RestartBehaviour::OldDeviceType;
    // Two busy reads mean at least three status reads, which the assertions below rely on.
    config.clear_flash = {2, 1, 0};
    Rig rig(config);
    DownloadOptions options;
    // The three delays are in 100 µs units, as the side notes convert.
    options.delay = 50;               // 5 ms
    options.delay_check_app = 20000;  // 2 s
    options.delay_check_bl = 30000;   // 3 s
    ASSERT_TRUE(rig.run(options, file(three_blocks())).has_value());

    // Each Delay state's pause ends exactly when its check state is reported, with no answer time
    // in between.
    EXPECT_EQ(rig.time_of("CheckAppWorks") - rig.time_of("DelayCheckApp"), 2s);
    EXPECT_EQ(rig.time_of("FinalCheckApp") - rig.time_of("DelayFinalCheckApp"), 2s);
    EXPECT_EQ(rig.time_of("CheckReenterBootloader") - rig.time_of("DelayCheckReenterBootloader"),
              3s);

    // After StartBootloader's command the first poll waits for delay_check_bl, and the polls
    // that follow are one poll delay apart.
    const auto command = rig.requests(0x2F, 0x1F51, 1).front();
    // Device-type reads, the polls that wait for the node to change mode.
    const auto polls = rig.requests(0x40, 0x1000, 0);
    // The first poll sent after the start-bootloader command.
    const auto first =
        std::find_if(polls.begin(), polls.end(), [&](auto t) { return t > command; });
    // Two polls answered with the old type plus one accepting poll need at least three.
    ASSERT_GE(polls.end() - first, 3);
    EXPECT_GE(*first - command, 3s);
    // The 10 ms margin above the delay leaves room for answer times on the virtual bus.
    EXPECT_LT(*first - command, 3s + 10ms);
    EXPECT_GE(first[1] - first[0], 5ms);
    // The gap between polls is one 5 ms poll delay, with less than 10 ms on top.
    EXPECT_LT(first[1] - first[0], 15ms);

    // Each flash-status read follows a poll delay, the first one included.
    const auto reads = rig.requests(0x40, 0x1F57, 1);
    // Two busy answers plus the final status give at least three reads.
    ASSERT_GE(reads.size(), 3u);
    EXPECT_GE(reads[0] - rig.time_of("WaitClear"), 5ms);
    EXPECT_LT(reads[0] - rig.time_of("WaitClear"), 15ms);
    EXPECT_GE(reads[1] - reads[0], 5ms);
    EXPECT_GE(reads[2] - reads[1], 5ms);
}

// One limit case: the poll delay and how many status reads fit before 120 s.
struct FlashLimitCase {
    const char* name;
    std::uint32_t delay;  // 100 µs units
    std::size_t reads;    // flash-status reads made before the limit
};

class FlashStatusLimit : public DownloadSequence,
                         public testing::WithParamInterface<FlashLimitCase> {};

TEST_P(FlashStatusLimit, EndsAfter120SecondsWithNoReadPastTheLimit) {
    // Starts in the bootloader so the clear command below is accepted directly.
    sim::NodeConfig config;
    config.starts_in_bootloader = true;
    Rig rig(config);
    // Set through config() after construction; the node reads the changed config when the flash
    // operation runs.
    rig.node.config().clear_flash = {sim::kForever, 1, 0};
    // Starts a clear that never finishes, without running a whole download.
    ASSERT_TRUE(download_sdo_u8(rig.client, 0x1F51, 1, 0x03).has_value());
    const auto start = rig.clock.now();

    // Sub-index 1 matches the status reads the node counts.
    const auto result = wait_flash_status(rig.client, GetParam().delay, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_download_error(result.error()),
              "bootloader timeout: flash operation timed out after 120 s");
    EXPECT_EQ(rig.node.flash_status_reads(), GetParam().reads);
    const auto elapsed = rig.clock.now() - start;
    EXPECT_GE(elapsed, 120s);
    // The wait may overrun 120 s by at most one pause plus 10 ms.
    EXPECT_LE(elapsed, 120s + units_of_100us(GetParam().delay) + 10ms);
}

// 10000 units = 1 s, so reads fall at 1 s to 119 s, which is 119 reads. 1190000 = 119 s gives one
// read. 1200000 = 120 s reaches the limit on the first pause, and so does the largest uint32
// (about 429496 s), so neither makes a read.
INSTANTIATE_TEST_SUITE_P(Delays, FlashStatusLimit,
                         testing::Values(FlashLimitCase{"OneSecond", 10000, 119},
                                         FlashLimitCase{"JustUnderTheLimit", 1190000, 1},
                                         FlashLimitCase{"AtTheLimit", 1200000, 0},
                                         FlashLimitCase{"BeyondTheLimit", 4294967295u, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadSequence, PollDelayOfTwoMinutesEndsTheFirstFlashWaitBeforeItsFirstRead) {
    Rig rig;
    DownloadOptions options;
    // 1200000 units = 120 s, the whole flash limit in one pause.
    options.delay = 1200000;
    const auto result = rig.run(options, file(three_blocks()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_download_error(result.error()),
              "bootloader timeout: flash operation timed out after 120 s");
    EXPECT_EQ(rig.last_state(), "WaitClear");
    EXPECT_EQ(rig.node.flash_status_reads(), 0u);
    // The run ends exactly 120 s after WaitClear began, with no read made.
    EXPECT_EQ(rig.clock.now() - rig.time_of("WaitClear"), 120s);
}

TEST_F(DownloadSequence, BootloaderWaitGivesUpAfter30Seconds) {
    sim::NodeConfig config;
    // The node accepts the command but stays in the application, so every poll sees an application
    // type.
    config.enters_bootloader = false;
    Rig rig(config);
    ASSERT_TRUE(write_program_control(rig.client, 1, 0x80).has_value());
    const auto start = rig.clock.now();

    // 10000 units = 1 s between polls.
    const auto result = wait_bootloader_entered(rig.client, 10000, DownloadAction::Normal);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadError::bootloader_timeout(
                                  "node did not enter the bootloader within the timeout window"));
    const auto elapsed = rig.clock.now() - start;
    EXPECT_GE(elapsed, 30s);
    // Polls at 0, 1, ..., 30 s; the run ends after the last one, with 10 ms margin.
    EXPECT_LT(elapsed, 31s + 10ms);
    // One read at once, then one after each 1 s pause until the limit.
    EXPECT_EQ(rig.requests(0x40, 0x1000, 0).size(), 31u);
}

TEST_F(DownloadSequence, ApplicationWaitGivesUpAfter30SecondsOfBootloaderAnswers) {
    // The node stays in the bootloader, so each answer is a bootloader type.
    sim::NodeConfig config;
    config.starts_in_bootloader = true;
    Rig rig(config);
    const auto start = rig.clock.now();
    // A zero poll delay; only the 30 s limit ends the wait.
    const auto result = wait_application_running(rig.client, 0, DownloadAction::Normal);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_download_error(result.error()), "application failed to start after flashing");
    EXPECT_GE(rig.clock.now() - start, 30s);
    EXPECT_LT(rig.clock.now() - start, 30s + 10ms);
}

TEST_F(DownloadSequence, ReadAfterThePauseStillCountsWhenThePauseCrossedTheLimit) {
    sim::NodeConfig config;
    // The restart takes 35 s, past the 30 s bootloader limit.
    config.restart_time = 35s;
    config.while_restarting = sim::RestartBehaviour::OldDeviceType;
    Rig rig(config);
    ASSERT_TRUE(write_program_control(rig.client, 1, 0x80).has_value());

    // 400000 units = 40 s. The first read comes at once and sees the old type. The second comes
    // after the pause, past the limit, sees 0x10000000 and is accepted.
    const auto result = wait_bootloader_entered(rig.client, 400000, DownloadAction::Normal);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0x10000000u);
    EXPECT_EQ(rig.requests(0x40, 0x1000, 0).size(), 2u);
}

struct ProgramControlCase {
    const char* name;
    // Zero is allowed; inject then alters no request.
    std::size_t busy_answers;  // aborts 0x05040001 before the node accepts
    bool succeeds;
    std::size_t attempts;
};

class ProgramControlRetry : public DownloadSequence,
                            public testing::WithParamInterface<ProgramControlCase> {};

TEST_P(ProgramControlRetry, RetriesTheBusyAbortAfter50Milliseconds) {
    Rig rig;
    // Busy answers only for start-bootloader writes, up to the row's count.
    rig.node.inject(sim::command(0x80), sim::abort_with(0x05040001), GetParam().busy_answers);
    const auto start = rig.clock.now();
    const auto result = write_program_control(rig.client, 1, 0x80);
    const auto end = rig.clock.now();

    EXPECT_EQ(result.has_value(), GetParam().succeeds);
    if (!GetParam().succeeds) {
        // After the last busy answer the abort itself is returned as an SdoError.
        EXPECT_EQ(result.error(), SdoError::abort(0x05040001));
    }
    const auto sent = rig.requests(0x2F, 0x1F51, 1);
    ASSERT_EQ(sent.size(), GetParam().attempts);
    // Consecutive attempts are 50 ms apart, within 10 ms.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], 50ms);
        EXPECT_LT(sent[i] - sent[i - 1], 60ms);
    }
    // Every busy answer is followed by its pause, the third one too.
    const int pauses = static_cast<int>(std::min<std::size_t>(GetParam().busy_answers, 3));
    EXPECT_GE(end - start, pauses * 50ms);
    EXPECT_LT(end - start, pauses * 60ms + 10ms);
}

// With n < 3 busy answers there are n + 1 attempts and success. With three or more there are three
// attempts and failure.
INSTANTIATE_TEST_SUITE_P(Answers, ProgramControlRetry,
                         testing::Values(ProgramControlCase{"AcceptedAtOnce", 0, true, 1},
                                         ProgramControlCase{"BusyOnce", 1, true, 2},
                                         ProgramControlCase{"BusyTwice", 2, true, 3},
                                         ProgramControlCase{"BusyThreeTimes", 3, false, 3},
                                         ProgramControlCase{"BusyFourTimes", 4, false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Options that the download core carries but never reads.

struct InertOption {
    // A named change to one option that should leave a run unchanged.
    const char* name;
    std::function<void(DownloadOptions&)> apply;
};

class InertOptions : public DownloadSequence, public testing::WithParamInterface<InertOption> {};

TEST_P(InertOptions, ChangeNeitherTrafficNorEventsNorResult) {
    const auto path = file(three_blocks());
    // Each run gets a fresh Rig, so both start from the same virtual time and node state.
    const auto run = [&](const DownloadOptions& options) {
        Rig rig(realistic_node(false));
        auto result = rig.run(options, path);
        // Send times are stored as time since the clock's epoch, so traffic from two separate
        // clocks can be compared.
        std::vector<std::pair<sim::CanFrame, common::Clock::duration>> traffic;
        for (const auto& s : rig.bus->sent())
            traffic.emplace_back(s.frame, s.at.time_since_epoch());
        return std::make_tuple(result, rig.texts(), traffic);
    };
    DownloadOptions base;
    // 20 units = 2 ms poll delay, shared by both runs.
    base.delay = 20;
    DownloadOptions changed = base;
    GetParam().apply(changed);

    const auto [base_result, base_events, base_traffic] = run(base);
    const auto [result, events, traffic] = run(changed);
    ASSERT_TRUE(base_result.has_value());
    // Equal results, equal event texts and equal frames at equal virtual times.
    EXPECT_EQ(result, base_result);
    EXPECT_EQ(events, base_events);
    EXPECT_EQ(traffic, base_traffic);
}

// LoadBootloaderUpdateApp has no effect here because the node's bootloader type 0x10000000 counts
// as bootloader under every action.
INSTANTIATE_TEST_SUITE_P(
    Options, InertOptions,
    testing::Values(InertOption{"Repeats", [](DownloadOptions& o) { o.repeats = 7; }},
                    InertOption{"RepeatsCrc",
                                [](DownloadOptions& o) { o.repeats_crc = 0xFFFFFFFF; }},
                    InertOption{"TotalSteps", [](DownloadOptions& o) { o.total_steps = 3; }},
                    InertOption{"CurrentStep", [](DownloadOptions& o) { o.current_step = 2; }},
                    InertOption{"LoadBootloaderUpdateApp",
                                [](DownloadOptions& o) {
                                    o.action = DownloadAction::LoadBootloaderUpdateApp;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// One action case: whether the run succeeds and the events it must open with.
struct UpdateTypeCase {
    const char* name;
    DownloadAction action;
    bool succeeds;
    std::vector<std::string> first_events;
};

class BootloaderUpdateType : public DownloadSequence,
                             public testing::WithParamInterface<UpdateTypeCase> {};

TEST_P(BootloaderUpdateType, CountsAsBootloaderOnlyWhenUpdatingTheBootloader) {
    sim::NodeConfig config;
    config.starts_in_bootloader = true;
    // 0x20000000 counts as bootloader only under UpdateBootloader.
    config.bootloader_device_type = 0x20000000;
    Rig rig(config);
    DownloadOptions options;
    options.action = GetParam().action;
    const auto result = rig.run(options, file(three_blocks()));

    EXPECT_EQ(result.has_value(), GetParam().succeeds);
    const auto texts = rig.texts();
    // Only the leading events are compared; the rest of the run differs by case.
    ASSERT_GE(texts.size(), GetParam().first_events.size());
    EXPECT_EQ(std::vector<std::string>(
                  texts.begin(),
                  texts.begin() + static_cast<std::ptrdiff_t>(GetParam().first_events.size())),
              GetParam().first_events);
    if (GetParam().succeeds) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), "BootloaderReentered 0x20000000"),
                  texts.end());
    } else {
        EXPECT_EQ(format_download_error(result.error()),
                  "bootloader timeout: node did not enter the bootloader within the timeout "
                  "window");
    }
}

// Under Normal the node in the bootloader is taken for an application, so StartBootloader is sent.
// No answer is then accepted as a bootloader, and the wait times out.
INSTANTIATE_TEST_SUITE_P(
    Actions, BootloaderUpdateType,
    testing::Values(UpdateTypeCase{"UpdateBootloader",
                                   DownloadAction::UpdateBootloader,
                                   true,
                                   {"CheckBootloader bootloader", "ClearFlash"}},
                    UpdateTypeCase{"Normal",
                                   DownloadAction::Normal,
                                   false,
                                   {"CheckBootloader application", "StartBootloader"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadSequence, ApplicationWaitPollsOnPastTheUpdateTypeOnlyWhenUpdatingTheBootloader) {
    sim::NodeConfig config;
    config.starts_in_bootloader = true;
    config.bootloader_device_type = 0x20000000;
    Rig rig(config);
    // Normal accepts 0x20000000 as a running application at once.
    const auto normal = wait_application_running(rig.client, 0, DownloadAction::Normal);
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(*normal, 0x20000000u);
    // UpdateBootloader treats the same answer as the bootloader and keeps polling until the 30 s
    // limit.
    const auto update = wait_application_running(rig.client, 0, DownloadAction::UpdateBootloader);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error(), DownloadError::app_start_failed());
}

// Files.

TEST_F(DownloadSequence, StrayBytesAfterTheLastBlockLeaveTheLastProgressShort) {
    // The blocks take 116 + 216 = 332 bytes and the file 337. The 5 stray bytes are too short for
    // a header, do not fail the run, and keep the last progress at 332/337.
    Rig rig;
    const auto result =
        rig.run(DownloadOptions{},
                file({make_block(1, 100, 1), make_block(2, 200, 2)}, Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->blocks_written, 2u);
    const auto texts = rig.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Progress 116/337"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Progress 332/337"), texts.end());
    EXPECT_EQ(rig.node.program_data().size(), 2u);
}

TEST_F(DownloadSequence, EmptyFileWritesNothingAndGoesStraightToStartingTheApplication) {
    Rig rig;
    // A zero-length file.
    const auto result = rig.run(DownloadOptions{}, file({}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->blocks_written, 0u);
    const auto texts = rig.texts();
    const auto download = std::find(texts.begin(), texts.end(), "Download");
    ASSERT_NE(download, texts.end());
    ASSERT_NE(download + 1, texts.end());
    EXPECT_EQ(download[1], "FirstStartApp");
    EXPECT_TRUE(rig.node.program_data().empty());
    // No program-data initiate with command 0x21 was sent.
    EXPECT_TRUE(rig.requests(0x21, 0x1F50, 1).empty());
}

TEST_F(DownloadSequence, BootloaderVersionIsAskedOfTheApplicationWhenTheBootloaderDidNotSay) {
    Rig rig;
    // One abort on the sub-index 5 read leaves the bootloader version unknown, so it is asked
    // again once the application works. The application answers 0x02000000.
    rig.node.inject(sim::object(0x1018, 5), sim::abort_with(0x06090011), 1);
    const auto result = rig.run(DownloadOptions{}, file(three_blocks()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bootloader_version, 0x02000000u);  // the application's answer
    const auto reads = rig.requests(0x40, 0x1018, 5);
    ASSERT_EQ(reads.size(), 2u);
    // The second read falls between ApplicationWorking and RestartBootloader.
    EXPECT_GT(reads[1], rig.time_of("ApplicationWorking 0x00020192"));
    EXPECT_LE(reads[1], rig.time_of("RestartBootloader"));
}

// One case: the gap between foreign frames, the SDO time-out and the transfer mode.
struct NeverPausingCase {
    std::chrono::nanoseconds gap;
    std::chrono::milliseconds timeout;
    SdoTransferMode mode;
};

class NeverPausingBus : public DownloadSequence,
                        public testing::WithParamInterface<NeverPausingCase> {};

// Another node's frame every `gap`, never 2 ms apart: every transfer's drain must end early
// enough for its request to be answered, in both transfer modes and at every SDO time-out.
TEST_P(NeverPausingBus, StillCarriesTheWholeDownload) {
    const NeverPausingCase& c = GetParam();
    // c.timeout becomes the client's SDO time-out.
    Rig rig(realistic_node(false), c.timeout);
    // A frame from another node on 0x181 every gap, for the whole run.
    rig.bus->add_periodic(sim::frame(0x181, {1, 2, 3, 4, 5, 6, 7, 8}), c.gap);
    DownloadOptions options;
    options.sdo_transfer_mode = c.mode;
    const auto result = rig.run(options, file(three_blocks()));
    ASSERT_TRUE(result.has_value()) << format_download_error(result.error());
    EXPECT_EQ(rig.node.program_data(), three_blocks());
    EXPECT_EQ(rig.last_state(), "Done");
    // The whole run must stay under 60 s of virtual time.
    EXPECT_LT(rig.clock.elapsed(), 60s);
}

// 2 modes × 4 gaps × 3 time-outs = 24 cases.
std::vector<NeverPausingCase> never_pausing_cases() {
    std::vector<NeverPausingCase> cases;
    for (const auto mode : {SdoTransferMode::Segmented, SdoTransferMode::Block})
        for (const std::chrono::nanoseconds gap :
             {std::chrono::nanoseconds(500us), std::chrono::nanoseconds(1ms),
              std::chrono::nanoseconds(1900us), std::chrono::nanoseconds(1960us)})
            for (const auto timeout : {100ms, 200ms, 500ms})
                cases.push_back({gap, timeout, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    GapsAndTimeouts, NeverPausingBus, testing::ValuesIn(never_pausing_cases()),
    [](const testing::TestParamInfo<NeverPausingCase>& info) {
        const NeverPausingCase& c = info.param;
        // Names such as block_gap1960us_timeout500ms; gaps print in whole microseconds.
        return fmt::format("{}_gap{}us_timeout{}ms",
                           c.mode == SdoTransferMode::Block ? "block" : "segmented",
                           std::chrono::duration_cast<std::chrono::microseconds>(c.gap).count(),
                           c.timeout.count());
    });

TEST_F(DownloadSequence, ARunWithoutCallbackStillDownloads) {
    Rig rig;
    // An empty callback is passed; the run must still write all blocks.
    const auto result = run_download(rig.client, DownloadOptions{}, file(three_blocks()), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(rig.node.program_data(), three_blocks());
}

}  // namespace
