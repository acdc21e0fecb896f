#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An unbounded first-in first-out channel between threads, shared through
// a pointer by its senders and its one receiver. Sending fails once the
// receiver has gone; receiving ends once every sender has closed it and
// nothing is left.
namespace vemro::duet {

template <class T>
class Channel {
 public:
  // False when the receiver has gone: the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for the next value; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop();
  }

  // Waits at most `timeout`.
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    return pop();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // The senders are done: the receiver ends once the queue is empty.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The receiver is done: later sends fail, queued values are dropped.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace vemro::duet
