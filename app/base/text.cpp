/*
 * Walks UTF-8 by hand for length, order and trimming, and leaves Unicode lower-casing to ICU.
 * utf16Length, compareUtf16 and trim share the lenient decoder next, which moves at least one byte
 * per call, so their loops end on malformed text too. isValidUtf8 makes its own strict pass
 * instead, because it must refuse what the decoder would replace or accept.
 */
#include "app/base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace hvl::text {
namespace {

// Decodes one code point at `i`, advancing it; invalid bytes count as U+FFFD.
char32_t next(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  // The bounds test comes before the read, so a sequence cut off by the end of the text falls
  // through to the one-byte U+FFFD case.
  auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    // The lead byte gives the high bits and each continuation byte six more: C3 A9 gives (3 << 6)
    // | 0x29 = U+00E9.
    char32_t cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    i += 3;
    return cp;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    i += 4;
    return cp;
  }
  i += 1;
  return 0xFFFD;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// The first UTF-16 unit of a code point: enough to order by code units, since
// a lead surrogate (D800-DBFF) decides against every BMP unit.
uint32_t firstUnit(char32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; }
// Meaningful only from U+10000 up. U+1F600 leaves 0xF600 after the subtraction, which splits into
// D83D and DE00.
uint32_t secondUnit(char32_t cp) { return 0xDC00 + ((cp - 0x10000) & 0x3FF); }

}  // namespace

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += next(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

int compareUtf16(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = next(a, i), y = next(b, j);
    if (x == y) continue;
    // Code unit order differs from code point order: U+1F600 sorts before U+FF61, because its lead
    // surrogate D83D is smaller.
    uint32_t ux = firstUnit(x), uy = firstUnit(y);
    if (ux != uy) return ux < uy ? -1 : 1;
    // In valid text, equal first units of different code points mean two surrogate pairs with the
    // same lead, so the trail unit decides.
    uint32_t sx = secondUnit(x), sy = secondUnit(y);
    return sx < sy ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!isSpace(next(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  // The end is found by a forward scan, since the decoder only reads forwards. `end` stays just
  // past the last character that is not white space: two spaces, "a b" and a space give begin 2
  // and end 5.
  for (size_t i = begin; i < s.size();) {
    bool space = isSpace(next(s, i));
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a truncated sequence is refused without
    // reading past the view.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms: C0 80 has a valid shape but decodes to 0, which fits in one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace hvl::text
