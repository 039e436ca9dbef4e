/*
 * Simulates a CiA 301 SDO server for a flashing client. on_frame takes each 8-byte request
 * addressed to the node, lets an injected fault rule alter or replace the handling, serves
 * expedited, segmented or block transfers, and returns the replies. Reads and writes reach a small
 * object dictionary whose answers depend on whether the node is in application or bootloader mode.
 * Program data writes start a scripted flash step whose status is polled back, and program control
 * commands may begin a restart. During a restart only device-type reads can be answered, and the
 * restart completes once enough polls and time have passed. Transfer state persists between
 * frames, and refuse resets it to idle.
 */
#include "sim/simulated_node.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/bytes.hpp"

namespace sim {

namespace {

// Abort codes of CiA 301 that the node answers with.
constexpr std::uint32_t kToggleNotAlternated = 0x05030000;
constexpr std::uint32_t kCommandNotValid = 0x05040001;
constexpr std::uint32_t kCrcError = 0x05040004;
constexpr std::uint32_t kOutOfMemory = 0x05040005;
constexpr std::uint32_t kWriteOnly = 0x06010001;
constexpr std::uint32_t kReadOnly = 0x06010002;
constexpr std::uint32_t kNoObject = 0x06020000;
constexpr std::uint32_t kLengthMismatch = 0x06070010;
constexpr std::uint32_t kNoSubIndex = 0x06090011;
constexpr std::uint32_t kValueRange = 0x06090030;
constexpr std::uint32_t kDeviceState = 0x08000022;

constexpr std::uint16_t kDeviceType = 0x1000;
constexpr std::uint16_t kSoftwareVersion = 0x100A;
constexpr std::uint16_t kIdentity = 0x1018;
constexpr std::uint16_t kProgramData = 0x1F50;
constexpr std::uint16_t kProgramControl = 0x1F51;
constexpr std::uint16_t kFlashStatus = 0x1F57;

// Four little-endian bytes, the form in which read_object returns every 32-bit object.
std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    common::write_u32_le(b, 0, v);
    return b;
}

// The node's own CRC-16/XMODEM, apart from the client's, so that the two check each other.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// Table-driven and MSB-first, starting from 0. block_end compares the result with the CRC the
// client puts in its block end frame.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
    return crc;
}

// Matches an upload initiate (top three bits 010) for index 0x1000 sub-index 0, whose index
// arrives low byte first. The low five bits of the command byte are ignored.
bool is_device_type_read(const CanFrame& frame) {
    return (frame.data[0] & 0xE0) == 0x40 && frame.data[1] == 0x00 && frame.data[2] == 0x10 &&
           frame.data[3] == 0x00;
}

}  // namespace

// Phase Any lets take_fault match initiates and later frames alike. The other builders keep the
// Match's default phase.
Match any_request() {
    Match m;
    m.phase = Match::Phase::Any;
    return m;
}
// Only the index is set. Unset sub-index and value let take_fault accept any.
Match object(std::uint16_t index) {
    Match m;
    m.index = index;
    return m;
}
Match object(std::uint16_t index, std::uint8_t sub_index) {
    Match m = object(index);
    m.sub_index = sub_index;
    return m;
}
// Matches a program control write carrying this value. classify fills value only for command byte
// 0x2F, an expedited download of one byte.
Match command(std::uint8_t value) {
    Match m = object(kProgramControl);
    m.value = value;
    return m;
}
// Phase Segment matches only frames that classify marks as not initiating; they carry the index of
// the transfer in progress.
Match segments_of(std::uint16_t index) {
    Match m = object(index);
    m.phase = Match::Phase::Segment;
    return m;
}
// take_fault skips such a rule whenever no restart is pending.
Match while_restarting(Match match) {
    match.only_while_restarting = true;
    return match;
}
Match while_restarting() {
    return while_restarting(any_request());
}

