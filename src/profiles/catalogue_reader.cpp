// Reading the catalogue text. The catalogue ships inside the program, so
// any deviation from its format is a build mistake to be caught by the
// tests, not something to tolerate: unlike the profile readers, every record
// here refuses keys it does not know, and the three-axis arrays must have
// exactly three items.
#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "json/content.hpp"
#include "json/record.hpp"
#include "profiles/catalogue.hpp"

namespace vemro::catalogue {
namespace {

using json::Error;
using json::Result;
using json::Source;

// One key of a record whose keys must all be known.
struct StrictField {
  // Not owned: the text must outlive the field, which holds for the literals used below.
  std::string_view key;
  bool required = false;
  // Reads the value straight into the target the field was made with, and passes on the error if
  // that fails.
  std::function<Result<void>(Source&)> read;
};

template <class M, class K>
StrictField required(std::string_view key, M& target, K kind) {
  // The target is captured by reference and the kind by value. A temporary such as TextKind{} may
  // therefore be passed, but the field must not outlive the record it fills.
  return {key, true, [&target, kind](Source& value) { return kind.read(value, target); }};
}
template <class M>
StrictField required(std::string_view key, M& target) {
  // The kind is picked from the target's own type, so changing a member's type also changes which
  // JSON values it accepts.
  return required(key, target, json::default_kind<M>());
}
template <class M, class K>
StrictField optional(std::string_view key, M& target, K kind) {
  // When the key is absent this function never runs and the target keeps its initial value.
  // Whether null is accepted is a separate matter, decided by the kind.
  return {key, false, [&target, kind](Source& value) { return kind.read(value, target); }};
}
template <class M>
StrictField optional(std::string_view key, M& target) {
  return optional(key, target, json::default_kind<M>());
}

// Lists the accepted keys in the order of the field table, and sets no position itself.
Error unknown_field(std::string_view key, std::span<const StrictField> fields) {
  std::vector<std::string_view> names;
  for (const StrictField& field : fields) names.push_back(field.key);
  return Error{.message = fmt::format("unknown field `{}`, expected {}", key, json::one_of(names))};
}

// Reads an object whose every key is one of `fields`, each at most once.
// Errors without a position are placed by the source where it stands.
Result<void> read_strict(Source& source, std::string_view expecting, std::span<const StrictField> fields) {
  // Reads the keys in whatever order the text gives them. Values go into their targets as they are
  // met, so after an error the record may be half filled and must not be used.
  struct Visitor final : json::Visitor {
    std::span<const StrictField> fields;
    // Parallel to `fields`: seen[i] tells whether the key of fields[i] has been met.
    std::vector<bool> seen;

    explicit Visitor(std::span<const StrictField> f) : fields(f), seen(f.size(), false) {}

    Result<void> visit_map(json::MapAccess& map) override {
      for (;;) {
        auto key = map.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // A successful but empty key marks the end of the object.
        if (!*key) break;
        auto it = std::ranges::find(fields, **key, &StrictField::key);
        if (it == fields.end()) return std::unexpected(unknown_field(**key, fields));
        const size_t index = static_cast<size_t>(it - fields.begin());
        // Checked before the value is read, so a repeated key cannot overwrite the first value.
        if (seen[index]) return std::unexpected(json::duplicate_field(it->key));
        seen[index] = true;
        auto value = map.value();
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto r = it->read(**value); !r) return r;
      }
      // Possible only once the object has ended, since keys come in any order. The first missing
      // key in table order is the one reported: an empty machine object fails on "id", even though
      // other required keys are missing too.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return std::unexpected(json::missing_field(fields[i].key));
      }
      return {};
    }
  };
  Visitor visitor(fields);
  return source.read_container(Source::Shape::Map, expecting, visitor);
}

// Three items, X, Y and Z, each a number or null; neither fewer nor more.
struct Axes {
  using value_type = CatalogAxes;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    static constexpr std::string_view kExpecting = "an array of length 3";
    struct Visitor final : json::Visitor {
      value_type values{};
      Result<void> visit_seq(json::SeqAccess& seq) override {
        // Elements after the third are left unread: the source refuses them.
        for (size_t count = 0; count < values.size(); ++count) {
          auto more = seq.next();
          if (!more) return std::unexpected(std::move(more.error()));
          // With [300, 200] the third turn finds no item while count is 2, so the error reports a
          // length of 2.
          if (!*more) return std::unexpected(json::invalid_length(count, kExpecting));
          // The Optional wrapper is what lets a single axis be null, leaving that axis unset.
          if (auto r = json::Optional<json::Number>{}.read(seq.element(), values[count]); !r) return r;
        }
        return {};
      }
    };
    Visitor visitor;
    if (auto r = source.read_container(Source::Shape::Seq, kExpecting, visitor); !r) return r;
    // Copied only after the whole array has been accepted, so a failed read leaves `out` as it
    // was.
    out = visitor.values;
    return {};
  }
};

