/*
 * Turns text into a QR code that a terminal can show. qr_text encodes the bytes and copies the
 * modules into QrModules, then draw_half_blocks walks the padded square and asks dark_at for each
 * pair of modules.
 */
#include "hub/qr_text.hpp"

#include <cstdint>
#include <stdexcept>

#include <qrcodegen.hpp>

namespace vemro::reseau {

namespace {

constexpr int kQuietZone = 2;

// Modules are light outside the code: in the quiet zone and below it.
bool dark_at(const QrModules& modules, int padded_x, int padded_y) {
  const int x = padded_x - kQuietZone;
  const int y = padded_y - kQuietZone;
  return x >= 0 && y >= 0 && x < modules.width && y < modules.width && modules.is_dark(x, y);
}

// The glyph paints the light half, so a dark upper module gives the lower half block.
std::string_view block(bool upper_dark, bool lower_dark) {
  if (upper_dark) return lower_dark ? " " : "\u2584";
  return lower_dark ? "\u2580" : "\u2588";
}

}  // namespace

std::string draw_half_blocks(const QrModules& modules) {
  const int side = modules.width + 2 * kQuietZone;
  std::string text;
  // A QR code's width is odd, so the last line has one real row: width 21 gives side 25 and 13
  // lines, the last pairing row 24 with row 25, which dark_at reports as light.
  for (int row = 0; row < side; row += 2) {
    for (int column = 0; column < side; ++column) {
      text += block(dark_at(modules, column, row), dark_at(modules, column, row + 1));
    }
    text += '\n';
  }
  return text;
}

std::optional<std::string> qr_text(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  try {
    // Versions 1 to 40 are allowed, -1 lets the library choose the mask, and false keeps level M
    // even where a higher one would fit.
    const auto code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                                        qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    QrModules modules{code.getSize(), {}};
    modules.dark.reserve(static_cast<std::size_t>(modules.width * modules.width));
    // Row by row, to match the y * width + x index of is_dark.
    for (int y = 0; y < modules.width; ++y) {
      for (int x = 0; x < modules.width; ++x) modules.dark.push_back(code.getModule(x, y));
    }
    return draw_half_blocks(modules);
  } catch (const std::length_error&) {
    return std::nullopt;  // too long for a QR code
  }
}

}  // namespace vemro::reseau