namespace {

// Every field other than kind keeps its default; builders that need abort_code, length, frames or
// error set it afterwards.
Fault fault_of(Fault::Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
}

}  // namespace

Fault pass() {
    return fault_of(Fault::Kind::Pass);
}
Fault silence() {
    return fault_of(Fault::Kind::Silence);
}
Fault drop_answer() {
    return fault_of(Fault::Kind::DropAnswer);
}
Fault abort_with(std::uint32_t code) {
    Fault f = fault_of(Fault::Kind::Abort);
    f.abort_code = code;
    return f;
}
// on_frame cuts the answer to at most length bytes; a length of 8 or more leaves it whole.
Fault short_answer(std::size_t length) {
    Fault f = fault_of(Fault::Kind::ShortAnswer);
    f.length = length;
    return f;
}
// on_frame flips bit 4 of the answer's command byte, the toggle bit of segment answers.
Fault wrong_toggle() {
    return fault_of(Fault::Kind::WrongToggle);
}
// These frames go out ahead of the node's own answer, which is still sent.
Fault interleave(std::vector<CanFrame> frames) {
    Fault f = fault_of(Fault::Kind::Interleave);
    f.frames = std::move(frames);
    return f;
}
// The node still serves the request, so its state moves on, but only the error is queued; its
// answer is not sent.
Fault receive_error(CanError error) {
    Fault f = fault_of(Fault::Kind::ReceiveError);
    f.error = std::move(error);
    return f;
}
// The node sends nothing and serves nothing; the bus send itself fails with this error.
Fault send_error(CanError error) {
    Fault f = fault_of(Fault::Kind::SendError);
    f.error = std::move(error);
    return f;
}

SimulatedNode::SimulatedNode(NodeConfig config)
    : config_(std::move(config)),
      mode_(config_.starts_in_bootloader ? Mode::Bootloader : Mode::Application) {}

// Rules are tried in insertion order, and the first matching one with uses left applies. A times
// value of kForever never runs out.
void SimulatedNode::inject(Match match, Fault fault, std::size_t times) {
    rules_.push_back(Rule{std::move(match), std::move(fault), times});
}

// Each completed sub-block takes the next scripted ackseq. After the script runs out, the node
// acknowledges what it received in order.
void SimulatedNode::script_ackseq(std::vector<std::uint8_t> ackseqs) {
    ackseq_script_ = std::move(ackseqs);
    ackseq_next_ = 0;
}

// block_index counts program data writes since the last clear command; that write uses step
// instead of config_.write_block.
void SimulatedNode::script_block(std::size_t block_index, FlashStep step) {
    block_steps_[block_index] = step;
}

// Command byte 0x80, then the index little-endian, the sub-index, and the code little-endian in
// bytes 4-7.
CanFrame SimulatedNode::abort_frame(std::uint16_t index, std::uint8_t sub_index,
                                    std::uint32_t code) const {
    CanFrame f{std::vector<std::uint8_t>(8, 0),
               static_cast<std::uint16_t>(config_.response_base + config_.node_id), false};
    f.data[0] = 0x80;
    common::write_u16_le(f.data, 1, index);
    f.data[3] = sub_index;
    common::write_u32_le(f.data, 4, code);
    return f;
}

