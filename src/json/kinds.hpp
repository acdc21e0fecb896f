#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/budget.hpp"
#include "json/error.hpp"
#include "json/sink.hpp"
#include "json/source.hpp"

// Kinds of typed value: what one field accepts and how it is refused, and
// how it is written. A kind has a value_type, makes the value a field takes
// before it is read (make), reads a value over it (read) and, when it is
// Writable, writes one (write). Records and tagged parts (json/record.hpp,
// json/tagged.hpp) are kinds too.
//
// Expectations are worded as the JSON reader words them: "a string",
// "a boolean", "f64", "u32", "u16", "a character", "an array of length 3",
// "a sequence", "a map".
namespace vemro::json {

template <class K>
concept Kind = requires(const K& kind, Source& source, typename K::value_type& value) {
  { kind.make() } -> std::convertible_to<typename K::value_type>;
  { kind.read(source, value) } -> std::same_as<Result<void>>;
};

template <class K>
concept Writable = Kind<K> && requires(const K& kind, Sink& sink, const typename K::value_type& value) {
  kind.write(sink, value);
};

// A JSON string.
struct Text {
  using value_type = std::string;
  std::string make() const { return {}; }
  Result<void> read(Source& source, std::string& out) const;
  void write(Sink& sink, const std::string& value) const { sink.string(value); }
};

// true or false.
struct Flag {
  using value_type = bool;
  bool make() const { return false; }
  Result<void> read(Source& source, bool& out) const;
  void write(Sink& sink, bool value) const { sink.boolean(value); }
};

// Any number, held as a double (integers converted).
struct Number {
  using value_type = double;
  double make() const { return 0; }
  Result<void> read(Source& source, double& out) const;
  void write(Sink& sink, double value) const { sink.number(value); }
};

// An integer from 0 to the width's maximum; a float, even 23.0, refused.
template <std::unsigned_integral T>
struct Unsigned {
  using value_type = T;
  T make() const { return 0; }
  Result<void> read(Source& source, T& out) const {
    auto value = source.read_unsigned(std::numeric_limits<T>::max(), name());
    if (!value) return std::unexpected(std::move(value.error()));
    out = static_cast<T>(*value);
    return {};
  }
  void write(Sink& sink, T value) const { sink.integer(value); }
  // "u8", "u16", "u32", "u64": what an error says was expected.
  static constexpr std::string_view name() {
    constexpr std::string_view kNames[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
    return kNames[sizeof(T) - 1];
  }
};
using U8 = Unsigned<std::uint8_t>;
using U16 = Unsigned<std::uint16_t>;
using U32 = Unsigned<std::uint32_t>;
using U64 = Unsigned<std::uint64_t>;

// A string of exactly one Unicode scalar value.
struct Character {
  using value_type = char32_t;
  char32_t make() const { return 0; }
  Result<void> read(Source& source, char32_t& out) const;
  void write(Sink& sink, char32_t value) const;
};

// An array of exactly N values of the element kind (numbers unless told
// otherwise). Too few: "invalid length {n}, expected an array of length N";
// too many: refused by the source.
template <Kind K, std::size_t N>
struct Array {
  using value_type = std::array<typename K::value_type, N>;
  K element;
  value_type make() const {
    value_type values{};
    for (auto& v : values) v = element.make();
    return values;
  }
  Result<void> read(Source& source, value_type& out) const;
  void write(Sink& sink, const value_type& values) const {
    sink.begin_array();
    for (const auto& v : values) element.write(sink, v);
    sink.end_array();
  }
};

template <std::size_t N>
using Numbers = Array<Number, N>;

// A JSON object whose values are strings; a repeated key keeps its last value.
struct StringMap {
  using value_type = std::map<std::string, std::string>;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const;
  void write(Sink& sink, const value_type& map) const {
    sink.begin_object();
    for (const auto& [key, text] : map) {
      sink.key(key);
      sink.string(text);
    }
    sink.end_object();
  }
};

// An enumeration held as the index of its name in `names`.
template <class E>
requires std::is_enum_v<E> || std::is_integral_v<E>
struct Enumeration {
  using value_type = E;
  Names names;
  E make() const { return E{}; }
  Result<void> read(Source& source, E& out) const {
    auto index = source.read_enum(names);
    if (!index) return std::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
  }
  void write(Sink& sink, E value) const { sink.string(names[static_cast<std::size_t>(value)]); }
};

template <class E>
Enumeration<E> enumeration(Names names) {
  return {names};
}

// null (none) or a value of the inner kind.
template <Kind K>
struct Optional {
  using value_type = std::optional<typename K::value_type>;
  K inner;
  value_type make() const { return std::nullopt; }
  Result<void> read(Source& source, value_type& out) const {
    auto null = source.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    typename K::value_type value = inner.make();
    if (auto r = inner.read(source, value); !r) return r;
    out = std::move(value);
    return {};
  }
  void write(Sink& sink, const value_type& value) const {
    if (value) {
      inner.write(sink, *value);
    } else {
      sink.null();
    }
  }
};

// A JSON array of values of the element kind; the first bad element fails
// the whole list.
template <Kind K>
struct List {
  using value_type = std::vector<typename K::value_type>;
  K element;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const;
  void write(Sink& sink, const value_type& items) const {
    sink.begin_array();
    for (const auto& item : items) element.write(sink, item);
    sink.end_array();
  }
};

// A description that is not copied (a record, a tagged part), used as a
// kind by reference: it must outlive every reading (a function-local static).
// A record given under a key starts from its own defaults, not from what
// the field held.
template <class K>
struct Ref {
  using value_type = typename K::value_type;
  const K* kind;
  value_type make() const { return kind->make(); }
  Result<void> read(Source& source, value_type& out) const {
    value_type value = kind->make();
    if (auto r = kind->read(source, value); !r) return r;
    out = std::move(value);
    return {};
  }
  void write(Sink& sink, const value_type& value) const { kind->write(sink, value); }
};

namespace detail {

// Container readers that do not depend on the element type.
class ArrayVisitor : public Visitor {
 public:
  explicit ArrayVisitor(std::size_t count);
  Result<void> visit_seq(SeqAccess& seq) override;
  const std::string& expected() const { return expected_; }

