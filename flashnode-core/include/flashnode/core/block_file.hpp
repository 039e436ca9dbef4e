#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/os_error.hpp"

namespace flashnode::core {

// The block-file reader's error.
struct FileError {
    enum class Kind : std::uint8_t { Io, InvalidFormat };

    Kind kind = Kind::Io;
    std::string text;  // Io: the operating system's error text; InvalidFormat: the message

    static FileError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static FileError invalid_format(std::string text) {
        return {Kind::InvalidFormat, std::move(text)};
    }

    bool operator==(const FileError&) const = default;
};

// "I/O error: {}" or "invalid block format: {}".
std::string format_file_error(const FileError& error);

using common::os_error_text;

// Reads a block file one block at a time; owns the open file.
class BlockFileReader {
  public:
    BlockFileReader(BlockFileReader&& other) noexcept;
    BlockFileReader& operator=(BlockFileReader&& other) noexcept;
    BlockFileReader(const BlockFileReader&) = delete;
    BlockFileReader& operator=(const BlockFileReader&) = delete;
    ~BlockFileReader();

    // Length of the file in bytes, from its metadata at open.
    std::uint64_t total_length() const { return total_length_; }

  private:
    friend std::expected<BlockFileReader, FileError> open_block_file_reader(
        const std::filesystem::path& path);
    friend std::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_next_block(
        BlockFileReader& reader);

    BlockFileReader(int fd, std::uint64_t total_length);

    // Bytes read into `dst` (0 only at the end of the file), or the errno of a failed read.
    std::expected<std::size_t, int> read_some(std::span<std::uint8_t> dst);
    // Reads until `dst` is full or the file ends; the count read, or the errno.
    std::expected<std::size_t, int> read_full(std::span<std::uint8_t> dst);

    int fd_ = -1;
    std::uint64_t total_length_ = 0;
    std::vector<std::uint8_t> buffer_;  // read buffer of 8192 bytes
    std::size_t buffer_pos_ = 0;
    std::size_t buffer_len_ = 0;
};

// Opens the file and takes its length; the error is the open's or the length query's
// (FileError::Kind::Io).
std::expected<BlockFileReader, FileError> open_block_file_reader(const std::filesystem::path& path);

// The next whole block (12-byte header, N data bytes, 4 CRC bytes), nothing at the clean end
// of the file, or the error.
std::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_next_block(
    BlockFileReader& reader);

}  // namespace flashnode::core
