/*
 * Renders the usage line, the help text and the version line. render_help splits the arguments
 * into positionals and options, adds the built-in flags at the end of the options, and lays out
 * each section in two columns. Widths are measured in code points on an unstyled copy of each
 * entry, so that styling does not shift the help column.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <vector>

#include "cli/utf8.hpp"

namespace flashnode::cli {

namespace {

// Angle brackets mark a required positional and square brackets an optional one, such as "<FILE>"
// or "[FILE]".
std::string positional_token(const Arg& arg) {
    return arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
}

// One line of a section: the entry both plain (to measure) and styled (to print).
struct Entry {
    std::string plain;
    std::string styled;
    std::string help;
};

Entry option_entry(const Arg& arg, const Styles& s) {
    const bool has_short = arg.short_name != '\0';
    const bool has_long = !arg.long_name.empty();
    const std::string short_part = has_short ? std::string{'-', arg.short_name} : "";
    // A short-only entry has no separator, and a long-only entry gets four spaces in place of "-x,
    // ", so that long names line up: "  -n, --node-id <NUM>" above "      --timeout <MS>".
    const std::string separator = has_short ? (has_long ? ", " : "") : "    ";
    const std::string long_part = has_long ? "--" + arg.long_name : "";
    const std::string value = arg.takes_value() ? " <" + arg.value_name + ">" : "";

    Entry entry;
    entry.plain = "  " + short_part + separator + long_part + value;
    entry.styled = "  " + (has_short ? s.literal(short_part) : "") + separator +
                   (has_long ? s.literal(long_part) : "") + value;
    entry.help = arg.help;
    // Flags never show a default, even when one is set; positionals add theirs in render_help
    // without this check.
    if (arg.default_text && arg.takes_value())
        entry.help += " [default: " + *arg.default_text + "]";
    return entry;
}

void append_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries,
                    const Styles& s) {
    out += "\n" + s.heading(heading) + "\n";
    std::size_t widest = 0;
    for (const Entry& e : entries)
        widest = std::max(widest, code_point_count(e.plain));
    for (const Entry& e : entries) {
        out += e.styled;
        // Pads to two spaces past the widest entry: with a widest entry of 22 code points, one of
        // 14 gets 10 spaces.
        out.append(widest + 2 - code_point_count(e.plain), ' ');
        out += e.help;
        out += "\n";
    }
}

}  // namespace

std::string usage_line(const Command& command, std::string_view bin_name, const Styles& s) {
    std::string line = s.heading("Usage:") + " " + s.literal(bin_name) + " [OPTIONS]";
    for (const Arg& arg : command.args)
        if (arg.is_positional())
            line += " " + positional_token(arg);
    return line;
}

std::string render_help(const Command& command, std::string_view bin_name, bool colour) {
    const Styles s(colour);
    std::string out;
    if (!command.about.empty())
        out += command.about + "\n\n";
    out += usage_line(command, bin_name, s) + "\n";

    std::vector<Entry> positionals;
    std::vector<Entry> options;
    for (const Arg& arg : command.args) {
        if (arg.is_positional()) {
            const std::string token = positional_token(arg);
            std::string help = arg.help;
            if (arg.default_text)
                help += " [default: " + *arg.default_text + "]";
            // The positional's token is styled as a literal, the same way option names are.
            positionals.push_back(Entry{"  " + token, "  " + s.literal(token), help});
        } else {
            options.push_back(option_entry(arg, s));
        }
    }
    // The built-in flags come after every option of the command, so -h/--help is listed next to
    // last, or last when there is no version.
    for (const Arg& arg : builtin_flags(command))
        options.push_back(option_entry(arg, s));

    // The Arguments section is left out when no positional exists; Options always prints, since it
    // holds at least the help flag.
    if (!positionals.empty())
        append_section(out, "Arguments:", positionals, s);
    append_section(out, "Options:", options, s);
    return out;
}

std::string render_version(const Command& command) {
    return command.name + " " + command.version + "\n";
}

}  // namespace flashnode::cli
