#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "link/link_error.hpp"

namespace vemro::link {

class Session;

// One operation queued for the session thread, with the slot its answer
// goes to. A call is taken by the session (claim) or given up by its caller
// (abandon), never both: an operation whose caller stopped waiting is
// dropped unrun, so that a user told that the machine does not respond
// never sees the command happen later.
class PendingCall {
 public:
  virtual ~PendingCall() = default;

  // Runs the operation on the session unless the caller gave up; publishes
  // its notices and events before it answers. An operation that succeeded
  // while lines it queued wait to go holds its answer back: true then, and
  // the session gives that answer (release) once they went, or refuses it.
  virtual bool run(Session& session) = 0;
  virtual void release() = 0;
  // Answers without running (cancelled by STOP, link closed), or instead of
  // the answer held back.
  virtual void refuse(LinkError error) = 0;

  // The session takes the call to run it; false when the caller gave up.
  bool claim() { return exchange(kWaiting, kTaken); }
  // The caller gives up; false when the session has already taken it.
  bool abandon() { return exchange(kWaiting, kAbandoned); }

 private:
  static constexpr std::uint8_t kWaiting = 0, kTaken = 1, kAbandoned = 2;
  bool exchange(std::uint8_t from, std::uint8_t to) { return stage_.compare_exchange_strong(from, to); }
  std::atomic<std::uint8_t> stage_{kWaiting};
};

// When a call that queues lines answers: once its first line has gone to
// the controller (a user's command, whose caller must not be told it
// succeeded while its lines wait behind others for an answer that may
// never come; they are given up after a while), or as soon as they are
// queued (a probing run's next line, which waits behind the run's own
// lines and whose run follows it by its answers; a stop, or a job's lines,
// which must go however late).
enum class Answered : std::uint8_t { OnceLinesGo, OnceQueued };

template <class T>
class TypedCall final : public PendingCall {
 public:
  using Result = std::expected<T, LinkError>;
  using Operation = std::move_only_function<Result(Session&)>;

  TypedCall(Operation operation, Answered answered) : operation_(std::move(operation)), answered_when_(answered) {}

  bool run(Session& session) override;  // defined in session.hpp
  // The operation succeeded and its lines wait to go: the answer is held
  // until they go (release) or are dropped (refuse).
  void hold(Result result) {
    held_.emplace(std::move(result));
    std::lock_guard lock(mutex_);
    lines_waiting_ = true;
    answered_.notify_all();
  }
  void release() override {
    if (held_) answer(std::move(*std::exchange(held_, std::nullopt)));
  }
  void refuse(LinkError error) override { answer(std::unexpected(std::move(error))); }

  // The answer, or NotResponding when none came within `timeout` and the
  // session had not taken the call; once taken, the answer is waited for.
  Result wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!await(lock, timeout, [&] { return answer_.has_value(); })) {
      return std::unexpected(LinkError::of(LinkError::NotResponding));
    }
    return std::move(*answer_);
  }

  // The same, up to the moment the operation has run: none when it
  // succeeded and its answer is held while its lines wait to go (wait()
  // then gives it, once they went or were dropped).
  std::optional<Result> wait_run(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!await(lock, timeout, [&] { return answer_.has_value() || lines_waiting_; })) {
      return Result(std::unexpected(LinkError::of(LinkError::NotResponding)));
    }
    if (!answer_) return std::nullopt;
    return std::move(*answer_);
  }

 private:
  // Waits until `ready`: false when it was not within `timeout` and the
  // session had not taken the call; once taken, it is waited for.
  template <class Ready>
  bool await(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready) {
    if (answered_.wait_for(lock, timeout, ready)) return true;
    if (abandon()) return false;
    answered_.wait(lock, ready);
    return true;
  }

  // The first answer counts.
  void answer(Result result) {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_.emplace(std::move(result));
    answered_.notify_all();
  }

  Operation operation_;
  Answered answered_when_;
  std::optional<Result> held_;  // only the session thread touches it
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Result> answer_;
  bool lines_waiting_ = false;  // held while its lines wait
};

// A call and the STOP count read when it was made; without a call, the
// request asks the session to close. A request dropped unanswered answers
// Closed, as a reply channel whose sender vanished.
class SessionRequest {
 public:
  SessionRequest(std::shared_ptr<PendingCall> call, std::uint64_t stop_stamp)
      : call_(std::move(call)), stop_stamp_(stop_stamp) {}
  static SessionRequest close() { return SessionRequest(nullptr, 0); }

  SessionRequest(SessionRequest&&) noexcept = default;
  SessionRequest& operator=(SessionRequest&& other) noexcept {
    drop();
    call_ = std::move(other.call_);
    stop_stamp_ = other.stop_stamp_;
    return *this;
  }
  ~SessionRequest() { drop(); }

  bool is_close() const { return call_ == nullptr; }
  std::uint64_t stop_stamp() const { return stop_stamp_; }
  // The call, taken out of the request.
  std::shared_ptr<PendingCall> take_call() { return std::move(call_); }

 private:
  void drop() {
    if (call_) std::exchange(call_, nullptr)->refuse(LinkError::of(LinkError::Closed));
  }

  std::shared_ptr<PendingCall> call_;
  std::uint64_t stop_stamp_ = 0;
};

// The unbounded queue from the link's callers to its session thread.
class RequestChannel {
 public:
  // False once the session has ended: the request is dropped (and answers
  // Closed).
  bool send(SessionRequest request);
  std::optional<SessionRequest> try_receive();
  // The session has ended: requests still queued answer Closed, later
  // sends fail.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<SessionRequest> queue_;
  bool receiver_gone_ = false;
};

}  // namespace vemro::link
