#pragma once

#include <cstdint>

#include <concepts>
#include <string_view>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "usage/machine_usage.hpp"

// The JSON readers of the counter's records, shared by the counter file and
// the usage changes. Every key may be missing; a record may also come as an
// array of its fields in key order. Not for use outside src/usage.
namespace vemro::usage::detail {

// Unsigned integers of 64 and 8 bits; a float, even 3.0, refused.
struct U64 {
  using value_type = std::uint64_t;
  std::uint64_t make() const { return 0; }
  json::Result<void> read(json::Source& source, std::uint64_t& out) const;
  void write(json::Sink& sink, std::uint64_t value) const { sink.integer(value); }
};

struct U8 {
  using value_type = std::uint8_t;
  std::uint8_t make() const { return 0; }
  json::Result<void> read(json::Source& source, std::uint8_t& out) const;
  void write(json::Sink& sink, std::uint8_t value) const { sink.integer(value); }
};

// A task whose basis is "machine" or "spindle" (or {"machine": null}).
// One member of an object being written: its key, then its value.
inline void member(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}
inline void member(json::Writer& w, std::string_view key, double value) {
  w.key(key);
  w.number(value);
}
template <std::integral I>
void member(json::Writer& w, std::string_view key, I value) {
  w.key(key);
  w.integer(value);
}

const json::Record<MaintenanceTask>& task_record();
// The same, as a client sends it: the basis may also be 0 or 1.
const json::Record<MaintenanceTask>& client_task_record();
const json::Record<ToolLimit>& tool_limit_record();
const json::Record<MachineUsage>& usage_record();

}  // namespace vemro::usage::detail
