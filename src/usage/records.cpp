/*
 * Describes how the counter's structs map to JSON keys, as record objects that each accessor
 * builds on its first call and then shares. Tasks have two descriptions, differing in whether the
 * basis may also come as a number. The usage record nests the strict one, so a basis given as a
 * number is accepted through client_task_record alone.
 */
#include "usage/records.hpp"

#include <array>
#include <string_view>

#include "json/content.hpp"

namespace vemro::usage::detail {
namespace {

using json::field;

// The order must follow the enumerators of Basis: reading and writing both cast between the enum
// and a position in this array.
constexpr std::array<std::string_view, 2> kBasisNames = {"machine", "spindle"};

// A basis by its name; with `accept_index`, also by its position.
struct BasisKind {
  using value_type = Basis;
  bool accept_index = false;

  Basis make() const { return Basis::Machine; }
  void write(json::Sink& sink, Basis value) const { sink.string(kBasisNames[static_cast<std::size_t>(value)]); }
  json::Result<void> read(json::Source& source, Basis& out) const {
    // The strict form reads the name straight from the source, without holding a copy.
    if (!accept_index) return store(source.read_enum(kBasisNames), out);
    json::Content held;
    // Reading consumes the value, so it is captured first and its kind looked at afterwards.
    if (auto r = source.capture(held); !r) return r;
    if (held.kind == json::Content::Kind::Unsigned) {
      // Checked before the cast, which would otherwise make a Basis with no name: 1 gives Spindle,
      // 2 is an error.
      if (held.unsigned_value >= kBasisNames.size()) {
        return std::unexpected(source.place(json::invalid_value(held.found(), "variant index 0 <= i < 2")));
      }
      out = static_cast<Basis>(held.unsigned_value);
      return {};
    }
    // Anything but an unsigned number is read as a name from the held copy. An error found there
    // goes through the outer source's place, as the index error above does.
    json::ContentSource inner(held);
    auto index = inner.read_enum(kBasisNames);
    if (!index) return std::unexpected(source.place(std::move(index.error())));
    return store(index, out);
  }

 private:
  // On an error `out` keeps the value it had.
  static json::Result<void> store(json::Result<std::size_t> index, Basis& out) {
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<Basis>(*index);
    return {};
  }
};

json::Record<MaintenanceTask> make_task_record(bool accept_index) {
  using T = MaintenanceTask;
  return json::Record<T>("MaintenanceTask", field("name", &T::name), field("every_h", &T::every_h),
                         field("basis", &T::basis, BasisKind{accept_index}), field("done_at_h", &T::done_at_h),
                         field("done_on", &T::done_on));
}

}  // namespace

json::Result<void> U64::read(json::Source& source, std::uint64_t& out) const {
  auto n = source.read_unsigned(UINT64_MAX, "u64");
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

json::Result<void> U8::read(json::Source& source, std::uint8_t& out) const {
  // The upper bound passed here is what lets the cast below keep the whole value.
  auto n = source.read_unsigned(UINT8_MAX, "u8");
  if (!n) return std::unexpected(std::move(n.error()));
  out = static_cast<std::uint8_t>(*n);
  return {};
}

const json::Record<MaintenanceTask>& task_record() {
  static const json::Record<MaintenanceTask> record = make_task_record(false);
  return record;
}

const json::Record<MaintenanceTask>& client_task_record() {
  static const json::Record<MaintenanceTask> record = make_task_record(true);
  return record;
}

const json::Record<ToolLimit>& tool_limit_record() {
  using L = ToolLimit;
  static const json::Record<L> record("ToolLimit", field("number", &L::number), field("name", &L::name),
                                      field("limit_h", &L::limit_h), field("baseline_s", &L::baseline_s),
                                      field("done_on", &L::done_on));
  return record;
}

const json::Record<MachineUsage>& usage_record() {
  using U = MachineUsage;
  // A new member of MachineUsage needs a field here as well, or it is neither read nor written
  // through this record.
  static const json::Record<U> record(
      "MachineUsage", field("machine_s", &U::machine_s), field("spindle_s", &U::spindle_s), field("since", &U::since),
      field("tasks", &U::tasks, task_record()), field("tool_limits", &U::tool_limits, tool_limit_record()));
  return record;
}

}  // namespace vemro::usage::detail
