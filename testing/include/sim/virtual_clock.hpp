#pragma once

#include <mutex>

#include "common/clock.hpp"

namespace sim {

// A clock whose time moves only when somebody sleeps on it or advances it, so tests run
// the program's long limits in microseconds. Safe to share between threads.
//
// A thread waiting for another thread's hand-over (wait_until) waits a short real grace period
// for it; when nothing has come by then, the clock runs on to the waiter's deadline, as if the
// wait had lasted that long.
class VirtualClock final : public common::Clock {
  public:
    explicit VirtualClock(time_point start = time_point(std::chrono::hours(1))) : now_(start) {}

    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override { advance(d); }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        if (cv.wait_for(lock, grace_) == std::cv_status::timeout)
            advance_to(deadline);
    }
    // The real time a hand-over wait gives the other thread before virtual time runs on.
    void set_grace(std::chrono::nanoseconds grace) { grace_ = grace; }

    void advance(duration d) {
        if (d <= duration::zero())
            return;
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void advance_to(time_point t) {
        std::lock_guard lock(mutex_);
        if (t > now_)
            now_ = t;
    }
    // Time passed since the clock's start.
    duration elapsed() {
        std::lock_guard lock(mutex_);
        return now_ - start_;
    }

  private:
    std::mutex mutex_;
    std::chrono::nanoseconds grace_ = std::chrono::milliseconds(20);
    time_point now_;
    const time_point start_ = now_;
};

}  // namespace sim
