// Download speed against the CAN bus's own limit. The simulated node sits on a link model that
// gives every frame its bit time at the bit rate, so a run takes the virtual time it would take
// on a real bus; virtual time lets a 4 MiB download at 125 kbit/s finish in well under a second.
//
// For each case it measures the Download state (from entering it to the first start of the
// application) and reports:
//   - the file bytes per second achieved;
//   - the bound: the same bytes over the time the same frames need on the link back to back,
//     plus the pauses that the options and the protocol require: the flash-status poll delay
//     before each read (run at the program's default, 50 ms, and at 0) and the node's
//     turnaround before each answer;
//   - their ratio, and where the time went, as shares of it: the frames of the block transfers,
//     the frames of the flash-status reads, the poll delay, the stale-frame drain's receive on a
//     quiet bus, the node's turnaround, and anything else (zero unless the model has a hole).
// The drain is a pause of the program's own making, not one the bus or the options require, so
// it counts against the bound.
//
// Afterwards it runs one download of a 256 KiB and one of a 4 MiB file for each mode and block
// length in a fresh process of its own (this program, started again with --rss-child) and reports
// each child's peak resident size (VmHWM), so the two sizes are measured apart.
//
// Flags of its own: --stuffing=none|worst (frame times without or with worst-case bit
// stuffing; default none), --poll-delay=N (100 µs units; only this poll delay instead of 500 and
// 0), --no-rss (skip the peak-resident-size runs). Google Benchmark's flags
// (--benchmark_filter=...) work as usual.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flashnode/core/download.hpp"
#include "sim/link_model.hpp"
#include "sim/simulated_node.hpp"
#include "sim/temp_block_file.hpp"
#include "sim/virtual_clock.hpp"

extern char** environ;

using namespace std::chrono_literals;
using namespace flashnode::core;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint32_t kBitRates[] = {125'000, 500'000, 1'000'000};
constexpr SdoTransferMode kModes[] = {SdoTransferMode::Segmented, SdoTransferMode::Block};
constexpr std::size_t kBlockLengths[] = {256, 1024, 4096};
constexpr nanoseconds kTurnarounds[] = {0us, 200us};
constexpr std::uint64_t kSmallFile = 256 * 1024;
constexpr std::uint64_t kLargeFile = 4 * 1024 * 1024;
constexpr std::uint64_t kFileSizes[] = {kSmallFile, kLargeFile};

// The program's defaults for the options that shape a download's timing.
constexpr auto kSdoTimeout = 500ms;
constexpr std::uint32_t kDefaultPollDelay = 500;  // 50 ms
constexpr std::uint32_t kDefaultCheckDelay = 20000;

struct Settings {
    sim::Stuffing stuffing = sim::Stuffing::None;
    std::vector<std::uint32_t> poll_delays = {kDefaultPollDelay, 0};
    bool peak_rss = true;
};

struct Case {
    std::uint32_t bit_rate;
    SdoTransferMode mode;
    std::size_t block_length;
    nanoseconds turnaround;
    std::uint64_t file_size;
    std::uint32_t poll_delay;  // 100 µs units

    bool operator==(const Case&) const = default;
};

// Where the time of the Download state went.
struct Outcome {
    std::optional<std::string> error;
    std::uint64_t payload = 0;  // file bytes written
    std::uint64_t polls = 0;    // flash-status reads
    nanoseconds elapsed{};
    nanoseconds transfer_frames{};  // frames of the block transfers
    nanoseconds poll_frames{};      // frames of the flash-status reads
    nanoseconds poll_delay{};
    nanoseconds drain{};
    nanoseconds turnaround{};

    nanoseconds other() const {
        return elapsed - transfer_frames - poll_frames - poll_delay - drain - turnaround;
    }
    // The time the bus and the required pauses allow.
    nanoseconds bound() const { return transfer_frames + poll_frames + poll_delay + turnaround; }
};

std::string_view mode_name(SdoTransferMode mode) {
    return mode == SdoTransferMode::Segmented ? "segmented" : "block";
}

std::string rate_name(std::uint32_t bit_rate) {
    return bit_rate % 1'000'000 == 0 ? fmt::format("{} Mbit/s", bit_rate / 1'000'000)
                                     : fmt::format("{} kbit/s", bit_rate / 1000);
}

std::string size_name(std::uint64_t bytes) {
    return bytes % (1024 * 1024) == 0 ? fmt::format("{} MiB", bytes / (1024 * 1024))
                                      : fmt::format("{} KiB", bytes / 1024);
}