std::vector<Reply> SimulatedNode::on_frame(const CanFrame& received, time_point now) {
    const auto request_id = static_cast<std::uint16_t>(config_.request_base + config_.node_id);
    // CiA 301 SDO requests are always 8 bytes; anything else is not for this server.
    if (received.extended || received.id != request_id || received.data.size() != 8)
        return {};

    // A pending restart completes on the first frame addressed here after both the poll count and
    // the elapsed time reach their configured minimums; that frame is then served in the new mode.
    if (restart_ && restart_->polls >= config_.restart_polls &&
        now >= restart_->since + config_.restart_time) {
        mode_ = restart_->target;
        restart_.reset();
    }
    // Counted in every mode and before any fault applies, so silenced or dropped polls are counted
    // too.
    if (is_device_type_read(received))
        ++device_type_reads_;

    const std::optional<Request> request = classify(received);
    // take_fault uses up one use of the matching rule. Client aborts, and block segments that do
    // not end a sub-block, are never faulted.
    const Fault* fault = request ? take_fault(*request) : nullptr;
    std::vector<Reply> replies;
    if (fault) {
        // Silence and SendError return before serving, so the request leaves the transfer state
        // untouched.
        switch (fault->kind) {
            case Fault::Kind::Silence:
                return {};
            case Fault::Kind::SendError:
                return {Reply{Reply::Kind::SendError, {}, fault->error, {}}};
            case Fault::Kind::Abort:
                // An injected abort also ends any transfer in progress, as a real refusal would.
                transfer_ = Transfer::Idle;
                ++frames_sent_;
                return {Reply{Reply::Kind::Frame,
                              abort_frame(request->index, request->sub_index, fault->abort_code),
                              {},
                              config_.answer_delay}};
            case Fault::Kind::Interleave:
                for (const auto& f : fault->frames)
                    replies.push_back(Reply{Reply::Kind::Frame, f, {}, config_.answer_delay});
                frames_sent_ += fault->frames.size();
                break;
            default:
                break;
        }
    }

    std::optional<CanFrame> answer_frame;
    // While restarting, only serve_restarting answers, and each device-type read counts as one
    // poll toward completion.
    if (restart_) {
        if (is_device_type_read(received))
            ++restart_->polls;
        answer_frame = serve_restarting(received);
    } else {
        answer_frame = serve(received, now);
    }
    // Checked after serving, so the node's state advances as if it had answered. Frames added by
    // Interleave stay ahead of the error.
    if (fault && fault->kind == Fault::Kind::ReceiveError) {
        replies.push_back(Reply{Reply::Kind::ReceiveError, {}, fault->error, config_.answer_delay});
        return replies;
    }
    // When serving gives no answer, for example a suppressed start command or a read during a
    // restart, a DropAnswer, ShortAnswer or WrongToggle fault is spent without effect.
    if (!answer_frame)
        return replies;

    if (fault) {
        switch (fault->kind) {
            case Fault::Kind::DropAnswer:
                return replies;
            case Fault::Kind::ShortAnswer:
                // Example: a length of 3 on an 8-byte answer leaves only its first 3 bytes.
                answer_frame->data.resize(std::min(fault->length, answer_frame->data.size()));
                break;
            case Fault::Kind::WrongToggle:
                answer_frame->data[0] ^= 0x10;
                break;
            default:
                break;
        }
    }
    ++frames_sent_;
    replies.push_back(
        Reply{Reply::Kind::Frame, std::move(*answer_frame), {}, config_.answer_delay});
    return replies;
}

// Builds the Request that take_fault matches. An initiate carries its own multiplexer; a later
// frame of the running transfer carries the stored index_ and sub_.
std::optional<SimulatedNode::Request> SimulatedNode::classify(const CanFrame& frame) const {
    const std::uint8_t b0 = frame.data[0];
    const Request later{false, index_, sub_, std::nullopt};
    if (b0 == 0x80)
        return std::nullopt;  // the client's abort: never faulted
    if (transfer_ == Transfer::BlockSegments) {
        // Only the segment that completes a sub-block gets an answer, so only it is a request.
        const bool completes = (b0 & 0x7F) >= effective_block_size() || (b0 & 0x80) != 0;
        return completes ? std::optional<Request>(later) : std::nullopt;
    }
    // Bits 11000x01 are the client's block end, treated as part of the transfer only while
    // BlockEnd is pending.
    if (transfer_ == Transfer::BlockEnd && (b0 & 0xE3) == 0xC1)
        return later;
    const std::uint8_t ccs = b0 >> 5;
    // Command specifier 0 is a download segment and 3 is an upload segment; both belong to a
    // running transfer.
    if (ccs == 0 || ccs == 3)
        return later;
    Request initiate{true, common::read_u16_le(frame.data, 1), frame.data[3], std::nullopt};
    // 0x2F is an expedited download of exactly one byte; its value lets command() match a program
    // control code.
    if (b0 == 0x2F)
        initiate.value = frame.data[4];
    return initiate;
}

