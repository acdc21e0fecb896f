#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vemro::machine {

// Levels of a notice, as the console shows them.
enum NoticeLevel : std::uint8_t {
  kNoticeSent = 0,      // a line that was sent
  kNoticeReceived = 1,  // a line that was received
  kNoticeInfo = 2,
  kNoticeWarning = 3,
};

struct Notice {
  std::string text;
  std::uint8_t level = kNoticeInfo;
  bool operator==(const Notice&) const = default;
};

// The notices of one machine: the newest 2000, with a running count of every
// notice ever queued so that an owner that polls now and then can tell which
// entries it has not seen yet (and how many it missed).
//
// A notice keeps at most its first kMaxText bytes, cut on a character and
// ended with "…": a board's line of tens of kilobytes (one that never ends
// until the reader cuts it) would otherwise be copied whole into every
// console that holds it, the hub's views included, for each such line.
class NoticeRing {
 public:
  static constexpr std::size_t kCapacity = 2000;
  static constexpr std::size_t kMaxText = 1024;

  void push(std::uint8_t level, std::string text);

  const std::deque<Notice>& entries() const { return entries_; }
  std::uint64_t emitted() const { return emitted_; }

  // The entries queued after the owner had seen `seen` of them: the last
  // min(size, emitted - seen) entries, oldest first.
  std::vector<Notice> since(std::uint64_t seen) const;

 private:
  std::deque<Notice> entries_;
  std::uint64_t emitted_ = 0;
};

}  // namespace vemro::machine
