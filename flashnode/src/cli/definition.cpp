/*
 * Defines flashnode's command line and turns the process arguments into a Cli. parse_command_line
 * builds the Command with build_command_line and hands it to the generic parser. It then either
 * renders help, version or an error together with the exit status the caller should use, or passes
 * the matches to read_cli. read_cli pulls one typed value per argument through ValueTaker, which
 * keeps only the first failed lookup, so a single message and status come out. Numeric defaults
 * are written as decimal text and, when the option is not given, are read back by the same reader
 * as typed input.
 */
#include "cli/definition.hpp"

#include <fmt/format.h>

#include <concepts>
#include <variant>

#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace flashnode::cli {

namespace {

// Only unsigned types satisfy the concept; the value is written in plain decimal so that the
// option's own numeric reader can read it back as a default.
template <std::unsigned_integral T>
std::string decimal(T value) {
    return fmt::format("{}", value);
}

// Takes the values out of the matches in field order, remembering the first that fails.
class ValueTaker {
  public:
    // Keeps a reference, so the matches must outlive the taker; read_cli holds both for the length
    // of one call.
    explicit ValueTaker(const Matches& matches) : matches_(matches) {}

    // Returns the value of id as T, or T{} when the lookup fails. Filling with T{} lets the whole
    // Cli initialiser run to the end before anything is checked, and only the first failure is
    // kept.
    template <typename T>
    T take(std::string_view id) {
        auto value = matches_.get<T>(id);
        if (value)
            return std::move(*value);
        if (!failure_)
            failure_ = Failure{std::string(id), value.error()};
        return T{};
    }

    // For an argument without a default, such as serial: absence is normal and gives nullopt with
    // nothing recorded. A value held as another type is still recorded as a failure.
    std::optional<std::string> take_optional(std::string_view id) {
        auto value = matches_.get<std::string>(id);
        if (value)
            return std::move(*value);
        if (value.error() == LookupError::wrong_type && !failure_)
            failure_ = Failure{std::string(id), value.error()};
        return std::nullopt;
    }

    // The argument's id and the lookup error; read_cli turns absent into status 2 and any other
    // error into status 101.
    struct Failure {
        std::string id;
        LookupError error;
    };
    const std::optional<Failure>& failure() const { return failure_; }

  private:
    const Matches& matches_;
    // Empty until the first failed take, and never replaced afterwards.
    std::optional<Failure> failure_;
};

}  // namespace

// Each returns the decimal text of the number in its name. For example, format_default_u32_20000
// gives "20000", the default of both check delays.
std::string format_default_u8_1() {
    return decimal<std::uint8_t>(1);
}
std::string format_default_u64_500() {
    return decimal<std::uint64_t>(500);
}
std::string format_default_u32_500() {
    return decimal<std::uint32_t>(500);
}
std::string format_default_u32_20000() {
    return decimal<std::uint32_t>(20000);
}
std::string format_default_u8_0() {
    return decimal<std::uint8_t>(0);
}
std::string format_default_u32_200000() {
    return decimal<std::uint32_t>(200000);
}
std::string format_default_u32_10000() {
    return decimal<std::uint32_t>(10000);
}
std::string format_default_u32_500000() {
    return decimal<std::uint32_t>(500000);
}

