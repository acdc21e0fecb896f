#pragma once

#include <concepts>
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

// Typed records read from JSON and written to it: one description per
// record, read alike from text (json::read_text), from a parsed value tree
// (json::read_value, json/value.hpp) and from the content held for a
// tagged part, and written alike as text (json::Writer) or as a value tree
// (json::TreeWriter). A record description reads like the record's table:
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
//         json::field("shortcut", &Macro::shortcut)       // null means none,
//             .omitted_when_default());                   // left out when none
//     return record;
//   }
//
//   json::Result<Macro> m = json::read_text(body, macro_record());
//   json::Value tree = json::to_value(macro_record(), *m);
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
class FieldCodec {
 public:
  virtual ~FieldCodec() = default;
  virtual Result<void> read(Source& source, T& record) const = 0;
  // Writes the key and the value, unless the field is left out.
  virtual void write(Sink& sink, std::string_view key, const T& record) const = 0;
};

template <class T, class M, class K>
class MemberCodec final : public FieldCodec<T> {
 public:
  MemberCodec(M T::*member, K kind, bool omit_default)
      : member_(member), kind_(std::move(kind)), omit_default_(omit_default) {}
  Result<void> read(Source& source, T& record) const override { return kind_.read(source, record.*member_); }
  void write(Sink& sink, std::string_view key, const T& record) const override {
    const M& value = record.*member_;
    if constexpr (std::equality_comparable<M>) {
      if (omit_default_ && value == M{}) return;
    }
    sink.key(key);
    kind_.write(sink, value);
  }

 private:
  M T::*member_;
  K kind_;
  bool omit_default_;
};

// Reads the fields of one record; field i goes to `read_field(i, source)`.
class RecordFields {
 public:
  virtual Result<void> read_field(std::size_t index, Source& source) = 0;

 protected:
  ~RecordFields() = default;
};

Result<void> read_record(Source& source, std::string_view expecting, std::string_view short_expecting,
                         std::span<const FieldInfo> fields, RecordFields& reader);

std::string with_elements(std::string_view expecting, std::size_t count);

}  // namespace detail

// One field of a record: its key, the member it fills and the kind that
// reads and writes it.
template <class T, class M, class K>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  K kind;
  bool required;
  bool omit_default = false;

  // Left out of what is written while it holds its type's default value
  // (M{}: none, false, an empty text or list, a record equal to its
  // default); an optional that is not left out is written null.
  FieldSpec omitted_when_default() const {
    FieldSpec spec = *this;
    spec.omit_default = true;
    return spec;
  }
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
    return Record(Expecting{std::string("struct variant ") + std::string(name)}, std::move(fields)...);
  }

  // The value a record takes before its fields are read (T{} otherwise).
  Record with_defaults(std::function<T()> make) && {
    defaults_ = std::move(make);
    return std::move(*this);
  }

  T make() const { return defaults_ ? defaults_() : T{}; }

  // An object of the fields in declaration order (keys of fields left out
  // when default are skipped; see FieldSpec).
  void write(Sink& sink, const T& value) const {
    sink.begin_object();
    write_fields(sink, value);
    sink.end_object();
  }

  // The members alone, into an object the caller has opened.
  void write_fields(Sink& sink, const T& value) const {
    for (std::size_t i = 0; i < codecs_.size(); ++i) codecs_[i]->write(sink, info_[i].key, value);
  }

  Result<void> read(Source& source, T& out) const {
    struct Fields final : detail::RecordFields {
      const Record& record;
      T& out;
      Fields(const Record& r, T& o) : record(r), out(o) {}
      Result<void> read_field(std::size_t index, Source& source) override {
        return record.codecs_[index]->read(source, out);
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
      : expecting_(std::move(expecting.text)), short_expecting_(detail::with_elements(expecting_, sizeof...(fields))) {
    (add(std::move(fields)), ...);
  }

  template <class M, class K>
  void add(FieldSpec<T, M, K> spec) {
    static_assert(Writable<K>, "every field kind of a record must be writable");
    info_.push_back({std::string(spec.key), spec.required});
    codecs_.push_back(
        std::make_unique<detail::MemberCodec<T, M, K>>(spec.member, std::move(spec.kind), spec.omit_default));
  }

  std::string expecting_;
  std::string short_expecting_;
  std::vector<detail::FieldInfo> info_;
  std::vector<std::unique_ptr<const detail::FieldCodec<T>>> codecs_;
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
Result<typename K::value_type> read_text(std::string_view text, const K& kind, typename K::value_type initial) {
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
