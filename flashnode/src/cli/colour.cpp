/*
 * Decides whether output gets terminal colour, and applies it. process_terminal reads the real
 * environment and streams, while colour_wanted sees the environment only through the injected
 * getenv. Styles then wraps each piece of text in a start sequence and a reset, or returns it
 * unchanged.
 */
#include "cli/colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace flashnode::cli {

Terminal process_terminal() {
    Terminal terminal;
    // The name is copied into a std::string because a string_view need not end in a null
    // character.
    terminal.getenv = [](std::string_view name) -> std::optional<std::string> {
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str()))
            return std::string(value);
        return std::nullopt;
    };
    terminal.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    terminal.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

bool colour_wanted(const Terminal& terminal, Stream stream) {
    const auto get = [&](std::string_view name) -> std::optional<std::string> {
        // A Terminal without getenv behaves as if every variable were unset.
        return terminal.getenv ? terminal.getenv(name) : std::nullopt;
    };
    const auto non_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };

    // NO_COLOR is checked first and so wins over CLICOLOR_FORCE; an empty value of either counts
    // as unset.
    if (non_empty(get("NO_COLOR")))
        return false;
    if (non_empty(get("CLICOLOR_FORCE")))
        return true;
    const std::optional<std::string> clicolor = get("CLICOLOR");
    // Only the exact value "0" turns colour off; any other value, even an empty one, falls
    // through.
    if (clicolor && *clicolor == "0")
        return false;
    const bool is_terminal =
        stream == Stream::out ? terminal.stdout_is_terminal : terminal.stderr_is_terminal;
    if (!is_terminal)
        return false;
    const std::optional<std::string> term = get("TERM");
    // With a dumb TERM, colour stays on only if CLICOLOR is set to anything but "0" or CI exists,
    // even empty.
    if (term && *term == "dumb")
        return clicolor.has_value() || get("CI").has_value();
    return true;
}

std::string Styles::wrap(std::string_view start, std::string_view text) const {
    if (!enabled_)
        return std::string(text);
    std::string out;
    // The 4 extra bytes are the reset sequence appended below.
    out.reserve(start.size() + text.size() + 4);
    out += start;
    out += text;
    out += "\x1b[0m";
    return out;
}

std::string Styles::error(std::string_view text) const {
    return wrap("\x1b[1;31m", text);
}
std::string Styles::heading(std::string_view text) const {
    return wrap("\x1b[1;4m", text);
}
std::string Styles::literal(std::string_view text) const {
    return wrap("\x1b[1m", text);
}
std::string Styles::invalid(std::string_view text) const {
    return wrap("\x1b[33m", text);
}
std::string Styles::valid(std::string_view text) const {
    return wrap("\x1b[32m", text);
}

}  // namespace flashnode::cli
