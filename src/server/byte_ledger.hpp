#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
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
    // Called as they pass `much` (set before any charge is opened).
    std::size_t much = 0;
    std::function<void()> on_much_released;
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
    bool grow_to(std::size_t bytes) { return grow(bytes, true); }
    // The same for memory that is done without when there is no room: a
    // refusal is not remembered.
    bool grow_to_if_room(std::size_t bytes) { return grow(bytes, false); }
    // Counts `bytes` in place of what was counted, whatever the bound.
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    bool grow(std::size_t bytes, bool wanted);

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
  // Calls `call` on the thread that gives bytes back whenever those given
  // back since the last call to take_released come to `bytes` or more:
  // whoever gives the memory back to the system is woken for it. Before
  // any charge is opened.
  void on_much_released(std::size_t bytes, std::function<void()> call) {
    state_->much = bytes;
    state_->on_much_released = std::move(call);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vemro::http_server
