/*
 * Parses a command's argument list in a single pass into Matches. Parser gathers the command's
 * arguments and the built-in flags into one list, with a parallel record of which ones were given.
 * run walks the tokens left to right, and take_option or take_positional each store a typed value
 * or stop parsing. Help, version and the first error all end the walk at once. finish then checks
 * required arguments and fills in defaults and false flags. Parsing succeeds only when every step
 * returns nothing.
 */
#include "cli/parser.hpp"

#include <filesystem>
#include <optional>

#include "cli/jaro.hpp"
#include "cli/utf8.hpp"

namespace flashnode::cli {

namespace {

// Only names this similar to what was typed are offered as a tip.
constexpr double kSimilarEnough = 0.7;

class Parser {
  public:
    // Built-in flags go after the command's own arguments, so a command argument with the same
    // name is found first by the lookups.
    Parser(const Command& command, std::span<const std::string> args)
        : command_(command), args_(args) {
        for (const Arg& arg : command.args)
            all_.push_back(arg);
        for (Arg& flag : builtin_flags(command))
            all_.push_back(std::move(flag));
        given_.assign(all_.size(), false);
    }

    std::expected<Matches, ParseStop> run() {
        bool only_positionals = false;
        // The first token is the program's own path and is skipped; an empty list yields no tokens
        // at all.
        for (next_ = args_.empty() ? 0 : 1; next_ < args_.size();) {
            const std::string& token = args_[next_++];
            // Only the first "--" switches to positionals; a later "--" is taken as a positional
            // value.
            if (!only_positionals && token == "--") {
                only_positionals = true;
                continue;
            }
            // A lone "-" is not option-shaped and so is taken as a positional.
            std::optional<ParseStop> stop = !only_positionals && looks_like_option(token)
                                                ? take_option(token)
                                                : take_positional(token);
            if (stop)
                return std::unexpected(std::move(*stop));
        }
        if (std::optional<CliError> error = finish())
            return std::unexpected(ParseStop{std::move(*error)});
        return std::move(matches_);
    }

  private:
    static bool looks_like_option(std::string_view token) {
        // Any token of two or more characters starting with '-' counts as an option here, "-5"
        // included.
        return token.size() > 1 && token[0] == '-';
    }

    // Matches the long name or its alias, without hyphens; an empty name, as in "--=x", never
    // matches.
    std::optional<std::size_t> find_long(std::string_view name) const {
        for (std::size_t i = 0; i < all_.size(); ++i) {
            const Arg& arg = all_[i];
            if (arg.is_positional() || name.empty())
                continue;
            if (name == arg.long_name || (!arg.long_alias.empty() && name == arg.long_alias))
                return i;
        }
        return std::nullopt;
    }

    std::optional<std::size_t> find_short(char letter) const {
        for (std::size_t i = 0; i < all_.size(); ++i) {
            const Arg& arg = all_[i];
            // A zero letter never matches, so arguments without a short name or alias are not
            // found by '\0'.
            if (letter != '\0' && (letter == arg.short_name || letter == arg.short_alias))
                return i;
        }
        return std::nullopt;
    }

    static std::string_view long_name_of(std::string_view token) {
        const std::string_view body = token.substr(2);
        return body.substr(0, body.find('='));
    }

    // "--" and the options this command knows, which can never be an option's value.
    bool is_recognised_option(std::string_view token) const {
        if (token == "--")
            return true;
        // Decides whether the next token can serve as a value: "--timeout --delay" lacks a value,
        // while "--port -x" takes "-x" as the port, because no argument has the short name 'x'.
        if (!looks_like_option(token))
            return false;
        if (token.starts_with("--"))
            return find_long(long_name_of(token)).has_value();
        return find_short(token[1]).has_value();
    }