const Fault* SimulatedNode::take_fault(const Request& request) {
    for (auto& rule : rules_) {
        const Match& m = rule.match;
        if (rule.times == 0 || (m.only_while_restarting && !restart_))
            continue;
        if ((m.phase == Match::Phase::Initiate && !request.initiate) ||
            (m.phase == Match::Phase::Segment && request.initiate))
            continue;
        // Unset fields of the Match accept anything. value compares optionals, so a set value
        // never matches a request that carries none.
        if ((m.index && *m.index != request.index) ||
            (m.sub_index && *m.sub_index != request.sub_index) ||
            (m.value && m.value != request.value))
            continue;
        if (rule.times != kForever)
            --rule.times;
        return &rule.fault;
    }
    return nullptr;
}

// Only in OldDeviceType behaviour is a device-type read answered, with the type of the mode being
// left, since mode_ changes only when the restart completes. Everything else gets no answer.
std::optional<CanFrame> SimulatedNode::serve_restarting(const CanFrame& frame) {
    if (config_.while_restarting == RestartBehaviour::OldDeviceType && is_device_type_read(frame))
        return answer_mux(0x43, kDeviceType, 0, device_type());
    return std::nullopt;
}

std::optional<CanFrame> SimulatedNode::serve(const CanFrame& frame, time_point now) {
    const std::uint8_t b0 = frame.data[0];
    // A client abort is logged and ends any transfer; aborts are never answered.
    if (b0 == 0x80) {
        aborts_received_.push_back(AbortReceived{common::read_u16_le(frame.data, 1), frame.data[3],
                                                 common::read_u32_le(frame.data, 4)});
        transfer_ = Transfer::Idle;
        return std::nullopt;
    }
    // During block segments the command byte holds a sequence number, so every frame goes to
    // block_segment whatever its top bits.
    if (transfer_ == Transfer::BlockSegments)
        return block_segment(frame);

    const std::uint16_t index = common::read_u16_le(frame.data, 1);
    const std::uint8_t sub = frame.data[3];
    switch (b0 >> 5) {
        case 0:
            return download_segment(frame, now);
        case 1:
            return download_initiate(frame, now);
        case 2:
            return upload_initiate(index, sub);
        case 3:
            return upload_segment(b0);
        case 6:
            // Command specifier 6 with bit 0 clear is a block download initiate; with bit 0 set,
            // it is a block end.
            if ((b0 & 0x01) == 0)
                return block_initiate(frame);
            if (transfer_ == Transfer::BlockEnd && (b0 & 0xE3) == 0xC1)
                return block_end(frame, now);
            break;
        default:
            break;
    }
    // Anything else, including a block end when none is pending, is refused with command not
    // valid.
    transfer_ = Transfer::Idle;
    return refuse(index, sub, kCommandNotValid);
}

std::optional<CanFrame> SimulatedNode::upload_initiate(std::uint16_t index, std::uint8_t sub) {
    transfer_ = Transfer::Idle;
    Access access = read_object(index, sub);
    if (access.abort_code != 0)
        return refuse(index, sub, access.abort_code);
    const std::size_t n = access.bytes.size();
    index_ = index;
    sub_ = sub;
    // 1 to 4 bytes fit one expedited answer, with the count of unused bytes in bits 2-3. Example:
    // a 2-byte value gives 0x43 | (2 << 2) = 0x4B.
    if (n >= 1 && n <= 4) {
        CanFrame f = answer_mux(static_cast<std::uint8_t>(0x43 | ((4 - n) << 2)), index, sub);
        std::copy(access.bytes.begin(), access.bytes.end(), f.data.begin() + 4);
        return f;
    }
    // An empty or longer value starts a segmented upload; 0x41 announces the total size in bytes
    // 4-7.
    transfer_ = Transfer::Upload;
    data_ = std::move(access.bytes);
    offset_ = 0;
    toggle_ = false;
    return answer_mux(0x41, index, sub, static_cast<std::uint32_t>(n));
}

