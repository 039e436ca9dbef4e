#include "flashnode/core/block_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/os_error.hpp"

namespace flashnode::core {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCrcSize = 4;

// What a path that is no regular file (nor a directory) is, for the refusal's text.
std::string_view special_file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe (FIFO)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of an unknown kind";
}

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
      consumed_(std::exchange(other.consumed_, 0)),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(std::exchange(other.buffer_pos_, 0)),
      buffer_len_(std::exchange(other.buffer_len_, 0)) {}

BlockFileReader& BlockFileReader::operator=(BlockFileReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        total_length_ = other.total_length_;
        consumed_ = std::exchange(other.consumed_, 0);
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
        if (direct) {
            consumed_ += static_cast<std::size_t>(got);
            return static_cast<std::size_t>(got);
        }
        buffer_pos_ = 0;
        buffer_len_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(dst.size(), buffer_len_ - buffer_pos_);
    std::memcpy(dst.data(), buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    consumed_ += n;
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
    // Without O_NONBLOCK a FIFO would hold the open until a writer came, for ever; the check
    // below refuses it anyway. O_NOCTTY keeps a terminal from becoming ours.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(FileError::io(os_error_text(errno)));

    // Owned from here on, so every later failure closes the file.
    BlockFileReader reader(fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(FileError::io(os_error_text(errno)));
    // Only a regular file has a length that bounds what its blocks may declare; a device or a
    // pipe could feed the reader without end.
    if (S_ISDIR(info.st_mode))
        return std::unexpected(FileError::io(os_error_text(EISDIR)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(FileError::io(
            fmt::format("not a regular file: the path is {}", special_file_kind(info.st_mode))));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(FileError::io(os_error_text(errno)));
    reader.total_length_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return reader;
}

std::uint64_t BlockFileReader::bytes_left() const {
    // The file's length now, not at open: nobody locks it, so it may have changed since.
    std::uint64_t length = total_length_;
    struct stat info {};
    if (::fstat(fd_, &info) == 0)
        length = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return length > consumed_ ? length - consumed_ : 0;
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

    // A declaration that the rest of the file cannot hold ends here, before any memory is
    // taken for it; the read below still catches a file that shrinks meanwhile.
    const std::uint64_t rest = std::uint64_t{data_length} + kCrcSize;
    if (rest > reader.bytes_left())
        return truncated(common::kEndOfStreamText);

    std::vector<std::uint8_t> block;
    try {
        block.resize(header.size() + static_cast<std::size_t>(rest));
    } catch (const std::bad_alloc&) {
        // A block as large as the file really holds, but more than this machine can give.
        return std::unexpected(FileError::io(os_error_text(ENOMEM)));
    }
    std::copy(header.begin(), header.end(), block.begin());
    const auto got = reader.read_full(std::span(block).subspan(header.size()));
    if (!got)
        return truncated(os_error_text(got.error()));
    if (*got < rest)
        return truncated(common::kEndOfStreamText);
    return block;
}

}  // namespace flashnode::core