    // The encoding is checked first, so a malformed option is reported as invalid UTF-8 before any
    // lookup.
    std::optional<ParseStop> take_option(const std::string& token) {
        if (!is_valid_utf8(token))
            return ParseStop{CliError{.kind = ErrorKind::invalid_utf8}};

        std::optional<std::size_t> index;
        std::optional<std::string_view> attached;
        const std::string_view view(token);
        // "--name=value" attaches the text after the first '=', which may be empty.
        if (view.starts_with("--")) {
            const std::string_view body = view.substr(2);
            const std::size_t equals = body.find('=');
            index = find_long(body.substr(0, equals));
            if (equals != std::string_view::npos)
                attached = body.substr(equals + 1);
        } else {
            // Short options do not cluster: "-n5" and "-n=5" both attach "5", and "-hV" gives help
            // an unexpected value "V".
            index = find_short(view[1]);
            const std::string_view rest = view.substr(2);
            if (!rest.empty())
                attached = rest.starts_with('=') ? rest.substr(1) : rest;
        }
        if (!index)
            return ParseStop{unknown_option(token)};

        const Arg& arg = all_[*index];
        // Help and version stop parsing at once, before the repeated and conflict checks; "--help
        // --bogus" prints help, while "--bogus --help" fails on --bogus first.
        if (arg.role != Role::value) {
            if (attached)
                return ParseStop{unexpected_value(arg, *attached)};
            return ParseStop{arg.role == Role::help ? Request::help : Request::version};
        }
        // Checks run in this order: repeat, then group conflict, and only after both is the
        // argument marked given.
        if (given_[*index])
            return ParseStop{CliError{.kind = ErrorKind::repeated, .argument = display_name(arg)}};
        if (std::optional<CliError> conflict = conflict_with_given(arg))
            return ParseStop{std::move(*conflict)};
        given_[*index] = true;

        if (!arg.takes_value()) {
            if (attached)
                return ParseStop{unexpected_value(arg, *attached)};
            matches_.set(arg.id, Value{true});
            return std::nullopt;
        }
        if (!attached) {
            // At the end of the list, or before "--" or a recognised option, the value counts as
            // missing and no token is consumed.
            if (next_ >= args_.size() || is_recognised_option(args_[next_]))
                return ParseStop{
                    CliError{.kind = ErrorKind::missing_value, .argument = display_name(arg)}};
            // Consumes the next token, so run's loop skips it.
            attached = args_[next_++];
        }
        if (std::optional<CliError> error = store(arg, *attached))
            return ParseStop{std::move(*error)};
        return std::nullopt;
    }

    std::optional<ParseStop> take_positional(const std::string& token) {
        // Positionals fill in definition order, each taking the first free slot.
        for (std::size_t i = 0; i < all_.size(); ++i) {
            if (!all_[i].is_positional() || given_[i])
                continue;
            given_[i] = true;
            if (std::optional<CliError> error = store(all_[i], token))
                return ParseStop{std::move(*error)};
            return std::nullopt;
        }
        // With every positional slot filled, an extra token is an unknown argument with no tip,
        // unless it is not valid UTF-8.
        if (!is_valid_utf8(token))
            return ParseStop{CliError{.kind = ErrorKind::invalid_utf8}};
        return ParseStop{CliError{.kind = ErrorKind::unknown_argument, .value = token}};
    }

    std::optional<CliError> store(const Arg& arg, std::string_view text) {
        auto value = read_value(arg.kind, text);
        if (value) {
            matches_.set(arg.id, std::move(*value));
            return std::nullopt;
        }
        // An empty value, such as "--port=", is reported as a missing value, not as an invalid
        // one.
        switch (value.error().kind) {
            case ValueError::Kind::empty:
                return CliError{.kind = ErrorKind::missing_value, .argument = display_name(arg)};
            case ValueError::Kind::not_utf8:
                return CliError{.kind = ErrorKind::invalid_utf8};
            case ValueError::Kind::invalid:
                break;
        }
        return CliError{.kind = ErrorKind::invalid_value,
                        .argument = display_name(arg),
                        .value = std::string(text),
                        .reason = std::move(value.error().reason)};
    }

