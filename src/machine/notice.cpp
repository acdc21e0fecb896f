/*
 * Stores notices with long text cut and the oldest dropped, and uses the running count to pick out
 * unseen ones.
 */
#include "machine/notice.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace vemro::machine {

void NoticeRing::push(std::uint8_t level, std::string text) {
  if (text.size() > kMaxText) {
    text.resize(base::first_bytes(text, kMaxText).size());
    text += "…";
  }
  entries_.push_back(Notice{std::move(text), level});
  ++emitted_;
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<Notice> NoticeRing::since(std::uint64_t seen) const {
  const std::uint64_t fresh = emitted_ > seen ? emitted_ - seen : 0;
  // With 2500 emitted and 400 seen, 2100 are fresh but only the 2000 kept are returned.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(fresh, entries_.size()));
  return {entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end()};
}

}  // namespace vemro::machine
