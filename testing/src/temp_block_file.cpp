/*
 * Creates a temporary file of numbered fixed-size blocks for tests and removes it on destruction.
 * Each block starts with its number, a zero word and a data length, followed by a byte pattern
 * derived from block number and offset. file_size is rounded down to whole blocks. The file name
 * holds the process id, tag, requested block length and size, so different configurations in one
 * process get distinct files.
 */
#include "sim/temp_block_file.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "common/bytes.hpp"

namespace sim {

TempBlockFile::TempBlockFile(std::size_t block_length, std::uint64_t file_size,
                             std::string_view tag)
    : path_(std::filesystem::temp_directory_path() /
            ("flashnode-" + std::to_string(::getpid()) + "-" + std::string(tag) + "-" +
             std::to_string(block_length) + "-" + std::to_string(file_size) + ".blk")) {
    constexpr std::size_t kHeaderAndCrc = 16;
    // Blocks shorter than 16 bytes are widened to 16, so data_length never underflows; the name
    // keeps the requested length.
    if (block_length < kHeaderAndCrc)
        block_length = kHeaderAndCrc;
    blocks_ = file_size / block_length;
    size_ = blocks_ * block_length;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> block(block_length);
    const auto data_length = static_cast<std::uint32_t>(block_length - kHeaderAndCrc);
    for (std::uint64_t n = 0; n < blocks_; ++n) {
        common::write_u32_le(block, 0, static_cast<std::uint32_t>(n));
        common::write_u32_le(block, 4, 0);
        common::write_u32_le(block, 8, data_length);
        for (std::size_t i = 12; i < block_length; ++i)
            block[i] = static_cast<std::uint8_t>(n * 31 + i);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size()));
    }
    out.flush();
    if (!out)
        throw std::runtime_error("cannot write " + path_.string());
}

TempBlockFile::~TempBlockFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace sim
