#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/catalog_entry.hpp"

// The built-in catalogue of hobby CNC machines, from which `--machine <id>`
// makes a profile. Its JSON text is compiled into the program.
namespace vemro::catalogue {

// The entries of a catalogue text, in file order, or the reader's message
// ("... at line L column C"); "format {} {} inattendu" for a text of another
// format or version. Stricter than the profile readers: every key must be
// known and given once, arrays have their exact length. One bad entry makes
// the whole text unreadable.
std::expected<std::vector<CatalogEntry>, std::string> parse(std::string_view text);

// The first built-in entry whose id equals `id` byte for byte, or null. The
// built-in text is read on the first call (once, whichever thread comes
// first); if it is unreadable every lookup finds nothing. Entries live as
// long as the process.
const CatalogEntry* lookup(std::string_view id);

// The catalogue text compiled into the program (generated from
// catalogue.json at build time).
std::string_view builtin_text();

}  // namespace vemro::catalogue
