#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace common {

// Every deadline, pause and retry in the program reads time through this seam, so that
// tests can run the protocol's long limits (30 s, 120 s) in virtual time.
class Clock {
  public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;

    // Blocks on `cv` (with `lock` held, as std::condition_variable wants it) until notified or
    // until this clock reaches `deadline`. It may return early; callers re-check their
    // condition and the time. A thread that waits for another thread's hand-over waits here, so
    // that a virtual clock can let its time run on while nothing arrives.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            time_point deadline) = 0;
};

class SteadyClock final : public Clock {
  public:
    time_point now() override {
        return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
    }
    void sleep_for(duration d) override {
        if (d > duration::zero())
            std::this_thread::sleep_for(d);
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        cv.wait_until(lock, deadline);
    }
};

// The process-wide monotonic clock. It holds no state, so sharing it is harmless.
inline Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

// The longest duration that can still be added to any "now" of a steady clock without
// overflow (about 146 years); user-given time-outs are clamped to it.
inline constexpr Clock::duration max_wait = Clock::duration::max() / 2;

inline Clock::duration clamp_wait(Clock::duration d) {
    return d > max_wait ? max_wait : d;
}

// A time-out given in milliseconds, clamped so that now + time-out cannot overflow.
inline Clock::duration milliseconds_clamped(std::uint64_t ms) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(max_wait).count());
    return ms >= limit ? max_wait : Clock::duration(std::chrono::milliseconds(ms));
}

// Time left until deadline, never negative.
inline Clock::duration time_left(Clock& clock, Clock::time_point deadline) {
    const Clock::time_point n = clock.now();
    return deadline > n ? deadline - n : Clock::duration::zero();
}

}  // namespace common
