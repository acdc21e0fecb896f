/*
 * Hands stops from the asking thread to one worker thread through a single slot, `asked_`, guarded
 * by `mutex_` together with `quit_`. A newer request overwrites one still waiting, and the
 * destructor joins the worker.
 */
#include "hub/stop_runner.hpp"

#include <utility>

#include "platform/thread.hpp"

namespace vemro::hub {

StopRunner::StopRunner(std::move_only_function<void(const std::string&)> stop) : stop_(std::move(stop)) {
  if (auto started = platform::start_thread("vemro-hub-arret", [this] { run(); })) thread_ = std::move(*started);
}

StopRunner::~StopRunner() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StopRunner::ask(std::string device_name) {
  if (!thread_.joinable()) return stop_(device_name);
  {
    std::lock_guard lock(mutex_);
    asked_ = std::move(device_name);
  }
  wake_.notify_one();
}

void StopRunner::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || asked_; });
    // `asked_` is tested before `quit_`, so a stop still waiting at destruction is carried out
    // first.
    if (!asked_) return;
    const std::string device_name = std::move(*asked_);
    asked_.reset();
    // Unlocked while stopping, so that ask() never waits for a stop to end.
    lock.unlock();
    stop_(device_name);
    lock.lock();
  }
}

}  // namespace vemro::hub
