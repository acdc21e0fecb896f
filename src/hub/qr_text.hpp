#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A QR code drawn with block characters, for a terminal.
namespace vemro::reseau {

// A QR code's square of modules, row by row; true is dark.
struct QrModules {
  int width = 0;
  std::vector<bool> dark;

  bool is_dark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// The modules inside a quiet zone of 2 light modules, two module rows per
// line: a character per column, the full block where both are light, '▀'
// where only the lower one is dark, '▄' where only the upper one is dark,
// a space where both are. Light modules are lit, for light characters on
// a dark background. Each line ends with a line feed.
std::string draw_half_blocks(const QrModules& modules);

// The QR code of the text's bytes at error-correction level M in the
// smallest version that holds them, drawn; none when the text is too long
// for any version.
std::optional<std::string> qr_text(std::string_view text);

}  // namespace vemro::reseau
