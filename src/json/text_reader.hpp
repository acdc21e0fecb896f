#pragma once

#include <string_view>

#include "json/scanner.hpp"
#include "json/source.hpp"

// The text road: typed values read straight from JSON text. Every error
// carries its position: a syntax error where reading stopped, a typed error
// at the last byte read when it was noticed (the last byte of a scalar
// found, the byte before a '[' or '{' found, the closing quote of a
// repeated key or the white space after it, the closing bracket of an
// object with a missing key or of a short array). Errors raised inside a
// container without a position (held content of a tagged part) are placed
// by the container where its own reading then stands. Arrays and objects of
// typed values take one unit of a nesting budget of 128 each; values under
// keys that a record does not have are skipped without using it.
namespace vemro::json {

class TextReader final : public Source {
 public:
  explicit TextReader(std::string_view text) : scanner_(text) {}

  // After the value: only white space may remain, else "trailing characters".
  Result<void> finish() { return scanner_.finish(); }

  Result<bool> read_null() override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<double> read_f64(std::string_view expected) override;
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override;
  Result<void> read_string(std::string& out, std::string_view expected) override;
  Result<std::size_t> read_name(Names names, std::string_view expected) override;
  Result<std::size_t> read_enum(Names names) override;
  Result<void> read_container(Shape shape, std::string_view expected, Visitor& visitor) override;
  Result<void> capture(Content& out) override;
  Error place(Error error) override { return scanner_.place(std::move(error)); }

 private:
  Result<detail::Number> read_number(std::string_view expected);

  detail::Scanner scanner_;
};

}  // namespace vemro::json
