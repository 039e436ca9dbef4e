#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "flashnode/core/can_bus.hpp"

namespace sim {

using flashnode::core::CanError;
using flashnode::core::CanFrame;

// One thing the node does in answer to a received frame. Frames and receive errors reach the
// client `delay` after the frame that caused them; a send error means the received frame never
// left the client (the transport fails that send and the node has not acted on it).
struct Reply {
    enum class Kind : std::uint8_t { Frame, ReceiveError, SendError };

    Kind kind = Kind::Frame;
    CanFrame frame;
    CanError error;
    std::chrono::nanoseconds delay{};
};

inline constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

// The outcome of one flash operation (clear, block write, signature) as seen through 0x1F57:
// `busy_reads` reads answer `busy_status`, every later read answers `result`.
struct FlashStep {
    std::size_t busy_reads = 0;
    std::uint32_t busy_status = 1;
    std::uint32_t result = 0;
};

// What a restarting node does with the requests it hears.
enum class RestartBehaviour : std::uint8_t {
    Silent,         // answers nothing
    OldDeviceType,  // answers 0x1000 with the device type of the firmware it is leaving
};

struct NodeConfig {
    std::uint8_t node_id = 5;
    std::uint16_t request_base = 0x600;
    std::uint16_t response_base = 0x580;
    std::chrono::nanoseconds answer_delay{};  // delay of every answer

    bool starts_in_bootloader = false;
    std::uint8_t program_number = 1;  // sub-index of 0x1F50, 0x1F51 and 0x1F57

    std::uint32_t application_device_type = 0x00020192;
    std::uint32_t bootloader_device_type = 0x10000000;
    std::string application_version = "app 1.0.0";
    // 0x100A of the application once program data has been written.
    std::string new_application_version = "app 2.0.0";
    std::string bootloader_software_version = "boot 3.1";
    std::uint32_t vendor_id = 0x000001F4;
    std::uint32_t product_code = 0x00004711;
    std::uint32_t bootloader_identity_sub5 = 0x03010000;   // 0x1018 sub 5 in the bootloader
    std::uint32_t application_identity_sub5 = 0x02000000;  // 0x1018 sub 5 in the application

    // Block download: the raw block-size byte the node announces (0 and values above 127 are
    // allowed, to test the client; the node itself reads them as 16 and 127).
    std::uint8_t block_size = 127;
    bool crc_support = true;
    std::size_t max_transfer_size = 16 * 1024 * 1024;  // larger downloads are refused
    // false: written blocks are counted but not kept, so a long download keeps memory flat.
    bool keep_program_data = true;

    // Restart after a program-control start command: the node is back once it has heard
    // `restart_polls` device-type requests and `restart_time` has passed since the command.
    std::size_t restart_polls = 0;
    std::chrono::nanoseconds restart_time{};
    RestartBehaviour while_restarting = RestartBehaviour::Silent;
    bool answers_start_commands = true;  // false: restarts without confirming the command
    bool enters_bootloader = true;       // false: the application ignores 0x80
    bool application_starts = true;      // false: after 0x01 the node comes back in its bootloader

    FlashStep clear_flash;
    FlashStep write_block;
    FlashStep set_signature;
};

// Which requests a fault applies to. An initiate request names its object; every later request
// of a transfer (upload and download segments, the frame that completes a block-download
// sub-block, the block end request) belongs to the object of its transfer.
struct Match {
    enum class Phase : std::uint8_t { Initiate, Segment, Any };

    std::optional<std::uint16_t> index;     // any object when empty
    std::optional<std::uint8_t> sub_index;  // any sub-index when empty
    std::optional<std::uint8_t> value;      // the byte of a one-byte expedited download
    Phase phase = Phase::Initiate;
    bool only_while_restarting = false;
};

Match any_request();
Match object(std::uint16_t index);
Match object(std::uint16_t index, std::uint8_t sub_index);
Match command(std::uint8_t value);       // a program-control (0x1F51) command
Match segments_of(std::uint16_t index);  // the later requests of a transfer
Match while_restarting(Match match);
Match while_restarting();  // any request while restarting

struct Fault {
    enum class Kind : std::uint8_t {
        Pass,          // nothing happens: lets a later rule pick a later request
        Silence,       // the request is lost: no action, no answer
        DropAnswer,    // the node acts, its answer is lost
        Abort,         // the node refuses with `abort_code`
        ShortAnswer,   // the answer is cut to `length` bytes
        WrongToggle,   // the answer's toggle bit is flipped
        Interleave,    // `frames` arrive just before the answer
        ReceiveError,  // the node acts; the client receives `error` in place of any answer
        SendError,     // the client's send fails with `error`; the node never hears it
    };

    Kind kind = Kind::Silence;
    std::uint32_t abort_code = 0;
    std::size_t length = 0;
    std::vector<CanFrame> frames;
    CanError error;
};

Fault pass();
Fault silence();
Fault drop_answer();
Fault abort_with(std::uint32_t code);
Fault short_answer(std::size_t length);
Fault wrong_toggle();
Fault interleave(std::vector<CanFrame> frames);
Fault receive_error(CanError error);
Fault send_error(CanError error);

// A CANopen node with an SDO server and the program-download objects of a bootloader, in
// virtual time and independent of how frames reach it: each received frame goes to on_frame,
// which returns what the node sends back.
class SimulatedNode {
  public:
    using time_point = common::Clock::time_point;

    enum class Mode : std::uint8_t { Application, Bootloader };

