/*
 * Console rendering of a download: one progress line redrawn in place, the summary block after
 * success, and a line per download event. report_download_event routes progress events to
 * draw_progress_bar. It records the last total, and whether the bar reached its end, in
 * caller-owned variables that the caller reads to close an unfinished bar.
 */
#include "console.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/bytes.hpp"

namespace flashnode {

namespace {

constexpr std::uint64_t kBarCells = 36;
constexpr std::string_view kFilledCell = "\u2588";
constexpr std::string_view kEmptyCell = "\u2591";

// done × 100 can exceed 64 bits for a huge count; the 128-bit product cannot.
__extension__ typedef unsigned __int128 Wide;

// A zero total gives 0 and a done beyond the total is held at 100; 50 of 200 gives 25.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 0;
    const Wide percent = static_cast<Wide>(done) * 100 / total;
    return percent > 100 ? 100 : static_cast<std::uint64_t>(percent);
}

}  // namespace

void draw_progress_bar(ConsoleStreams& io, std::uint64_t done, std::uint64_t total, bool finish) {
    const std::uint64_t percent = percent_of(done, total);
    // 25% fills 25 * 36 / 100 = 9 cells, rounded down; only 100% fills all 36.
    const std::uint64_t filled = percent * kBarCells / 100;

    std::string bar;
    bar.reserve(kBarCells * kFilledCell.size());
    for (std::uint64_t cell = 0; cell < kBarCells; ++cell)
        bar += cell < filled ? kFilledCell : kEmptyCell;

    // The leading carriage return puts the cursor back at the line start, so each redraw
    // overwrites the previous one.
    io.out(fmt::format("\r[flashnode] [{}] {:>3}%  {:>7} / {} bytes  ", bar, percent, done, total));
    if (finish)
        io.out("\n");
    // The line has no newline until the end, so it is pushed out now; a failed flush is
    // harmless because the next write tries again.
    static_cast<void>(io.flush_out());
}

void print_download_summary(ConsoleStreams& io, const core::DownloadSummary& summary) {
    const std::string bootloader =
        summary.bootloader_version
            ? fmt::format("{}.{}.{}.{}", (*summary.bootloader_version >> 24) & 0xFF,
                          (*summary.bootloader_version >> 16) & 0xFF,
                          (*summary.bootloader_version >> 8) & 0xFF,
                          *summary.bootloader_version & 0xFF)
            : std::string("N/A");

    io.out(kRule);
    io.out("Download Summary\n");
    io.out(kRule);
    io.out(fmt::format("  Bootloader version : {}\n", bootloader));
    io.out(fmt::format("  Application (old)  : {}\n", summary.app_version_old.value_or("unknown")));
    io.out(fmt::format("  Application (new)  : {}\n", summary.app_version_new.value_or("unknown")));
    io.out(fmt::format("  Blocks written     : {}\n", summary.blocks_written));
    io.out(kRule);
}

void report_download_event(ConsoleStreams& io, const core::DownloadEvent& event,
                           std::uint64_t& last_total, bool& bar_finished) {
    using Event = core::DownloadEvent;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Event::State>) {
                io.out(fmt::format("[flashnode] State: {}\n", e.name));
            } else if constexpr (std::is_same_v<T, Event::CheckBootloader>) {
                io.out(fmt::format("[flashnode] State: CheckBootloader ({} running)\n",
                                   e.in_bootloader ? "bootloader" : "application"));
            } else if constexpr (std::is_same_v<T, Event::Progress>) {
                last_total = e.total;
                // A total of 0 counts as reached at once, so the bar is drawn at 0% and closed
                // immediately.
                const bool reached = e.done >= e.total;
                draw_progress_bar(io, e.done, e.total, reached);
                if (reached)
                    bar_finished = true;
            } else if constexpr (std::is_same_v<T, Event::ApplicationWorking>) {
                io.out(fmt::format("[flashnode] State: Application working (0x{})\n",
                                   common::upper_hex8(e.device_type)));
            } else {
                // The last branch asserts its type, so an added event alternative fails to compile
                // instead of being printed as a re-entry.
                static_assert(std::is_same_v<T, Event::BootloaderReentered>);
                io.out(fmt::format("[flashnode] State: Bootloader re-entered (0x{})\n",
                                   common::upper_hex8(e.device_type)));
            }
        },
        event.value);
}

}  // namespace flashnode
