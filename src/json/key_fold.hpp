// Compares a JSON object key with a field's ASCII key without regard to letter case.
#pragma once

#include <string_view>

namespace qstats::json {

// True when the UTF-8 text `key` equals `lowerName` (lower-case ASCII) under Unicode simple
// case folding. Besides the ASCII letter pairs, exactly two code points fold onto ASCII
// letters: U+017F LATIN SMALL LETTER LONG S ('s') and U+212A KELVIN SIGN ('k'). U+0130 and
// U+0131 have no simple folding to 'i'. Invalid UTF-8 never matches. Any thread.
bool equalFoldKey(std::string_view key, std::string_view lowerName);

}  // namespace qstats::json
