#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cli/definition.hpp"
#include "common/clock.hpp"
#include "console_streams.hpp"
#include "wren/adapter/factory.hpp"

namespace flashnode {

using AdapterOpener = std::function<std::expected<std::unique_ptr<wren::adapter::CanAdapter>,
                                                  wren::adapter::AdapterError>(
    const wren::adapter::AdapterConfig&, std::uint32_t bit_rate, bool mode_flag, common::Clock&)>;

// What the main routine reaches the world through: the console, the terminal facts that decide
// the parser's colour, the clock, and the adapter factory.
struct MainSeams {
    ConsoleStreams& io;
    cli::Terminal terminal;
    common::Clock& clock = common::steady_clock();
    AdapterOpener open_adapter = [](const wren::adapter::AdapterConfig& config,
                                    std::uint32_t bit_rate, bool mode_flag, common::Clock& clock) {
        return wren::adapter::open_adapter(config, bit_rate, mode_flag, clock);
    };
};

// The program's main routine: parses the command line, validates, opens the adapter, runs the
// download and reports it. Returns the exit status (0 success, 1 failure, 2 a rejected command
// line; help and version give 0). A failed console write escapes as ConsoleWriteError.
int run_main(std::span<const std::string> args, const MainSeams& seams);

}  // namespace flashnode
