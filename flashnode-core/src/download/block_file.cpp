#include "flashnode/core/block_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/os_error.hpp"

namespace flashnode::core {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCrcSize = 4;
// A block's vector grows by at most this much ahead of the bytes that have really arrived, so a
// declared length far beyond the file's end never takes that much memory.
constexpr std::size_t kBlockGrowthChunk = 64 * 1024;

}  // namespace

std::string format_file_error(const FileError& error) {
    switch (error.kind) {
        case FileError::Kind::Io:
            return fmt::format("I/O error: {}", error.text);
        case FileError::Kind::InvalidFormat:
            return fmt::format("invalid block format: {}", error.text);
    }
    return fmt::format("I/O error: {}", error.text);
}

BlockFileReader::BlockFileReader(int fd, std::uint64_t total_length)
    : fd_(fd), total_length_(total_length), buffer_(kReadBufferSize) {}

BlockFileReader::BlockFileReader(BlockFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      total_length_(other.total_length_),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(std::exchange(other.buffer_pos_, 0)),
      buffer_len_(std::exchange(other.buffer_len_, 0)) {}

BlockFileReader& BlockFileReader::operator=(BlockFileReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        total_length_ = other.total_length_;
        buffer_ = std::move(other.buffer_);
        buffer_pos_ = std::exchange(other.buffer_pos_, 0);
        buffer_len_ = std::exchange(other.buffer_len_, 0);
    }
    return *this;
}

BlockFileReader::~BlockFileReader() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::size_t, int> BlockFileReader::read_some(std::span<std::uint8_t> dst) {
    if (dst.empty())
        return 0;
    if (buffer_pos_ == buffer_len_) {
        // Large reads bypass the buffer; small ones refill it with one system call.
        const bool direct = dst.size() >= buffer_.size();
        std::uint8_t* target = direct ? dst.data() : buffer_.data();
        const std::size_t capacity = direct ? dst.size() : buffer_.size();
        ssize_t got = 0;
        do {
            got = ::read(fd_, target, capacity);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return std::unexpected(errno);
        if (direct)
            return static_cast<std::size_t>(got);
        buffer_pos_ = 0;
        buffer_len_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(dst.size(), buffer_len_ - buffer_pos_);
    std::memcpy(dst.data(), buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    return n;
}

std::expected<std::size_t, int> BlockFileReader::read_full(std::span<std::uint8_t> dst) {
    std::size_t filled = 0;
    while (filled < dst.size()) {
        const auto got = read_some(dst.subspan(filled));
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;
        filled += *got;
    }
    return filled;
}

std::expected<BlockFileReader, FileError> open_block_file_reader(
    const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(FileError::io(os_error_text(errno)));

    // Owned from here on, so every later failure closes the file.
    BlockFileReader reader(fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(FileError::io(os_error_text(errno)));
    reader.total_length_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return reader;
}

std::expected<std::optional<std::vector<std::uint8_t>>, FileError> read_next_block(
    BlockFileReader& reader) {
    std::array<std::uint8_t, kHeaderSize> header{};
    const auto header_read = reader.read_full(header);
    if (!header_read)
        return std::unexpected(FileError::io(os_error_text(header_read.error())));
    if (*header_read < header.size())
        return std::nullopt;  // stray bytes after the last block are dropped

    const std::uint32_t first_word = common::read_u32_le(header, 0);
    const std::uint32_t data_length = common::read_u32_le(header, 8);
    const auto truncated = [&](std::string_view why) {
        return std::unexpected(FileError::invalid_format(
            fmt::format("truncated block {}: expected {} data bytes + 4 CRC bytes, got: {}",
                        first_word, data_length, why)));
    };

    std::vector<std::uint8_t> block(header.begin(), header.end());
    std::uint64_t remaining = std::uint64_t{data_length} + kCrcSize;
    while (remaining > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockGrowthChunk));
        const std::size_t at = block.size();
        block.resize(at + chunk);
        const auto got = reader.read_full(std::span(block).subspan(at));
        if (!got)
            return truncated(os_error_text(got.error()));
        if (*got < chunk)
            return truncated(common::kEndOfStreamText);
        remaining -= chunk;
    }
    return block;
}

}  // namespace flashnode::core
