/*
 * Tests the block-file reader through open_block_file_reader and read_next_block, on files written
 * into a fresh temporary directory for each test. make_block builds each block as a 12-byte header
 * of three little-endian words, followed by the data and a 4-byte CRC; the first word is named in
 * error messages and the third gives the data length. read_all drives the reader until it reports
 * the end or an error. Global operator new and delete are replaced so tests can count allocated
 * bytes and make large allocations fail. This proves that a declared length beyond the file never
 * becomes an allocation, and that a refused allocation surfaces as an I/O error.
 */
#include "flashnode/core/block_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <vector>

namespace {

// The largest single allocation and the sum of all allocations since the last reset: lets a
// test prove that a huge declared block length never turns into a huge allocation.
std::atomic<std::size_t> largest_allocation{0};
// A test resets this just before the read it measures and copies it right after, so only that
// read's allocations count.
std::atomic<std::size_t> allocated_total{0};
// Allocations larger than this fail, as they would under a memory limit.
std::atomic<std::size_t> allocation_limit{SIZE_MAX};

}  // namespace

// The replacements pair malloc with free themselves; the optimiser's new/delete pairing check
// cannot see that through the inlined calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Raises largest_allocation to this size. A failed exchange reloads `seen`, and the loop stops
    // once the stored value is at least `size`.
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
    // The size is counted before the limit check and before malloc, so a refused or failed request
    // still shows up. A test thus catches an attempted huge allocation, not only a granted one.
    allocated_total.fetch_add(size, std::memory_order_relaxed);
    if (size > allocation_limit.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    // malloc(0) may return null, so a zero-size request asks for one byte and a successful new
    // never returns null.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Pairs with the malloc in operator new; the sized form below does the same and ignores the size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using flashnode::core::FileError;
using flashnode::core::format_file_error;
using flashnode::core::open_block_file_reader;
using flashnode::core::os_error_text;
using flashnode::core::read_next_block;
using Bytes = std::vector<std::uint8_t>;

// A block whose header starts with `first_word`, declares `declared` data bytes and is followed
// by `data` and `crc`; data and CRC may be shorter or longer than declared to build bad files.
Bytes make_block(std::uint32_t first_word, std::uint32_t declared, const Bytes& data,
                 const Bytes& crc = {0xC1, 0xC2, 0xC3, 0xC4}) {
    Bytes b;
    // Writes each word little-endian, lowest byte first, which is the order the error messages
    // show the reader decoding.
    const auto put_u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put_u32(first_word);
    put_u32(0xA5A5A5A5);  // not interpreted
    put_u32(declared);
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), crc.begin(), crc.end());
    return b;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // The i >> 8 term shifts the sequence by one every 256 bytes. 7 * i alone would make byte 256
    // equal byte 0 (1792 is a multiple of 256), so a chunk taken from the wrong place would go
    // unnoticed.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class BlockFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "flashnode-blocks-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards `templ` names the created directory.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    fs::path write_file(const Bytes& content) {
        // Every call writes to the same name and truncates what an earlier call left.
        const fs::path path = dir_ / "image.bin";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        // The stream closes when this function returns, so its bytes are flushed before the caller
        // opens the file.
        return path;
    }

    // Every block of the file until the clean end, or the first error.
    struct ReadAll {
        std::vector<Bytes> blocks;
        std::optional<FileError> error;
    };
    static ReadAll read_all(const fs::path& path) {
        ReadAll result;
        auto reader = open_block_file_reader(path);
        if (!reader) {
            result.error = reader.error();
            return result;
        }
        // More calls than any test file has blocks: the reader must end by itself.
        for (int i = 0; i < 64; ++i) {
            auto block = read_next_block(*reader);
            if (!block) {
                result.error = block.error();
                return result;
            }
            // A successful read holding an empty optional is the reader's clean end.
            if (!block->has_value())
                return result;
            result.blocks.push_back(std::move(**block));
        }
        ADD_FAILURE() << "reader never reported the end of the file";
        return result;
    }

    fs::path dir_;
};

TEST_F(BlockFileTest, EmptyFileEndsAtOnceWithLengthZero) {
    const auto path = write_file({});
    auto reader = open_block_file_reader(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->total_length(), 0u);
    // An empty file is not an error; the very first read already reports the end.
    const auto block = read_next_block(*reader);
    ASSERT_TRUE(block.has_value());
    EXPECT_FALSE(block->has_value());
}

TEST_F(BlockFileTest, ReportsTheFileLengthFromItsMetadata) {
    // total_length covers the whole file including the stray bytes: 12 + 3 + 4 + 5 = 24.
    const Bytes content = concat({make_block(1, 3, {1, 2, 3}), Bytes(5, 0xEE)});
    auto reader = open_block_file_reader(write_file(content));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->total_length(), content.size());
}

