#include "console_streams.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using flashnode::ConsoleWriteError;
using flashnode::flush_stream;
using flashnode::write_stream;

// A stream on /dev/full, where every write that reaches the device fails with ENOSPC.
class FullDevice : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full here";
        stream_ = std::fopen("/dev/full", "w");
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }

    // The text of the ConsoleWriteError that `action` throws, or "no error".
    template <class F>
    static std::string error_of(F action) {
        try {
            action();
        } catch (const ConsoleWriteError& e) {
            return e.what();
        }
        return "no error";
    }

    std::FILE* stream_ = nullptr;
};

TEST_F(FullDevice, AFailedWriteNamesTheStreamAndTheSystemsError) {
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    EXPECT_EQ(error_of([&] { write_stream(stream_, "stderr", "Error: x\n"); }),
              "failed printing to stderr: No space left on device (os error 28)");
}

// Text that waited in the buffer fails only when it is flushed at the end of the run; that
// failure carries the system's error as well.
TEST_F(FullDevice, AFailedFlushNamesTheStreamAndTheSystemsError) {
    std::setvbuf(stream_, nullptr, _IOFBF, 4096);
    EXPECT_EQ(error_of([&] { write_stream(stream_, "stdout", "\r[flashnode] [..]  50%"); }),
              "no error");
    EXPECT_EQ(error_of([&] { flush_stream(stream_, "stdout"); }),
              "failed printing to stdout: No space left on device (os error 28)");
}

}  // namespace
