#pragma once

#include <string>

// Numbers as user texts show them: a fixed count of decimals, a decimal
// comma in French and a point in English. No locale is ever consulted.
namespace vemro::i18n {

// Exactly `decimals` digits after the separator, rounded correctly from the
// exact binary value (a tie goes to the even digit). "NaN", "inf", "-inf"
// for non-finite values; a negative value that rounds to zero loses its sign.
std::string format_fixed(double value, unsigned decimals);

// format_fixed with the trailing zeros, then a bare separator, cut. A text
// without a separator (an integral one) keeps its zeros.
std::string format_trimmed(double value, unsigned decimals);

}  // namespace vemro::i18n