struct GoodFileCase {
    const char* name;
    std::vector<Bytes> blocks;  // whole blocks, as they stand in the file
    Bytes trailer;              // stray bytes after the last block
};

class ReadsWholeBlocks : public BlockFileTest, public testing::WithParamInterface<GoodFileCase> {};

TEST_P(ReadsWholeBlocks, ExactlyAsTheyStandInTheFileThenEndsCleanly) {
    Bytes content;
    for (const Bytes& b : GetParam().blocks)
        content.insert(content.end(), b.begin(), b.end());
    content.insert(content.end(), GetParam().trailer.begin(), GetParam().trailer.end());

    const ReadAll got = read_all(write_file(content));
    ASSERT_FALSE(got.error.has_value()) << format_file_error(*got.error);
    // Each block comes back with its header and CRC, byte for byte as written, and the trailer
    // yields no block.
    EXPECT_EQ(got.blocks, GetParam().blocks);
}

// Trailers of 1 and 11 bytes are shorter than a 12-byte header and end the file cleanly; twelve
// stray bytes would instead begin a block, as a truncation case below shows.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadsWholeBlocks,
    testing::Values(
        GoodFileCase{"EmptyDataBlockIs16Bytes", {make_block(9, 0, {})}, {}},
        GoodFileCase{"OneBlock", {make_block(1, 5, pattern(5, 3))}, {}},
        GoodFileCase{"TwoBlocks",
                     {make_block(1, 100, pattern(100, 1)), make_block(2, 200, pattern(200, 2))},
                     {}},
        GoodFileCase{"ElevenStrayBytesDropped", {make_block(1, 4, pattern(4, 9))}, Bytes(11, 0x5A)},
        GoodFileCase{"OneStrayByteDropped", {make_block(1, 4, pattern(4, 9))}, Bytes(1, 0x5A)},
        // Larger than the read buffer and the growth step, so both boundaries are crossed.
        GoodFileCase{
            "BlocksSpanningBufferAndGrowthBoundaries",
            {make_block(3, 100000, pattern(100000, 4)), make_block(4, 8190, pattern(8190, 5)),
             make_block(5, 65532, pattern(65532, 6))},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TruncatedCase {
    const char* name;
    Bytes content;
    const char* message;  // the full display of the error
};

class RejectsTruncatedBlocks : public BlockFileTest,
                               public testing::WithParamInterface<TruncatedCase> {};

TEST_P(RejectsTruncatedBlocks, WithTheTruncationMessageNeverAShortBlock) {
    const ReadAll got = read_all(write_file(GetParam().content));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, FileError::Kind::InvalidFormat);
    // The full text is compared, so the block's first word, the declared length and the wording
    // must all match.
    EXPECT_EQ(format_file_error(*got.error), GetParam().message);
}

// EndsInsideCrc holds all 512 data bytes but only 3 of the 4 CRC bytes. DeclaredLengthBeyondFile
// holds 996 + 4 = 1000 bytes after its header, 4 short of the 1004 it needs.
INSTANTIATE_TEST_SUITE_P(
    Files, RejectsTruncatedBlocks,
    testing::Values(
        TruncatedCase{"EndsInsideData", make_block(7, 512, pattern(100, 1), {}),
                      "invalid block format: truncated block 7: expected 512 data bytes + 4 CRC "
                      "bytes, got: failed to fill whole buffer"},
        TruncatedCase{"EndsInsideCrc", make_block(7, 512, pattern(512, 1), {1, 2, 3}),
                      "invalid block format: truncated block 7: expected 512 data bytes + 4 CRC "
                      "bytes, got: failed to fill whole buffer"},
        // Twelve stray bytes form a header of N = 0 whose CRC is missing; the number shown is
        // the stray bytes' first word, not a count of blocks.
        TruncatedCase{"TwelveStrayBytesWithZeroLength",
                      concat({make_block(1, 2, {8, 9}),
                              Bytes{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}),
                      "invalid block format: truncated block 305419896: expected 0 data bytes + "
                      "4 CRC bytes, got: failed to fill whole buffer"},
        TruncatedCase{"DeclaredLengthBeyondFile", make_block(0xFFFFFFFF, 1000, pattern(996, 2)),
                      "invalid block format: truncated block 4294967295: expected 1000 data "
                      "bytes + 4 CRC bytes, got: failed to fill whole buffer"},
        // A 4 GiB declaration over a small file must end in the message without taking 4 GiB.
        TruncatedCase{"DeclaredFourGibOverSmallFile", make_block(3, 0xFFFFFFFF, pattern(40, 2)),
                      "invalid block format: truncated block 3: expected 4294967295 data bytes + "
                      "4 CRC bytes, got: failed to fill whole buffer"},
        TruncatedCase{"DeclaredFourGibOverSeveralGrowthSteps",
                      make_block(3, 0xFFFFFFFF, pattern(300000, 2)),
                      "invalid block format: truncated block 3: expected 4294967295 data bytes + "
                      "4 CRC bytes, got: failed to fill whole buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest of a regular file is known, so a declaration beyond it ends before any memory is
// taken for the block, however many bytes the file still holds.
TEST_F(BlockFileTest, DeclarationBeyondTheFileTakesNoMemoryForTheBlock) {
    // The same 4 GiB declaration is tried over a small remainder and over one spanning several
    // growth steps, matching the two DeclaredFourGib cases above.
    for (const std::size_t held : {std::size_t{40}, std::size_t{300000}}) {
        SCOPED_TRACE(held);
        const auto path = write_file(make_block(3, 0xFFFFFFFF, pattern(held, 2)));
        auto reader = open_block_file_reader(path);
        ASSERT_TRUE(reader.has_value());
        // These are reset after opening, so the reader's own setup is not counted.
        largest_allocation = 0;
        allocated_total = 0;
        const auto block = read_next_block(*reader);
        // The total is copied before any assertion, since gtest's own reporting also allocates.
        const std::size_t total = allocated_total;
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(format_file_error(block.error()),
                  "invalid block format: truncated block 3: expected 4294967295 data bytes + 4 CRC "
                  "bytes, got: failed to fill whole buffer");
        // 4096 bytes leaves room for small allocations while ruling out any buffer sized from the
        // declaration.
        EXPECT_LT(total, std::size_t{4096}) << "bytes allocated while refusing the block";
    }
}

TEST_F(BlockFileTest, AWholeBlockIsReadIntoOneAllocationOfItsSize) {
    const Bytes content = make_block(1, 200000, pattern(200000, 7));
    auto reader = open_block_file_reader(write_file(content));
    ASSERT_TRUE(reader.has_value());
    allocated_total = 0;
    const auto block = read_next_block(*reader);
    const std::size_t total = allocated_total;
    ASSERT_TRUE(block.has_value() && block->has_value());
    EXPECT_EQ(**block, content);
    // The total must equal 200016 bytes (12 header, 200000 data, 4 CRC), so the read allocates
    // exactly the block's size and nothing else.
    EXPECT_EQ(total, content.size());
}

// The file really holds the block, but the machine cannot give that much memory.
TEST_F(BlockFileTest, BlockLargerThanTheMemoryThatCanBeHadIsAnIoError) {
    auto reader = open_block_file_reader(write_file(make_block(1, 1 << 20, pattern(1 << 20, 3))));
    ASSERT_TRUE(reader.has_value());
    // The limit is set after opening, so only the read runs under 512 KiB; the 1 MiB block plus
    // its header and CRC exceeds it, and the refusal must come back as ENOMEM.
    allocation_limit = 512 * 1024;
    const auto block = read_next_block(*reader);
    // The limit is restored before the assertions so that gtest's reporting is not refused memory.
    allocation_limit = SIZE_MAX;
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().kind, FileError::Kind::Io);
    EXPECT_EQ(format_file_error(block.error()), "I/O error: " + os_error_text(ENOMEM));
}

// Nobody locks the file: what it still holds is asked when each block begins.
TEST_F(BlockFileTest, FileCutShortAfterOpeningEndsInTheTruncationMessage) {
    const Bytes first = make_block(1, 10, pattern(10, 1));
    const auto path = write_file(concat({first, make_block(2, 5000, pattern(5000, 2))}));
    auto reader = open_block_file_reader(path);
    ASSERT_TRUE(reader.has_value());
    const auto one = read_next_block(*reader);
    ASSERT_TRUE(one.has_value() && one->has_value());
    // This leaves the first block, block 2's 12-byte header and 100 of its 5000 data bytes.
    fs::resize_file(path, first.size() + 12 + 100);
    const auto two = read_next_block(*reader);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(format_file_error(two.error()),
              "invalid block format: truncated block 2: expected 5000 data bytes + 4 CRC bytes, "
              "got: failed to fill whole buffer");
}

TEST_F(BlockFileTest, BlocksBeforeATruncatedOneAreHandedOut) {
    const Bytes first = make_block(1, 10, pattern(10, 1));
    const ReadAll got =
        read_all(write_file(concat({first, make_block(2, 50, pattern(10, 2), {})})));
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], first);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, FileError::Kind::InvalidFormat);
}

TEST_F(BlockFileTest, MissingFileFailsToOpenWithTheOsErrorText) {
    const auto reader = open_block_file_reader(dir_ / "absent.bin");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, FileError::Kind::Io);
    EXPECT_EQ(format_file_error(reader.error()),
              "I/O error: No such file or directory (os error 2)");
}

