#pragma once

#include <cstdint>

#include "console_streams.hpp"
#include "flashnode/core/download.hpp"

namespace flashnode {

// Rewrites the progress line in place: "\r[flashnode] [bar] pct%  done / total bytes  ", ended
// with a newline when `finish` is set; standard output is flushed after each redraw.
void draw_progress_bar(ConsoleStreams& io, std::uint64_t done, std::uint64_t total, bool finish);

// The summary block printed after a successful download.
void print_download_summary(ConsoleStreams& io, const core::DownloadSummary& summary);

// Turns one download event into a state line or a progress redraw. `last_total` takes the
// total of every progress event; `bar_finished` is set once a progress event reached its total
// and is never cleared.
void report_download_event(ConsoleStreams& io, const core::DownloadEvent& event,
                           std::uint64_t& last_total, bool& bar_finished);

// The download's event callback: report_download_event bound to the console and to the
// progress state that the caller owns and reads after the download.
class DownloadEventReporter {
  public:
    DownloadEventReporter(ConsoleStreams& io, std::uint64_t& last_total, bool& bar_finished)
        : io_(&io), last_total_(&last_total), bar_finished_(&bar_finished) {}

    void operator()(const core::DownloadEvent& event) const {
        report_download_event(*io_, event, *last_total_, *bar_finished_);
    }

  private:
    ConsoleStreams* io_;
    std::uint64_t* last_total_;
    bool* bar_finished_;
};

}  // namespace flashnode
