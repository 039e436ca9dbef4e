#pragma once

#include <mutex>

#include "common/clock.hpp"

namespace sim {

// A clock whose time moves only when somebody sleeps on it or advances it, so tests run
// the program's long limits in microseconds. Safe to share between threads.
class VirtualClock final : public common::Clock {
  public:
    explicit VirtualClock(time_point start = time_point(std::chrono::hours(1))) : now_(start) {}

    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override { advance(d); }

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
    time_point now_;
    const time_point start_ = now_;
};

}  // namespace sim
