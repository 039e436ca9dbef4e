/*
 * Builds test blocks, each a 12-byte header (address at offset 0, data length at offset 8, bytes 4
 * to 7 left zero) followed by a patterned body, and writes a list of them back to back into one
 * file with optional trailing filler bytes.
 */
#include "sim/firmware_blocks.hpp"

#include <fstream>
#include <string>

#include "common/bytes.hpp"

namespace sim {

std::vector<std::uint8_t> firmware_block(std::uint32_t address, std::size_t data_size) {
    std::vector<std::uint8_t> b(12 + data_size + 4);
    common::write_u32_le(b, 0, address);
    common::write_u32_le(b, 8, static_cast<std::uint32_t>(data_size));
    // The pattern also fills the 4 bytes after the data and keeps only the low byte: for address
    // 0x100 and i = 1 it is 269, stored as 13.
    for (std::size_t i = 0; i < data_size + 4; ++i)
        b[12 + i] = static_cast<std::uint8_t>(i * 13 + address);
    return b;
}

void write_block_file(const std::filesystem::path& path,
                      const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t stray) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& b : blocks)
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // Appended after every block, so a reader sees stray bytes that form no complete block.
    out << std::string(stray, '\x5A');
}

}  // namespace sim