TEST_F(BlockFileTest, DirectoryFailsAsAnIoErrorNotABlock) {
    // The directory itself is opened, and the error must come before any block is handed out.
    const ReadAll got = read_all(dir_);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.blocks.empty());
    EXPECT_EQ(got.error->kind, FileError::Kind::Io);
    EXPECT_EQ(format_file_error(*got.error), "I/O error: " + os_error_text(EISDIR));
}

// Opening a FIFO for reading waits for a writer; the reader must neither wait nor read from it.
TEST_F(BlockFileTest, FifoIsRefusedAtOnceWithoutWaitingForAWriter) {
    const fs::path fifo = dir_ / "image.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening on another thread keeps a blocking open from hanging the test body; the future gets
    // 20 s.
    auto opened = std::async(std::launch::async, [&] { return open_block_file_reader(fifo); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the waiting open go, so the test ends instead of hanging.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "opening the FIFO waited for a writer";
    }
    const auto reader = opened.get();
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, FileError::Kind::Io);
    EXPECT_EQ(format_file_error(reader.error()),
              "I/O error: not a regular file: the path is a named pipe (FIFO)");
}

// A device has no length that bounds its blocks: /dev/zero would hand out empty blocks for
// ever, /dev/urandom random declarations, /dev/null an empty download.
class RefusesDevices : public BlockFileTest, public testing::WithParamInterface<const char*> {};

