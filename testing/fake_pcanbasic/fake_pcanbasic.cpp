// A stand-in for the PCAN-Basic run-time library: one USB channel at a time, scripted by the
// test that loads it (FakePcanControl) or by the environment, optionally with a simulated node
// behind the channel. Its message record is written out here on its own, from the library's
// calling contract, so that a test through it checks the adapter's view of that contract.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sim/fake_pcan_control.hpp"

// Gives each exported function C linkage and default visibility, so that the loader and dlsym find
// it by its plain name even if the library is otherwise built with hidden symbols.
#define FAKE_PCAN_EXPORT extern "C" __attribute__((visibility("default")))

// The library's records, as its callers lay them out.
namespace fake_pcan {

// Four id bytes, type, len and eight data bytes make 14; the uint32 alignment pads the record to
// 16, which the assertion below pins so that the record matches what callers pass.
struct MessageRecord {
    std::uint32_t id;
    std::uint8_t type;
    std::uint8_t len;
    std::uint8_t data[8];
};
static_assert(sizeof(MessageRecord) == 16);

// The read call zeroes this when it is given one; no time is ever reported.
struct TimestampRecord {
    std::uint32_t millis;
    std::uint16_t millis_overflow;
    std::uint16_t micros;
};

}  // namespace fake_pcan

namespace {

using fake_pcan::MessageRecord;
using fake_pcan::TimestampRecord;
using sim::FakePcanControl;
using sim::FakePcanMessage;

// One static instance serves both the exported channel functions and the control interface, so a
// script set through fake_pcan_control is what the adapter's calls meet.
class FakeLibrary final : public FakePcanControl {
  public:
    // Returns every field to its starting value except real_time_; the instance outlives a test
    // for as long as the library stays loaded, so FakePcanLibrary calls this on load and on
    // unload.
    void reset() override {
        channel_.reset();
        initialize_status_ = sim::kPcanOk;
        get_value_status_ = sim::kPcanOk;
        scripted_reads_.clear();
        write_failures_ = 0;
        write_failure_status_ = sim::kPcanFailure;
        node_.reset();
        node_clock_ = nullptr;
        answers_.clear();
        calls_.clear();
        reads_ = 0;
        writes_.clear();
    }
    void set_status(Call call, std::uint32_t status) override {
        (call == Call::Initialize ? initialize_status_ : get_value_status_) = status;
    }
    void queue_read(std::uint32_t status, const FakePcanMessage& message) override {
        scripted_reads_.push_back({status, message});
    }
    void fail_writes(std::size_t count, std::uint32_t status) override {
        write_failures_ = count;
        write_failure_status_ = status;
    }
    // Clears answers still pending from a previous node before emplace replaces it; the clock is
    // kept by pointer to date the node's answers.
    sim::SimulatedNode& host_node(const sim::NodeConfig& config, common::Clock& clock) override {
        answers_.clear();
        node_clock_ = &clock;
        return node_.emplace(config);
    }
    sim::SimulatedNode* node() override { return node_ ? &*node_ : nullptr; }
    std::vector<std::string> calls() const override { return calls_; }
    std::size_t reads() const override { return reads_; }
    std::vector<FakePcanMessage> writes() const override { return writes_; }

    // The call is logged before any check, so refused calls still show in calls(); an open channel
    // refuses a second one before the scripted status is consulted.
    std::uint32_t initialize(std::uint16_t channel, std::uint16_t code, std::uint8_t hardware,
                             std::uint32_t io_port, std::uint16_t interrupt) {
        calls_.push_back(fmt::format("CAN_Initialize(0x{:02X}, 0x{:04X}, {}, {}, {})", channel,
                                     code, hardware, io_port, interrupt));
        if (channel_)
            return sim::kPcanFailure;  // one channel at a time
        if (initialize_status_ != sim::kPcanOk)
            return initialize_status_;
        channel_ = channel;
        // With FAKE_PCAN_NODE set, a default node in real time goes behind the channel, unless a
        // test has already hosted one.
        if (const char* report = std::getenv(sim::kFakePcanNodeVariable); report && !node_)
            host_node(sim::NodeConfig{}, real_time_);
        return sim::kPcanOk;
    }

