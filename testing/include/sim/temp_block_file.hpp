#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace sim {

// A block file in the temporary directory, removed again when dropped: as many blocks of
// `block_length` bytes each (12-byte header, data, 4 CRC bytes) as fit in `file_size`. It is
// written one block at a time, so making a large file takes no more memory than one block.
// The tag tells apart files of the same shape in one process; a file that cannot be written
// throws std::runtime_error.
class TempBlockFile {
  public:
    TempBlockFile(std::size_t block_length, std::uint64_t file_size, std::string_view tag = "");
    TempBlockFile(const TempBlockFile&) = delete;
    TempBlockFile& operator=(const TempBlockFile&) = delete;
    ~TempBlockFile();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t blocks() const { return blocks_; }

  private:
    std::filesystem::path path_;
    std::uint64_t blocks_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace sim
