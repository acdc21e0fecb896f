#pragma once

#include <mutex>

namespace vemro::hub {

// A value that is only reached under its own mutex: lock() gives a handle
// that holds the mutex for as long as it lives.
//
//   auto service = state.service();   // locked
//   service->clients.clear();
template <class T>
class Guarded {
 public:
  class Locked {
   public:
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
