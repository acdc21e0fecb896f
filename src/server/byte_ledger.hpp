#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

// The memory that the server's connections hold, counted against one
// bound: the heads and bodies of requests still being read, and the
// answers not yet written. Each connection holds a charge that follows its
// memory and is given back when the connection closes. Memory that a peer
// makes the server take (a body that grows) is counted before it is taken
// and only while it fits under the bound; memory the hub has already taken
// (an answer) is counted whatever the bound, and the reader of the waiting
// connections then closes connections until it fits again.
namespace vemro::http_server {

class ByteLedger {
  struct State {
    explicit State(std::size_t limit) : bound(limit) {}
    const std::size_t bound;
    std::atomic<std::size_t> held{0};
    // The largest growth refused since the last look at what to free.
    std::atomic<std::size_t> wanted{0};
    // The bytes given back since the last look at them.
    std::atomic<std::size_t> released{0};
  };

 public:
  // The bytes one connection holds.
  class Charge {
   public:
    explicit Charge(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { set(0); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Counts `bytes` in place of what was counted, if the whole stays
    // within the bound; else nothing changes and the growth is remembered
    // as wanted.
    bool grow_to(std::size_t bytes);
    // Counts `bytes` in place of what was counted, whatever the bound.
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit ByteLedger(std::size_t bound) : state_(std::make_shared<State>(bound)) {}

  Charge open() { return Charge(state_); }
  std::size_t held() const { return state_->held.load(); }
  std::size_t bound() const { return state_->bound; }
  bool over() const { return held() > bound(); }
  // The bytes to free so that everything held, and the largest growth
  // refused since the last call, fit under the bound.
  std::size_t take_excess();
  // The bytes given back since the last call to take_released.
  std::size_t released() const { return state_->released.load(); }
  std::size_t take_released() { return state_->released.exchange(0); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vemro::http_server
