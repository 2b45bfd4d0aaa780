#pragma once

#include <string>
#include <string_view>

namespace hvl::text {

// Length in UTF-16 code units, as the user-facing limits count it.
size_t utf16Length(std::string_view utf8);
// Orders two UTF-8 texts by their UTF-16 code units (<0, 0, >0).
int compareUtf16(std::string_view a, std::string_view b);
// Unicode lower case (ICU, root locale).
std::string lower(std::string_view utf8);
// Lower-cases only A-Z.
std::string asciiLower(std::string_view text);
// Removes Unicode white space (and U+FEFF) at both ends.
std::string trim(std::string_view utf8);
bool isValidUtf8(std::string_view bytes);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace hvl::text
