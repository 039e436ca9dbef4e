// Time per KiB of a whole download through the apex back-end: SDO client, adapter bus, the apex
// adapter and its I/O thread, and a modelled module on the scripted USB host that carries a
// simulated node behind its 16-byte records. The node answers at once, so what is measured is
// the back-end's own pace: one queued record written per thread turn, and a turn that waits in
// the stat-in (5 ms) and data-in (20 ms) reads while the module has nothing to say. Real time,
// since that is where the thread spends it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter_bus.hpp"
#include "flashnode/core/download.hpp"
#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/simulated_node.hpp"
#include "sim/temp_block_file.hpp"
#include "wren/adapter/factory.hpp"

using namespace std::chrono_literals;
using namespace flashnode::core;

namespace {

constexpr std::size_t kBlockLength = 512;  // header and CRC included

struct Outcome {
    bool ok = false;
    std::size_t records_written = 0;
};

Outcome download_once(const std::filesystem::path& path, SdoTransferMode mode) {
    common::Clock& clock = common::steady_clock();
    sim::FakeUsbHost host;
    sim::SimulatedNode node;
    sim::ApexModuleModel module(host, clock);
    module.host_node(node);
    auto adapter = wren::adapter::open_adapter(
        wren::adapter::AdapterConfig{wren::adapter::AdapterKind::Apex, {}, {}}, 500000, false,
        wren::adapter::AdapterEnvironment{clock, host});
    if (!adapter)
        return {};
    auto bus = std::make_unique<flashnode::AdapterBus>(std::move(*adapter), clock);
    bool ok = false;
    {
        SdoClient client(500ms, 0x600, 0x580, node.config().node_id, std::move(bus), clock);
        DownloadOptions options;
        options.sdo_transfer_mode = mode;
        options.delay = 0;
        options.delay_check_app = 0;
        options.delay_check_bl = 0;
        ok = run_download(client, options, path, [](const DownloadEvent&) {}).has_value();
    }
    return Outcome{ok, module.data_records().size()};
}

void BM_ApexDownload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(1));
    const sim::TempBlockFile file(kBlockLength, size, "apex");
    const SdoTransferMode mode =
        state.range(0) == 0 ? SdoTransferMode::Segmented : SdoTransferMode::Block;
    std::size_t records = 0;
    std::chrono::duration<double, std::milli> spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = download_once(file.path(), mode);
        spent += std::chrono::steady_clock::now() - start;
        if (!outcome.ok) {
            state.SkipWithError("download failed");
            break;
        }
        records += outcome.records_written;
    }
    const auto runs = static_cast<double>(state.iterations());
    const double kib = static_cast<double>(size) / 1024.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.counters["ms_per_KiB"] = spent.count() / (runs * kib);
    state.counters["records_per_KiB"] = static_cast<double>(records) / (runs * kib);
}

}  // namespace

// Segmented: every 7 bytes wait for their answer. Block: 127 records go out back to back.
BENCHMARK(BM_ApexDownload)
    ->ArgNames({"mode", "bytes"})
    ->Args({0, 2048})
    ->Args({2, 2048})
    ->Args({2, 16384})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
