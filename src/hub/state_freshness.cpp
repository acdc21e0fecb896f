#include "hub/state_freshness.hpp"

namespace vemro::hub {

void StateFreshness::await(const link::Link& link, std::uint64_t publication, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto fresh = [&] { return link_ != &link || publication_ >= publication; };
  if (fresh()) return;
  turn_wanted_ = true;
  wanted_.notify_one();
  stored_.wait_for(lock, limit, fresh);
}

void StateFreshness::stored(const link::Link* link, std::uint64_t publication) {
  {
    std::lock_guard lock(mutex_);
    link_ = link;
    publication_ = publication;
  }
  stored_.notify_all();
}

void StateFreshness::sleep(std::chrono::milliseconds turn) {
  std::unique_lock lock(mutex_);
  // A wish made during the turn just ended wants the next one at once: that
  // turn's build may have copied the state before the answer.
  wanted_.wait_for(lock, turn, [&] { return turn_wanted_; });
  turn_wanted_ = false;
}

}  // namespace vemro::hub
