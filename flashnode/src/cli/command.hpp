#pragma once

#include <optional>
#include <string>
#include <vector>

namespace flashnode::cli {

// How an argument's text becomes its typed value.
enum class ValueKind {
    path,  // a file path, not empty
    u8,    // decimal, read as a signed 64-bit number and checked against 0..=255
    u32,   // decimal, read as a signed 64-bit number and checked against 0..=4294967295
    u64,   // decimal, read as an unsigned 64-bit number
    text,  // any UTF-8 text, unchanged
    flag,  // takes no value: true when given, false when absent
};

// What giving the argument does: record a value, or ask for the help or version output.
enum class Role { value, help, version };

// One argument. Without a long and a short name it is positional, taken in definition order.
// Names are stored without their hyphens.
struct Arg {
    std::string id{};
    std::string value_name{};
    ValueKind kind = ValueKind::text;
    bool required = false;
    std::string help{};
    char short_name = '\0';   // '\0' when there is none
    char short_alias = '\0';  // accepted exactly as short_name, never shown
    std::string long_name{};
    std::string long_alias{};  // accepted exactly as long_name, never shown
    std::optional<std::string> default_text{};
    Role role = Role::value;

    bool is_positional() const { return long_name.empty() && short_name == '\0'; }
    bool takes_value() const { return kind != ValueKind::flag; }
};

// A set of arguments by id. When `multiple` is false at most one member may be given.
struct Group {
    std::string id{};
    std::vector<std::string> members{};
    bool multiple = true;
};

struct Command {
    std::string name{};
    std::string version{};
    std::string about{};
    std::vector<Arg> args{};
    std::vector<Group> groups{};
};

// The help flag, and the version flag when the command has a version, that every command
// accepts after its own options.
std::vector<Arg> builtin_flags(const Command& command);

// How messages name an argument: "--node-id <NUM>", "--blupdate", "<FILE>".
std::string display_name(const Arg& arg);

}  // namespace flashnode::cli
