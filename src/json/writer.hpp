#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/sink.hpp"

// JSON text written member by member into a string, compact or pretty, in
// the order the caller gives. Compact text has no white space at all.
// Pretty text puts each member and element on its own line, indented by
// `indent` once per level, the key followed by ": "; an empty object or
// array is "{}" or "[]", and nothing follows the last closing bracket.
//
//   std::string out;
//   json::Writer w = json::Writer::pretty(out);
//   w.begin_object();
//   w.key("name");  w.string("GRBL");
//   w.key("work_area");  w.begin_array();  w.number(300);  w.end_array();
//   w.end_object();
//
// The writer trusts its caller to nest begin and end calls properly and to
// give a key before each value inside an object.
namespace vemro::json {

class Writer final : public Sink {
 public:
  static Writer compact(std::string& out) { return Writer(out, {}, false); }
  static Writer pretty(std::string& out, std::string_view indent = "  ") { return Writer(out, indent, true); }

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view key) override;

  void null() override;
  void boolean(bool value) override;
  void number(double value) override;  // non-finite: null
  void signed_integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void string(std::string_view value) override;

 private:
  Writer(std::string& out, std::string_view indent, bool pretty) : out_(out), indent_(indent), pretty_(pretty) {}

  void begin_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  std::string& out_;
  std::string indent_;
  bool pretty_;
  bool has_value_ = false;  // the open object or array has a member already
  bool after_key_ = false;  // a key was written and waits for its value
  std::string open_;        // the open brackets, innermost last
};

// Appends `value` as a JSON string: quotes, backslashes and control bytes
// escaped (\b \t \n \f \r by letter, the others as \u00XX), nothing else.
void append_string(std::string& out, std::string_view value);
// The same without the enclosing quotes.
void append_escaped(std::string& out, std::string_view value);

}  // namespace vemro::json