    static CliError unexpected_value(const Arg& arg, std::string_view value) {
        return CliError{.kind = ErrorKind::unexpected_value,
                        .argument = display_name(arg),
                        .value = std::string(value)};
    }

    // The later of two members of an exclusive group is the one reported as not allowed.
    std::optional<CliError> conflict_with_given(const Arg& arg) const {
        for (const Group& group : command_.groups) {
            if (group.multiple || !is_member(group, arg.id))
                continue;
            // The earlier given member becomes other and the current argument is the one reported:
            // "--blupdate-app --blupdate" names --blupdate as the argument that cannot be used.
            for (std::size_t i = 0; i < all_.size(); ++i)
                if (given_[i] && all_[i].id != arg.id && is_member(group, all_[i].id))
                    return CliError{.kind = ErrorKind::conflict,
                                    .argument = display_name(arg),
                                    .other = display_name(all_[i])};
        }
        return std::nullopt;
    }

    static bool is_member(const Group& group, std::string_view id) {
        for (const std::string& member : group.members)
            if (member == id)
                return true;
        return false;
    }

    CliError unknown_option(const std::string& token) const {
        CliError error{
            .kind = ErrorKind::unknown_argument, .value = token, .tip = TipKind::as_value};
        // A short option keeps the as_value tip, because similarity is only tried for long names.
        if (!token.starts_with("--"))
            return error;
        const std::string_view typed = long_name_of(token);
        // Scores must beat 0.7 strictly, and a later name must beat the best score so far, so on a
        // tie the first name in argument order is kept. Aliases are candidates too.
        double best = kSimilarEnough;
        for (const Arg& arg : all_) {
            for (const std::string* name : {&arg.long_name, &arg.long_alias}) {
                if (name->empty())
                    continue;
                const double score = jaro_similarity(typed, *name);
                if (score > best) {
                    best = score;
                    error.tip = TipKind::similar;
                    error.suggestion = "--" + *name;
                }
            }
        }
        return error;
    }

    // After the last argument: required arguments, then defaults and the flags' false.
    std::optional<CliError> finish() {
        // All missing required arguments are collected in definition order before anything is
        // reported, so one error lists them all.
        CliError missing{.kind = ErrorKind::missing_required};
        for (std::size_t i = 0; i < all_.size(); ++i)
            if (all_[i].required && !given_[i])
                missing.missing.push_back(display_name(all_[i]));
        if (!missing.missing.empty())
            return missing;

        // Help and version are skipped here, and a value argument without a default, such as
        // serial, stays absent from the matches.
        for (std::size_t i = 0; i < all_.size(); ++i) {
            const Arg& arg = all_[i];
            if (given_[i] || arg.role != Role::value)
                continue;
            if (!arg.takes_value()) {
                matches_.set(arg.id, Value{false});
            } else if (arg.default_text) {
                // Defaults go through the same reader as typed input, so a default text that the
                // kind rejects fails the parse like a bad value would.
                if (std::optional<CliError> error = store(arg, *arg.default_text))
                    return error;
            }
        }
        return std::nullopt;
    }

    const Command& command_;
    std::span<const std::string> args_;
    std::vector<Arg> all_;
    // Indexed like all_; true once an argument has been taken, which drives the repeat, conflict,
    // positional and default logic.
    std::vector<bool> given_;
    // Index of the next token, shared by run's loop and take_option, which advances it when it
    // consumes a separate value.
    std::size_t next_ = 0;
    Matches matches_;
};

}  // namespace

std::expected<Matches, ParseStop> parse(const Command& command, std::span<const std::string> args) {
    return Parser(command, args).run();
}

std::string bin_name(const Command& command, std::span<const std::string> args) {
    if (args.empty())
        return command.name;
    // Falls back to the command's name when the path has no file name, such as one ending in a
    // separator.
    std::string name = std::filesystem::path(args.front()).filename().string();
    return name.empty() ? command.name : name;
}

}  // namespace flashnode::cli
