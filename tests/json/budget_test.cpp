#include "json/budget.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
