// Real-time cost of a download through the Wren USB adapter: the download core and the adapter
// bus over a WrenUsbAdapter, whose reader thread serves a scripted dongle that hosts the
// simulated node and answers every record at once. Every poll and check delay is zero, so what
// is measured is the adapter's own pace: a request queued while the reader waits in its 200 ms
// read goes out only when that read ends.
//
// Each benchmark downloads two files that differ by exactly 1 KiB of block data and reports the
// difference: seconds per KiB (the fixed steps of the sequence cancel out) and the share of that
// time the reader spent in reads that expired with nothing to read.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter_bus.hpp"
#include "flashnode/core/download.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/firmware_blocks.hpp"
#include "sim/simulated_node.hpp"
#include "sim/wren_dongle_model.hpp"
#include "wren/wren_usb_adapter.hpp"

using namespace std::chrono_literals;
using namespace flashnode::core;

namespace {

constexpr std::size_t kSmallData = 128;
constexpr std::size_t kExtraData = 1024;

struct Measured {
    double seconds = 0;
    double expired_read_seconds = 0;
    std::size_t expired_reads = 0;
    bool ok = false;
};

Measured download_once(std::size_t data_size, SdoTransferMode mode) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("flashnode-wren-bench-" + std::to_string(::getpid()) + "-" + std::to_string(data_size));
    sim::write_block_file(path, {sim::firmware_block(0x1000, data_size)});

    common::Clock& clock = common::steady_clock();
    sim::FakeUsbHost host;
    sim::WrenDongleModel model(host.add_device(0x1209, 0xBEEF, "BENCH"));
    sim::SimulatedNode node;
    model.host(node, clock);

    Measured m;
    {
        auto adapter = wren::adapter::open_wren_usb_adapter(
            wren::adapter::AdapterEnvironment{clock, host}, std::nullopt, 500'000, false);
        if (!adapter)
            return m;
        SdoClient client(500ms, 0x600, 0x580, node.config().node_id,
                         std::make_unique<flashnode::AdapterBus>(std::move(*adapter), clock),
                         clock);
        DownloadOptions options;
        options.sdo_transfer_mode = mode;
        const auto start = std::chrono::steady_clock::now();
        const auto result = run_download(client, options, path, [](const DownloadEvent&) {});
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.ok = result.has_value() && node.program_data().size() == 1;
        m.expired_reads = model.device().expired_reads();
        m.expired_read_seconds =
            std::chrono::duration<double>(model.device().expired_read_time()).count();
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return m;
}

void BM_WrenUsbDownloadPerKiB(benchmark::State& state) {
    const SdoTransferMode mode =
        state.range(0) == 0 ? SdoTransferMode::Segmented : SdoTransferMode::Block;
    for (auto _ : state) {
        const Measured small = download_once(kSmallData, mode);
        const Measured large = download_once(kSmallData + kExtraData, mode);
        if (!small.ok || !large.ok) {
            state.SkipWithError("download failed");
            break;
        }
        const double per_kib = large.seconds - small.seconds;
        state.SetIterationTime(per_kib);
        state.counters["s_per_KiB"] = per_kib;
        state.counters["expired_read_share"] =
            (large.expired_read_seconds - small.expired_read_seconds) / per_kib;
        state.counters["expired_reads_per_KiB"] =
            static_cast<double>(large.expired_reads - small.expired_reads);
        state.counters["whole_run_s"] = large.seconds;
        state.counters["whole_run_expired_share"] = large.expired_read_seconds / large.seconds;
    }
}

}  // namespace

// Arguments: 0 segmented, 2 block. One iteration each: a run takes seconds of real time.
BENCHMARK(BM_WrenUsbDownloadPerKiB)
    ->ArgName("sdo_mode")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
