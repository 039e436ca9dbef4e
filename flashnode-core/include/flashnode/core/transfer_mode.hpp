#pragma once

#include <cstdint>

namespace flashnode::core {

// How blocks of program data are transferred. The code is passed through unchanged from the
// command line; every code other than Segmented (0) selects the block download.
enum class SdoTransferMode : std::uint8_t { Segmented = 0, Block = 2 };

}  // namespace flashnode::core
