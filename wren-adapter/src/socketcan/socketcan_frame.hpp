#pragma once

#if defined(__linux__)

#include <linux/can.h>

#include <optional>

#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

// A received kernel frame as the adapter delivers it: standard and extended data frames only.
// Remote and error frames, and records whose length no classic frame has, give none.
std::optional<AdapterFrame> from_socketcan_frame(const can_frame& frame);

// The kernel frame for `frame`; none when its identifier is out of range for its form or its
// length is above 8. Bytes beyond the length are zero.
std::optional<can_frame> to_socketcan_frame(const AdapterFrame& frame);

}  // namespace wren::adapter

#endif
