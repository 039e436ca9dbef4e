// What closing a USB adapter costs while frames are still queued: how many of the queued frames
// reach the device before the close ends, and how long the close takes in real time. The apex
// module takes each data-out write after a fixed time, or takes none; the wren dongle takes
// every write at once, or none. Real time, since the I/O threads spend theirs in transfers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "sim/apex_module_model.hpp"
#include "sim/fake_usb_host.hpp"
#include "sim/wren_dongle_model.hpp"
#include "wren/adapter/factory.hpp"

using namespace std::chrono_literals;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterEnvironment;
using wren::adapter::AdapterFrame;
using wren::adapter::AdapterKind;
using wren::adapter::CanAdapter;
using wren::adapter::FrameId;

namespace {

struct Closed {
    bool ok = false;
    std::size_t queued = 0;   // sends the adapter accepted
    std::size_t written = 0;  // data writes the device took
    double close_ms = 0;
};

AdapterFrame frame(std::size_t n) {
    AdapterFrame f;
    f.id = FrameId::standard(static_cast<std::uint32_t>(0x600 + (n & 0xFF)));
    f.len = 8;
    return f;
}

// Sends up to `count` frames, stopping at the first the queue refuses.
std::size_t queue_frames(CanAdapter& adapter, std::size_t count) {
    std::size_t queued = 0;
    while (queued < count && adapter.send(frame(queued)))
        ++queued;
    return queued;
}

double close_ms(std::unique_ptr<CanAdapter>& adapter) {
    const auto start = std::chrono::steady_clock::now();
    adapter.reset();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Arguments: milliseconds per data-out write (0: the module takes no writes), frames to queue.
Closed close_apex(std::chrono::milliseconds write_time, std::size_t count) {
    common::Clock& clock = common::steady_clock();
    sim::FakeUsbHost host;
    sim::ApexModuleModel module(host, clock);
    auto adapter = wren::adapter::open_adapter(AdapterConfig{AdapterKind::Apex, {}, {}}, 500000,
                                               false, AdapterEnvironment{clock, host});
    if (!adapter)
        return {};
    if (write_time == 0ms) {
        module.device().refuse_writes(0x01);
    } else {
        module.device().on_write([write_time](const sim::EndpointWrite& w) {
            if (w.endpoint == 0x01)
                std::this_thread::sleep_for(write_time);
            return sim::FakeUsbDevice::WriteResult(w.data.size());
        });
    }
    Closed c;
    c.queued = queue_frames(**adapter, count);
    c.close_ms = close_ms(*adapter);
    c.written = module.data_records().size();
    c.ok = true;
    return c;
}

// Arguments: whether the dongle takes writes, frames to queue (8 fill the queue). The frames
// are queued while the reader waits in its read.
Closed close_wren(bool takes_writes, std::size_t count) {
    common::Clock& clock = common::steady_clock();
    sim::FakeUsbHost host;
    sim::WrenDongleModel model(host.add_device(0x1209, 0xBEEF, "BENCH"));
    auto adapter = wren::adapter::open_adapter(AdapterConfig{AdapterKind::WrenUsb, {}, {}}, 500000,
                                               false, AdapterEnvironment{clock, host});
    if (!adapter)
        return {};
    if (!takes_writes)
        model.device().refuse_writes(0x01);
    std::this_thread::sleep_for(20ms);  // the reader is in its first read by now
    Closed c;
    c.queued = queue_frames(**adapter, count);
    c.close_ms = close_ms(*adapter);
    c.written = model.device().writes().size();
    c.ok = true;
    return c;
}

void report(benchmark::State& state, const Closed& c) {
    state.SetIterationTime(c.close_ms / 1000.0);
    state.counters["queued"] = static_cast<double>(c.queued);
    state.counters["written"] = static_cast<double>(c.written);
    state.counters["close_ms"] = c.close_ms;
}

void BM_ApexCloseWithQueuedFrames(benchmark::State& state) {
    for (auto _ : state) {
        const Closed c = close_apex(std::chrono::milliseconds(state.range(0)),
                                    static_cast<std::size_t>(state.range(1)));
        if (!c.ok) {
            state.SkipWithError("open failed");
            break;
        }
        report(state, c);
    }
}

void BM_WrenUsbCloseWithQueuedFrames(benchmark::State& state) {
    for (auto _ : state) {
        const Closed c = close_wren(state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
        if (!c.ok) {
            state.SkipWithError("open failed");
            break;
        }
        report(state, c);
    }
}

}  // namespace

// A slow module with 20 and 31 frames queued; a module that takes nothing with the queue full
// (one frame in the thread's write, 32 waiting).
BENCHMARK(BM_ApexCloseWithQueuedFrames)
    ->ArgNames({"write_ms", "frames"})
    ->Args({60, 20})
    ->Args({30, 31})
    ->Args({0, 33})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// All eight entries taken, on a dongle that takes every write and on one that takes none.
BENCHMARK(BM_WrenUsbCloseWithQueuedFrames)
    ->ArgNames({"takes_writes", "frames"})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
