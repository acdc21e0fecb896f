/*
 * Checks what StatusBoard hands out: notices and events pushed since the last take_copy come with
 * the next copy and with no later one. A backlog nobody reads is cut from its oldest end, with
 * separate limits for notices and events.
 */
#include "link/link_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemro::link {
namespace {

std::vector<std::string> texts(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.text);
  return out;
}

TEST(StatusBoard, EachCopyTakesTheNewNoticesAndAllEventsOnce) {
  StatusBoard board;
  board.push_notice({"a", 2});
  board.push_event(link_event::Closed{});
  auto first = board.take_copy();
  EXPECT_EQ(texts(first.console), std::vector<std::string>{"a"});
  EXPECT_EQ(first.events.size(), 1u);
  board.push_notice({"b", 3});
  auto second = board.take_copy();
  EXPECT_EQ(texts(second.console), std::vector<std::string>{"b"});
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(board.take_copy().console.empty());
}

TEST(StatusBoard, UnreadNoticesAndEventsKeepOnlyTheNewest) {
  struct Case {
    int pushed;
    std::size_t console;
    int first;  // number of the oldest notice kept
  };
  // Both sides of the 2000-notice limit: 2500 pushed lose numbers 0 to 499, so the oldest kept is
  // 500, while 2000 and 1999 lose none.
  constexpr Case kCases[] = {{2500, 2000, 500}, {2000, 2000, 0}, {1999, 1999, 0}};
  for (const auto& c : kCases) {
    StatusBoard board;
    for (int i = 0; i < c.pushed; ++i) {
      board.push_notice({std::to_string(i), 2});
      board.push_event(link_event::JournalError{std::to_string(i)});
    }
    const auto copy = board.take_copy();
    ASSERT_EQ(copy.console.size(), c.console) << c.pushed;
    for (std::size_t i = 0; i < copy.console.size(); ++i) {
      ASSERT_EQ(copy.console[i].text, std::to_string(c.first + static_cast<int>(i))) << c.pushed;
    }
    // Events stop at 1000: after 2500 pushes the oldest left is number 1500. Taking the minimum
    // also keeps the unsigned subtraction below from wrapping.
    const std::size_t events = std::min(c.pushed, 1000);
    ASSERT_EQ(copy.events.size(), events);
    EXPECT_EQ(std::get<link_event::JournalError>(copy.events.front()).text, std::to_string(c.pushed - events));
    // The total counts dropped notices too, and taking a copy does not reset it.
    EXPECT_EQ(board.notices_pushed(), static_cast<std::uint64_t>(c.pushed));
  }
}

}  // namespace
}  // namespace vemro::link