    std::uint32_t get_value(std::uint16_t channel, std::uint8_t parameter, void* buffer,
                            std::uint32_t length) {
        std::string found = "?";
        // Only a 4-byte buffer is read and answered: its bytes are logged as found (a zeroed
        // buffer gives "00000000"), then 1 is written back in the first byte.
        if (buffer != nullptr && length == 4) {
            std::uint8_t bytes[4];
            std::memcpy(bytes, buffer, 4);
            found = fmt::format("{:02X}{:02X}{:02X}{:02X}", bytes[0], bytes[1], bytes[2], bytes[3]);
            const std::uint8_t value[4] = {1, 0, 0, 0};
            std::memcpy(buffer, value, 4);
        }
        calls_.push_back(
            fmt::format("CAN_GetValue(0x{:02X}, {}, {}, {})", channel, parameter, found, length));
        if (channel_ != channel)
            return sim::kPcanNotInitialised;
        return get_value_status_;
    }

    // Counted but not logged; scripted reads come first, then the node's answers once due, else
    // the queue reports empty.
    std::uint32_t read(std::uint16_t channel, MessageRecord* message, TimestampRecord* timestamp) {
        ++reads_;
        if (channel_ != channel || message == nullptr)
            return sim::kPcanNotInitialised;
        if (timestamp != nullptr)
            *timestamp = {};
        if (!scripted_reads_.empty()) {
            auto [status, scripted] = scripted_reads_.front();
            scripted_reads_.pop_front();
            // A scripted entry with a non-OK status is consumed without touching the message.
            if (status == sim::kPcanOk)
                fill(*message, scripted);
            return status;
        }
        // Only the front is checked: answers_ is kept sorted by due time, so the front is the
        // earliest, and later ones wait behind it.
        if (node_ && !answers_.empty() && answers_.front().due <= node_clock_->now()) {
            Answer answer = std::move(answers_.front());
            answers_.pop_front();
            // A node's receive error surfaces as kPcanFailure on the read that reaches it.
            if (!answer.frame)
                return sim::kPcanFailure;
            fill(*message, to_message(*answer.frame));
            return sim::kPcanOk;
        }
        return sim::kPcanQueueEmpty;
    }

    // The record is taken before the channel and failure checks, so refused and failed writes
    // still appear in writes().
    std::uint32_t write(std::uint16_t channel, const MessageRecord* message) {
        calls_.push_back(fmt::format("CAN_Write(0x{:02X})", channel));
        if (message == nullptr)
            return sim::kPcanFailure;
        FakePcanMessage written;
        written.id = message->id;
        written.type = message->type;
        written.len = message->len;
        std::copy_n(message->data, 8, written.data.begin());
        writes_.push_back(written);
        if (channel_ != channel)
            return sim::kPcanNotInitialised;
        // The failure count is spent only on writes to the open channel, and a failed write never
        // reaches the node.
        if (write_failures_ > 0) {
            --write_failures_;
            return write_failure_status_;
        }
        if (node_)
            return deliver(written);
        return sim::kPcanOk;
    }

    // With FAKE_PCAN_NODE set, the file is truncated and the node's program blocks are written
    // back to back, so a child process can report what the node received.
    std::uint32_t uninitialize(std::uint16_t channel) {
        calls_.push_back(fmt::format("CAN_Uninitialize(0x{:02X})", channel));
        if (channel_ != channel)
            return sim::kPcanNotInitialised;
        channel_.reset();
        if (const char* report = std::getenv(sim::kFakePcanNodeVariable); report && node_) {
            std::ofstream out(report, std::ios::binary | std::ios::trunc);
            for (const auto& block : node_->program_data())
                out.write(reinterpret_cast<const char*>(block.data()),
                          static_cast<std::streamsize>(block.size()));
        }
        return sim::kPcanOk;
    }

  private:
    // A node answer waiting in answers_ until the node clock passes `due`.
    struct Answer {
        common::Clock::time_point due;
        std::optional<sim::CanFrame> frame;  // none: a receive error
    };

    static void fill(MessageRecord& record, const FakePcanMessage& message) {
        record.id = message.id;
        record.type = message.type;
        record.len = message.len;
        std::copy(message.data.begin(), message.data.end(), record.data);
    }