double seconds(nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// A snapshot of the counters at one moment of the run.
struct Mark {
    common::Clock::time_point at;
    sim::LinkBus::Totals totals;
    nanoseconds slept{};
    std::size_t polls = 0;
};

Outcome download_over_link(const Case& c, sim::Stuffing stuffing,
                           const std::filesystem::path& path) {
    sim::VirtualClock clock;
    sim::MeteredClock client_clock(clock);
    sim::NodeConfig node_config;
    node_config.keep_program_data = false;
    sim::SimulatedNode node(node_config);
    const sim::LinkConfig link{c.bit_rate, stuffing, c.turnaround};
    auto owned = std::make_unique<sim::LinkBus>(clock, link);
    sim::LinkBus& bus = *owned;
    sim::attach(bus, node);
    SdoClient client(kSdoTimeout, 0x600, 0x580, node.config().node_id, std::move(owned),
                     client_clock);

    DownloadOptions options;
    options.delay = c.poll_delay;
    options.delay_check_app = kDefaultCheckDelay;
    options.delay_check_bl = kDefaultCheckDelay;
    options.sdo_transfer_mode = c.mode;

    const auto mark = [&] {
        return Mark{clock.now(), bus.totals(), client_clock.slept(), node.flash_status_reads()};
    };
    std::optional<Mark> begin;
    std::optional<Mark> end;
    std::uint64_t done = 0;
    const auto result = run_download(client, options, path, [&](const DownloadEvent& event) {
        if (const auto* state = std::get_if<DownloadEvent::State>(&event.value)) {
            if (state->name == state_name(DownloadState::Download))
                begin = mark();
            else if (state->name == state_name(DownloadState::FirstStartApp))
                end = mark();
        } else if (const auto* progress = std::get_if<DownloadEvent::Progress>(&event.value)) {
            done = progress->done;
        }
    });

    Outcome out;
    if (!result) {
        out.error = format_download_error(result.error());
        return out;
    }
    if (!begin || !end) {
        out.error = "the Download state was not seen";
        return out;
    }
    out.payload = done;
    out.polls = end->polls - begin->polls;
    out.elapsed = end->at - begin->at;
    // A flash-status read is one request and one expedited answer, both 8-byte frames.
    const sim::CanFrame eight_bytes{std::vector<std::uint8_t>(8), 0x600, false};
    out.poll_frames = static_cast<std::int64_t>(2 * out.polls) * sim::frame_time(eight_bytes, link);
    out.transfer_frames = end->totals.busy - begin->totals.busy - out.poll_frames;
    out.poll_delay = end->slept - begin->slept;
    out.drain = end->totals.receive_idle - begin->totals.receive_idle;
    out.turnaround = end->totals.turnaround - begin->totals.turnaround;
    return out;
}

// Block files by (block length, file size), made on first use and removed at exit.
class Files {
  public:
    const sim::TempBlockFile& get(std::size_t block_length, std::uint64_t file_size) {
        auto& slot = files_[{block_length, file_size}];
        if (!slot)
            slot = std::make_unique<sim::TempBlockFile>(block_length, file_size, "link-bench");
        return *slot;
    }

  private:
    std::map<std::pair<std::size_t, std::uint64_t>, std::unique_ptr<sim::TempBlockFile>> files_;
};

struct Result {
    Case c;
    Outcome outcome;
};

void run_case(benchmark::State& state, const Case& c, const Settings& settings, Files& files,
              std::vector<Result>& results) {
    const auto& file = files.get(c.block_length, c.file_size);
    Outcome outcome;
    for (auto _ : state) {
        outcome = download_over_link(c, settings.stuffing, file.path());
        if (outcome.error) {
            state.SkipWithError(outcome.error->c_str());
            break;
        }
        state.SetIterationTime(seconds(outcome.elapsed));
    }
    if (outcome.error)
        return;
    const double elapsed = seconds(outcome.elapsed);
    const double payload = static_cast<double>(outcome.payload);
    state.counters["B/s"] = payload / elapsed;
    state.counters["bound_B/s"] = payload / seconds(outcome.bound());
    state.counters["ratio"] = seconds(outcome.bound()) / elapsed;
    state.counters["drain"] = seconds(outcome.drain) / elapsed;
    state.counters["poll_delay"] = seconds(outcome.poll_delay) / elapsed;
    state.counters["turnaround"] = seconds(outcome.turnaround) / elapsed;
    results.push_back(Result{c, outcome});
}

std::string percent(nanoseconds part, nanoseconds whole) {
    return fmt::format("{:.1f}", 100.0 * seconds(part) / seconds(whole));
}

void print_results(const std::vector<Result>& results, const Settings& settings) {
    if (results.empty())
        return;
    fmt::print(
        "\nDownload state over the link, {} stuffing: file bytes/s achieved; the bound (frames "
        "back to back + poll delay + turnaround); their ratio; and the share of the time (%) "
        "that went to transfer frames, flash-status read frames, poll delay, drain receives, "
        "turnaround and anything else.\n\n",
        settings.stuffing == sim::Stuffing::None ? "no" : "worst-case");
    fmt::print(
        "{:<10} {:<9} {:>5} {:>6} {:>7} {:>5} {:>9} {:>9} {:>6} {:>5} {:>5} {:>5} {:>5} "
        "{:>5} {:>5}\n",
        "rate", "mode", "block", "turn", "file", "poll", "B/s", "bound B/s", "ratio", "xfer",
        "reads", "delay", "drain", "turn", "other");
    for (const auto& [c, o] : results) {
        const double elapsed = seconds(o.elapsed);
        fmt::print(
            "{:<10} {:<9} {:>5} {:>4}us {:>7} {:>3}ms {:>9.0f} {:>9.0f} {:>6.3f} {:>5} {:>5} "
            "{:>5} {:>5} {:>5} {:>5}\n",
            rate_name(c.bit_rate), mode_name(c.mode), c.block_length,
            std::chrono::duration_cast<std::chrono::microseconds>(c.turnaround).count(),
            size_name(c.file_size), c.poll_delay / 10, static_cast<double>(o.payload) / elapsed,
            static_cast<double>(o.payload) / seconds(o.bound()), seconds(o.bound()) / elapsed,
            percent(o.transfer_frames, o.elapsed), percent(o.poll_frames, o.elapsed),
            percent(o.poll_delay, o.elapsed), percent(o.drain, o.elapsed),
            percent(o.turnaround, o.elapsed), percent(o.other(), o.elapsed));
    }

    // The ratios of the largest file, in the form the README shows them.
    const auto find = [&](const Case& key) -> const Outcome* {
        for (const auto& [c, o] : results)
            if (c == key)
                return &o;
        return nullptr;
    };
    const auto turn_us = [](nanoseconds turn) {
        return std::chrono::duration_cast<std::chrono::microseconds>(turn).count();
    };
    for (const auto delay : settings.poll_delays) {
        fmt::print(
            "\nRatio achieved / bound, {} file, poll delay {} ms, node turnaround {} µs / "
            "{} µs:\n\n",
            size_name(kLargeFile), delay / 10, turn_us(kTurnarounds[0]), turn_us(kTurnarounds[1]));
        std::string header = fmt::format("| `--delay {}`{} |", delay,
                                         delay == kDefaultPollDelay ? " (default)" : "");
        std::string rule = "|---|";
        for (const auto rate : kBitRates) {
            header += fmt::format(" {} |", rate_name(rate));
            rule += "---|";
        }
        fmt::print("{}\n{}\n", header, rule);
        for (const auto mode : kModes)
            for (const auto block : kBlockLengths) {
                std::string row =
                    fmt::format("| {}, {} blocks |", mode_name(mode),
                                block < 1024 ? fmt::format("{} B", block) : size_name(block));
                for (const auto rate : kBitRates) {
                    std::string cell;
                    for (const auto turn : kTurnarounds) {
                        const Outcome* o = find(Case{rate, mode, block, turn, kLargeFile, delay});
                        cell += cell.empty() ? " " : " / ";
                        cell += o ? fmt::format("{:.2f}", seconds(o->bound()) / seconds(o->elapsed))
                                  : "-";
                    }
                    row += cell + " |";
                }
                fmt::print("{}\n", row);
            }
    }
}

// --- Peak resident size, one fresh process per run ---------------------------------------------

std::optional<long> status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return std::nullopt;
}

