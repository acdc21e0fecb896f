#include "json/budget.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/content.hpp"
#include "json/fixture.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace vemro::json::testing {
namespace {

// `count` copies of `item`, as a JSON array.
std::string array_of(std::string_view item, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

TEST(JsonBudget, StopsATreeAtTheFirstPieceThatDoesNotFit) {
  const std::string empties = array_of("[]", 1000);
  const std::string long_texts = array_of('"' + std::string(1000, 'a') + '"', 10);
  struct Case {
    std::string_view text;
    std::size_t limit;
    // Fits: what the tree holds at least, counted. Does not fit: 0.
    std::size_t at_least;
  };
  const Case cases[] = {
      // An empty array costs 16 bytes of its parent's and a block of its
      // own: far more than its 3 bytes of text.
      {empties, 2 * empties.size(), 0},
      {empties, 200'000, 1000 * (16 + 32)},
      // Long texts cost about their bytes.
      {long_texts, 2 * long_texts.size(), 10 * 1001},
      {R"({"a": 1, "b": {"c": [true, null]}})", 1024, 3 * 32},
      {R"({"a": 1, "b": {"c": [true, null]}})", 64, 0},
  };
  for (const Case& c : cases) {
    Budget budget(c.limit);
    const Budget::Use in_force(budget);
    const auto tree = parse_value(c.text);
    EXPECT_LE(budget.taken(), c.limit);
    if (c.at_least > 0) {
      ASSERT_TRUE(tree) << c.text.substr(0, 40) << ": " << tree.error().text();
      EXPECT_GE(budget.taken(), c.at_least) << c.text.substr(0, 40);
      EXPECT_EQ(budget.refusal(), Budget::Refusal::none);
    } else {
      ASSERT_FALSE(tree) << c.text.substr(0, 40);
      EXPECT_EQ(tree.error().kind, ErrorKind::too_large);
      EXPECT_TRUE(tree.error().positioned);
      EXPECT_EQ(tree.error().message, "too large to read: more than " + std::to_string(c.limit) + " bytes to hold");
      EXPECT_EQ(budget.refusal(), Budget::Refusal::limit);
    }
  }
  // Without a budget in force nothing is bounded.
  EXPECT_TRUE(parse_value(empties));
}

TEST(JsonBudget, TypedReadingsCountWhatTheyBuildToo) {
  // From text and from a tree alike: list elements, texts, map entries and
  // the content held for a tagged part.
  const std::string spots = R"({"spots": )" + array_of(R"({"name": "p", "x": 1, "y": 2})", 400) + "}";
  const std::string texts = R"({"name": ")" + std::string(5000, 'n') + R"(", "gcode": {"a": ")" +
                            std::string(5000, 'g') + R"("}, "link": {"type": "tcp", "host": ")" +
                            std::string(5000, 'h') + R"(", "port": 23}})";
  for (const std::string& text : {spots, texts}) {
    const auto tree = parse_value(text);
    ASSERT_TRUE(tree);
    Budget enough(1 << 20);
    {
      const Budget::Use in_force(enough);
      ASSERT_TRUE(read_text(text, machine_record()));
    }
    Budget from_tree(1 << 20);
    {
      const Budget::Use in_force(from_tree);
      ASSERT_TRUE(read_value(*tree, machine_record()));
    }
    EXPECT_GE(enough.taken(), text.size() / 2) << text.substr(0, 20);
    EXPECT_GE(from_tree.taken(), text.size() / 2) << text.substr(0, 20);

    Budget short_one(text.size() / 4);
    const Budget::Use in_force(short_one);
    const auto read = read_text(text, machine_record());
    ASSERT_FALSE(read) << text.substr(0, 20);
    EXPECT_EQ(read.error().kind, ErrorKind::too_large);
    EXPECT_TRUE(read.error().positioned);
    EXPECT_EQ(read_value(*tree, machine_record()).error().kind, ErrorKind::too_large);
  }
}

