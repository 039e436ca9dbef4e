#pragma once

// The SDO client's request framing, response filter, stale-frame drain and waits, shared by
// the client's own transfers and the buffer download.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.hpp"
#include "flashnode/core/sdo_client.hpp"

namespace flashnode::core::detail {

using TimePoint = common::Clock::time_point;

// Time-out of each receive of the stale-frame drain.
inline constexpr std::chrono::milliseconds kDrainReceiveTimeout{2};
// The drain also stops once it has run this long, and never longer than a twentieth of the
// SDO time-out, so a bus whose traffic never pauses for 2 ms leaves the request nearly all of
// its time-out. Stale frames are those already waiting in the adapter, and they come at once;
// anything later is live traffic that the response filter passes over anyway.
inline constexpr std::chrono::milliseconds kDrainBudget{10};
inline constexpr int kDrainBudgetTimeoutShare = 20;
// Longest attempt window of the resending wait.
inline constexpr std::chrono::milliseconds kResendInterval{250};

inline constexpr std::uint8_t kAbortCommand = 0x80;

struct Multiplexor {
    std::uint16_t index = 0;
    std::uint8_t sub_index = 0;
};

// What a wait accepts: a response whose byte 0 masked with `mask` equals `value`. With a
// multiplexor, only responses and aborts that carry it count; without one, every abort ends
// the wait.
struct ResponseRule {
    std::uint8_t mask = 0xFF;
    std::uint8_t value = 0;
    std::optional<Multiplexor> multiplexor;
};

// An 8-byte request: command byte, multiplexor, then up to 4 bytes from byte 4 on.
SdoRequest make_request(std::uint8_t command, std::uint16_t index, std::uint8_t sub_index,
                        std::span<const std::uint8_t> payload = {});

// now + the client's time-out (never overflowing, never in the past).
TimePoint deadline_after(SdoClient& client, std::chrono::nanoseconds timeout);
inline TimePoint deadline_after(SdoClient& client) {
    return deadline_after(client, client.timeout);
}

// Receives with a 2 ms time-out and discards until the bus reports any error, `limit` is
// reached or the drain's budget has run out; a receive is begun only inside both.
void drain_stale_frames(SdoClient& client, TimePoint limit);

// Sends a request; a failure becomes SdoError::Kind::Can.
SdoResult<void> send_request(SdoClient& client, const SdoRequest& request);

// The single-deadline wait against `deadline`.
SdoResult<SdoRequest> wait_for_response_until(SdoClient& client, TimePoint deadline,
                                              const ResponseRule& rule);
// The single-deadline wait with its deadline taken now: now + the client's time-out.
SdoResult<SdoRequest> wait_for_response(SdoClient& client, const ResponseRule& rule);

// Overall deadline, drain, then request, resent every 250 ms (and on abort 0x05040000) until
// an accepted response or the end of the overall deadline.
SdoResult<SdoRequest> request_with_resend(SdoClient& client, const SdoRequest& request,
                                          const ResponseRule& rule);

// Drain, the expedited download request of 1 to 4 bytes, and a single-deadline wait for 0x60
// with the request's multiplexor.
SdoResult<void> expedited_download(SdoClient& client, std::uint16_t index, std::uint8_t sub_index,
                                   std::span<const std::uint8_t> bytes);

}  // namespace flashnode::core::detail
