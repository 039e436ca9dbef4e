/*
 * The program's main flow after argument parsing: validate the numbers the parser leaves
 * unchecked, choose the download action, resolve the adapter configuration, print the header, then
 * open the adapter and run the download. Progress and summary go to standard output. Every later
 * failure ends as an "Error:" line on standard error with status 1. The clock, adapter opener,
 * terminal and console all come from the seams, so tests can replace them.
 */
#include "run_main.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "adapter_bus.hpp"
#include "adapter_selection.hpp"
#include "common/utf8.hpp"
#include "console.hpp"
#include "flashnode/core/download.hpp"
#include "number_text.hpp"
#include "wren/adapter/factory.hpp"

namespace flashnode {

namespace {

using core::DownloadAction;
using core::DownloadOptions;

constexpr std::string_view kBannerLine =
    "flashnode — CANopen bootloader firmware update tool v0.2.0\n";

struct ValidatedNumbers {
    std::uint16_t tx_base = 0;
    std::uint16_t rx_base = 0;
    std::uint32_t vendor_id = 0;
    std::uint32_t product_code = 0;
};

// The checks of the command line that the parser leaves to the program, in their fixed order.
std::expected<ValidatedNumbers, std::string> validate(const cli::Cli& cli) {
    // Read as a signed byte, 0 stays 0 and 128 to 255 turn negative (200 becomes -56), so only 1
    // to 127 pass for a byte-sized id.
    if (static_cast<std::int8_t>(cli.node_id) <= 0) {
        return std::unexpected(fmt::format("node ID must be in range 1–127, got {}", cli.node_id));
    }
    const auto tx = parse_u32_hex_or_decimal(cli.tx_baseid);
    if (!tx)
        return std::unexpected(fmt::format("--tx-baseid: {}", tx.error()));
    const auto rx = parse_u32_hex_or_decimal(cli.rx_baseid);
    if (!rx)
        return std::unexpected(fmt::format("--rx-baseid: {}", rx.error()));
    // Both ids are parsed before either range check, so a parse error in --rx-baseid is reported
    // before an out-of-range --tx-baseid.
    if (*tx > 0xFFFF)
        return std::unexpected(std::string("--tx-baseid: out of 16-bit range"));
    if (*rx > 0xFFFF)
        return std::unexpected(std::string("--rx-baseid: out of 16-bit range"));
    const auto vendor = parse_u32_hex_or_decimal(cli.vendor_id);
    if (!vendor)
        return std::unexpected(fmt::format("--vendor-id: {}", vendor.error()));
    const auto product = parse_u32_hex_or_decimal(cli.product_code);
    if (!product)
        return std::unexpected(fmt::format("--product-code: {}", product.error()));
    // Masking every bit but bit 1 leaves only 0 and 2 passing; 1 and 3 fail.
    if ((cli.sdoc_type & 0xFD) != 0) {
        return std::unexpected(
            fmt::format("--sdoc-type must be 0 (segmented) or 2 (block), got {}", cli.sdoc_type));
    }
    // The narrowing casts are exact because both ids were checked against 0xFFFF.
    return ValidatedNumbers{static_cast<std::uint16_t>(*tx), static_cast<std::uint16_t>(*rx),
                            *vendor, *product};
}

DownloadOptions download_options(const cli::Cli& cli, const ValidatedNumbers& numbers,
                                 DownloadAction action) {
    DownloadOptions options;
    options.vendor_id = numbers.vendor_id;
    options.product_code = numbers.product_code;
    options.repeats = cli.repeats;
    options.repeats_crc = cli.repeats_crc;
    options.delay = cli.delay;
    options.delay_check_app = cli.delay_check_app;
    options.delay_check_bl = cli.delay_check_bl;
    options.program_number = cli.program_number;
    options.total_steps = cli.total_steps;
    options.current_step = cli.current_step;
    options.action = action;
    // The cast relies on validate having accepted only 0 or 2.
    options.sdo_transfer_mode = static_cast<core::SdoTransferMode>(cli.sdoc_type);
    return options;
}

void print_header(ConsoleStreams& io, const cli::Cli& cli) {
    io.out(fmt::format("Adapter : {} (port {})\n", cli.adapter, cli.port));
    io.out(fmt::format("Node ID : {}\n", cli.node_id));
    io.out(fmt::format("Baud    : {} bps\n", cli.baud));
    // A path is bytes and is taken as given; the console shows it as UTF-8 text.
    io.out(fmt::format("File    : {}\n", common::decode_utf8_lossy(cli.input_file.native())));
    io.out(fmt::format("SDO mode: {}\n", cli.sdoc_type == 2 ? "block" : "segmented"));
    io.out(kRule);
}

// Opens the adapter and runs the download; the error text of a failure, already reported in
// the failure block where the download itself failed.
std::expected<void, std::string> open_and_download(ConsoleStreams& io, const cli::Cli& cli,
                                                   const ValidatedNumbers& numbers,
                                                   DownloadAction action,
                                                   const wren::adapter::AdapterConfig& config,
                                                   const MainSeams& seams) {
    common::Clock& clock = seams.clock;
    auto adapter = seams.open_adapter(config, cli.baud, false, clock);
    if (!adapter) {
        return std::unexpected(fmt::format("failed to open adapter: {}",
                                           wren::adapter::format_adapter_error(adapter.error())));
    }
    io.out(fmt::format("Adapter opened: {}\n", (*adapter)->name()));

    // The client owns the bus, which takes the opened adapter, so resetting the client closes the
    // adapter.
    auto client = std::make_unique<core::SdoClient>(
        common::milliseconds_clamped(cli.timeout), numbers.tx_base, numbers.rx_base, cli.node_id,
        std::make_unique<AdapterBus>(std::move(*adapter), clock), clock);
    const DownloadOptions options = download_options(cli, numbers, action);

    std::uint64_t last_total = 0;
    bool bar_finished = false;
    auto result =
        core::run_download(*client, options, cli.input_file, [&](const core::DownloadEvent& event) {
            report_download_event(io, event, last_total, bar_finished);
        });
    if (result) {
        // Progress events that never reached their total leave the bar open, so it is redrawn full
        // and closed and the summary starts on its own line. With no progress event, last_total
        // stays 0 and nothing is drawn.
        if (last_total != 0 && !bar_finished)
            draw_progress_bar(io, last_total, last_total, true);
        print_download_summary(io, *result);
        io.out("Firmware download SUCCESSFUL.\n");
        io.out(kRule);
        return {};
    }

    std::string text = core::format_download_error(result.error());
    // The blank line ends a progress line that may still be open on the terminal before the
    // failure block.
    io.err("\n");
    io.err(kRule);
    io.err(fmt::format("Firmware download FAILED: {}\n", text));
    io.err(kRule);
    // Closing the adapter may print; that lands between the failure block and "Error:".
    client.reset();
    return std::unexpected(std::move(text));
}

}  // namespace

int run_main(std::span<const std::string> args, const MainSeams& seams) {
    ConsoleStreams& io = seams.io;
    cli::ParseOutcome parsed = cli::parse_command_line(args, seams.terminal);
    // When parsing yields no command line, its prepared texts are printed and its own exit status
    // returned, before any banner.
    if (!parsed.cli) {
        io.out(parsed.out_text);
        io.err(parsed.err_text);
        return parsed.exit_status;
    }
    const cli::Cli& cli = *parsed.cli;

    // The banner precedes validation, so even a bad number is reported after it.
    io.out(kRule);
    io.out(kBannerLine);
    io.out(kRule);

    const auto fail = [&io](std::string_view text) {
        io.err(fmt::format("Error: {}\n", text));
        return 1;
    };

    const auto numbers = validate(cli);
    if (!numbers)
        return fail(numbers.error());

    DownloadAction action = DownloadAction::Normal;
    // blupdate_app is checked first, so it wins when both are set.
    if (cli.blupdate_app) {
        action = DownloadAction::LoadBootloaderUpdateApp;
        io.out("Action: LOAD BOOTLOADER UPDATE APPLICATION\n");
    } else if (cli.blupdate) {
        action = DownloadAction::UpdateBootloader;
        io.out("Action: UPDATE BOOTLOADER\n");
    }

    // Adapter selection runs after validation, so a number error is reported before an adapter
    // error.
    const auto config = select_adapter_config(cli.adapter, cli.port, cli.serial);
    if (!config)
        return fail(config.error());

    print_header(io, cli);

    const auto outcome = open_and_download(io, cli, *numbers, action, *config, seams);
    if (!outcome)
        return fail(outcome.error());
    return 0;
}

}  // namespace flashnode