// The child: one download, then "<VmRSS before> <VmHWM after>" in KiB, or "error <text>".
int rss_child(std::string_view spec, const Settings& settings) {
    // MODE,BLOCK,PATH
    const auto first = spec.find(',');
    const auto second = spec.find(',', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return 2;
    const auto mode =
        spec.substr(0, first) == "block" ? SdoTransferMode::Block : SdoTransferMode::Segmented;
    std::size_t block = 0;
    std::from_chars(spec.data() + first + 1, spec.data() + second, block);
    const std::filesystem::path path(spec.substr(second + 1));
    const long before = status_kib("VmRSS").value_or(-1);
    const Case c{1'000'000,
                 mode,
                 block,
                 0us,
                 std::filesystem::file_size(path),
                 settings.poll_delays.front()};
    const Outcome o = download_over_link(c, settings.stuffing, path);
    if (o.error) {
        fmt::print("error {}\n", *o.error);
        return 1;
    }
    fmt::print("{} {}\n", before, status_kib("VmHWM").value_or(-1));
    return 0;
}

struct ChildRss {
    long before_kib = -1;
    long peak_kib = -1;
    std::string error;
};

ChildRss run_rss_child(const std::string& spec, const Settings& settings) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, -1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {
        "link_bench", "--rss-child=" + spec,
        fmt::format("--poll-delay={}", settings.poll_delays.front()),
        settings.stuffing == sim::Stuffing::None ? "--stuffing=none" : "--stuffing=worst"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (spawned != 0)
        return {-1, -1, std::strerror(spawned)};
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRss rss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%ld %ld", &rss.before_kib, &rss.peak_kib) != 2)
        rss.error = output.empty() ? "child failed" : output;
    return rss;
}

void print_peak_rss(const Settings& settings, Files& files) {
    // What does not depend on the file at all: allocator and page granularity.
    constexpr long kFixedKib = 64;
    fmt::print(
        "\nPeak resident size (VmHWM, KiB) of one download at 1 Mbit/s, each in a fresh "
        "process; VmRSS at the child's start in brackets. Flat: the two differ by less "
        "than one block plus {} KiB.\n\n",
        kFixedKib);
    fmt::print("{:<9} {:>5} {:>16} {:>16} {:>6} {:>11}\n", "mode", "block", size_name(kSmallFile),
               size_name(kLargeFile), "diff", "flat");
    for (const auto mode : kModes)
        for (const auto block : kBlockLengths) {
            ChildRss rss[2];
            for (int i = 0; i < 2; ++i) {
                const auto& file = files.get(block, kFileSizes[i]);
                rss[i] = run_rss_child(
                    fmt::format("{},{},{}", mode_name(mode), block, file.path().string()),
                    settings);
            }
            if (!rss[0].error.empty() || !rss[1].error.empty()) {
                fmt::print("{:<9} {:>5} failed: {}{}\n", mode_name(mode), block, rss[0].error,
                           rss[1].error);
                continue;
            }
            const long diff = rss[1].peak_kib - rss[0].peak_kib;
            const long allowed = static_cast<long>((block + 1023) / 1024) + kFixedKib;
            fmt::print("{:<9} {:>5} {:>8} ({:>5}) {:>8} ({:>5}) {:>6} {:>11}\n", mode_name(mode),
                       block, rss[0].peak_kib, rss[0].before_kib, rss[1].peak_kib,
                       rss[1].before_kib, diff,
                       diff < allowed ? fmt::format("yes (<{})", allowed)
                                      : fmt::format("NO (>={})", allowed));
        }
}

// Takes this bench's own flags out of argv; false on a value it does not understand.
bool take_own_flags(int& argc, char** argv, Settings& settings,
                    std::optional<std::string>& rss_spec) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--stuffing=none") {
            settings.stuffing = sim::Stuffing::None;
        } else if (arg == "--stuffing=worst") {
            settings.stuffing = sim::Stuffing::WorstCase;
        } else if (arg.starts_with("--poll-delay=")) {
            const auto value = arg.substr(std::strlen("--poll-delay="));
            std::uint32_t delay = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), delay);
            if (ec != std::errc() || end != value.data() + value.size()) {
                fmt::print(stderr, "link_bench: bad value in {}\n", arg);
                return false;
            }
            settings.poll_delays = {delay};
        } else if (arg == "--no-rss") {
            settings.peak_rss = false;
        } else if (arg.starts_with("--rss-child=")) {
            rss_spec = std::string(arg.substr(std::strlen("--rss-child=")));
        } else if (arg.starts_with("--stuffing=")) {
            fmt::print(stderr, "link_bench: --stuffing takes none or worst\n");
            return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::optional<std::string> rss_spec;
    if (!take_own_flags(argc, argv, settings, rss_spec))
        return 2;
    if (rss_spec)
        return rss_child(*rss_spec, settings);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    Files files;
    std::vector<Result> results;
    for (const auto delay : settings.poll_delays)
        for (const auto rate : kBitRates)
            for (const auto mode : kModes)
                for (const auto block : kBlockLengths)
                    for (const auto turn : kTurnarounds)
                        for (const auto size : kFileSizes) {
                            const Case c{rate, mode, block, turn, size, delay};
                            const auto name = fmt::format(
                                "BM_Link/poll_ms:{}/rate:{}/mode:{}/block:{}/turn_us:{}/file:{}",
                                delay / 10, rate, mode_name(mode), block,
                                std::chrono::duration_cast<std::chrono::microseconds>(turn).count(),
                                size);
                            benchmark::RegisterBenchmark(
                                name.c_str(),
                                [c, &settings, &files, &results](benchmark::State& state) {
                                    run_case(state, c, settings, files, results);
                                })
                                ->Iterations(1)
                                ->UseManualTime()
                                ->Unit(benchmark::kSecond);
                        }
    benchmark::RunSpecifiedBenchmarks();
    print_results(results, settings);
    if (settings.peak_rss)
        print_peak_rss(settings, files);
    benchmark::Shutdown();
    return 0;
}