TEST_P(RefusesDevices, AsNotARegularFile) {
    // A system lacking the device skips the case instead of failing.
    if (!fs::exists(GetParam()))
        GTEST_SKIP() << "no " << GetParam() << " here";
    const ReadAll got = read_all(GetParam());
    EXPECT_TRUE(got.blocks.empty());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, FileError::Kind::Io);
    EXPECT_EQ(format_file_error(*got.error),
              "I/O error: not a regular file: the path is a character device");
}

INSTANTIATE_TEST_SUITE_P(CharacterDevices, RefusesDevices,
                         testing::Values("/dev/null", "/dev/zero", "/dev/urandom"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

TEST_F(BlockFileTest, SymbolicLinkToAFileIsFollowed) {
    const Bytes content = make_block(1, 3, {1, 2, 3});
    const fs::path link = dir_ / "link.bin";
    fs::create_symlink(write_file(content), link);
    // Reading through the link must yield the same single block as reading the target file.
    const ReadAll got = read_all(link);
    ASSERT_FALSE(got.error.has_value()) << format_file_error(*got.error);
    EXPECT_EQ(got.blocks, std::vector<Bytes>{content});
}

TEST_F(BlockFileTest, MovedReaderKeepsReadingWhereTheOldOneStopped) {
    const Bytes a = make_block(1, 3, {1, 2, 3});
    const Bytes b = make_block(2, 1, {4});
    auto opened = open_block_file_reader(write_file(concat({a, b})));
    ASSERT_TRUE(opened.has_value());
    auto first = read_next_block(*opened);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(**first, a);

    // The reader is moved after block a, and the moved-to reader must continue with b and then
    // report the end.
    flashnode::core::BlockFileReader moved = std::move(*opened);
    auto second = read_next_block(moved);
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(**second, b);
    auto end = read_next_block(moved);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

struct OsErrorCase {
    int code;
    const char* text;
};

class FormatsOsErrors : public testing::TestWithParam<OsErrorCase> {};

TEST_P(FormatsOsErrors, AsDescriptionAndCode) {
    // Per these cases, the text is the system's description followed by the errno value in
    // parentheses.
    EXPECT_EQ(os_error_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, FormatsOsErrors,
                         testing::Values(OsErrorCase{ENOENT,
                                                     "No such file or directory (os error 2)"},
                                         OsErrorCase{EACCES, "Permission denied (os error 13)"},
                                         OsErrorCase{EISDIR, "Is a directory (os error 21)"}));

TEST(FileErrorDisplay, PrefixesEachKind) {
    // Each kind puts its own prefix before the stored text, which is kept as given.
    EXPECT_EQ(format_file_error(FileError::io("Permission denied (os error 13)")),
              "I/O error: Permission denied (os error 13)");
    EXPECT_EQ(format_file_error(FileError::invalid_format("x")), "invalid block format: x");
}

}  // namespace