// Appends to whatever the given command already holds, so the caller supplies the name; both
// callers pass a Command with only its name set. The push order of args is the order of the help
// entries and of positional matching.
Command build_command_line(Command command) {
    // Every argument is a member, but multiple is true, and the parser's exclusivity check skips
    // such groups, so no combination is rejected because of this group.
    command.groups.push_back(
        Group{.id = "Cli",
              .members = {"input_file",   "node_id",         "program_number", "timeout",
                          "delay",        "delay_check_app", "delay_check_bl", "sdoc_type",
                          "repeats",      "repeats_crc",     "tx_baseid",      "rx_baseid",
                          "vendor_id",    "product_code",    "total_steps",    "current_step",
                          "blupdate_app", "blupdate",        "adapter",        "port",
                          "baud",         "serial"},
              .multiple = true});

    auto& args = command.args;
    // The only argument with neither a long nor a short name, and so the only positional: the
    // first non-option token fills it, and any further one is an unknown argument. Because it is
    // required, leaving it out stops parsing with a missing-required error.
    args.push_back(Arg{.id = "input_file",
                       .value_name = "FILE",
                       .kind = ValueKind::path,
                       .required = true,
                       .help = "Binary block file to download (.bin)"});
    // -n, -N and --node-id all fill one slot, so giving two of them, such as "-n 3 -N 4", is a
    // repeated-argument error. The u8 reader bounds the value to 0..=255.
    args.push_back(Arg{.id = "node_id",
                       .value_name = "NUM",
                       .kind = ValueKind::u8,
                       .help = "Target CANopen node ID (1\u2013127). Accepts -n or -N",
                       .short_name = 'n',
                       .short_alias = 'N',
                       .long_name = "node-id",
                       .default_text = format_default_u8_1()});
    args.push_back(Arg{.id = "program_number",
                       .value_name = "NUM",
                       .kind = ValueKind::u8,
                       .help = "Application program slot number (subindex of "
                               "0x1F50/0x1F51/0x1F57). Accepts -p or -P",
                       .short_name = 'p',
                       .short_alias = 'P',
                       .long_name = "program-number",
                       .default_text = format_default_u8_1()});
    // The only u64 option; the numeric options below are read as u32 or u8 and rejected when out
    // of range.
    args.push_back(Arg{.id = "timeout",
                       .value_name = "MS",
                       .kind = ValueKind::u64,
                       .help = "SDO response timeout in milliseconds",
                       .long_name = "timeout",
                       .default_text = format_default_u64_500()});
    // The three delays count 100 µs units, which is why their value name is 100US and why they are
    // held as u32.
    args.push_back(Arg{.id = "delay",
                       .value_name = "100US",
                       .kind = ValueKind::u32,
                       .help = "Poll delay between flash-status reads, in 100 \u00B5s units "
                               "(default 500 = 50 ms)",
                       .long_name = "delay",
                       .default_text = format_default_u32_500()});
    args.push_back(Arg{.id = "delay_check_app",
                       .value_name = "100US",
                       .kind = ValueKind::u32,
                       .help = "Delay before checking if the application started, in 100 \u00B5s "
                               "units (default 20000 = 2 s)",
                       .long_name = "delay-check-app",
                       .default_text = format_default_u32_20000()});
    args.push_back(Arg{.id = "delay_check_bl",
                       .value_name = "100US",
                       .kind = ValueKind::u32,
                       .help = "Delay before checking if the bootloader re-entered, in 100 "
                               "\u00B5s units (default 20000 = 2 s)",
                       .long_name = "delay-check-bl",
                       .default_text = format_default_u32_20000()});
    args.push_back(Arg{.id = "sdoc_type",
                       .value_name = "TYPE",
                       .kind = ValueKind::u8,
                       .help = "SDO transfer mode for large block downloads: 0 = segmented "
                               "(default), 2 = block",
                       .long_name = "sdoc-type",
                       .default_text = format_default_u8_0()});
    args.push_back(Arg{.id = "repeats",
                       .value_name = "NUM",
                       .kind = ValueKind::u32,
                       .help = "Maximum retry count for flash-BUSY polling",
                       .long_name = "repeats",
                       .default_text = format_default_u32_200000()});
    args.push_back(Arg{.id = "repeats_crc",
                       .value_name = "NUM",
                       .kind = ValueKind::u32,
                       .help = "Maximum retry count for flash-CRC-BUSY polling",
                       .long_name = "repeats-crc",
                       .default_text = format_default_u32_10000()});
    // The two COB-ID bases, the vendor ID and the product code are text, kept as typed, defaults
    // included, so the Cli carries them as strings and no hexadecimal reading happens in this
    // file.
    args.push_back(Arg{.id = "tx_baseid",
                       .value_name = "HEX",
                       .kind = ValueKind::text,
                       .help = "SDO request (master\u2192node) COB-ID base (default 0x600)",
                       .long_name = "tx-baseid",
                       .default_text = "0x600"});
    args.push_back(Arg{.id = "rx_baseid",
                       .value_name = "HEX",
                       .kind = ValueKind::text,
                       .help = "SDO response (node\u2192master) COB-ID base (default 0x580)",
                       .long_name = "rx-baseid",
                       .default_text = "0x580"});
    args.push_back(Arg{.id = "vendor_id",
                       .value_name = "HEX",
                       .kind = ValueKind::text,
                       .help = "Vendor ID to validate (0 = skip check)",
                       .long_name = "vendor-id",
                       .default_text = "0x0"});
    args.push_back(Arg{.id = "product_code",
                       .value_name = "HEX",
                       .kind = ValueKind::text,
                       .help = "Product code to validate (0 = skip check)",
                       .long_name = "product-code",
                       .default_text = "0x0"});
    args.push_back(Arg{.id = "total_steps",
                       .value_name = "NUM",
                       .kind = ValueKind::u8,
                       .help = "Total number of steps in a multi-step flash sequence (for "
                               "progress display)",
                       .long_name = "total-steps",
                       .default_text = format_default_u8_0()});
    args.push_back(Arg{.id = "current_step",
                       .value_name = "NUM",
                       .kind = ValueKind::u8,
                       .help = "Current step number in a multi-step flash sequence",
                       .long_name = "current-step",
                       .default_text = format_default_u8_0()});
    // The two flags take no value and become false in finish when absent. With the action_flags
    // group below, giving both stops parsing with a conflict that names the second one given.
    args.push_back(Arg{.id = "blupdate_app",
                       .kind = ValueKind::flag,
                       .help = "Load the bootloader-update application (mutually exclusive "
                               "with --blupdate)",
                       .long_name = "blupdate-app"});
    args.push_back(Arg{.id = "blupdate",
                       .kind = ValueKind::flag,
                       .help = "Update the bootloader itself via the blupdate-app (mutually "
                               "exclusive with --blupdate-app)",
                       .long_name = "blupdate"});
    // Any text is accepted here; the backend names listed in the help text are not checked by this
    // definition.
    args.push_back(Arg{.id = "adapter",
                       .value_name = "ADAPTER",
                       .kind = ValueKind::text,
                       .help = "CAN adapter backend: summit, wren, wren-net, apex, socketcan, "
                               "or virtual",
                       .long_name = "adapter",
                       .default_text = "summit"});
    args.push_back(Arg{.id = "port",
                       .value_name = "PORT",
                       .kind = ValueKind::text,
                       .help = "Adapter port / channel: Summit channel (e.g. \"1\"), SocketCAN "
                               "interface (e.g. \"can0\"), or the W1: URI for wren-net. Ignored "
                               "by wren/apex/virtual",
                       .long_name = "port",
                       .default_text = "1"});
    args.push_back(Arg{.id = "baud",
                       .value_name = "BPS",
                       .kind = ValueKind::u32,
                       .help = "CAN bus baud rate in bits per second (e.g. 500000)",
                       .long_name = "baud",
                       .default_text = format_default_u32_500000()});
    // No default, so when it is not given it stays absent and take_optional turns it into nullopt.
    // --wren-serial is accepted as the same option, but option_entry prints only the long name.
    args.push_back(Arg{.id = "serial",
                       .value_name = "SERIAL",
                       .kind = ValueKind::text,
                       .help = "USB serial number to pin a specific Wren dongle or Apex module "
                               "(optional; the first device found is used if omitted)",
                       .long_name = "serial",
                       .long_alias = "wren-serial"});

    // A non-empty version makes builtin_flags add -V/--version; the about text opens the help
    // output.
    command.about = "CANopen bootloader firmware download tool (CiA 301/302 SDO)";
    command.version = "0.2.0";
    // multiple false makes the parser reject whichever member comes second.
    command.groups.push_back(
        Group{.id = "action_flags", .members = {"blupdate_app", "blupdate"}, .multiple = false});
    return command;
}

