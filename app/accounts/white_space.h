#pragma once

#include <string_view>

namespace hvl::accounts {

// True when the text holds any white space character: ASCII space, tab and
// line breaks, and the other Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF).
bool containsWhiteSpace(std::string_view utf8);

}  // namespace hvl::accounts
