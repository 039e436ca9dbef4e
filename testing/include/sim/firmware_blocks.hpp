#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

// One block of a block file: the 12-byte header (load address at 0, data length at 8, both
// little-endian), `data_size` data bytes and 4 CRC bytes, filled with a pattern of the address.
std::vector<std::uint8_t> firmware_block(std::uint32_t address, std::size_t data_size);

// Writes `blocks` one after the other, then `stray` bytes that form no block.
void write_block_file(const std::filesystem::path& path,
                      const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t stray = 0);

}  // namespace sim