// Rebuilds the definition to render the usage line; with no argument list at hand, the program
// name shown is the command's own name, "flashnode".
std::string format_cli_error(const CliError& error, bool colour) {
    const Command command = build_command_line(Command{.name = "flashnode"});
    return render_error(command, command.name, error, colour);
}

ParseOutcome parse_command_line(std::span<const std::string> args, const Terminal& terminal) {
    const Command command = build_command_line(Command{.name = "flashnode"});
    ParseOutcome outcome;

    // On failure the error side holds either a Request for help or version, or a CliError,
    // whichever ended parsing first.
    auto parsed = parse(command, args);
    if (!parsed) {
        if (const auto* request = std::get_if<Request>(&parsed.error())) {
            // Help follows the colour setting for standard output; version text is never styled.
            outcome.out_text = *request == Request::help
                                   ? render_help(command, bin_name(command, args),
                                                 colour_wanted(terminal, Stream::out))
                                   : render_version(command);
            outcome.exit_status = 0;
        } else {
            outcome.err_text =
                render_error(command, bin_name(command, args), std::get<CliError>(parsed.error()),
                             colour_wanted(terminal, Stream::err));
            // Status 2 for every rejected command line, the same status read_cli uses for a
            // missing argument.
            outcome.exit_status = 2;
        }
        return outcome;
    }
    return read_cli(*parsed, terminal);
}

