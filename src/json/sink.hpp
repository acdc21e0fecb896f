#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>

// Where typed values are written to: JSON text (json::Writer, compact or
// pretty, members in the order given) or a value tree (json::TreeWriter,
// json/value.hpp, whose objects sort their keys). The typed layer
// (json/kinds.hpp, json/record.hpp) writes records to either alike.
namespace vemro::json {

// Whether texts that must not be shown (a board password) are written as
// they are, or as an empty string. Outputs mask them unless told otherwise:
// only a file that must keep the text (the machine file) shows them.
enum class Secrets : std::uint8_t { masked, shown };

class Sink {
 public:
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view key) = 0;

  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(double value) = 0;  // non-finite: null
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void string(std::string_view value) = 0;

  template <std::integral I>
  requires(!std::same_as<I, bool>) void integer(I value) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(value);
    } else {
      unsigned_integer(value);
    }
  }

  Secrets secrets() const { return secrets_; }
  void set_secrets(Secrets secrets) { secrets_ = secrets; }

 protected:
  ~Sink() = default;

 private:
  Secrets secrets_ = Secrets::masked;
};

}  // namespace vemro::json
