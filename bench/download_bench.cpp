// Cost of a whole download of a 1 MiB block file against the simulated node, with every poll
// and check delay at zero. Virtual time makes the node answer at once, so what is measured is
// CPU work: the download core (sequence, SDO client, block-file reader), the simulated node and
// the scripted bus that joins them. BM_NodeAlone replays the same client frames into a fresh
// node, so its time can be subtracted to leave the download core and the bus.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "flashnode/core/download.hpp"
#include "sim/node_bus.hpp"
#include "sim/scripted_bus.hpp"
#include "sim/simulated_node.hpp"
#include "sim/temp_block_file.hpp"
#include "sim/virtual_clock.hpp"

using namespace std::chrono_literals;
using namespace flashnode::core;

namespace {

constexpr std::size_t kFileSize = 1024 * 1024;

struct Run {
    std::vector<sim::ScriptedBus::Sent> client_frames;
    std::size_t node_frames = 0;
    bool ok = false;
};

Run download_once(const std::filesystem::path& path, SdoTransferMode mode) {
    sim::VirtualClock clock;
    sim::SimulatedNode node;
    auto owned = std::make_unique<sim::ScriptedBus>(clock);
    sim::ScriptedBus& bus = *owned;
    sim::attach(bus, node);
    SdoClient client(500ms, 0x600, 0x580, node.config().node_id, std::move(owned), clock);
    DownloadOptions options;
    options.sdo_transfer_mode = mode;
    const auto result = run_download(client, options, path, [](const DownloadEvent&) {});
    return Run{bus.sent(), node.frames_sent(), result.has_value()};
}

SdoTransferMode mode_of(const benchmark::State& state) {
    return state.range(0) == 0 ? SdoTransferMode::Segmented : SdoTransferMode::Block;
}

void BM_Download(benchmark::State& state) {
    const sim::TempBlockFile file(static_cast<std::size_t>(state.range(1)), kFileSize, "bench");
    const SdoTransferMode mode = mode_of(state);
    std::size_t frames = 0;
    for (auto _ : state) {
        const Run run = download_once(file.path(), mode);
        if (!run.ok) {
            state.SkipWithError("download failed");
            break;
        }
        frames += run.client_frames.size() + run.node_frames;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
    state.counters["frames_per_byte"] =
        static_cast<double>(frames) / (iterations * static_cast<double>(kFileSize));
    state.counters["frames_per_block"] =
        static_cast<double>(frames) /
        (iterations * static_cast<double>(kFileSize / static_cast<std::size_t>(state.range(1))));
}

// The node's share: the client frames of one download, replayed into a fresh node each time.
void BM_NodeAlone(benchmark::State& state) {
    const sim::TempBlockFile file(static_cast<std::size_t>(state.range(1)), kFileSize, "bench");
    const Run recorded = download_once(file.path(), mode_of(state));
    if (!recorded.ok) {
        state.SkipWithError("download failed");
        return;
    }
    for (auto _ : state) {
        sim::SimulatedNode node;
        std::size_t replies = 0;
        for (const auto& sent : recorded.client_frames)
            replies += node.on_frame(sent.frame, sent.at).size();
        benchmark::DoNotOptimize(replies);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void download_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"mode", "block"});
    for (const std::int64_t mode : {0, 2})
        for (const std::int64_t block : {1024, 4096})
            b->Args({mode, block});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Download)->Apply(download_args);
BENCHMARK(BM_NodeAlone)->Apply(download_args);
