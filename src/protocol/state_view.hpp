#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/notice.hpp"
#include "protocol/link_status.hpp"

namespace vemro::vue {

// The state object of one refresh. Its console rows stay the lines
// themselves until written: a turn that brings the whole console ring
// (2000 lines) then costs text, not a value tree of 2000 objects.
class StateView {
 public:
  StateView(nlohmann::json object, std::vector<machine::Notice> console)
      : object_(std::move(object)), console_(std::move(console)) {}

  // Every key of the state, "console" holding an empty array; the station
  // adds its keys here.
  nlohmann::json& object() { return object_; }
  const nlohmann::json& object() const { return object_; }
  // The console lines that the rows are written from, oldest first.
  std::span<const machine::Notice> console() const { return console_; }

  // Appends the compact JSON text of the whole state, keys in byte order:
  // the bytes that json::to_compact writes of into_value(). A loop that
  // keeps its buffer between refreshes spares the allocator a fresh text
  // of up to some 100 kB each time.
  void write_compact(std::string& out) const;
  std::string to_compact() const;

  // The whole state as a value tree, console rows included.
  nlohmann::json into_value() &&;

 private:
  nlohmann::json object_;
  std::vector<machine::Notice> console_;
};

// The state of a status copy (vue::state_json), the copy's console lines
// taken over.
StateView state_view(LinkStatus copy, std::vector<nlohmann::json> incidents);

}  // namespace vemro::vue
