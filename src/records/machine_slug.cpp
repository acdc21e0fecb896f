/*
 * Turns a profile id into a folder name in one pass over its bytes, keeping the case and not
 * merging dashes: "Café 3" gives "Caf--3", one dash for the two bytes of the accented letter and
 * one for the space.
 */
#include "records/machine_slug.hpp"

#include "base/ascii_case.hpp"

namespace vemro::station {

namespace {

bool kept(unsigned char c) { return base::is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '-'; }

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string machine_slug(std::string_view profile_id, bool virtual_machine) {
  std::string slug;
  slug.reserve(profile_id.size() + 14);
  for (std::size_t i = 0; i < profile_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(profile_id[i]);
    if (kept(c)) {
      slug += static_cast<char>(c);
      continue;
    }
    slug += '-';
    // The rest of a multi-byte character adds nothing.
    if (c >= 0xC0) {
      while (i + 1 < profile_id.size() && continuation_byte(static_cast<unsigned char>(profile_id[i + 1]))) ++i;
    }
  }
  // Also catches an empty id. It must come before the suffix, whose letters would hide that only
  // dashes were left.
  if (slug.find_first_not_of('-') == std::string::npos) slug = "machine";
  if (virtual_machine) slug += "-cnc-virtuelle";
  return slug;
}

}  // namespace vemro::station
