#pragma once

#include <atomic>
#include <string_view>

// The process-wide choice between French and English. It starts in French;
// any thread may change it at any time and the last writer wins. A text is
// made in the language of the moment and keeps it.
namespace vemro::i18n {

extern std::atomic<bool> ENGLISH;

// "en" (any case, blanks around it, followed by anything) selects English;
// every other code selects French. Also updates profiles::ENGLISH.
void set_language(std::string_view code);

inline bool is_english() { return ENGLISH.load(std::memory_order_relaxed); }

// True when `code`, trimmed and with ASCII letters lowered, starts with "en".
bool code_is_english(std::string_view code);

}  // namespace vemro::i18n

// The profile module's own copy of the flag, read only by the GRBL setting
// labels. It lives here, beside the flag it mirrors, so that setting the
// language updates both without the lowest layer depending on the profiles.
namespace vemro::profiles {

extern std::atomic<bool> ENGLISH;

void set_language(std::string_view code);

inline bool is_english() { return ENGLISH.load(std::memory_order_relaxed); }

}  // namespace vemro::profiles
