#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wren/adapter/adapter.hpp"

namespace flashnode {

// Maps the --adapter name (any case, not trimmed) to the configuration of its back-end.
std::expected<wren::adapter::AdapterConfig, std::string> select_adapter_config(
    std::string_view adapter, std::string_view port, const std::optional<std::string>& serial);

// The Unicode lower-case of a UTF-8 text: the full mapping, with the context rules such as the
// final sigma, independent of the process's locale.
std::string to_lower_unicode(std::string_view text);

}  // namespace flashnode
