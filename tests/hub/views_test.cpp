/*
 * Checks how Views numbers, filters and drops the entries of a machine object's console, events
 * and incidents logs. Tests pass an object to append() and ask since_json() what came after a
 * given number. The counter and the kept entries live in the Views object, so each test makes its
 * own, and the order of calls within a test decides which number an entry gets.
 */
#include "hub/views.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemro::hub {
namespace {

using nlohmann::json;

// A log with a count of zero has no key at all, since the array only comes into being with the
// first push_back on a null value.
json machine(int console, int events, int incidents, const std::string& tag = "") {
  json m = {{"link", "connected"}, {"tag", tag}};
  for (int i = 0; i < console; ++i) m["console"].push_back({{"text", tag + "c" + std::to_string(i)}});
  for (int i = 0; i < events; ++i) m["events"].push_back({{"kind", tag + "e" + std::to_string(i)}});
  for (int i = 0; i < incidents; ++i) m["incidents"].push_back({{"id", i}});
  return m;
}

TEST(Views, NumbersTheEntriesOfTheThreeLogsWithOneCounter) {
  Views views;
  EXPECT_EQ(views.since_json(0), json::parse(R"({"console":[],"events":[],"incidents":[],"seq":0})"));

  const auto events = views.append(machine(2, 1, 1));
  EXPECT_EQ(events, std::vector<json>{json({{"kind", "e0"}})});
  struct Case {
    std::uint64_t since;
    std::size_t console, events, incidents;
  };
  const Case cases[] = {{0, 2, 1, 1}, {1, 1, 1, 1}, {2, 0, 1, 1}, {3, 0, 0, 1}, {4, 0, 0, 0}, {99, 0, 0, 0}};
  for (const auto& c : cases) {
    const json view = views.since_json(c.since);
    EXPECT_EQ(view["console"].size(), c.console) << c.since;
    EXPECT_EQ(view["events"].size(), c.events) << c.since;
    EXPECT_EQ(view["incidents"].size(), c.incidents) << c.since;
    EXPECT_EQ(view["seq"], 4) << c.since;
    EXPECT_EQ(view["link"], "connected") << c.since;
  }
  EXPECT_EQ(views.since_json(1)["console"], json::parse(R"([{"text":"c1"}])"));
  // The stored object keeps its other keys and holds no log of its own.
  EXPECT_EQ(views.machine()["console"], json::array());
}

TEST(Views, StoresAMissingOrMistypedLogAsEmpty) {
  Views views;
  json m = {{"link", "connected"}, {"console", "not an array"}};
  EXPECT_TRUE(views.append(m).empty());
  EXPECT_EQ(views.machine(), json::parse(R"({"link":"connected","console":[],"events":[],"incidents":[]})"));
  EXPECT_EQ(views.counter(), 0u);
}

TEST(Views, KeepsTheNewest4000EntriesWhateverTheirLog) {
  Views views;
  views.append(machine(3000, 0, 0, "old"));
  views.append(machine(0, 1500, 10, "new"));
  const json view = views.since_json(0);
  EXPECT_EQ(view["seq"], 4510);
  EXPECT_EQ(view["console"].size() + view["events"].size() + view["incidents"].size(), Views::kCapacity);
  // Console lines hold numbers 1 to 3000, events 3001 to 4500, incidents 4501 to 4510. The newest
  // 4000 start at 511, which leaves 3000 - 510 = 2490 console lines.
  EXPECT_EQ(view["console"].size(), 2490u);
  EXPECT_EQ(view["console"].front()["text"], "oldc510");
  EXPECT_EQ(views.since_json(4000)["events"].size(), 500u);
}

// A board's long messages (64 KiB each, as the event of an endless line
// would carry) must not hold 4000 of them: the view keeps a few MiB.
TEST(Views, KeepsTheNewestEntriesWithinTheirBytes) {
  Views views;
  const std::string text(64 * 1024, 'C');
  json m = {{"link", "connected"}};
  for (int i = 0; i < 1000; ++i) m["events"].push_back({{"kind", "controller_message"}, {"text", text}});
  views.append(m);
  views.add_event({{"kind", "last"}});
  const json view = views.since_json(0);
  EXPECT_EQ(view["seq"], 1001);
  EXPECT_LE(view["events"].size(), Views::kCapacityBytes / text.size());
  // The quotient counts the text alone; the slack of five leaves room for what an entry costs
  // beyond it.
  EXPECT_GT(view["events"].size(), Views::kCapacityBytes / text.size() - 5);
  EXPECT_LE(view.dump().size(), Views::kCapacityBytes + 4096);
  EXPECT_EQ(view["events"].back()["kind"], "last");
  // Small entries that come later push the big ones out, one for one in bytes.
  views.append(machine(3000, 0, 0, "small"));
  EXPECT_EQ(views.since_json(0)["console"].size(), 3000u);
  EXPECT_LT(views.since_json(0)["events"].size(), Views::kCapacityBytes / text.size());
}

TEST(Views, GoesOnNumberingAcrossAResetWithoutRepeatOrGap) {
  Views views;
  views.append(machine(2, 1, 0, "a"));
  std::uint64_t seen = views.since_json(0)["seq"];
  // Three entries so far make seen 3. The console given to reset is neither shown nor numbered, so
  // the next two entries get 4 and 5.
  views.reset(json{{"link", "connecting"}, {"console", json::array({"dropped"})}});
  json view = views.since_json(seen);
  EXPECT_EQ(view["link"], "connecting");
  EXPECT_EQ(view["console"], json::array());
  EXPECT_EQ(view["seq"], seen);

  views.append(machine(1, 1, 0, "b"));
  view = views.since_json(seen);
  EXPECT_EQ(view["console"], json::parse(R"([{"text":"bc0"}])"));
  EXPECT_EQ(view["seq"], seen + 2);
}

}  // namespace
}  // namespace vemro::hub
