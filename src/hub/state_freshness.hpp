#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vemro::link {
class Link;
}

namespace vemro::hub {

// How new the stored machine object is: whose link's state the main loop
// built it from, and from which of its publications (Link::publications,
// read before the build). A command's answer waits here until the object
// stored is at least as new as the state the link had published when it
// answered the command, so that a status read right after the answer shows
// what the command began (a homing search, a job); it wakes the main loop
// for that instead of waiting for its next turn. The main loop stays the
// one builder of the object; status and view read only what it stored.
class StateFreshness {
 public:
  // The longest an answer waits: a main loop held up (by a command that
  // holds the station, by a profile change) must not hold the answers.
  static constexpr std::chrono::milliseconds kWaitLimit{250};

  // A request thread, once `link` answered its command: returns when the
  // object stored was built from `publication` or a later one of `link`,
  // or from no state of `link` (it has left the slot, or the loop has not
  // shown it yet), or after `limit`.
  void await(const link::Link& link, std::uint64_t publication, std::chrono::milliseconds limit = kWaitLimit);

  // The main loop: the object now stored was built from `link`'s state
  // after its count read `publication`; none: it shows no link's state.
  void stored(const link::Link* link, std::uint64_t publication);
  // The main loop, between two turns: sleeps `turn`, or less when an
  // answer waits for a newer object.
  void sleep(std::chrono::milliseconds turn);

 private:
  std::mutex mutex_;
  std::condition_variable stored_;
  std::condition_variable wanted_;
  const link::Link* link_ = nullptr;
  std::uint64_t publication_ = 0;
  bool turn_wanted_ = false;
};

}  // namespace vemro::hub