// A three-axis field that may be left out but, when given, is never null.
struct PresentAxes {
  using value_type = std::optional<CatalogAxes>;
  value_type make() const { return std::nullopt; }
  Result<void> read(Source& source, value_type& out) const {
    CatalogAxes axes{};
    // Axes reads the source directly, without an Optional around it, which is why null is refused
    // here. [null, null, null] still passes: it gives a present value with three unset axes, and
    // to_profile then changes nothing.
    if (auto r = Axes{}.read(source, axes); !r) return r;
    out = axes;
    return {};
  }
};

struct BilingualKind {
  using value_type = i18n::Bilingual;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    // Both languages are required, so a text translated into one language alone does not read.
    const StrictField fields[] = {required("fr", out.fr), required("en", out.en)};
    return read_strict(source, "struct Bilingual", fields);
  }
};

// A plain string (the same in both languages) or a Bilingual object.
struct TextKind {
  using value_type = CatalogText;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    // The value is captured first because its shape decides how to read it: a string is taken as
    // it is, and anything else is replayed through the Bilingual reader.
    json::Content held;
    if (auto r = source.capture(held); !r) return r;
    if (held.kind == json::Content::Kind::String) {
      out.text = std::move(held.string);
      return {};
    }
    json::ContentSource content(held);
    i18n::Bilingual pair;
    // The inner error is dropped for a general one: an object with "fr" but no "en" is reported as
    // matching no variant, not as missing a field.
    if (!BilingualKind{}.read(content, pair)) {
      return std::unexpected(Error{.message = "data did not match any variant of untagged enum CatalogText"});
    }
    out.text = std::move(pair);
    return {};
  }
};

// Same order as the enumerators of SpindleControl: the words are tied to their values by position,
// so the two lists must change together.
constexpr std::string_view kSpindleControls[] = {"manual", "controlled"};

struct SpindleKind {
  using value_type = CatalogSpindle;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    // No key is required, so an empty object reads as a spindle with nothing set. That still
    // differs from no spindle at all, because to_profile then sets manual_spindle to false.
    const StrictField fields[] = {
        optional("control", out.control, json::Optional{json::enumeration<SpindleControl>(kSpindleControls)}),
        optional("name", out.name),
        optional("min_rpm", out.min_rpm),
        optional("max_rpm", out.max_rpm),
        optional("s_max", out.s_max),
    };
    return read_strict(source, "struct CatalogSpindle", fields);
  }
};

// The body of a tagged variant V, read strictly and handed out as the part P.
// `describe` lists the fields of a V.
template <class P, class V, class Describe>
Result<P> read_variant(Source& source, std::string_view expecting, Describe describe) {
  // Declared before the fields, which hold references into it. It is moved into P only after
  // read_strict has finished writing through them.
  V value;
  const auto fields = describe(value);
  if (auto r = read_strict(source, expecting, fields); !r) return std::unexpected(std::move(r.error()));
  return P{std::move(value)};
}

// Built once and kept for the life of the process, because EntryKind's field table refers to it by
// pointer.
const json::Tagged<CatalogConnection>& connection_kind() {
  static const json::Tagged<CatalogConnection> part(
      "CatalogConnection", "type",
      // A serial link has nothing to say: whatever else the object holds is ignored.
      json::variant("serial", [](Source&) -> Result<CatalogConnection> { return CatalogConnection{}; }),
      json::variant("tcp",
                    [](Source& source) {
                      return read_variant<CatalogConnection, CatalogTcp>(
                          source, "struct variant CatalogConnection::Tcp", [](CatalogTcp& tcp) {
                            // The "type" tag is not in this table, so a tag left in the body would
                            // be refused as an unknown field.
                            return std::array{required("host", tcp.host), required("port", tcp.port)};
                          });
                    }),
      json::variant("http", [](Source& source) {
        return read_variant<CatalogConnection, CatalogHttp>(
            source, "struct variant CatalogConnection::Http",
            [](CatalogHttp& http) { return std::array{required("host", http.host)}; });
      }));
  return part;
}

