/*
 * Checks how names are made from text, compared and extended by a label. Text is split at its dots
 * and measured against the wire limits, whereas a prepended label is taken whole, dots included,
 * and goes through the label checks alone here.
 */
#include "mdns/dns_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemro::mdns {
namespace {

TEST(DnsName, ReadsDottedTextWithinTheWireLimits) {
  const std::string label63(63, 'a');
  const std::string four_labels = label63 + "." + label63 + "." + label63 + "." + label63;
  struct Case {
    std::string text;
    std::expected<std::vector<std::string>, NameError> labels;
  };
  // A final dot changes nothing, and a lone dot is the root, a name without labels. The four-label
  // text is 255 characters long but 257 bytes on the wire, so a check of the text's length would
  // miss it.
  const Case cases[] = {
      {"atelier.local.", std::vector<std::string>{"atelier", "local"}},
      {"atelier.local", std::vector<std::string>{"atelier", "local"}},
      {".", std::vector<std::string>{}},
      {"a..local", std::unexpected(NameError::EmptyLabel)},
      {".local", std::unexpected(NameError::EmptyLabel)},
      {label63 + ".local", std::vector<std::string>{label63, "local"}},
      {label63 + "a.local", std::unexpected(NameError::LabelTooLong)},
      // 4 × 64 + 1 bytes on the wire.
      {four_labels, std::unexpected(NameError::NameTooLong)},
  };
  for (const auto& c : cases) {
    auto name = name_from_text(c.text);
    ASSERT_EQ(name.has_value(), c.labels.has_value()) << c.text;
    if (name) {
      EXPECT_EQ(name->labels, *c.labels) << c.text;
    } else {
      EXPECT_EQ(name.error(), c.labels.error()) << c.text;
    }
  }
}

TEST(DnsName, ComparesAsciiLettersWithoutCaseOnly) {
  EXPECT_EQ(*name_from_text("Atelier.LOCAL."), *name_from_text("atelier.local"));
  // In UTF-8 the two accented letters differ in their second byte, which is not an ASCII letter
  // and so is compared as it is.
  EXPECT_FALSE(*name_from_text("Léa.local") == *name_from_text("LÉA.local"));
  EXPECT_FALSE(*name_from_text("atelier.local") == *name_from_text("atelier.local.local"));
}

TEST(DnsName, PrependsOneCheckedLabel) {
  const DnsName type = *name_from_text("_vemro-hub._tcp.local.");
  auto instance = prepend_label("Vemro Link. Atelier", type);
  ASSERT_TRUE(instance.has_value());
  EXPECT_EQ(instance->labels.size(), 4u);
  EXPECT_EQ(instance->labels[0], "Vemro Link. Atelier");
  // An empty label would end the name early on the wire, where a zero length marks the end.
  EXPECT_EQ(prepend_label("", type).error(), NameError::EmptyLabel);
  EXPECT_EQ(prepend_label(std::string(64, 'x'), type).error(), NameError::LabelTooLong);
}

}  // namespace
}  // namespace vemro::mdns