ParseOutcome read_cli(const Matches& matches, const Terminal& terminal) {
    ParseOutcome outcome;
    ValueTaker taker(matches);
    // Designated initialisers are evaluated in field order, so the takes run in Cli's field order
    // and the failure kept is that of the earliest failing field.
    Cli cli{
        .input_file = taker.take<std::filesystem::path>("input_file"),
        .node_id = taker.take<std::uint8_t>("node_id"),
        .program_number = taker.take<std::uint8_t>("program_number"),
        .timeout = taker.take<std::uint64_t>("timeout"),
        .delay = taker.take<std::uint32_t>("delay"),
        .delay_check_app = taker.take<std::uint32_t>("delay_check_app"),
        .delay_check_bl = taker.take<std::uint32_t>("delay_check_bl"),
        .sdoc_type = taker.take<std::uint8_t>("sdoc_type"),
        .repeats = taker.take<std::uint32_t>("repeats"),
        .repeats_crc = taker.take<std::uint32_t>("repeats_crc"),
        .tx_baseid = taker.take<std::string>("tx_baseid"),
        .rx_baseid = taker.take<std::string>("rx_baseid"),
        .vendor_id = taker.take<std::string>("vendor_id"),
        .product_code = taker.take<std::string>("product_code"),
        .total_steps = taker.take<std::uint8_t>("total_steps"),
        .current_step = taker.take<std::uint8_t>("current_step"),
        .blupdate_app = taker.take<bool>("blupdate_app"),
        .blupdate = taker.take<bool>("blupdate"),
        .adapter = taker.take<std::string>("adapter"),
        .port = taker.take<std::string>("port"),
        .baud = taker.take<std::uint32_t>("baud"),
        .serial = taker.take_optional("serial"),
    };

    if (const auto& failure = taker.failure()) {
        if (failure->error == LookupError::absent) {
            // The plain message replaces the missing-required kind's list, and it names the
            // argument by its id, such as "input_file", not by its display form.
            const CliError missing{
                .kind = ErrorKind::missing_required,
                .message = fmt::format("the following required argument was not provided: {}",
                                       failure->id)};
            outcome.err_text = format_cli_error(missing, colour_wanted(terminal, Stream::err));
            outcome.exit_status = 2;
        } else {
            // A lookup error other than absent means the definition and Cli disagree about a
            // value's type, so a separate status, 101, sets it apart from user errors.
            outcome.err_text = fmt::format(
                "internal error: the value of '{}' was asked for as a type it does not have\n",
                failure->id);
            outcome.exit_status = 101;
        }
        return outcome;
    }
    // exit_status stays 0 and both texts stay empty when a Cli is returned.
    outcome.cli = std::move(cli);
    return outcome;
}

}  // namespace flashnode::cli
