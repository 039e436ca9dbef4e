#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "cli/colour.hpp"
#include "cli/command.hpp"
#include "cli/errors.hpp"
#include "cli/parser.hpp"

namespace flashnode::cli {

// The parsed command line, one field per argument in definition order.
struct Cli {
    std::filesystem::path input_file{};
    std::uint8_t node_id = 0;
    std::uint8_t program_number = 0;
    std::uint64_t timeout = 0;
    std::uint32_t delay = 0;
    std::uint32_t delay_check_app = 0;
    std::uint32_t delay_check_bl = 0;
    std::uint8_t sdoc_type = 0;
    std::uint32_t repeats = 0;
    std::uint32_t repeats_crc = 0;
    std::string tx_baseid{};
    std::string rx_baseid{};
    std::string vendor_id{};
    std::string product_code{};
    std::uint8_t total_steps = 0;
    std::uint8_t current_step = 0;
    bool blupdate_app = false;
    bool blupdate = false;
    std::string adapter{};
    std::string port{};
    std::uint32_t baud = 0;
    std::optional<std::string> serial{};

    bool operator==(const Cli&) const = default;
};

// Adds flashnode's arguments, about text, version and groups to `command`.
Command build_command_line(Command command);

// The default texts of the numeric options: each number in decimal.
std::string format_default_u8_1();
std::string format_default_u64_500();
std::string format_default_u32_500();
std::string format_default_u32_20000();
std::string format_default_u8_0();
std::string format_default_u32_200000();
std::string format_default_u32_10000();
std::string format_default_u32_500000();

// Formats `error` (a missing required argument with a plain message) for standard error,
// against a fresh definition that knows no program file name.
std::string format_cli_error(const CliError& error, bool colour);

// Either a Cli, or the text to print and the status to exit with: help and version on
// standard output with 0, a rejected command line on standard error with 2, and a broken
// invariant of the definition on standard error with 101.
struct ParseOutcome {
    std::optional<Cli> cli{};
    std::string out_text{};
    std::string err_text{};
    int exit_status = 0;
};

// Parses the process's arguments (the first is the program's own path) against flashnode's
// definition; the colour of any text follows `terminal`.
ParseOutcome parse_command_line(std::span<const std::string> args, const Terminal& terminal);

// Takes one value per argument out of `matches` into a Cli. A value that is absent ends as a
// missing-argument error (status 2), one of another type as an internal fault (status 101).
ParseOutcome read_cli(const Matches& matches, const Terminal& terminal);

}  // namespace flashnode::cli
