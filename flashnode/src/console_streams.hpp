#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace flashnode {

// A write to standard output or standard error that failed: an internal fault, reported by
// main as "failed printing to {}: {}" with exit status 101.
class ConsoleWriteError : public std::runtime_error {
  public:
    ConsoleWriteError(std::string stream, std::string reason)
        : std::runtime_error("failed printing to " + stream + ": " + reason),
          stream_(std::move(stream)) {}
    const std::string& stream() const { return stream_; }

  private:
    std::string stream_;
};

// Where the front end's text goes: standard output and standard error in the program, a
// recording in tests. Texts are UTF-8.
class ConsoleStreams {
  public:
    virtual ~ConsoleStreams() = default;
    // Both throw ConsoleWriteError when the write fails.
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
    // Flushes standard output; false when that failed.
    virtual bool flush_out() = 0;
};

// Writes all of `text` to `stream`, or throws ConsoleWriteError naming the stream (`name`) and
// the operating system's error.
void write_stream(std::FILE* stream, const char* name, std::string_view text);
// Flushes `stream`, or throws ConsoleWriteError as write_stream does.
void flush_stream(std::FILE* stream, const char* name);

// The process's standard output (line-buffered) and standard error (unbuffered).
class StdStreams final : public ConsoleStreams {
  public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    bool flush_out() override;
};

// Records everything written, in order, for tests.
class RecordingStreams final : public ConsoleStreams {
  public:
    void out(std::string_view text) override {
        out_text += text;
        both += text;
    }
    void err(std::string_view text) override {
        err_text += text;
        both += text;
    }
    bool flush_out() override {
        ++flushes;
        return true;
    }

    std::string out_text;
    std::string err_text;
    std::string both;  // both streams interleaved in the order written
    int flushes = 0;
};

// A line of 68 hyphen-minus characters and a newline, on either stream.
inline constexpr std::string_view kRule =
    "--------------------------------------------------------------------\n";

}  // namespace flashnode