std::optional<CanFrame> SimulatedNode::upload_segment(std::uint8_t command) {
    if (transfer_ != Transfer::Upload)
        return refuse(index_, sub_, kCommandNotValid);
    const bool toggle = (command & 0x10) != 0;
    // The first segment request must carry toggle 0, and each later one must alternate. A mismatch
    // aborts and ends the upload.
    if (toggle != toggle_)
        return refuse(index_, sub_, kToggleNotAlternated);
    // Example: 10 bytes give a first segment of 7 with command 0x00, then 3 with (7 - 3) << 1 = 8,
    // the last bit and toggle set, which is 0x19.
    const std::size_t k = std::min<std::size_t>(7, data_.size() - offset_);
    const bool last = offset_ + k == data_.size();
    CanFrame f =
        answer({static_cast<std::uint8_t>((toggle ? 0x10 : 0) | ((7 - k) << 1) | (last ? 1 : 0))});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), k, f.data.begin() + 1);
    offset_ += k;
    toggle_ = !toggle_;
    if (last)
        transfer_ = Transfer::Idle;
    return f;
}

std::optional<CanFrame> SimulatedNode::download_initiate(const CanFrame& frame, time_point now) {
    transfer_ = Transfer::Idle;
    const std::uint8_t b0 = frame.data[0];
    const std::uint16_t index = common::read_u16_le(frame.data, 1);
    const std::uint8_t sub = frame.data[3];
    index_ = index;
    sub_ = sub;
    // Bit 1 marks an expedited download. When bit 0 says the size is given, bits 2-3 count unused
    // trailing bytes, so 0x2F carries 4 - 3 = 1 byte; otherwise all four bytes are written.
    if (b0 & 0x02) {
        const std::size_t n = (b0 & 0x01) ? (b0 >> 2) & 3 : 0;
        std::vector<std::uint8_t> bytes(frame.data.begin() + 4,
                                        frame.data.end() - static_cast<std::ptrdiff_t>(n));
        // Cleared before writing, so only a start command issued by this very write can suppress
        // its answer.
        answer_suppressed_ = false;
        if (const std::uint32_t code = write_object(index, sub, std::move(bytes), now))
            return refuse(index, sub, code);
        if (answer_suppressed_)
            return std::nullopt;
        return answer_mux(0x60, index, sub);
    }
    // A segmented download checks write access up front, before any data arrives. A given size is
    // limited by max_transfer_size.
    if (const std::uint32_t code = check_write(index, sub))
        return refuse(index, sub, code);
    size_.reset();
    if (b0 & 0x01)
        size_ = common::read_u32_le(frame.data, 4);
    if (size_ && *size_ > config_.max_transfer_size)
        return refuse(index, sub, kOutOfMemory);
    transfer_ = Transfer::Download;
    data_.clear();
    toggle_ = false;
    return answer_mux(0x60, index, sub);
}

