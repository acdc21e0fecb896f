#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/kinds.hpp"
#include "json/source.hpp"
#include "json/tagged.hpp"
#include "json/text_reader.hpp"

// Typed records read from JSON: one description per record, read alike
// from text (json::read_text), from a parsed value tree (json::read_value,
// json/value.hpp) and from the content held for a tagged part. A record
// reader reads like the record's table:
//
//   struct Macro {
//     std::string name;
//     std::string commands;
//     std::optional<std::string> shortcut;
//   };
//
//   const json::Record<Macro>& macro_record() {
//     static const json::Record<Macro> record(
//         "Macro",                                        // "struct Macro"
//         json::required("name", &Macro::name),           // kind from the type
//         json::required("commands", &Macro::commands),
//         json::field("shortcut", &Macro::shortcut));     // null means none
//     return record;
//   }
//
//   json::Result<Macro> m = json::read_text(body, macro_record());
//
// Other kinds are given after the member: a record or tagged part by its
// description (json::field("macros", &Profile::macros, macro_record()) reads
// a std::vector<Macro>), an enumeration by its names
// (json::enumeration<Units>(kUnitNames)). Fields absent from the input keep
// the value the record was made with: T{} unless with_defaults gives
// another maker, or the value handed to read_text for the outermost record.
//
// The rules of every record: an object or an array of the fields in
// declaration order; keys compared exactly, unknown keys skipped with their
// value, a key given twice refused ("duplicate field `name`"); after the
// object the first missing required field in declaration order refused
// ("missing field `commands`"); an array that ends before a required field
// refused ("invalid length 1, expected struct Macro with 3 elements"),
// further elements refused by the source. The first error ends the read;
// no partial record is handed out.
namespace vemro::json {

namespace detail {

struct FieldInfo {
  std::string key;
  bool required = false;
};

template <class T>
class FieldReader {
 public:
  virtual ~FieldReader() = default;
  virtual Result<void> read(Source& source, T& record) const = 0;
};

template <class T, class M, class K>
class MemberReader final : public FieldReader<T> {
 public:
  MemberReader(M T::*member, K kind) : member_(member), kind_(std::move(kind)) {}
  Result<void> read(Source& source, T& record) const override {
    return kind_.read(source, record.*member_);
  }

 private:
  M T::*member_;
  K kind_;
};

// Reads the fields of one record; field i goes to `read_field(i, source)`.
class RecordFields {
 public:
  virtual Result<void> read_field(std::size_t index, Source& source) = 0;

 protected:
  ~RecordFields() = default;
};

Result<void> read_record(Source& source, std::string_view expecting,
                         std::string_view short_expecting, std::span<const FieldInfo> fields,
                         RecordFields& reader);

std::string with_elements(std::string_view expecting, std::size_t count);

}  // namespace detail

// One field of a record: its key, the member it fills and the kind that
// reads it.
template <class T, class M, class K>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  K kind;
  bool required;
};

// A field that may be absent (it keeps the record's value); null counts as
// absent when the member is an optional.
template <class T, class M>
auto field(std::string_view key, M T::*member) {
  return FieldSpec<T, M, decltype(default_kind<M>())>{key, member, default_kind<M>(), false};
}
template <class T, class M, class K>
auto field(std::string_view key, M T::*member, const K& kind) {
  return FieldSpec<T, M, decltype(fit_kind<M>(kind))>{key, member, fit_kind<M>(kind), false};
}

// A field that must be given.
template <class T, class M>
auto required(std::string_view key, M T::*member) {
  return FieldSpec<T, M, decltype(default_kind<M>())>{key, member, default_kind<M>(), true};
}
template <class T, class M, class K>
auto required(std::string_view key, M T::*member, const K& kind) {
  return FieldSpec<T, M, decltype(fit_kind<M>(kind))>{key, member, fit_kind<M>(kind), true};
}

template <class T>
class Record {
 public:
  using value_type = T;
  using shared_tag = void;  // used by reference as a field's kind

  // A record named in errors as "struct {name}".
  template <class... M, class... K>
  explicit Record(std::string_view name, FieldSpec<T, M, K>... fields)
      : Record(Expecting{std::string("struct ") + std::string(name)}, std::move(fields)...) {}

  // The body of a tagged part's variant, named "struct variant {name}"
  // (name as "Connection::Serial").
  template <class... M, class... K>
  static Record variant(std::string_view name, FieldSpec<T, M, K>... fields) {
    return Record(Expecting{std::string("struct variant ") + std::string(name)},
                  std::move(fields)...);
  }

  // The value a record takes before its fields are read (T{} otherwise).
  Record with_defaults(std::function<T()> make) && {
    defaults_ = std::move(make);
    return std::move(*this);
  }

  T make() const { return defaults_ ? defaults_() : T{}; }

  Result<void> read(Source& source, T& out) const {
    struct Fields final : detail::RecordFields {
      const Record& record;
      T& out;
      Fields(const Record& r, T& o) : record(r), out(o) {}
      Result<void> read_field(std::size_t index, Source& source) override {
        return record.readers_[index]->read(source, out);
      }
    };
    Fields fields(*this, out);
    return detail::read_record(source, expecting_, short_expecting_, info_, fields);
  }

  const std::string& expecting() const { return expecting_; }

 private:
  struct Expecting {
    std::string text;
  };

  template <class... M, class... K>
  Record(Expecting expecting, FieldSpec<T, M, K>... fields)
      : expecting_(std::move(expecting.text)),
        short_expecting_(detail::with_elements(expecting_, sizeof...(fields))) {
    (add(std::move(fields)), ...);
  }

  template <class M, class K>
  void add(FieldSpec<T, M, K> spec) {
    info_.push_back({std::string(spec.key), spec.required});
    readers_.push_back(
        std::make_unique<detail::MemberReader<T, M, K>>(spec.member, std::move(spec.kind)));
  }

  std::string expecting_;
  std::string short_expecting_;
  std::vector<detail::FieldInfo> info_;
  std::vector<std::unique_ptr<const detail::FieldReader<T>>> readers_;
  std::function<T()> defaults_;
};

// Reads one value of `kind` from a source, starting from `initial`.
template <Kind K>
Result<typename K::value_type> read(Source& source, const K& kind, typename K::value_type initial) {
  if (auto r = kind.read(source, initial); !r) return std::unexpected(std::move(r.error()));
  return initial;
}
template <Kind K>
Result<typename K::value_type> read(Source& source, const K& kind) {
  return read(source, kind, kind.make());
}

// Reads one value of `kind` from the whole text: only white space may
// follow it.
template <Kind K>
Result<typename K::value_type> read_text(std::string_view text, const K& kind,
                                         typename K::value_type initial) {
  TextReader reader(text);
  if (auto r = kind.read(reader, initial); !r) return std::unexpected(std::move(r.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return initial;
}
template <Kind K>
Result<typename K::value_type> read_text(std::string_view text, const K& kind) {
  return read_text(text, kind, kind.make());
}

}  // namespace vemro::json
