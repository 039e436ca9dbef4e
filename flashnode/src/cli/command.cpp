/*
 * Supplies the help and version options that every command accepts without defining them, and the
 * text by which messages name an argument. The parser and the help renderer both append
 * builtin_flags after the command's own arguments.
 */
#include "cli/command.hpp"

namespace flashnode::cli {

std::vector<Arg> builtin_flags(const Command& command) {
    std::vector<Arg> flags;
    flags.push_back(Arg{.id = "help",
                        .kind = ValueKind::flag,
                        .help = "Print help",
                        .short_name = 'h',
                        .long_name = "help",
                        .role = Role::help});
    // The version flag exists only when a version text is set, so with an empty version "-V" is an
    // unknown option.
    if (!command.version.empty())
        flags.push_back(Arg{.id = "version",
                            .kind = ValueKind::flag,
                            .help = "Print version",
                            .short_name = 'V',
                            .long_name = "version",
                            .role = Role::version});
    return flags;
}

std::string display_name(const Arg& arg) {
    if (arg.is_positional())
        return "<" + arg.value_name + ">";
    // The long name is preferred over the short one: node_id shows as "--node-id <NUM>", a
    // short-only option as "-x", and input_file as "<FILE>".
    std::string name =
        arg.long_name.empty() ? std::string{'-', arg.short_name} : "--" + arg.long_name;
    if (arg.takes_value())
        name += " <" + arg.value_name + ">";
    return name;
}

}  // namespace flashnode::cli