// What reading `text` comes to under a budget of `limit`: the error's
// text, or "" when it was read; both roads that skip a key nobody reads,
// a body's members and a record, must come to the same.
std::string read_skipping(std::string_view text, std::size_t limit, std::size_t& taken) {
  static constexpr std::string_view kKept[] = {"name"};
  Budget members_budget(limit);
  Budget record_budget(limit);
  std::string body(text);
  Result<Value> members;
  Result<Machine> record;
  {
    const Budget::Use in_force(members_budget);
    members = parse_members(body, {.kept = kKept});
  }
  {
    const Budget::Use in_force(record_budget);
    record = read_text(text, machine_record());
  }
  EXPECT_EQ(members.has_value(), record.has_value()) << text.substr(0, 40);
  EXPECT_LE(members_budget.taken(), limit);
  EXPECT_LE(record_budget.taken(), limit);
  // The record keeps nothing but a short name: what it took is the skip's.
  taken = record_budget.taken();
  if (members) return "";
  EXPECT_EQ(members.error().text(), record.error().text());
  EXPECT_EQ(members.error().kind == ErrorKind::too_large, members_budget.refusal() == Budget::Refusal::limit);
  return members.error().text();
}

TEST(JsonBudget, ASkippedValueCountsWhatItKeepsOfItsNesting) {
  constexpr std::size_t kDepth = 100'000;
  const auto repeated = [](std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  const auto wrapped = [](const std::string& value) { return R"({"skipped": )" + value + R"(, "name": "X"})"; };
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string objects = repeated(R"({"k":)", kDepth) + "0" + std::string(kDepth, '}');
  const std::string mixed = repeated(R"([{"k":)", kDepth / 2) + "0" + repeated("}]", kDepth / 2);
  const std::string unclosed = std::string(kDepth, '[');
  const std::string too_large = "too large to read: more than 4096 bytes to hold at line 1 column ";
  struct Case {
    std::string text;
    std::string small_budget;   // what 4 KiB gives
    std::string enough_budget;  // what 64 KiB gives
  };
  const Case cases[] = {
      // About 8,000 levels fit in 4 KiB.
      {wrapped(arrays), too_large + "8269", ""},
      {wrapped(objects), too_large + "41293", ""},
      {wrapped(mixed), too_large + "24781", ""},
      {R"({"skipped": )" + unclosed, too_large + "8269", "EOF while parsing a list at line 1 column 100012"},
  };
  for (const Case& c : cases) {
    std::size_t taken = 0;
    EXPECT_EQ(read_skipping(c.text, 4096, taken), c.small_budget);
    EXPECT_EQ(read_skipping(c.text, 64 * 1024, taken), c.enough_budget);
    // A bit a level, in blocks of words that double.
    EXPECT_GE(taken, kDepth / 8);
    EXPECT_LE(taken, kDepth / 2);
  }
  // Shallow values cost nothing, however many: no more than a number.
  std::size_t number = 0;
  std::size_t shallow = 0;
  EXPECT_EQ(read_skipping(wrapped("0"), 1024, number), "");
  EXPECT_EQ(read_skipping(wrapped("[" + repeated(R"([{"a": [1, {"b": []}]}],)", 2000) + "0]"), 1024, shallow), "");
  EXPECT_EQ(shallow, number);
}

TEST(JsonBudget, ASkippedValueClosesEachLevelWithItsOwnBracket) {
  // An object deep among arrays: its level is remembered past deeper ones.
  const std::string inner = std::string(70, '[') + std::string(70, ']');
  const std::string skipped = std::string(130, '[') + R"({"k": )" + inner;
  std::size_t taken = 0;
  EXPECT_EQ(read_skipping(R"({"skipped": )" + skipped + "}" + std::string(130, ']') + R"(, "name": "X"})", 1 << 20,
                          taken),
            "");
  EXPECT_EQ(read_skipping(R"({"skipped": )" + skipped + "]" + std::string(130, ']') + "}", 1 << 20, taken),
            "expected `,` or `}` at line 1 column 289");
  EXPECT_EQ(read_skipping(R"({"skipped": )" + skipped + "}" + std::string(129, ']') + "}}", 1 << 20, taken),
            "expected `,` or `]` at line 1 column 419");
}

TEST(JsonBudget, AKeyWithEscapesCountsItsDecodedText) {
  std::string escaped;
  for (int i = 0; i < 20'000; ++i) escaped += "\\u0041";
  // The key of a skipped member, and a text of the wrong kind, whose value
  // the error shows.
  const std::string key = R"({")" + escaped + R"(": 1, "name": "X"})";
  const std::string wrong_kind = R"({"s_max": ")" + escaped + R"(", "name": "X"})";
  std::size_t taken = 0;
  EXPECT_EQ(read_skipping(key, 8 * 1024, taken), "too large to read: more than 8192 bytes to hold at line 1 column 2");
  EXPECT_EQ(read_skipping(key, 1 << 20, taken), "");
  // Its room is made to its text, which no escape makes shorter.
  EXPECT_GE(taken, 20'000u);
  EXPECT_LE(taken, escaped.size() + 1024);
  for (const std::size_t limit : {std::size_t{8 * 1024}, std::size_t{1} << 20}) {
    Budget budget(limit);
    const Budget::Use in_force(budget);
    const auto read = read_text(wrong_kind, machine_record());
    ASSERT_FALSE(read);
    if (limit == 8 * 1024) {
      EXPECT_EQ(read.error().kind, ErrorKind::too_large);
    } else {
      EXPECT_EQ(read.error().text(), "invalid type: string \"" + std::string(20'000, 'A') +
                                         "\", expected f64 at line 1 column 120012");
      EXPECT_GE(budget.taken(), 20'000u);
    }
  }
}

TEST(JsonBudget, ATaggedPartCountsTheEntriesItHolds) {
  std::string link = R"({"link": {"type": "tcp", "host": "h", "port": 23)";
  constexpr int kEntries = 2000;
  for (int i = 0; i < kEntries; ++i) link += R"(, "k)" + std::to_string(i) + R"(": 0)";
  link += "}}";
  const auto tree = parse_value(link);
  ASSERT_TRUE(tree);
  // Each entry held: its key and a slot of content, before any text.
  const std::size_t held = kEntries * (sizeof(std::string) + sizeof(Content));
  for (const bool from_tree : {false, true}) {
    Budget budget(1 << 22);
    {
      const Budget::Use in_force(budget);
      const auto read = from_tree ? read_value(*tree, machine_record()) : read_text(link, machine_record());
      ASSERT_TRUE(read) << read.error().text();
    }
    EXPECT_GE(budget.taken(), held) << from_tree;
    Budget short_one(held / 2);
    const Budget::Use in_force(short_one);
    const auto read = from_tree ? read_value(*tree, machine_record()) : read_text(link, machine_record());
    ASSERT_FALSE(read) << from_tree;
    EXPECT_EQ(read.error().kind, ErrorKind::too_large) << from_tree;
  }
}

// Grants in steps of 1 KiB, and no more than `most`, as a budget that
// reserves what it counts elsewhere does.
class Stepped final : public Budget {
 public:
  Stepped(std::size_t limit, std::size_t most) : Budget(limit), most_(most) {}
  std::vector<std::size_t> asked;

 protected:
  std::size_t grant(std::size_t total) override {
    asked.push_back(total);
    const std::size_t stepped = (total + 1023) / 1024 * 1024;
    return stepped <= most_ ? stepped : 0;
  }

 private:
  std::size_t most_;
};

TEST(JsonBudget, AsksForMoreOnlyPastWhatWasGranted) {
  Stepped budget(1 << 20, 8 * 1024);
  const Budget::Use in_force(budget);
  EXPECT_TRUE(budget.take(1000));
  EXPECT_TRUE(budget.take(24));
  EXPECT_EQ(budget.asked, std::vector<std::size_t>{1000});
  EXPECT_TRUE(budget.take(1));
  EXPECT_EQ(budget.asked, (std::vector<std::size_t>{1000, 1025}));

  const auto tree = parse_value(array_of("[]", 1000));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind, ErrorKind::too_large);
  EXPECT_EQ(budget.refusal(), Budget::Refusal::grant);
  EXPECT_LE(budget.taken(), 8u * 1024);
  // A piece past the limit is refused without asking.
  const std::size_t asked = budget.asked.size();
  EXPECT_FALSE(budget.take(2u << 20));
  EXPECT_EQ(budget.refusal(), Budget::Refusal::limit);
  EXPECT_EQ(budget.asked.size(), asked);
}

TEST(JsonBudget, OneInForcePerThreadAndTheOneBeforeComesBack) {
  Budget outer(100);
  Budget inner(100);
  EXPECT_EQ(Budget::in_force(), nullptr);
  {
    const Budget::Use first(outer);
    {
      const Budget::Use second(inner);
      EXPECT_EQ(Budget::in_force(), &inner);
      EXPECT_TRUE(charge(60));
    }
    EXPECT_EQ(Budget::in_force(), &outer);
    EXPECT_TRUE(charge(60));
    EXPECT_FALSE(charge(60));
  }
  EXPECT_EQ(Budget::in_force(), nullptr);
  EXPECT_TRUE(charge(1'000'000));
  EXPECT_EQ(inner.taken(), 60u);
  EXPECT_EQ(outer.taken(), 60u);
}

}  // namespace
}  // namespace vemro::json::testing
