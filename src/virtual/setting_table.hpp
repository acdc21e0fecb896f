#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The "$" settings of the simulated controller. Like the firmware's EEPROM
// dump, each setting keeps the text it was given; every reader parses that
// text when it needs a number and falls back on its own default.
namespace vemro::virt {

// The number with exactly three decimals ("1000.000"); "NaN", "inf", "-inf"
// for values that are not finite.
std::string fixed3(double value);

class SettingTable {
 public:
  // The built-in defaults.
  SettingTable();

  void reset_to_defaults();

  const std::map<uint32_t, std::string>& entries() const { return texts_; }
  bool contains(uint32_t number) const { return texts_.contains(number); }
  void set_text(uint32_t number, std::string text) { texts_[number] = std::move(text); }
  // Stores the value with three decimals (800 becomes "800.000").
  void set_number(uint32_t number, double value) { texts_[number] = fixed3(value); }

  // The text parsed as a number (NaN and infinities included); none when the
  // setting is missing or its text does not parse.
  std::optional<double> number(uint32_t number) const;
  // The parsed value; 0 when missing, not parseable or NaN.
  double value(uint32_t number) const;
  // value() raised to at least `floor`.
  double at_least(uint32_t number, double floor) const;
  // Set when the text parses to anything but 0 (NaN counts as set).
  bool flag(uint32_t number) const;
  // A bit mask: value() clamped to the unsigned 32-bit range, cut to an integer.
  uint32_t mask(uint32_t number) const;

  // The text that "$n=value" stores: three decimals when the value has a
  // fractional part or the typed text held a point, else no decimals (500
  // typed stores "500", 500.0 stores "500.000").
  static std::string typed_text(double value, std::string_view typed);

 private:
  std::map<uint32_t, std::string> texts_;
};

}  // namespace vemro::virt
