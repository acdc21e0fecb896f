// The QR code drawn for a terminal: the half blocks, the quiet zone, the
// size of the code for a text.

#include "hub/qr_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemro::reseau {
namespace {

const std::string kFull = "\u2588";

std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return lines;
}

// The characters of a line, one per column.
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> characters;
  for (unsigned char c : line) {
    if ((c & 0xC0) == 0x80)
      characters.back() += static_cast<char>(c);
    else
      characters.emplace_back(1, static_cast<char>(c));
  }
  return characters;
}

// Whether the module at (x, y) of the code, inside its quiet zone, is
// drawn dark (blank).
bool dark_module(const std::vector<std::string>& lines, int x, int y) {
  const std::string character = columns(lines[static_cast<std::size_t>((y + 2) / 2)])[static_cast<std::size_t>(x + 2)];
  const bool upper = (y + 2) % 2 == 0;
  return character == " " || character == (upper ? "\u2584" : "\u2580");
}

TEST(QrText, DrawsTwoModuleRowsPerLineInsideALightQuietZone) {
  // Rows of a 3 × 3 code (X dark): the second line pairs the first two
  // rows (every upper/lower mix), the third pairs the last row with the
  // quiet zone, the fourth has no lower row at all.
  const QrModules modules{3,
                          {true, false, true,  //
                           true, true, false,  //
                           false, true, false}};
  EXPECT_EQ(draw_half_blocks(modules),
            "███████\n"
            "██ ▀▄██\n"
            "███▄███\n"
            "███████\n");
}

TEST(QrText, TakesTheSmallestVersionAtLevelM) {
  // Bytes held at level M: version 1 (21 modules) up to 14, version 2 up
  // to 26, version 40 (177) up to 2331; one more byte than a version
  // holds takes the next one (at level L, 15 bytes would fit version 1).
  // A short text keeps level M even where a higher one would fit.
  struct Case {
    std::size_t bytes;
    std::size_t width;
  };
  const Case cases[] = {{1, 21}, {14, 21}, {15, 25}, {26, 25}, {27, 29}, {2331, 177}};
  for (const auto& c : cases) {
    const auto drawn = qr_text(std::string(c.bytes, 'h'));
    ASSERT_TRUE(drawn.has_value()) << c.bytes;
    const auto lines = lines_of(*drawn);
    const std::size_t side = c.width + 4;
    ASSERT_EQ(lines.size(), (side + 1) / 2) << c.bytes;
    EXPECT_EQ(lines.front(), repeat(kFull, side)) << c.bytes;
    EXPECT_EQ(lines.back(), repeat(kFull, side)) << c.bytes;
    // The format information beside the top-left finder: its two level
    // bits, once unmasked, say M (modules (0, 8) dark and (1, 8) light;
    // L, Q and H give the three other pairs).
    EXPECT_TRUE(dark_module(lines, 0, 8) && !dark_module(lines, 1, 8)) << c.bytes;
    for (const auto& line : lines) {
      EXPECT_EQ(columns(line).size(), side) << c.bytes;
      EXPECT_TRUE(line.starts_with(kFull + kFull) && line.ends_with(kFull + kFull)) << line;
    }
  }
  EXPECT_EQ(qr_text(std::string(2332, 'h')), std::nullopt);
}

}  // namespace
}  // namespace vemro::reseau
