/*
 * Builds a PNG in memory without an image library: scanlines are computed from the seed, wrapped
 * in an uncompressed zlib stream and framed as three checksummed chunks. The same arguments give
 * the same bytes, since all variation comes from a small generator started with the seed.
 */
#include "tests/peers/sample_images.h"

#include <algorithm>
#include <vector>

namespace hvl::peers {
namespace {

uint32_t crc32(const std::string& bytes) {
  // Built on the first call and then reused; initialising a static local is thread-safe.
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBe(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum covers the type as well.
  putBe(out, uint32_t(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  putBe(out, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& bytes) {
  std::string out("\x78\x01", 2);
  size_t at = 0;
  // Runs once even for empty input, which still needs a final block. 70000 bytes make blocks of
  // 65535 and 4465, and only the second carries the final flag.
  do {
    size_t n = std::min<size_t>(bytes.size() - at, 65535);
    out += char(at + n == bytes.size() ? 1 : 0);
    out += char(n & 0xFF);
    out += char(n >> 8);
    out += char(~n & 0xFF);
    out += char((~n >> 8) & 0xFF);
    out.append(bytes, at, n);
    at += n;
  } while (at < bytes.size());
  // Adler-32 of the uncompressed bytes; `b` adds the already updated `a`.
  uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBe(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string samplePng(int width, int height, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 12345;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 24;
  };
  // Both sizes must be at least 1, or the remainder divides by zero.
  int discX = int(next() % uint32_t(width)), discY = int(next() % uint32_t(height));
  int radius = std::max(2, std::min(width, height) / 4);
  unsigned char disc[3] = {(unsigned char)next(), (unsigned char)next(), (unsigned char)next()};

  std::string raw;
  raw.reserve(size_t(height) * (1 + 3 * size_t(width)));
  for (int row = 0; row < height; ++row) {
    raw += '\0';  // no filter
    for (int col = 0; col < width; ++col) {
      int dx = col - discX, dy = row - discY;
      if (dx * dx + dy * dy <= radius * radius) {
        raw.append(reinterpret_cast<const char*>(disc), 3);
      } else {
        // Red runs from 40 to 190 across and green from 90 to 210 down; max() avoids dividing by
        // zero when a side is 1.
        raw += char(40 + 150 * col / std::max(1, width - 1));
        raw += char(90 + 120 * row / std::max(1, height - 1));
        raw += char(30 + (seed * 37) % 60);
      }
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBe(header, uint32_t(width));
  putBe(header, uint32_t(height));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace hvl::peers