    struct AbortReceived {
        std::uint16_t index;
        std::uint8_t sub_index;
        std::uint32_t code;
        bool operator==(const AbortReceived&) const = default;
    };

    explicit SimulatedNode(NodeConfig config = {});

    std::vector<Reply> on_frame(const CanFrame& received, time_point now);

    // The next `times` requests that `match` selects meet `fault` (rules are tried in the order
    // they were added; the first with times left applies).
    void inject(Match match, Fault fault, std::size_t times = kForever);
    // The ackseq of the next sub-block acknowledgements, one per acknowledgement; the node keeps
    // only the segments it acknowledges.
    void script_ackseq(std::vector<std::uint8_t> ackseqs);
    // The flash outcome of the block written as the `block_index`-th (from 0) after the last clear.
    void script_block(std::size_t block_index, FlashStep step);

    // Changes take effect from the next frame on; the starting mode is read only at construction.
    NodeConfig& config() { return config_; }
    Mode mode() const { return mode_; }
    bool restarting() const { return restart_.has_value(); }
    // Every block written to program data since the last clear, verbatim (none are kept
    // without keep_program_data).
    const std::vector<std::vector<std::uint8_t>>& program_data() const { return program_data_; }
    std::size_t blocks_written() const { return blocks_written_; }  // since the last clear
    // Program-control commands the node acted on, in order.
    const std::vector<std::uint8_t>& commands() const { return commands_; }
    const std::vector<AbortReceived>& aborts_received() const { return aborts_received_; }
    std::size_t device_type_reads() const { return device_type_reads_; }
    std::size_t flash_status_reads() const { return flash_status_reads_; }
    std::size_t frames_sent() const { return frames_sent_; }

    CanFrame abort_frame(std::uint16_t index, std::uint8_t sub_index, std::uint32_t code) const;

  private:
    enum class Transfer : std::uint8_t { Idle, Upload, Download, BlockSegments, BlockEnd };

    struct Rule {
        Match match;
        Fault fault;
        std::size_t times;
    };
    struct Restart {
        Mode target;
        time_point since;
        std::size_t polls = 0;
    };
    struct Request {
        bool initiate = false;
        std::uint16_t index = 0;
        std::uint8_t sub_index = 0;
        std::optional<std::uint8_t> value;
    };

    std::optional<Request> classify(const CanFrame& frame) const;
    const Fault* take_fault(const Request& request);
    std::optional<CanFrame> serve(const CanFrame& frame, time_point now);
    std::optional<CanFrame> serve_restarting(const CanFrame& frame);

    std::optional<CanFrame> upload_initiate(std::uint16_t index, std::uint8_t sub);
    std::optional<CanFrame> upload_segment(std::uint8_t command);
    std::optional<CanFrame> download_initiate(const CanFrame& frame, time_point now);
    std::optional<CanFrame> download_segment(const CanFrame& frame, time_point now);
    std::optional<CanFrame> block_initiate(const CanFrame& frame);
    std::optional<CanFrame> block_segment(const CanFrame& frame);
    std::optional<CanFrame> block_end(const CanFrame& frame, time_point now);

    // A read or write of one object: the value, or the abort code that refuses it.
    struct Access {
        std::vector<std::uint8_t> bytes;
        std::uint32_t abort_code = 0;
    };
    Access read_object(std::uint16_t index, std::uint8_t sub);
    std::uint32_t check_write(std::uint16_t index, std::uint8_t sub) const;
    std::uint32_t write_object(std::uint16_t index, std::uint8_t sub,
                               std::vector<std::uint8_t> bytes, time_point now);
    std::uint32_t program_control(std::uint8_t value, time_point now);
    void start_flash(const FlashStep& step);
    void begin_restart(Mode target, time_point now);

    CanFrame answer(std::initializer_list<std::uint8_t> bytes) const;
    CanFrame answer_mux(std::uint8_t command, std::uint16_t index, std::uint8_t sub,
                        std::uint32_t value = 0) const;
    CanFrame refuse(std::uint16_t index, std::uint8_t sub, std::uint32_t code);
    std::uint8_t effective_block_size() const;
    std::uint32_t device_type() const;

    NodeConfig config_;
    Mode mode_;
    std::optional<Restart> restart_;
    bool answer_suppressed_ = false;  // the command just written restarts without an answer

    Transfer transfer_ = Transfer::Idle;
    std::uint16_t index_ = 0;
    std::uint8_t sub_ = 0;
    bool toggle_ = false;
    std::vector<std::uint8_t> data_;
    std::size_t offset_ = 0;             // upload: bytes already sent
    std::optional<std::uint32_t> size_;  // download: size the client announced
    bool client_crc_ = false;
    std::size_t sub_block_start_ = 0;  // block download: bytes kept before this sub-block
    std::uint8_t next_seq_ = 1;        // block download: next sequence number in order

    std::vector<Rule> rules_;
    std::vector<std::uint8_t> ackseq_script_;
    std::size_t ackseq_next_ = 0;
    std::map<std::size_t, FlashStep> block_steps_;

    FlashStep flash_{};
    std::size_t flash_busy_left_ = 0;

    std::vector<std::vector<std::uint8_t>> program_data_;
    std::size_t blocks_written_ = 0;
    std::vector<std::uint8_t> commands_;
    std::vector<AbortReceived> aborts_received_;
    std::size_t device_type_reads_ = 0;
    std::size_t flash_status_reads_ = 0;
    std::size_t frames_sent_ = 0;
};

}  // namespace sim