 protected:
  virtual Result<void> read_element(std::size_t index, Source& element) = 0;
  ~ArrayVisitor() = default;

 private:
  std::size_t count_;
  std::string expected_;  // "an array of length N"
};

class ListVisitor : public Visitor {
 public:
  Result<void> visit_seq(SeqAccess& seq) override;

 protected:
  virtual Result<void> read_element(Source& element) = 0;
  ~ListVisitor() = default;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};

template <class K>
concept Shared = requires {
  typename K::shared_tag;
};

}  // namespace detail

template <Kind K, std::size_t N>
Result<void> Array<K, N>::read(Source& source, value_type& out) const {
  struct Reader final : detail::ArrayVisitor {
    const K& kind;
    value_type values;
    explicit Reader(const Array& array) : ArrayVisitor(N), kind(array.element), values(array.make()) {}
    Result<void> read_element(std::size_t index, Source& element) override { return kind.read(element, values[index]); }
  };
  Reader reader(*this);
  if (auto r = source.read_container(Source::Shape::Seq, reader.expected(), reader); !r) return r;
  out = std::move(reader.values);
  return {};
}

template <Kind K>
Result<void> List<K>::read(Source& source, value_type& out) const {
  struct Reader final : detail::ListVisitor {
    const K& kind;
    value_type& items;
    Reader(const K& k, value_type& i) : kind(k), items(i) {}
    Result<void> read_element(Source& element) override {
      typename K::value_type item = kind.make();
      if (auto r = kind.read(element, item); !r) return r;
      if (auto r = charge(growth_cost(items)); !r) return r;
      items.push_back(std::move(item));
      return {};
    }
  };
  out.clear();
  Reader reader(element, out);
  return source.read_container(Source::Shape::Seq, "a sequence", reader);
}

// The kind a field of type M takes when none is given: std::string, bool,
// double, the unsigned integers, char32_t,
// std::map<std::string, std::string>, and fixed arrays, optionals and
// vectors of these.
template <class M>
auto default_kind() {
  if constexpr (std::is_same_v<M, std::string>) {
    return Text{};
  } else if constexpr (std::is_same_v<M, bool>) {
    return Flag{};
  } else if constexpr (std::is_same_v<M, double>) {
    return Number{};
  } else if constexpr (std::is_unsigned_v<M> && !std::is_same_v<M, bool> && !std::is_same_v<M, char32_t>) {
    return Unsigned<M>{};
  } else if constexpr (std::is_same_v<M, char32_t>) {
    return Character{};
  } else if constexpr (detail::is_array<M>::value) {
    return Array<decltype(default_kind<typename M::value_type>()), std::tuple_size_v<M>>{};
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    return StringMap{};
  } else if constexpr (detail::is_optional<M>::value) {
    return Optional<decltype(default_kind<typename M::value_type>())>{};
  } else if constexpr (detail::is_vector<M>::value) {
    return List<decltype(default_kind<typename M::value_type>())>{};
  } else {
    static_assert(sizeof(M) == 0, "no default kind for this field type: give one");
  }
}

// The kind `kind` fitted to a field of type M: as it is when it reads an M;
// wrapped in Optional or List when M is an optional or a vector of what it
// reads. Records and tagged parts are taken by reference.
template <class M, class K>
auto fit_kind(const K& kind) {
  if constexpr (detail::Shared<K>) {
    return fit_kind<M>(Ref<K>{&kind});
  } else if constexpr (std::is_same_v<typename K::value_type, M>) {
    return kind;
  } else if constexpr (detail::is_optional<M>::value) {
    auto inner = fit_kind<typename M::value_type>(kind);
    return Optional<decltype(inner)>{inner};
  } else if constexpr (detail::is_vector<M>::value) {
    auto element = fit_kind<typename M::value_type>(kind);
    return List<decltype(element)>{element};
  } else {
    static_assert(sizeof(M) == 0, "this kind does not read the field's type");
  }
}

}  // namespace vemro::json