std::optional<CanFrame> SimulatedNode::download_segment(const CanFrame& frame, time_point now) {
    if (transfer_ != Transfer::Download)
        return refuse(index_, sub_, kCommandNotValid);
    const std::uint8_t b0 = frame.data[0];
    const bool toggle = (b0 & 0x10) != 0;
    if (toggle != toggle_)
        return refuse(index_, sub_, kToggleNotAlternated);
    // Bits 1-3 count unused bytes. Example: 0x0B (toggle 0, n = 5, last) carries 2 data bytes.
    const std::size_t k = 7 - ((b0 >> 1) & 7);
    if (data_.size() + k > config_.max_transfer_size)
        return refuse(index_, sub_, kOutOfMemory);
    data_.insert(data_.end(), frame.data.begin() + 1,
                 frame.data.begin() + 1 + static_cast<std::ptrdiff_t>(k));
    toggle_ = !toggle_;
    // On the last segment the whole buffer is written, after it is checked against the size
    // announced at initiate.
    if (b0 & 0x01) {
        transfer_ = Transfer::Idle;
        if (size_ && *size_ != data_.size())
            return refuse(index_, sub_, kLengthMismatch);
        if (const std::uint32_t code = write_object(index_, sub_, std::move(data_), now))
            return refuse(index_, sub_, code);
        data_.clear();
    }
    // The answer echoes the toggle of the segment just accepted.
    return answer({static_cast<std::uint8_t>(toggle ? 0x30 : 0x20)});
}

std::optional<CanFrame> SimulatedNode::block_initiate(const CanFrame& frame) {
    transfer_ = Transfer::Idle;
    const std::uint8_t b0 = frame.data[0];
    index_ = common::read_u16_le(frame.data, 1);
    sub_ = frame.data[3];
    if (const std::uint32_t code = check_write(index_, sub_))
        return refuse(index_, sub_, code);
    size_.reset();
    if (b0 & 0x02)
        size_ = common::read_u32_le(frame.data, 4);
    if (size_ && *size_ > config_.max_transfer_size)
        return refuse(index_, sub_, kOutOfMemory);
    transfer_ = Transfer::BlockSegments;
    // Bit 2 says the client sends a CRC; it is checked only if crc_support is configured too.
    client_crc_ = (b0 & 0x04) != 0;
    data_.clear();
    sub_block_start_ = 0;
    next_seq_ = 1;
    // 0xA4 tells the client that the node supports a CRC. Byte 4 carries config_.block_size as is,
    // even 0, while the node counts sub-blocks with effective_block_size.
    CanFrame f = answer_mux(config_.crc_support ? 0xA4 : 0xA0, index_, sub_);
    f.data[4] = config_.block_size;
    return f;
}

std::optional<CanFrame> SimulatedNode::block_segment(const CanFrame& frame) {
    const std::uint8_t b0 = frame.data[0];
    const std::uint8_t seq = b0 & 0x7F;
    const bool last = (b0 & 0x80) != 0;
    // A segment out of order is dropped, and so is every later one of the sub-block.
    if (seq == next_seq_ && seq <= effective_block_size()) {
        // The last segment's padding may take the bytes held up to 6 past the limit.
        if (data_.size() > config_.max_transfer_size)
            return refuse(index_, sub_, kOutOfMemory);
        // Each accepted segment appends all seven data bytes; the unused bytes of the final
        // segment are trimmed at block end.
        data_.insert(data_.end(), frame.data.begin() + 1, frame.data.end());
        ++next_seq_;
    }
    // Segments before the sub-block's last expected one are not answered.
    if (seq < effective_block_size() && !last)
        return std::nullopt;

    // Only the in-order prefix, cut further by a smaller scripted ackseq, is kept. Example: start
    // 0, segments 1-3 received, ackseq 2 keeps 14 bytes, and the next sub-block appends after
    // them.
    const std::uint8_t in_order = static_cast<std::uint8_t>(next_seq_ - 1);
    std::uint8_t ackseq = in_order;
    if (ackseq_next_ < ackseq_script_.size())
        ackseq = ackseq_script_[ackseq_next_++];
    const std::uint8_t kept = std::min(ackseq, in_order);
    data_.resize(sub_block_start_ + 7 * std::size_t{kept});
    sub_block_start_ = data_.size();
    next_seq_ = 1;
    // Block end is awaited only when the final segment itself was kept; otherwise the node stays
    // in block segments.
    if (last && kept == seq)
        transfer_ = Transfer::BlockEnd;
    // The acknowledgement carries ackseq and the block size for the next sub-block.
    return answer({0xA2, ackseq, config_.block_size});
}

