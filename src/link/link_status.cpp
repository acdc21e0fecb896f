/*
 * Keeps the published state beside two bounded rings, and hands each reader the state with the
 * notices and events not yet given out.
 */
#include "link/link_status.hpp"

#include <algorithm>
#include <iterator>

namespace vemro::link {

void StatusBoard::push_notice(Notice notice) {
  notices_.push_back(std::move(notice));
  ++notices_pushed_;
  while (notices_.size() > kNoticeCapacity) notices_.pop_front();
}

void StatusBoard::push_event(LinkEvent event) {
  events_.push_back(std::move(event));
  while (events_.size() > kEventCapacity) events_.pop_front();
}

LinkStatus StatusBoard::take_copy() {
  LinkStatus copy = state_;
  // Read notices stay in the ring, so the counters tell which are new: after 2500 pushes since the
  // last copy, the 2000 still held are returned.
  const std::uint64_t unread = std::min<std::uint64_t>(notices_pushed_ - notices_read_, notices_.size());
  copy.console.assign(notices_.end() - static_cast<std::ptrdiff_t>(unread), notices_.end());
  notices_read_ = notices_pushed_;
  copy.events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return copy;
}

}  // namespace vemro::link
