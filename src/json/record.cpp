#include "json/record.hpp"

#include <fmt/format.h>

namespace vemro::json::detail {

namespace {

class RecordVisitor final : public Visitor {
 public:
  RecordVisitor(std::string_view short_expecting, std::span<const FieldInfo> fields, RecordFields& reader)
      : short_expecting_(short_expecting), fields_(fields), reader_(reader) {}

  // Object form: a known key read at once, a repeated one refused before
  // its value, the required fields checked in declaration order at the end.
  Result<void> visit_map(MapAccess& entries) override {
    std::vector<bool> seen(fields_.size());
    for (;;) {
      auto key = entries.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t index = 0;
      while (index < fields_.size() && fields_[index].key != **key) ++index;
      if (index == fields_.size()) {
        if (auto r = entries.skip_value(); !r) return r;
        continue;
      }
      if (seen[index]) return std::unexpected(duplicate_field(fields_[index].key));
      seen[index] = true;
      auto value = entries.value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto r = reader_.read_field(index, **value); !r) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) return std::unexpected(missing_field(fields_[i].key));
    }
    return {};
  }

  // Array form: element i is field i; once the elements run out, the rest
  // keep their values unless one is required.
  Result<void> visit_seq(SeqAccess& elements) override {
    bool more = true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (more) {
        auto next = elements.next();
        if (!next) return std::unexpected(std::move(next.error()));
        more = *next;
      }
      if (more) {
        if (auto r = reader_.read_field(i, elements.element()); !r) return r;
      } else if (fields_[i].required) {
        return std::unexpected(invalid_length(i, short_expecting_));
      }
    }
    return {};
  }

 private:
  std::string_view short_expecting_;
  std::span<const FieldInfo> fields_;
  RecordFields& reader_;
};

}  // namespace

Result<void> read_record(Source& source, std::string_view expecting, std::string_view short_expecting,
                         std::span<const FieldInfo> fields, RecordFields& reader) {
  RecordVisitor visitor(short_expecting, fields, reader);
  return source.read_container(Source::Shape::Any, expecting, visitor);
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  if (count == 1) return fmt::format("{} with 1 element", expecting);
  return fmt::format("{} with {} elements", expecting, count);
}

}  // namespace vemro::json::detail
