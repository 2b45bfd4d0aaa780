/*
 * Converts bytes to and from hexadecimal and Base64 text. Both Base64 encoders share one routine
 * and differ only in the alphabet passed to it, while decoding accepts the standard alphabet
 * alone. The decoders return none at the first invalid character instead of a partial result, and
 * an empty text decodes to an empty string.
 */
#include "app/base/encoding.h"

#include <array>

namespace hvl {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything but a hex digit, which hexDecode tests before combining the two halves.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and emits them as four 6-bit indexes: "Man" becomes "TWFu". A
// remainder is filled with zero bits and padded to four characters, so "M" becomes "TQ==" and "Ma"
// becomes "TWE=".
std::string encode64(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other
    // positions.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4d" gives 4 * 16 + 13 = 77.
    out += char((hi << 4) | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStandard); }
std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kUrl); }

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> table;
  // Characters outside the alphabet keep -1, so '-' and '_' from the URL-safe encoder are refused.
  table.fill(-1);
  for (size_t i = 0; i < kStandard.size(); ++i) table[uint8_t(kStandard[i])] = int(i);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the third and fourth place of the final group, since one byte
        // already needs two characters.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // Data after padding is refused, as in "TQ=A".
        if (pad > 0) return std::nullopt;
        v[k] = table[uint8_t(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused bits must be zero, so every text has one decoding.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // With one '=' only 16 of the 24 bits carry data: "TWE=" leaves the low byte zero and passes,
    // "TWF=" leaves 0x40 there and is refused.
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace hvl
