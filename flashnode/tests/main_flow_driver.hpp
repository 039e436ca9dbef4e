#pragma once

// Runs the program's main flow in the test's own process, as the end-to-end download tests
// drive it: "flashnode" before the arguments, and a terminal with no environment and no colour.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "console_streams.hpp"
#include "run_main.hpp"
#include "wren/adapter/environment.hpp"
#include "wren/adapter/factory.hpp"
#include "wren/adapter/usb_host.hpp"

namespace flashnode::testing_support {

// Without an opener, the program's own.
inline int run_main_with(std::vector<std::string> args, ConsoleStreams& io, common::Clock& clock,
                         AdapterOpener opener = {}) {
    args.insert(args.begin(), "flashnode");
    const cli::Terminal terminal{[](std::string_view) { return std::optional<std::string>(); },
                                 false, false};
    MainSeams seams{io, terminal, clock};
    if (opener)
        seams.open_adapter = std::move(opener);
    return run_main(args, seams);
}

// The program's own factory, with every USB back-end on `usb`.
inline AdapterOpener opener_on(wren::adapter::usb::UsbHost& usb) {
    return [&usb](const wren::adapter::AdapterConfig& config, std::uint32_t rate, bool flag,
                  common::Clock& clock) {
        return wren::adapter::open_adapter(config, rate, flag,
                                           wren::adapter::AdapterEnvironment{clock, usb});
    };
}

}  // namespace flashnode::testing_support
