#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace flashnode::cli {

// What the colour decision needs to know about the process: its environment and which of its
// two output streams are terminals. Injected so that tests can pose any situation.
struct Terminal {
    std::function<std::optional<std::string>(std::string_view)> getenv;
    bool stdout_is_terminal = false;
    bool stderr_is_terminal = false;
};

// The process's own environment and standard streams.
Terminal process_terminal();

enum class Stream { out, err };

// Whether text written to `stream` is coloured: NO_COLOR, CLICOLOR_FORCE and CLICOLOR decide
// first, then a stream that is no terminal gets none, and a "dumb" TERM only with CLICOLOR or CI.
bool colour_wanted(const Terminal& terminal, Stream stream);

// Wraps pieces of output in terminal styles, or leaves them untouched when colour is off, so
// that the uncoloured output is byte for byte the plain text.
class Styles {
  public:
    explicit Styles(bool enabled) : enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    std::string error(std::string_view text) const;    // the "error:" word
    std::string heading(std::string_view text) const;  // "Usage:", "Options:", ...
    std::string literal(std::string_view text) const;  // names the user types
    std::string invalid(std::string_view text) const;  // what the user got wrong
    std::string valid(std::string_view text) const;    // what the user could write instead

  private:
    std::string wrap(std::string_view start, std::string_view text) const;

    bool enabled_;
};

}  // namespace flashnode::cli