    // The length is capped at 8 bytes: a frame of 3 bytes gives len 3 with the remaining data
    // bytes left zero.
    static FakePcanMessage to_message(const sim::CanFrame& frame) {
        FakePcanMessage message;
        message.id = frame.id;
        message.type = frame.extended ? sim::kPcanExtended : sim::kPcanStandard;
        message.len = static_cast<std::uint8_t>(std::min<std::size_t>(frame.data.size(), 8));
        std::copy_n(frame.data.begin(), message.len, message.data.begin());
        return message;
    }

    // Turns a written record into a bus frame for the node, using at most 8 data bytes even when
    // len claims more, and dates every reply from the same instant.
    std::uint32_t deliver(const FakePcanMessage& written) {
        const std::size_t n = std::min<std::size_t>(written.len, 8);
        sim::CanFrame frame{{written.data.begin(), written.data.begin() + n},
                            written.id,
                            written.type == sim::kPcanExtended};
        const auto now = node_clock_->now();
        std::uint32_t status = sim::kPcanOk;
        for (auto& reply : node_->on_frame(frame, now)) {
            switch (reply.kind) {
                case sim::Reply::Kind::Frame:
                    queue_answer({now + reply.delay, std::move(reply.frame)});
                    break;
                case sim::Reply::Kind::ReceiveError:
                    queue_answer({now + reply.delay, std::nullopt});
                    break;
                // A send error fails this write, but the node's other replies from the same frame
                // are still queued.
                case sim::Reply::Kind::SendError:
                    status = sim::kPcanFailure;
                    break;
            }
        }
        return status;
    }

    // upper_bound places an answer after all already queued with the same due time: with two
    // answers due at t, a third due at t goes third, keeping the node's order.
    void queue_answer(Answer answer) {
        auto at = std::upper_bound(
            answers_.begin(), answers_.end(), answer.due,
            [](common::Clock::time_point due, const Answer& a) { return due < a.due; });
        answers_.insert(at, std::move(answer));
    }

    std::optional<std::uint16_t> channel_;
    std::uint32_t initialize_status_ = sim::kPcanOk;
    std::uint32_t get_value_status_ = sim::kPcanOk;
    std::deque<std::pair<std::uint32_t, FakePcanMessage>> scripted_reads_;
    std::size_t write_failures_ = 0;
    std::uint32_t write_failure_status_ = sim::kPcanFailure;

    common::SteadyClock real_time_;
    std::optional<sim::SimulatedNode> node_;
    common::Clock* node_clock_ = nullptr;
    std::deque<Answer> answers_;  // ordered by due time

    std::vector<std::string> calls_;
    std::size_t reads_ = 0;
    std::vector<FakePcanMessage> writes_;
};

// A function-local static is built on the first call from either entry point and lives until the
// library is unloaded.
FakeLibrary& library() {
    static FakeLibrary instance;
    return instance;
}

}  // namespace

FAKE_PCAN_EXPORT std::uint32_t CAN_Initialize(std::uint16_t channel, std::uint16_t bit_rate_code,
                                              std::uint8_t hardware_type, std::uint32_t io_port,
                                              std::uint16_t interrupt) {
    return library().initialize(channel, bit_rate_code, hardware_type, io_port, interrupt);
}

FAKE_PCAN_EXPORT std::uint32_t CAN_GetValue(std::uint16_t channel, std::uint8_t parameter,
                                            void* buffer, std::uint32_t buffer_length) {
    return library().get_value(channel, parameter, buffer, buffer_length);
}

FAKE_PCAN_EXPORT std::uint32_t CAN_Read(std::uint16_t channel, fake_pcan::MessageRecord* message,
                                        fake_pcan::TimestampRecord* timestamp) {
    return library().read(channel, message, timestamp);
}

FAKE_PCAN_EXPORT std::uint32_t CAN_Write(std::uint16_t channel, fake_pcan::MessageRecord* message) {
    return library().write(channel, message);
}

#ifndef FAKE_PCAN_WITHOUT_UNINITIALIZE
// The build with FAKE_PCAN_WITHOUT_UNINITIALIZE leaves this symbol out of the library entirely.
FAKE_PCAN_EXPORT std::uint32_t CAN_Uninitialize(std::uint16_t channel) {
    return library().uninitialize(channel);
}
#endif

// The entry FakePcanLibrary finds through dlsym; it hands out the same instance the channel
// functions use.
FAKE_PCAN_EXPORT sim::FakePcanControl* fake_pcan_control() {
    return &library();
}
