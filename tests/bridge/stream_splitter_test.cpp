/*
 * Checks that a byte stream is cut into real-time bytes, text lines and file frames, listed in the
 * order in which they are completed. A StreamSplitter holds unfinished input between calls, so the
 * table test builds a new one for each case, while the tests of carry-over feed one splitter piece
 * by piece. Expected items are compared as whole lists, order included.
 */
#include "bridge/stream_splitter.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemro::bridge {
namespace {

using Items = std::vector<StreamItem>;

StreamItem rt(unsigned char byte) { return StreamItem{StreamItem::RealTime{byte}}; }
StreamItem line(std::string text) { return StreamItem{StreamItem::Line{std::move(text)}}; }
StreamItem file(std::string name, std::string content) {
  return StreamItem{StreamItem::File{std::move(name), std::move(content)}};
}

TEST(StreamSplitter, CutsLinesAndRealTimeBytes) {
  struct Case {
    std::string bytes;
    Items expected;
  };
  // A real-time byte leaves ahead of the line it interrupts, so G1?X1 gives ? and then G1X1.
  // Quotes keep such bytes as text, but an unclosed quote ends at the newline. In a frame, \x1f
  // parts the name from a decimal length; a missing, unreadable or overflowing length counts as 0,
  // and what follows the header is read as ordinary lines.
  const Case cases[] = {
      {"G1 X1\r\n", {line("G1 X1")}},
      {"G1?X1\n", {rt('?'), line("G1X1")}},
      {"M117 \"a!b?\"\n", {line("M117 \"a!b?\"")}},
      {"M117 \"open!\nX?\n", {line("M117 \"open!"), rt('?'), line("X")}},
      {"   \r\n", {}},
      {"\xC3\xA9\n", {rt(0xC3), rt(0xA9)}},
      {"M117 \"\xC3\xA9\"\n", {line("M117 \"\xC3\xA9\"")}},
      {"\x18\x19!~", {rt(0x18), rt(0x19), rt('!'), rt('~')}},
      {std::string("\x02job.gcode\x1f"
                   "3\nabc"),
       {file("job.gcode", "abc")}},
      {std::string("\x02job\x1f"
                   "0\nG0\n"),
       {file("job", ""), line("G0")}},
      {std::string("\x02noseparator\nG0\n"), {file("noseparator", ""), line("G0")}},
      {std::string("\x02job\x1fthree\nG0\n"), {file("job", ""), line("G0")}},
      {std::string("\x02job\x1f"
                   "99999999999999999999999\nG0\n"),
       {file("job", ""), line("G0")}},
      {std::string("\x02job\x1f"
                   "3\n\n\x02?"),
       {file("job", std::string("\n\x02?"))}},
      {std::string("G1\x02job\x1f"
                   "1\nx X1\n"),
       {file("job", "x"), line("G1 X1")}},
  };
  for (const auto& c : cases) {
    StreamSplitter splitter;
    EXPECT_EQ(split_outgoing(splitter, c.bytes), c.expected) << c.bytes;
  }
}

TEST(StreamSplitter, KeepsItsStateAcrossCalls) {
  StreamSplitter splitter;
  EXPECT_TRUE(splitter.split("G1 X1").empty());
  EXPECT_EQ(splitter.split("\n"), Items{line("G1 X1")});

  const std::string frame = encode_file_frame("job.gcode", "G0 X1\nG1 Y2\n");
  // With the header form used above, \x02job.gcode\x1f12\n is 14 bytes: the first cut falls inside
  // the name, the second, at 17, three bytes into the content.
  EXPECT_TRUE(splitter.split(frame.substr(0, 5)).empty());
  EXPECT_TRUE(splitter.split(frame.substr(5, 12)).empty());
  EXPECT_EQ(splitter.split(frame.substr(17)), Items{file("job.gcode", "G0 X1\nG1 Y2\n")});
}

TEST(StreamSplitter, FrameLengthsBeyondTheJobLimitReadAsEmpty) {
  StreamSplitter splitter;
  // The literal is split after \x02 because b is a hex digit and would be taken into the escape.
  const std::string header =
      "\x02"
      "big\x1f" +
      std::to_string(StreamSplitter::kMaxContent + 1) + "\nG0\n";
  EXPECT_EQ(splitter.split(header), (Items{file("big", ""), line("G0")}));
}

// Random bytes, frames among them, cut at random: the items do not depend on
// how the stream was cut, and nothing goes wrong under the sanitizers.
TEST(StreamSplitter, RandomStreamsGiveTheSameItemsHoweverCut) {
  std::mt19937 random(29);
  const std::string alphabet = std::string("G1X0.5 \"?!~\r\n\x18\x80\xC3\xA9\x1f") + std::string(1, '\x02');
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    const int length = static_cast<int>(random() % 300);
    for (int i = 0; i < length; ++i) {
      if (random() % 40 == 0) {
        stream += encode_file_frame("f", std::string(random() % 20, 'x'));
      } else {
        stream.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    StreamSplitter whole;
    const Items expected = whole.split(stream);
    StreamSplitter pieces;
    Items got;
    // Cuts are 1 to 7 bytes long; substr shortens the last one, so at may step past the end.
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t count = 1 + random() % 7;
      for (auto& item : pieces.split(std::string_view(stream).substr(at, count))) got.push_back(std::move(item));
      at += count;
    }
    // Input left unfinished at the end of the stream is in neither list.
    ASSERT_EQ(got, expected) << round;
    for (const auto& item : got) {
      if (const auto* l = item.as<StreamItem::Line>()) {
        EXPECT_FALSE(l->text.empty());
      }
    }
  }
}

}  // namespace
}  // namespace vemro::bridge