std::optional<CanFrame> SimulatedNode::block_end(const CanFrame& frame, time_point now) {
    transfer_ = Transfer::Idle;
    // Bits 2-4 count the unused bytes of the final segment. min keeps an oversized count from
    // underflowing the size.
    const std::size_t n = (frame.data[0] >> 2) & 7;
    data_.resize(data_.size() - std::min(n, data_.size()));
    if (size_ && *size_ != data_.size())
        return refuse(index_, sub_, kLengthMismatch);
    if (client_crc_ && config_.crc_support &&
        common::read_u16_le(frame.data, 1) != crc16_xmodem(data_))
        return refuse(index_, sub_, kCrcError);
    if (const std::uint32_t code = write_object(index_, sub_, std::move(data_), now))
        return refuse(index_, sub_, code);
    data_.clear();
    return answer({0xA1});
}

SimulatedNode::Access SimulatedNode::read_object(std::uint16_t index, std::uint8_t sub) {
    const bool bootloader = mode_ == Mode::Bootloader;
    const bool program_object =
        index == kProgramData || index == kProgramControl || index == kFlashStatus;
    // Program data and flash status exist only in bootloader mode, while program control exists in
    // both. All three accept only config_.program_number as sub-index.
    if (program_object && index != kProgramControl && !bootloader)
        return {{}, kNoObject};
    if (program_object && sub != config_.program_number)
        return {{}, kNoSubIndex};
    switch (index) {
        case kDeviceType:
            if (sub != 0)
                return {{}, kNoSubIndex};
            return {u32_bytes(device_type())};
        case kSoftwareVersion: {
            if (sub != 0)
                return {{}, kNoSubIndex};
            // After any program data write since the last clear, the application reports
            // new_application_version.
            const std::string& text = bootloader             ? config_.bootloader_software_version
                                      : blocks_written_ == 0 ? config_.application_version
                                                             : config_.new_application_version;
            return {std::vector<std::uint8_t>(text.begin(), text.end())};
        }
        case kIdentity:
            switch (sub) {
                case 0:
                    // Sub-index 0 answers the single byte 5; sub-indexes 3 and 4 are refused.
                    return {{5}};
                case 1:
                    return {u32_bytes(config_.vendor_id)};
                case 2:
                    return {u32_bytes(config_.product_code)};
                case 5:
                    return {u32_bytes(bootloader ? config_.bootloader_identity_sub5
                                                 : config_.application_identity_sub5)};
                default:
                    return {{}, kNoSubIndex};
            }
        case kProgramData:
        case kProgramControl:
            return {{}, kWriteOnly};
        case kFlashStatus:
            // While the flash step still has busy reads left, each read returns busy_status and
            // uses one up, unless the count is kForever. After that the step's result is returned.
            ++flash_status_reads_;
            if (flash_busy_left_ > 0) {
                if (flash_busy_left_ != kForever)
                    --flash_busy_left_;
                return {u32_bytes(flash_.busy_status)};
            }
            return {u32_bytes(flash_.result)};
        default:
            return {{}, kNoObject};
    }
}

// Returns 0 when the object is writable in the current mode, otherwise the abort code. It runs
// before a segmented or block download starts, and again in write_object.
std::uint32_t SimulatedNode::check_write(std::uint16_t index, std::uint8_t sub) const {
    const bool bootloader = mode_ == Mode::Bootloader;
    switch (index) {
        case kProgramData:
            if (!bootloader)
                return kNoObject;
            return sub == config_.program_number ? 0 : kNoSubIndex;
        case kProgramControl:
            return sub == config_.program_number ? 0 : kNoSubIndex;
        case kFlashStatus:
            return bootloader ? kReadOnly : kNoObject;
        case kDeviceType:
        case kSoftwareVersion:
        case kIdentity:
            return kReadOnly;
        default:
            return kNoObject;
    }
}

