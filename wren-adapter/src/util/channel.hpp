#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.hpp"

namespace wren::adapter::util {

// A multi-producer, single-consumer queue between threads: the I/O threads hand received
// frames and their last status to the adapter through one, and the adapter hands outgoing
// records to its I/O thread through another. A channel is bounded (a non-waiting put fails when
// it is full) or unbounded. Once every sender is gone, the receiver still takes every queued
// item first and only then sees the channel as closed; once the receiver is gone, every put
// fails as closed.

enum class SendError { Full, Closed };
enum class RecvError { Timeout, Closed };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
struct Channel;
template <class T>
Channel<T> make_unbounded_channel();
template <class T>
Channel<T> make_bounded_channel(std::size_t capacity);

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Puts `item` without waiting. Full: a bounded channel holds `capacity` items. Closed: the
    // receiver is gone (or this sender was reset).
    std::expected<void, SendError> try_send(T item) {
        if (!state_)
            return std::unexpected(SendError::Closed);
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return std::unexpected(SendError::Closed);
            if (state_->capacity != 0 && state_->items.size() >= state_->capacity)
                return std::unexpected(SendError::Full);
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return {};
    }

    // How many items wait for the receiver now.
    std::size_t queued() const {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The most items the channel holds; 0 for an unbounded channel.
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

    // Whether the receiver is still there to take items.
    bool receiver_alive() const {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    // Gives up this sender; the last one gone closes the channel for the receiver.
    void reset() {
        if (!state_)
            return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last)
            state_->ready.notify_all();
        state_.reset();
    }

  private:
    friend Channel<T> make_unbounded_channel<T>();
    friend Channel<T> make_bounded_channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Takes the next item without waiting: Timeout when none is queued, Closed when none is
    // queued and every sender is gone.
    std::expected<T, RecvError> try_recv() {
        if (!state_)
            return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits until an item comes, the channel closes, or `clock` reaches `deadline`.
    std::expected<T, RecvError> recv_until(common::Clock& clock,
                                           common::Clock::time_point deadline) {
        if (!state_)
            return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto taken = take_locked();
            if (taken || taken.error() == RecvError::Closed)
                return taken;
            if (clock.now() >= deadline)
                return std::unexpected(RecvError::Timeout);
            clock.wait_until(state_->ready, lock, deadline);
        }
    }

    // Gives up the receiver: queued items are dropped and every later put fails as closed.
    void reset() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_.reset();
    }

  private:
    friend Channel<T> make_unbounded_channel<T>();
    friend Channel<T> make_bounded_channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::expected<T, RecvError> take_locked() {
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }
        if (state_->senders == 0)
            return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Timeout);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// A channel that takes any number of items.
template <class T>
Channel<T> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `capacity` (at least 1) items at a time.
template <class T>
Channel<T> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wren::adapter::util
