/*
 * Runs a table of machine ids, real and virtual, through machine_slug and compares each result
 * with the exact text expected.
 */
#include "records/machine_slug.hpp"

#include <gtest/gtest.h>

namespace vemro::station {
namespace {

TEST(MachineSlug, KeepsSafeCharactersAndReplacesEachOtherOne) {
  struct Case {
    std::string_view id;
    bool virtual_machine;
    std::string_view slug;
  };
  // The ids here without an ASCII letter or digit fall back to "machine", but dashes beside
  // letters stay: the six characters before etc become six dashes.
  constexpr Case kCases[] = {
      {"Ma CNC/1", false, "Ma-CNC-1"},
      {"***", false, "machine"},
      {"", false, "machine"},
      {"--", false, "machine"},
      {"demo", true, "demo-cnc-virtuelle"},
      {"", true, "machine-cnc-virtuelle"},
      {"-a_b-", false, "-a_b-"},
      {"Fraiseuse étoile", false, "Fraiseuse--toile"},  // é is one character, one dash
      {"日本", false, "machine"},
      {"../../etc", false, "------etc"},
  };
  for (const auto& c : kCases) EXPECT_EQ(machine_slug(c.id, c.virtual_machine), c.slug) << c.id;
}

}  // namespace
}  // namespace vemro::station