std::uint32_t SimulatedNode::write_object(std::uint16_t index, std::uint8_t sub,
                                          std::vector<std::uint8_t> bytes, time_point now) {
    if (const std::uint32_t code = check_write(index, sub))
        return code;
    if (index == kProgramControl) {
        if (bytes.size() != 1)
            return kLengthMismatch;
        return program_control(bytes[0], now);
    }
    // Any other writable object is program data, and each write counts as one flashed block. A
    // script for this block number overrides config_.write_block.
    const auto scripted = block_steps_.find(blocks_written_);
    start_flash(scripted != block_steps_.end() ? scripted->second : config_.write_block);
    ++blocks_written_;
    if (config_.keep_program_data)
        program_data_.push_back(std::move(bytes));
    return 0;
}

// 0x80 and 0x01 are logged in either mode. 0x03 and 0x83 are refused with device state outside the
// bootloader, and are then not logged.
std::uint32_t SimulatedNode::program_control(std::uint8_t value, time_point now) {
    const bool bootloader = mode_ == Mode::Bootloader;
    switch (value) {
        case 0x80:
            commands_.push_back(value);
            // From the application, 0x80 restarts into the bootloader only if enters_bootloader is
            // set; in the bootloader it always restarts into the bootloader.
            if (bootloader || config_.enters_bootloader)
                begin_restart(Mode::Bootloader, now);
            return 0;
        case 0x01:
            commands_.push_back(value);
            // 0x01 restarts only from the bootloader, into the application unless
            // application_starts is false.
            if (bootloader)
                begin_restart(config_.application_starts ? Mode::Application : Mode::Bootloader,
                              now);
            return 0;
        case 0x03:
            if (!bootloader)
                return kDeviceState;
            commands_.push_back(value);
            // Clearing resets the block count too, so scripted block steps and the reported
            // application version start over.
            program_data_.clear();
            blocks_written_ = 0;
            start_flash(config_.clear_flash);
            return 0;
        case 0x83:
            if (!bootloader)
                return kDeviceState;
            commands_.push_back(value);
            start_flash(config_.set_signature);
            return 0;
        default:
            return kValueRange;
    }
}

void SimulatedNode::start_flash(const FlashStep& step) {
    flash_ = step;
    flash_busy_left_ = step.busy_reads;
}

// Decides whether the answer to the triggering write is suppressed. With neither polls nor time
// required, the mode switches at once; otherwise restart_ keeps the target until on_frame sees
// both minimums reached.
void SimulatedNode::begin_restart(Mode target, time_point now) {
    transfer_ = Transfer::Idle;
    answer_suppressed_ = !config_.answers_start_commands;
    if (config_.restart_polls == 0 && config_.restart_time <= std::chrono::nanoseconds::zero()) {
        mode_ = target;
        return;
    }
    restart_ = Restart{target, now, 0};
}

CanFrame SimulatedNode::answer(std::initializer_list<std::uint8_t> bytes) const {
    CanFrame f{std::vector<std::uint8_t>(8, 0),
               static_cast<std::uint16_t>(config_.response_base + config_.node_id), false};
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

CanFrame SimulatedNode::answer_mux(std::uint8_t command, std::uint16_t index, std::uint8_t sub,
                                   std::uint32_t value) const {
    CanFrame f = answer({command});
    common::write_u16_le(f.data, 1, index);
    f.data[3] = sub;
    common::write_u32_le(f.data, 4, value);
    return f;
}

CanFrame SimulatedNode::refuse(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
    transfer_ = Transfer::Idle;
    return abort_frame(index, sub, code);
}

// 0 means 16, and anything above 127 is capped, since a sequence number has seven bits.
std::uint8_t SimulatedNode::effective_block_size() const {
    if (config_.block_size == 0)
        return 16;
    return std::min<std::uint8_t>(config_.block_size, 127);
}

std::uint32_t SimulatedNode::device_type() const {
    return mode_ == Mode::Bootloader ? config_.bootloader_device_type
                                     : config_.application_device_type;
}

}  // namespace sim
