/*
 * Implements the client side of SDO transfers over a CAN bus. It builds 8-byte requests, sends
 * them on the client's request identifier and waits for a matching frame on its response
 * identifier. Every wait goes through wait_for_response_until, which filters frames by identifier
 * and by a ResponseRule and turns aborts into SdoError::Kind::Abort. Upload initiation also goes
 * through request_with_resend, which drains stale frames first and resends the request. Uploads
 * then either read an expedited value from the initiate answer or fetch segments with an
 * alternating toggle; downloads here are expedited only.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "flashnode/core/sdo_client.hpp"
#include "waits.hpp"

namespace flashnode::core {

namespace {

// A segmented upload may not grow a text without end: a node that never sends its last
// segment would otherwise keep the transfer (and its memory) growing for ever.
constexpr std::size_t kMaxUploadBytes = 65536;

// Bytes 1 and 2 hold the index little-endian and byte 3 holds the sub-index, the same places
// make_request writes them.
bool carries(std::span<const std::uint8_t> bytes, const detail::Multiplexor& mux) {
    return common::read_u16_le(bytes, 1) == mux.index && bytes[3] == mux.sub_index;
}

// The result for one frame in the wait loop: Discard keeps waiting, Abort ends the wait with the
// frame's abort code, and Accept returns the frame.
enum class Verdict { Discard, Accept, Abort };

// Steps 2 and 3 of the response filter, for a frame that already carries the response
// identifier and 8 bytes.
Verdict judge(std::span<const std::uint8_t> bytes, const detail::ResponseRule& rule) {
    // The multiplexor test comes first, so when a multiplexor is set, even an abort for another
    // object is discarded instead of ending the wait.
    if (rule.multiplexor && !carries(bytes, *rule.multiplexor))
        return Verdict::Discard;
    // Aborts are caught before the mask is applied, so a rule whose mask would also match 0x80
    // (kAnyResponse, with mask 0) still reports them as aborts.
    if (bytes[0] == detail::kAbortCommand)
        return Verdict::Abort;
    return (bytes[0] & rule.mask) == rule.value ? Verdict::Accept : Verdict::Discard;
}

// The upload initiate request, resent until the node answers it with its multiplexor.
SdoResult<SdoRequest> upload_initiate(SdoClient& client, std::uint16_t index,
                                      std::uint8_t sub_index) {
    // Mask 0xE0 with value 0x40 accepts any command byte from 0x40 to 0x5F, so both the expedited
    // and the segmented initiate answers pass; the upload functions tell them apart afterwards.
    return detail::request_with_resend(client, detail::make_request(0x40, index, sub_index),
                                       {0xE0, 0x40, detail::Multiplexor{index, sub_index}});
}

// Anything but an abort, and an abort with any multiplexor.
constexpr detail::ResponseRule kAnyResponse{0x00, 0x00, std::nullopt};

// One upload segment: the request with the given toggle, the node's answer, and its decoding.
SdoResult<UploadSegment> next_upload_segment(SdoClient& client, bool toggle) {
    // The segment request carries only its command byte; the multiplexor and payload bytes stay
    // zero from value-initialisation.
    SdoRequest request{};
    // Bit 0x10 is the toggle, so the two requests are 0x60 and 0x70; the callers start with it
    // clear.
    request[0] = toggle ? 0x70 : 0x60;
    if (auto sent = detail::send_request(client, request); !sent)
        return std::unexpected(std::move(sent.error()));
    // This is a single-deadline wait that accepts any frame on the response identifier, with no
    // drain and no resend, so a lost segment request ends in a timeout.
    auto answer = receive_sdo_response(client);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    auto segment = parse_upload_segment(*answer);
    if (!segment)
        return std::unexpected(SdoError::protocol(
            fmt::format("expected upload segment response, got 0x{:02X}", (*answer)[0])));
    return *segment;
}

}  // namespace

std::string format_sdo_error(const SdoError& error) {
    // Each kind has its own wording; the return after the switch only covers a kind value outside
    // the four listed.
    switch (error.kind) {
        case SdoError::Kind::Timeout:
            return "SDO timeout (no response from node)";
        case SdoError::Kind::Abort:
            return "SDO abort 0x" + common::upper_hex8(error.abort_code);
        case SdoError::Kind::Can:
            return fmt::format("CAN error: {}", format_can_error(error.can));
        case SdoError::Kind::Protocol:
            return fmt::format("protocol error: {}", error.text);
    }
    return "protocol error: unknown";
}

namespace detail {

SdoRequest make_request(std::uint8_t command, std::uint16_t index, std::uint8_t sub_index,
                        std::span<const std::uint8_t> payload) {
    SdoRequest request{};
    request[0] = command;
    common::write_u16_le(request, 1, index);
    request[3] = sub_index;
    // Only the first 4 payload bytes are copied. Bytes 4 to 7 that a shorter payload does not
    // reach stay zero from the value-initialised array.
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 4), request.begin() + 4);
    return request;
}

TimePoint deadline_after(SdoClient& client, std::chrono::nanoseconds timeout) {
    // A negative time-out counts as zero before clamp_wait bounds it, so the deadline is never
    // earlier than now.
    const auto wait = common::clamp_wait(std::max(timeout, std::chrono::nanoseconds::zero()));
    return client.clock->now() + wait;
}

// Bounded by `limit` (the transfer's own deadline) and by the drain's budget: on a quiet bus
// this is exactly one 2 ms receive that times out; with a zero time-out it receives nothing. On
// a bus that never pauses the request leaves at most one frame gap after the budget.
void drain_stale_frames(SdoClient& client, TimePoint limit) {
    // Example: a 1 s client time-out gives 1 s / 20 = 50 ms, which is capped to the 10 ms budget;
    // a 100 ms time-out gives 5 ms.
    const auto budget =
        std::min<std::chrono::nanoseconds>(kDrainBudget, client.timeout / kDrainBudgetTimeoutShare);
    // The drain stops at whichever comes first: the caller's deadline or the budget counted from
    // now.
    const TimePoint end = std::min(limit, deadline_after(client, budget));
    while (client.clock->now() < end) {
        // Any failed receive ends the drain, a 2 ms silence as well as a bus error, and that error
        // is dropped here.
        if (!client.bus->recv(kDrainReceiveTimeout))
            return;
    }
}

SdoResult<void> send_request(SdoClient& client, const SdoRequest& request) {
    auto sent = send_sdo_request(client, request);
    if (!sent)
        return std::unexpected(SdoError::can_error(std::move(sent.error())));
    return {};
}

SdoResult<SdoRequest> wait_for_response_until(SdoClient& client, TimePoint deadline,
                                              const ResponseRule& rule) {
    // The deadline is fixed on entry, so frames for other nodes and discarded answers use up time
    // but never extend it.
    const std::uint16_t response_id = client.response_id();
    for (;;) {
        const auto left = common::time_left(*client.clock, deadline);
        // Reaching zero time left is the only way this loop times out.
        if (left == std::chrono::nanoseconds::zero())
            return std::unexpected(SdoError::timeout());
        auto received = client.bus->recv(left);
        if (!received) {
            // A receive timeout only sends the loop back to check the deadline; every other CAN
            // error ends the wait as SdoError::Kind::Can.
            if (received.error().kind == CanError::Kind::Timeout)
                continue;
            return std::unexpected(SdoError::can_error(std::move(received.error())));
        }
        const CanFrame& frame = *received;
        // The extended flag is not looked at: only the low 11 bits identify the node.
        if ((frame.id & 0x7FF) != response_id)
            continue;
        // A frame on the right identifier with fewer than 8 bytes fails the whole wait instead of
        // being skipped; a longer frame is cut to its first 8 bytes.
        if (frame.data.size() < 8)
            return std::unexpected(SdoError::protocol(
                fmt::format("response frame too short: {} bytes", frame.data.size())));
        const std::span<const std::uint8_t> bytes(frame.data.data(), 8);
        switch (judge(bytes, rule)) {
            case Verdict::Discard:
                continue;
            case Verdict::Abort:
                // The abort code sits little-endian in bytes 4 to 7, where send_sdo_abort writes
                // its own code.
                return std::unexpected(SdoError::abort(common::read_u32_le(bytes, 4)));
            case Verdict::Accept: {
                SdoRequest response{};
                std::copy(bytes.begin(), bytes.end(), response.begin());
                return response;
            }
        }
    }
}

SdoResult<SdoRequest> wait_for_response(SdoClient& client, const ResponseRule& rule) {
    return wait_for_response_until(client, deadline_after(client), rule);
}

SdoResult<SdoRequest> request_with_resend(SdoClient& client, const SdoRequest& request,
                                          const ResponseRule& rule) {
    // Taken before the drain, so that the drain's time counts against the time-out.
    const TimePoint overall = deadline_after(client);
    drain_stale_frames(client, overall);
    for (;;) {
        if (auto sent = send_request(client, request); !sent)
            return std::unexpected(std::move(sent.error()));
        // Each attempt waits at most 250 ms and never past the overall deadline. Example: with a 1
        // s time-out and a 10 ms drain, the request goes out near 10, 260, 510 and 760 ms, and the
        // last window is about 240 ms.
        const auto window = std::min<std::chrono::nanoseconds>(
            common::time_left(*client.clock, overall), kResendInterval);
        auto response = wait_for_response_until(client, client.clock->now() + window, rule);
        if (response)
            return response;
        const SdoError& error = response.error();
        // Only a silent window, or the node's own timed-out abort, leads to another send. Any
        // other abort, a protocol error or a CAN error is returned at once, and so is a failed
        // send above.
        const bool retry =
            error.kind == SdoError::Kind::Timeout ||
            (error.kind == SdoError::Kind::Abort && error.abort_code == kAbortProtocolTimedOut);
        // This is checked after the wait, so the last window can run right up to the overall
        // deadline before its timeout is returned.
        if (!retry || client.clock->now() >= overall)
            return response;
    }
}

SdoResult<void> expedited_download(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                   std::span<const std::uint8_t> bytes) {
    // These transfers have no overall deadline; their drain is bounded by one time-out all
    // the same.
    drain_stale_frames(client, deadline_after(client));
    // Bits 2 and 3 of the command count the unused data bytes. 1 byte gives 0x23 + 12 = 0x2F, 2
    // bytes give 0x2B and 4 bytes give 0x23; the caller passes 1 to 4 bytes.
    const auto command = static_cast<std::uint8_t>(0x23 + 4 * (4 - bytes.size()));
    if (auto sent = send_request(client, make_request(command, index, sub_index, bytes)); !sent)
        return sent;
    // Only an exact 0x60 answer carrying the same multiplexor succeeds. There is no resend, so a
    // lost request ends in a timeout after the client's time-out.
    auto response = wait_for_response(client, {0xFF, 0x60, Multiplexor{index, sub_index}});
    if (!response)
        return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace detail

std::expected<void, CanError> send_sdo_request(SdoClient& client, const SdoRequest& request) {
    const CanFrame frame{std::vector<std::uint8_t>(request.begin(), request.end()),
                         client.request_id(), false};
    return client.bus->send(frame);
}

std::expected<void, CanError> send_sdo_abort(SdoClient& client, std::uint16_t index,
                                             std::uint8_t sub_index) {
    std::array<std::uint8_t, 4> code{};
    // The abort code is written little-endian and lands in bytes 4 to 7 once make_request places
    // the payload.
    common::write_u32_le(code, 0, kAbortProtocolTimedOut);
    return send_sdo_request(client,
                            detail::make_request(detail::kAbortCommand, index, sub_index, code));
}

SdoResult<SdoRequest> receive_sdo_response(SdoClient& client) {
    return detail::wait_for_response(client, kAnyResponse);
}

std::optional<UploadSegment> parse_upload_segment(std::span<const std::uint8_t> bytes) {
    // Only command bytes 0x00 to 0x1F (top three bits clear) count as segment answers; a frame of
    // fewer than 8 bytes is also refused.
    if (bytes.size() < 8 || bytes[0] > 0x1F)
        return std::nullopt;
    UploadSegment segment;
    // Bits 1 to 3 count the unused data bytes and bit 0 marks the last segment. Example: 0x0B
    // gives (0x0B >> 1) & 7 = 5 unused, so 2 data bytes are taken from byte 1, and last is set.
    const std::size_t unused = (bytes[0] >> 1) & 0x07;
    segment.size = 7 - unused;
    std::copy_n(bytes.begin() + 1, segment.size, segment.bytes.begin());
    segment.last = (bytes[0] & 0x01) != 0;
    return segment;
}

SdoResult<std::uint32_t> upload_sdo_u32(SdoClient& client, std::uint16_t index,
                                        std::uint8_t sub_index) {
    auto initiate = upload_initiate(client, index, sub_index);
    if (!initiate)
        return std::unexpected(std::move(initiate.error()));
    const SdoRequest& response = *initiate;
    // Mask 0xE2 keeps the top three bits and the expedited bit, so 0x43 and 0x4F both match; bytes
    // 4 to 7 are read whatever size the node indicated.
    if ((response[0] & 0xE2) == 0x42)
        return common::read_u32_le(response, 4);
    // 0x40 and 0x41 start a segmented transfer; other bytes that passed the initiate rule, such as
    // 0x44, are refused here.
    if ((response[0] & 0xFE) != 0x40)
        return std::unexpected(SdoError::protocol(fmt::format(
            "expected upload response (expedited or segmented), got 0x{:02X}", response[0])));

    const auto segment = next_upload_segment(client, false);
    if (!segment)
        return std::unexpected(segment.error());
    // The whole value must arrive in the first segment, which holds at most 7 bytes.
    if (segment->size < 4)
        return std::unexpected(
            SdoError::protocol(fmt::format("segmented UINT32 too short: {} bytes", segment->size)));
    // A first segment that is not the last would leave the node's transfer open. The transfer is
    // therefore aborted instead of fetching the rest, and only the first four bytes are used.
    if (!segment->last)
        (void)send_sdo_abort(client, index, sub_index);  // its failure changes nothing here
    return common::read_u32_le(segment->data());
}

SdoResult<std::string> upload_sdo_string(SdoClient& client, std::uint16_t index,
                                         std::uint8_t sub_index) {
    auto initiate = upload_initiate(client, index, sub_index);
    if (!initiate)
        return std::unexpected(std::move(initiate.error()));
    const SdoRequest& response = *initiate;
    std::vector<std::uint8_t> collected;
    if ((response[0] & 0xE2) == 0x42) {
        // Bits 2 and 3 count the unused bytes among bytes 4 to 7: 0x4F gives 3 unused and a 1-byte
        // text, while 0x43 gives all 4 bytes.
        const std::size_t unused = (response[0] >> 2) & 0x03;
        collected.assign(response.begin() + 4, response.begin() + 8 - unused);
    } else if ((response[0] & 0xFE) == 0x40) {
        // The first segment request goes out with the toggle clear, and the toggle flips after
        // each segment that is not the last.
        bool toggle = false;
        for (;;) {
            const auto segment = next_upload_segment(client, toggle);
            if (!segment)
                return std::unexpected(segment.error());
            // This is checked before appending. 65530 bytes already collected plus a 7-byte
            // segment make 65537 and fail, while a text of exactly 65536 bytes is kept.
            if (collected.size() + segment->size > kMaxUploadBytes)
                return std::unexpected(SdoError::protocol(
                    fmt::format("segmented upload longer than {} bytes", kMaxUploadBytes)));
            collected.insert(collected.end(), segment->data().begin(), segment->data().end());
            if (segment->last)
                break;
            toggle = !toggle;
        }
    } else {
        return std::unexpected(SdoError::protocol(
            fmt::format("expected upload initiate response, got 0x{:02X}", response[0])));
    }
    // Only NULs at the end are stripped, so trailing padding goes but NULs inside the text stay.
    std::string text = common::decode_utf8_lossy(collected);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

SdoResult<void> download_sdo_u8(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                std::uint8_t value) {
    const std::array<std::uint8_t, 1> byte{value};
    // A single byte gives command 0x2F in expedited_download.
    return detail::expedited_download(client, index, sub_index, byte);
}

}  // namespace flashnode::core