// Kept in a static for the same reason as connection_kind: the entry's fields point to it.
const json::Tagged<CatalogProbe>& probe_kind() {
  static const json::Tagged<CatalogProbe> part(
      "CatalogProbe", "type",
      json::variant("z_plate",
                    [](Source& source) {
                      return read_variant<CatalogProbe, CatalogZPlate>(
                          source, "struct variant CatalogProbe::ZPlate", [](CatalogZPlate& plate) {
                            // The thickness is required although the record defaults it to 0: it
                            // becomes the plate's Z offset, so a forgotten value would shift the
                            // work zero by the height of the plate.
                            return std::array{optional("name", plate.name), required("thickness", plate.thickness)};
                          });
                    }),
      json::variant("xyz_block", [](Source& source) {
        return read_variant<CatalogProbe, CatalogXyzBlock>(
            source, "struct variant CatalogProbe::XyzBlock", [](CatalogXyzBlock& block) {
              // Unlike the machine's axes, the offset is an array of plain numbers, with no unset
              // items.
              return std::array{optional("name", block.name), required("offset", block.offset)};
            });
      }));
  return part;
}

struct EntryKind {
  using value_type = CatalogEntry;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    // The table's order decides which missing key is reported first and how an unknown-key message
    // lists the names. A new member of CatalogEntry needs a line here, or its key is refused.
    const StrictField fields[] = {
        required("id", out.id),
        required("manufacturer", out.manufacturer, TextKind{}),
        required("model", out.model, TextKind{}),
        optional("variant", out.variant, json::Optional<TextKind>{}),
        optional("name", out.name, json::Optional<TextKind>{}),
        required("firmware", out.firmware,
                 json::enumeration<profiles::Firmware>(profiles::enum_names<profiles::Firmware>())),
        optional("connection", out.connection, json::Ref<json::Tagged<CatalogConnection>>{&connection_kind()}),
        required("work_area", out.work_area, Axes{}),
        optional(
            "machine_zero", out.machine_zero,
            json::Optional{json::enumeration<profiles::MachineZero>(profiles::enum_names<profiles::MachineZero>())}),
        optional("spindle", out.spindle, json::Optional<SpindleKind>{}),
        optional("max_rate", out.max_rate, PresentAxes{}),
        optional("acceleration", out.acceleration, PresentAxes{}),
        optional("probe", out.probe, json::Optional{json::Ref<json::Tagged<CatalogProbe>>{&probe_kind()}}),
        required("notes", out.notes, BilingualKind{}),
        required("sources", out.sources),
    };
    return read_strict(source, "struct CatalogEntry", fields);
  }
};

// The top level of the text, held just long enough to check its format and hand over the machines.
struct CatalogFile {
  std::string format;
  std::uint32_t format_version = 0;
  std::string notice;  // read, then dropped
  std::vector<CatalogEntry> machines;
};

struct FileKind {
  using value_type = CatalogFile;
  value_type make() const { return {}; }
  Result<void> read(Source& source, value_type& out) const {
    // All four keys are required, so a text without a version fails as a missing field and never
    // reaches the version check in parse.
    const StrictField fields[] = {
        required("format", out.format),
        required("format_version", out.format_version),
        required("notice", out.notice),
        required("machines", out.machines, json::List<EntryKind>{}),
    };
    return read_strict(source, "struct CatalogFile", fields);
  }
};

constexpr std::string_view kFormat = "vemro-catalogue-machines";

}  // namespace

std::expected<std::vector<CatalogEntry>, std::string> parse(std::string_view text) {
  auto file = json::read_text(text, FileKind{});
  if (!file) return std::unexpected(file.error().text());
  // Checked after the whole text has been read. A version 2 text of the same shape gives "format
  // vemro-catalogue-machines 2 inattendu", but one with new keys fails earlier, with the reader's
  // own message.
  if (file->format != kFormat || file->format_version != 1) {
    // Only ever seen by the program's own tests: French alone.
    return std::unexpected(fmt::format("format {} {} inattendu", file->format, file->format_version));
  }
  // The move is needed to avoid copying the list, since a member of a local object is not moved
  // implicitly on return.
  return std::move(file->machines);
}

}  // namespace vemro::catalogue
