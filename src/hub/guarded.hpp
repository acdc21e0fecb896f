#pragma once

#include <mutex>

namespace vemro::hub {

// A value that is only reached under its own mutex: lock() gives a handle
// that holds the mutex for as long as it lives.
//
//   auto service = state.service();   // locked
//   service->clients.clear();
//
// A value that lets go of large things while it is held (take_leftovers())
// has them freed by the handle once the mutex is let go: whoever waits for
// the mutex does not wait for that.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    ~Locked() {
      if constexpr (requires(T & value) { value.take_leftovers(); }) {
        if (!lock_.owns_lock()) return;
        auto leftovers = value_->take_leftovers();
        lock_.unlock();
      }
    }
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;

    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace vemro::hub
