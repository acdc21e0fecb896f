#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/sink.hpp"
#include "json/source.hpp"

// Tagged parts: an object whose tag key (say "type") names its variant and
// may stand anywhere among the keys, or an array whose first element is
// the tag. While the tag is looked for, the other entries are held with
// their kinds (json/content.hpp); the variant named by the tag then reads
// its body from what was held, on every road alike. A part is written as
// an object, its tag first.
//
//   static const json::Tagged<Connection> part(
//       "Connection", "type",                       // "internally tagged enum Connection"
//       json::variant("none", none_record()),       // Record<Connection::None>
//       json::variant("serial", serial_record()),   // Record<...>::variant("Connection::Serial", ...)
//       json::variant("tcp", read_tcp));            // or a function Result<Connection>(Source&)
//
// Refusals: no tag "missing field `type`"; a second tag "duplicate field
// `type`"; a tag that is not a string: expected "variant identifier"; an
// unknown name "unknown variant `TCP`, expected one of `none`, ...". The
// body's own errors carry no position: on the text road the record that
// holds the part places them where it then stands.
namespace vemro::json {

template <class V>
class Record;

namespace detail {

// Finds the tag and holds the rest; `index` is the variant the tag names.
Result<void> read_tagged(Source& source, std::string_view expecting, std::string_view tag_key, Names names,
                         bool accept_index, std::size_t& index, Content& held);

// The alternative V of a part, or null: the part is a std::variant, or
// holds one as its member `kind`.
template <class V, class T>
const V* held(const T& part) {
  if constexpr (requires { part.kind; }) {
    return std::get_if<V>(&part.kind);
  } else {
    return std::get_if<V>(&part);
  }
}

}  // namespace detail

template <class R>
struct VariantSpec {
  std::string_view name;
  R reader;
};

// A variant whose body is a record; the part is made from the record's value.
template <class V>
VariantSpec<const Record<V>*> variant(std::string_view name, const Record<V>& body) {
  return {name, &body};
}

// A variant read by a function taking the held content's source and
// answering Result<T>.
template <class F>
requires std::is_invocable_v<const F&, Source&> VariantSpec<F> variant(std::string_view name, F read) {
  return {name, std::move(read)};
}

template <class T>
class Tagged {
 public:
  using value_type = T;
  using shared_tag = void;  // used by reference as a field's kind

  template <class... R>
  Tagged(std::string_view name, std::string_view tag_key, VariantSpec<R>... variants)
      : expecting_(std::string("internally tagged enum ") + std::string(name)), tag_key_(tag_key) {
    (add(std::move(variants)), ...);
    for (const auto& n : names_) views_.push_back(n);
  }

  // The names are viewed in place: moved, never copied.
  Tagged(const Tagged&) = delete;
  Tagged& operator=(const Tagged&) = delete;
  Tagged(Tagged&&) = default;
  Tagged& operator=(Tagged&&) = default;

  // A tag may also give the variant's index, an integer from 0 (beyond
  // the names: "invalid value: integer `3`, expected variant index 0 <= i < 3").
  Tagged accepting_index() && {
    accept_index_ = true;
    return std::move(*this);
  }

  T make() const { return T{}; }

  Result<void> read(Source& source, T& out) const {
    std::size_t index = 0;
    Content held;
    if (auto r = detail::read_tagged(source, expecting_, tag_key_, views_, accept_index_, index, held); !r) {
      return r;
    }
    ContentSource body(held);
    return readers_[index](body, out);
  }

  // An object with the tag first, then the variant's fields. A part held
  // by a variant read through a function is written null: such variants
  // are read, never written.
  void write(Sink& sink, const T& value) const {
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      if (writers_[i] && writers_[i](sink, value, tag_key_, names_[i])) return;
    }
    sink.null();
  }

 private:
  template <class V>
  void add(VariantSpec<const Record<V>*> spec) {
    names_.emplace_back(spec.name);
    readers_.push_back([record = spec.reader](Source& source, T& out) -> Result<void> {
      V value = record->make();
      if (auto r = record->read(source, value); !r) return r;
      out = T(std::move(value));
      return {};
    });
    writers_.push_back(
        [record = spec.reader](Sink& sink, const T& part, std::string_view tag_key, std::string_view name) {
          const V* value = detail::held<V>(part);
          if (value == nullptr) return false;
          sink.begin_object();
          sink.key(tag_key);
          sink.string(name);
          record->write_fields(sink, *value);
          sink.end_object();
          return true;
        });
  }

  template <class F>
  void add(VariantSpec<F> spec) {
    names_.emplace_back(spec.name);
    readers_.push_back([read = std::move(spec.reader)](Source& source, T& out) -> Result<void> {
      auto value = read(source);
      if (!value) return std::unexpected(std::move(value.error()));
      out = std::move(*value);
      return {};
    });
    writers_.emplace_back();
  }

  std::string expecting_;
  std::string tag_key_;
  std::vector<std::string> names_;
  std::vector<std::string_view> views_;
  std::vector<std::function<Result<void>(Source&, T&)>> readers_;
  std::vector<std::function<bool(Sink&, const T&, std::string_view, std::string_view)>> writers_;
  bool accept_index_ = false;
};

}  // namespace vemro::json
