/*
 * Decodes UTF-8 text one code point at a time and stops at the first one in a fixed set of white
 * space characters.
 */
#include "app/accounts/white_space.h"

namespace hvl::accounts {

namespace {

bool isSpace(char32_t c) {
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  if (c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
      c == 0x3000 || c == 0xFEFF)
    return true;
  return c >= 0x2000 && c <= 0x200A;
}

}  // namespace

bool containsWhiteSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t n = 1;
    if (b >= 0xF0) {
      c = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      n = 2;
    }
    // Each following byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 0xA0, a no-break space.
    // The size test stops at a cut-off sequence.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (isSpace(c)) return true;
    i += n;
  }
  return false;
}

}  // namespace hvl::accounts
