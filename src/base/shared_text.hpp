#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vemro::base {

// A text that never changes once made, held by everyone who needs it
// without a copy: a job's G-code of many megabytes goes from the hub's
// queue to the machine's session by reference, and what is freed when the
// last holder lets it go is freed there. Two shared texts are equal when
// their bytes are.
class SharedText {
 public:
  SharedText() = default;
  // Takes the text's memory over.
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  bool operator==(const SharedText& other) const { return view() == other.view(); }
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
  bool operator==(const Text& other) const { return view() == std::string_view(other); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace vemro::base
