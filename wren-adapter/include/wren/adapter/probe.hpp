#pragma once

#include "wren/adapter/adapter.hpp"
#include "wren/adapter/environment.hpp"

namespace wren::adapter {

// Whether the adapter `config` names is attached or reachable, without opening it. It never
// fails: a search, a USB listing or a connection attempt that fails counts as absent.
bool probe_adapter_presence(const AdapterConfig& config, const AdapterEnvironment& environment);

}  // namespace wren::adapter
