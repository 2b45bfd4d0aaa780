/*
 * Plays a set of photo websites for a client: GET requests for a fixed list of host names on one
 * NasStandin server get scripted replies, generated demo content or built-in fallbacks. handle()
 * records a request, checks the headers and parameters of the two search APIs, tries scripted()
 * and then demo(), and passes the chosen PhotoReply to send(). send() answers in one piece, in
 * chunks or against a declared length, and counts bytes per host and path. _mutex guards the
 * replies, the request record and the demo switch; the byte counts and the release flag live in
 * _streams, which the streaming callbacks capture instead of the object. The image makers write
 * JPEG, PNG and WebP bytes without a codec library, and the same size and seed give the same file.
 */
#include "tests/peers/photo_sources.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "edition_constants.h"

namespace hvl::peers {

namespace {

// ---- image files ----------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// A leafy pattern: greens that drift with position and seed.
Rgb leafColour(int x, int y, uint32_t seed) {
  // Reducing the seed first keeps the products below well inside int. For non-negative positions
  // red stays in 40-99, green in 110-229 and blue in 30-79, so the values fit a byte without
  // clamping, and makeWebp can subtract 60 from green.
  int s = static_cast<int>(seed % 997);
  return {40 + (x * 7 + s * 13) % 60, 110 + (y * 11 + s * 7) % 120, 30 + ((x + y) * 5 + s) % 50};
}

// Adding 0.5 before the truncating cast rounds to nearest: 99.6 becomes 100.1 and then 100. The
// clamp comes before the cast because converting an out-of-range double to uint8_t is undefined.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

// Big-endian order, as JPEG and PNG fields need; the le16 and le32 pair serves RIFF and deflate. A
// width of 320 (0x0140) is written as 01 40 here and as 40 01 by le16.
void be16(std::string& out, unsigned v) {
  out += char((v >> 8) & 0xFF);
  out += char(v & 0xFF);
}
void be32(std::string& out, uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xFFFF);
}
void le16(std::string& out, unsigned v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// JPEG entropy-coded bits, most significant first, with 0xFF stuffing.
class MsbBits {
 public:
  // Takes the low `count` bits of `bits`, highest first; higher bits are ignored and a count of 0
  // writes nothing.
  void put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      _acc = (_acc << 1) | ((bits >> i) & 1);
      if (++_n == 8) {
        _out += char(_acc);
        // In JPEG scan data an 0xFF byte introduces a marker, so a data byte of that value is
        // followed by a zero that decoders drop. Without it a decoder would take the next byte as
        // a marker code.
        if (_acc == 0xFF) _out += '\0';
        _acc = 0;
        _n = 0;
      }
    }
  }
  // Padding goes through put(), so a last byte that fills up to 0xFF is stuffed as well. Nothing
  // is added when the bits already end on a byte boundary.
  std::string finish() {
    while (_n) put(1, 1);  // pad with one bits
    return _out;
  }

 private:
  std::string _out;
  uint32_t _acc = 0;
  int _n = 0;
};

// Gives the JPEG size category of a coefficient, the number of bits in its absolute value: 0 gives
// 0, 5 and -5 give 3, 255 gives 8.
int magnitudeBits(int v) {
  int a = v < 0 ? -v : v, n = 0;
  while (a) {
    ++n;
    a >>= 1;
  }
  return n;
}

void segment(std::string& out, uint8_t marker, const std::string& payload) {
  out += char(0xFF);
  out += char(marker);
  // The length field counts its own two bytes but not the marker, so a 14-byte payload is stored
  // as 16. The payload must stay at or below 65533 bytes for the sum to fit.
  be16(out, static_cast<unsigned>(payload.size() + 2));
  out += payload;
}

// VP8L bits, least significant first.
class LsbBits {
 public:
  // The value must fit in `count` bits, since it is not masked and spare high bits would be ORed
  // into the bits that follow. Fewer than 8 bits wait between calls, so a full 32-bit value still
  // fits the 64-bit accumulator.
  void put(uint32_t value, int count) {
    _acc |= uint64_t(value) << _n;
    _n += count;
    while (_n >= 8) {
      _out += char(_acc & 0xFF);
      _acc >>= 8;
      _n -= 8;
    }
  }
  std::string finish() {
    // A partial last byte goes out with zeros in its unused high bits.
    if (_n) _out += char(_acc & 0xFF);
    return _out;
  }

 private:
  std::string _out;
  uint64_t _acc = 0;
  int _n = 0;
};

uint32_t crc32(const std::string& bytes) {
  // The table is built on first use and shared afterwards; initialisation of a static local is
  // thread-safe, which matters because handlers may run at the same time.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step of the bit-reversed CRC-32 that PNG uses: shift right, and fold in the polynomial
      // when the bit shifted out was 1.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// `type` must point to at least four characters, because exactly four are read.
void pngChunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so those two are joined before
  // crc32() runs.
  std::string typed = std::string(type, 4) + data;
  out += typed;
  be32(out, crc32(typed));
}

// ---- requests ---------------------------------------------------------------

std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      // ORing with 0x20 folds upper-case hex letters to lower case, so 'F' and 'f' both give 15.
      auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits the raw target rather than using parsed parameters, so pairs keep the order they were
// sent in, which paramsMatch() checks. "/p?a=1&b" gives (a, 1) and (b, empty); a target without
// '?' gives an empty list.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    size_t eq = item.find('=');
    // Decoding comes after the split, so an encoded '&' or '=' inside a value stays part of that
    // value.
    out.emplace_back(decode(item.substr(0, eq)), eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Returns the first match when a key is repeated. A missing key and a blank value both come back
// as an empty string.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& query, const std::string& key) {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

std::string hostOf(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // The port is cut off because the server listens on an ephemeral one, while the host constants
  // and reply keys carry none. Lower-casing below lets "Example.ORG:8443" match "example.org".
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Escapes the four characters that matter in element text and in double-quoted attributes. Single
// quotes are left alone, so the result must not go into a single-quoted attribute.
std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs of other characters collapse into one hyphen, with none at either end: "Acer rubrum (bark)"
// becomes "acer-rubrum-bark". Text without letters or digits gives an empty string.
std::string slugOf(const std::string& text) {
  std::string out;
  for (char c : text) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))
      out += l;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// 32-bit FNV-1a. The multiplication wraps by design; the result does not change between runs,
// which keeps demo images and ids stable, unlike std::hash, which makes no such promise.
uint32_t hashOf(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The order of this list is part of the check: paramsMatch() compares position by position. The
// blank gsrsearch entry accepts any search text.
const std::vector<std::pair<std::string, std::string>>& commonsFixedParams() {
  static const std::vector<std::pair<std::string, std::string>> params = {
      {"action", "query"},   {"format", "json"}, {"generator", "search"}, {"gsrsearch", ""},
      {"gsrnamespace", "6"}, {"gsrlimit", "12"}, {"prop", "imageinfo"},   {"iiprop", "url|extmetadata"},
      {"iiurlwidth", "1200"}};
  return params;
}

// The request's keys in the expected order and the fixed values (an empty
// expected value accepts any text).
bool paramsMatch(const std::vector<std::pair<std::string, std::string>>& query,
                 const std::vector<std::pair<std::string, std::string>>& expected) {
  // Equal sizes are required first, so extra, missing or repeated parameters fail, and the
  // indexing below stays in range.
  if (query.size() != expected.size()) return false;
  for (size_t i = 0; i < query.size(); ++i)
    if (query[i].first != expected[i].first || (!expected[i].second.empty() && query[i].second != expected[i].second))
      return false;
  return true;
}

}  // namespace

// Writes a baseline JPEG with three unsubsampled components in which each 8x8 block is a single
// colour. Both dimensions must fit in 16 bits.
std::string makeJpeg(int width, int height, uint32_t seed) {
  // Rounds up to whole blocks: a width of 10 needs 2 blocks. The frame header keeps the real size,
  // so decoders crop the surplus.
  int bw = (width + 7) / 8, bh = (height + 7) / 8;
  std::string out = "\xFF\xD8";
  // The explicit length keeps the zero bytes inside the literal, which would otherwise end the
  // string after "JFIF".
  segment(out, 0xE0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  // One 8-bit quantisation table with id 0 and 64 entries of 8. The DC step of 8 cancels the
  // factor of 8 between a flat block's level and its DC coefficient, so no transform is needed
  // below.
  segment(out, 0xDB, std::string(1, '\0') + std::string(64, char(8)));
  std::string frame;
  frame += char(8);
  be16(frame, static_cast<unsigned>(height));
  be16(frame, static_cast<unsigned>(width));
  frame += char(3);
  // Each component has sampling 1x1 (0x11) and quantisation table 0, so the scan interleaves one
  // Y, one Cb and one Cr block at a time.
  for (int id = 1; id <= 3; ++id) frame += std::string{char(id), char(0x11), char(0)};
  segment(out, 0xC0, frame);
  // DC: categories 0-11, each a 4-bit code equal to the category. AC: only
  // end-of-block, code "0": every block is one flat colour.
  std::string dc = std::string(1, char(0x00)) + std::string(3, '\0') + char(12) + std::string(12, '\0');
  // The counts above put twelve codes at length 4, and canonical numbering hands out 0000 to 1011
  // in this order, so the code for a category is the category itself.
  for (int i = 0; i < 12; ++i) dc += char(i);
  segment(out, 0xC4, dc);
  // Class 1, table 0, with a single code of length 1 for symbol 0. That is the one-bit
  // end-of-block written after each DC value.
  std::string ac = std::string(1, char(0x10)) + char(1) + std::string(15, '\0') + char(0);
  segment(out, 0xC4, ac);
  std::string scan;
  scan += char(3);
  for (int id = 1; id <= 3; ++id) scan += std::string{char(id), char(0x00)};
  scan += std::string{char(0), char(63), char(0)};
  segment(out, 0xDA, scan);

  MsbBits bits;
  // DC values are coded as the difference from the previous block of the same component, so there
  // is one predictor per component, starting at 0.
  int previous[3] = {0, 0, 0};
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      Rgb c = leafColour(bx * 4, by * 4, seed);
      double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
      double cb = 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
      double cr = 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
      int values[3] = {clampByte(y) - 128, clampByte(cb) - 128, clampByte(cr) - 128};
      for (int k = 0; k < 3; ++k) {
        // Quantised by 8, a flat block's DC coefficient is its level-shifted value.
        int diff = values[k] - previous[k];
        previous[k] = values[k];
        // Values lie in -128 to 127, so a difference needs at most 8 bits, within the twelve
        // categories of the table.
        int size = magnitudeBits(diff);
        bits.put(static_cast<uint32_t>(size), 4);
        // Negative differences are stored offset so that their top bit is 0. With size 3, a
        // difference of 5 is written as 101 and -5 as -5 + 8 - 1 = 2, that is 010. Size 0 has no
        // extra bits.
        if (size) bits.put(static_cast<uint32_t>(diff >= 0 ? diff : diff + (1 << size) - 1), size);
        bits.put(0, 1);  // end of block
      }
    }
  out += bits.finish();
  out += "\xFF\xD9";
  return out;
}

// Writes an 8-bit RGB PNG whose pixel data sits in stored deflate blocks, so no compressor is
// needed and the file is slightly larger than the raw pixels.
std::string makePng(int width, int height, uint32_t seed) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      Rgb c = leafColour(x, y, seed);
      raw += char(c.r);
      raw += char(c.g);
      raw += char(c.b);
    }
  }
  std::string z = "\x78\x01";
  // A stored block holds at most 65535 bytes. A 160x120 image has 120 rows of 481 bytes, 57720 in
  // total, and fits one block; 200x120 has 72120 and splits into 65535 and 6585. The `at == 0`
  // test still writes one final block when there are no pixels.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    bool last = at + n >= raw.size();
    z += char(last ? 1 : 0);
    le16(z, static_cast<unsigned>(n));
    // Deflate follows the block length with its one's complement, and decoders reject the block if
    // the two disagree.
    le16(z, static_cast<unsigned>(~n & 0xFFFF));
    z += raw.substr(at, n);
    if (last) break;
  }
  // Adler-32 of the uncompressed bytes, which closes the zlib stream. It is stored big-endian,
  // unlike the block lengths.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, static_cast<uint32_t>(width));
  be32(header, static_cast<uint32_t>(height));
  // Bit depth 8, colour type 2 (RGB without alpha), then the standard compression and filter
  // methods and no interlacing.
  header += std::string{char(8), char(2), char(0), char(0), char(0)};
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", "");
  return out;
}

// Writes a lossless WebP in which the pixels share red, blue and alpha and differ in one of two
// greens, so a pixel costs one bit. Both dimensions must be 1 to 16384, because they are stored
// less one in 14 bits.
std::string makeWebp(int width, int height, uint32_t seed) {
  Rgb base = leafColour(0, 0, seed);
  uint32_t g0 = static_cast<uint32_t>(base.g) - 60, g1 = static_cast<uint32_t>(base.g);  // g0 < g1: code 0 is g0
  LsbBits bits;
  bits.put(0x2F, 8);
  bits.put(static_cast<uint32_t>(width - 1), 14);
  bits.put(static_cast<uint32_t>(height - 1), 14);
  bits.put(0, 1);  // no alpha
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // one prefix-code group
  // Simple prefix codes: green has two symbols of one bit, the rest one
  // symbol each, read in no bits.
  bits.put(1, 1);
  // The second bit announces two symbols and the third says the first symbol takes 8 bits; the
  // second symbol takes 8 bits in any case.
  bits.put(1, 1);
  bits.put(1, 1);
  bits.put(g0, 8);
  bits.put(g1, 8);
  // Red, blue and alpha follow green in the order the format fixes. Their codes have a single
  // symbol, so decoders take the value without reading bits per pixel.
  for (uint32_t symbol : {static_cast<uint32_t>(base.r), static_cast<uint32_t>(base.b), 255u}) {
    bits.put(1, 1);
    bits.put(0, 1);
    bits.put(1, 1);
    bits.put(symbol, 8);
  }
  // The distance code must be present although the image has no back references.
  bits.put(1, 1);  // distance: one symbol, 0
  bits.put(0, 1);
  bits.put(0, 1);
  bits.put(0, 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bits.put(((x / 8 + y / 8 + static_cast<int>(seed)) % 3 == 0) ? 1 : 0, 1);
  std::string data = bits.finish();
  std::string chunk = "VP8L";
  le32(chunk, static_cast<uint32_t>(data.size()));
  chunk += data;
  // RIFF chunks are padded to an even length. The pad byte is left out of the chunk's own size but
  // counted in the outer one: 320x240 gives 9613 data bytes, a 9622-byte chunk with header and
  // pad, and a RIFF size of 9626.
  if (data.size() % 2) chunk += '\0';
  std::string out = "RIFF";
  le32(out, static_cast<uint32_t>(4 + chunk.size()));
  out += "WEBP" + chunk;
  return out;
}

// Leaves status and content type at the PhotoReply defaults.
PhotoReply PhotoReply::html(std::string body) {
  PhotoReply r;
  r.body = std::move(body);
  return r;
}

PhotoReply PhotoReply::json(std::string body) {
  PhotoReply r;
  r.contentType = "application/json; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// The bytes are not compared with the content type, so a reply may carry one format and announce
// another.
PhotoReply PhotoReply::image(std::string bytes, std::string contentType) {
  PhotoReply r;
  r.contentType = std::move(contentType);
  r.body = std::move(bytes);
  return r;
}

// send() turns a set location into the Location header, whatever the status is.
PhotoReply PhotoReply::redirect(std::string location, int status) {
  PhotoReply r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

PhotoReply PhotoReply::failure(int status) {
  PhotoReply r;
  r.status = status;
  r.body = "<html><body><h1>" + std::to_string(status) + "</h1></body></html>";
  return r;
}

std::string PhotoSources::universityImageHost() { return "content.ces." + std::string(edition::photoNcsuDomain); }

// The constructor routes exactly these hosts, so a reply scripted for a host that is not listed is
// not reached.
std::vector<std::string> PhotoSources::hostNames() {
  return {std::string(edition::photoToolboxHost),
          universityImageHost(),
          std::string(edition::photoCommonsHost),
          std::string(edition::photoCommonsUploadHost),
          std::string(edition::photoInatApiHost),
          std::string(edition::photoInatWebHost),
          std::string(edition::photoInatStaticHost),
          std::string(edition::photoInatOpenDataHost),
          kForeignHost};
}

// The handlers capture `this`, so the object must stay alive as long as the server can still call
// its routes.
PhotoSources::PhotoSources(NasStandin& server) {
  for (const auto& host : hostNames())
    server.routePatternForHost(host, "GET", ".*",
                               [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

PhotoSources::~PhotoSources() { release(); }

// Ends chunked answers in progress and cuts their waits short. Nothing here resets the flag, so
// later chunked answers stop at once too.
void PhotoSources::release() { _streams->released = true; }

// Stores a reply under host and path joined, replacing an earlier one for the same key. The host
// must be lower case without a port, the form hostOf() produces.
void PhotoSources::serve(const std::string& host, const std::string& path, PhotoReply reply) {
  std::lock_guard lock(_mutex);
  _replies[host + path] = std::move(reply);
}

// The slug goes into the path between slashes, so "acer-rubrum" is served at
// "/plants/acer-rubrum/".
void PhotoSources::toolboxPage(const std::string& slug, const std::string& html) {
  serve(std::string(edition::photoToolboxHost), "/plants/" + slug + "/", PhotoReply::html(html));
}

// The decoded search text is part of the key, so it is given here as plain text, not URL-encoded,
// and must match exactly.
void PhotoSources::commons(const std::string& search, PhotoReply reply) {
  serve(std::string(edition::photoCommonsHost), "/w/api.php?" + search, std::move(reply));
}

void PhotoSources::observations(const std::string& taxonName, PhotoReply reply) {
  serve(std::string(edition::photoInatApiHost), "/v1/observations?" + taxonName, std::move(reply));
}

void PhotoSources::enableDemo() {
  std::lock_guard lock(_mutex);
  _demo = true;
}

// Returns a copy made under the lock, so callers can walk it while new requests arrive.
std::vector<PhotoRequest> PhotoSources::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

std::vector<PhotoRequest> PhotoSources::requestsTo(const std::string& host) const {
  std::vector<PhotoRequest> out;
  for (auto& r : requests())
    if (r.host == host) out.push_back(r);
  return out;
}

// Looks up the same host and path key that handle() gives to send(). The key has no query, so
// different searches on one API path add up to one number. A key not yet served gives 0.
uint64_t PhotoSources::bytesSent(const std::string& host, const std::string& path) const {
  std::lock_guard lock(_streams->mutex);
  auto it = _streams->sent.find(host + path);
  return it == _streams->sent.end() ? 0 : it->second;
}

void PhotoSources::handle(const httplib::Request& req, httplib::Response& res) {
  std::string host = hostOf(req);
  auto query = queryOf(req.target);
  {
    // Requests are recorded before the checks, so rejected ones appear too. The lock ends with
    // this block because scripted() and demo() take it themselves.
    std::lock_guard lock(_mutex);
    _requests.push_back({host, req.path, query, req.get_header_value("User-Agent")});
  }
  const bool api = (host == edition::photoCommonsHost && req.path == "/w/api.php") ||
                   (host == edition::photoInatApiHost && req.path == "/v1/observations");
  // This check precedes the parameter checks and the scripted replies, so a search without a
  // User-Agent gets 403 even if a reply is set up for it.
  if (api && req.get_header_value("User-Agent").empty()) {
    res.status = 403;
    res.set_content("Please set a user-agent and respect our robot policy.", "text/plain");
    return;
  }
  // A scripted reply cannot hide a malformed search, because the parameters are checked before it
  // is looked up.
  if (host == edition::photoCommonsHost && req.path == "/w/api.php" && !paramsMatch(query, commonsFixedParams())) {
    res.status = 400;
    res.set_content(R"({"error":{"code":"badparams","info":"Unexpected search parameters."}})", "application/json");
    return;
  }
  if (host == edition::photoInatApiHost && req.path == "/v1/observations" &&
      !paramsMatch(query,
                   {{"taxon_name", ""}, {"quality_grade", "research"}, {"photos", "true"}, {"per_page", "15"}})) {
    res.status = 422;
    res.set_content(R"({"error":"Unexpected observation parameters.","status":422})", "application/json");
    return;
  }
  // A scripted reply wins over demo content, so single answers can be overridden while the demo is
  // on.
  std::optional<PhotoReply> reply = scripted(host, req.path, query);
  if (!reply) reply = demo(host, req.path, query);
  // A search without a prepared answer is a success with no results, as an API would report it;
  // other paths get a 404 page.
  if (!reply) {
    if (host == edition::photoCommonsHost && req.path == "/w/api.php")
      reply = PhotoReply::json(R"({"batchcomplete":""})");
    else if (host == edition::photoInatApiHost && req.path == "/v1/observations")
      reply = PhotoReply::json(R"({"total_results":0,"page":1,"per_page":15,"results":[]})");
    else
      reply = PhotoReply::failure(404);
  }
  send(host + req.path, *reply, res);
}

std::optional<PhotoReply> PhotoSources::scripted(const std::string& host, const std::string& path,
                                                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::lock_guard lock(_mutex);
  std::string selector;
  if (host == edition::photoCommonsHost && path == "/w/api.php") selector = valueOf(query, "gsrsearch");
  if (host == edition::photoInatApiHost && path == "/v1/observations") selector = valueOf(query, "taxon_name");
  // A reply for this exact search or taxon comes first, then one stored for the bare path, which
  // serves as a catch-all for other searches.
  if (!selector.empty())
    if (auto it = _replies.find(host + path + "?" + selector); it != _replies.end()) return it->second;
  if (auto it = _replies.find(host + path); it != _replies.end()) return it->second;
  return std::nullopt;
}

std::optional<PhotoReply> PhotoSources::demo(const std::string& host, const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& query) const {
  {
    std::lock_guard lock(_mutex);
    // The lock covers just the switch; the rest works on the arguments and constants, so images
    // are generated without blocking other requests.
    if (!_demo) return std::nullopt;
  }
  const std::string toolbox(edition::photoToolboxHost), commonsHost(edition::photoCommonsHost);
  const std::string upload(edition::photoCommonsUploadHost), inatStatic(edition::photoInatStaticHost);
  static const char* kExtensions[] = {"jpg", "png", "webp"};

  // Serves the image addresses that the branches below hand out, on whichever host is asked. The
  // seed comes from host and path, so an address yields the same picture each time.
  if (path.rfind("/demo/", 0) == 0) {
    uint32_t seed = hashOf(host + path);
    if (endsWith(path, ".jpg")) return PhotoReply::image(makeJpeg(320, 240, seed), "image/jpeg");
    if (endsWith(path, ".png")) return PhotoReply::image(makePng(160, 120, seed), "image/png");
    if (endsWith(path, ".webp")) return PhotoReply::image(makeWebp(320, 240, seed), "image/webp");
    return std::nullopt;
  }

  // "/plants/" is 8 characters and the closing slash one more, so a size above 9 guarantees a
  // non-empty slug and makes name[0] below valid. "/plants/acer-rubrum/" has 20 characters and
  // gives the 11 from position 8.
  if (host == toolbox && path.rfind("/plants/", 0) == 0 && path.size() > 9 && path.back() == '/') {
    std::string slug = path.substr(8, path.size() - 9);
    if (slug.find('/') != std::string::npos) return std::nullopt;
    std::string name = slug;
    std::replace(name.begin(), name.end(), '-', ' ');
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    static const std::array<std::pair<const char*, const char*>, 6> shots = {{
        {"whole", "Whole plant habit in a garden landscape"},
        {"leaf", "Leaves and foliage in summer"},
        {"bark_stem", "Bark of a young trunk and stem"},
        {"flower", "Flowers in full bloom"},
        {"fruit", "Ripe fruit and berries"},
        {"propagation", "Rooted cuttings ready to transplant"},
    }};
    std::vector<PageImage> images;
    for (size_t i = 0; i < shots.size(); ++i) {
      PageImage image;
      // The index modulo 3 cycles the formats, so the six shots cover JPEG, PNG and WebP twice.
      // The address has no host, so clients must resolve it against the page's own.
      image.address = "/demo/toolbox/" + slug + "/" + shots[i].first + "." + kExtensions[i % 3];
      image.alt = name + ": " + shots[i].second;
      image.figcaption = shots[i].second + std::string(" (demo photograph, fictitious)");
      image.attribution = "Demo Photographer (fictitious)";
      image.licenseHtml = "<a href=\"https://creativecommons.org/licenses/by/4.0/\">CC BY 4.0</a>";
      images.push_back(image);
    }
    return PhotoReply::html(toolboxHtml(name + " | Demo Plant Toolbox (fictitious)", images));
  }

  if (host == commonsHost && path == "/w/api.php") {
    std::string search = valueOf(query, "gsrsearch");
    // The search is expected to hold a quoted name and then further words. Without any quote,
    // `open + 1` wraps to 0, the second find fails as well, and the next line returns an empty
    // result.
    size_t open = search.find('"'), close = search.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return PhotoReply::json(R"({"batchcomplete":""})");
    std::string name = search.substr(open + 1, close - open - 1);
    // Skips the closing quote and one space. For "Acer rubrum" in quotes followed by bark, close
    // is 12 and the words start at 14. The size test keeps substr() from throwing when nothing
    // follows the quote.
    std::string words = close + 2 <= search.size() ? search.substr(close + 2) : "";
    std::vector<CommonsFile> files;
    for (int n = 1; n <= 2; ++n) {
      std::string stem = slugOf(name) + "-" + slugOf(words) + "-" + std::to_string(n);
      CommonsFile file;
      file.title = "File:" + name + " " + words + " demo " + std::to_string(n) + ".jpg";
      file.thumbUrl = "https://" + upload + "/demo/commons/thumb/" + stem + ".jpg";
      file.url = "https://" + upload + "/demo/commons/" + stem + ".jpg";
      file.descriptionUrl = "https://" + commonsHost + "/wiki/" + file.title;
      file.descriptionHtml =
          "<p>Fictitious demo photograph of <i>" + escapeHtml(name) + "</i>: " + escapeHtml(words) + ".</p>";
      file.artistHtml = "<a href=\"https://" + commonsHost + "/wiki/User:Demo\">Demo Contributor</a> (fictitious)";
      file.licenseShortName = "CC BY-SA 4.0";
      file.licenseUrl = "https://creativecommons.org/licenses/by-sa/4.0";
      files.push_back(file);
    }
    return PhotoReply::json(commonsJson(files));
  }

  if (host == edition::photoInatApiHost && path == "/v1/observations") {
    std::string taxon = valueOf(query, "taxon_name");
    if (taxon.empty()) return std::nullopt;
    // Hashing the taxon gives the same id between 100000 and 999999 on each request, and with it
    // the same photo addresses.
    int64_t id = 100000 + hashOf(taxon) % 900000;
    Observation observation{id, taxon, {}};
    for (int n = 1; n <= 2; ++n)
      observation.photos.push_back({"https://" + inatStatic + "/demo/observations/" + std::to_string(id) + "-" +
                                        std::to_string(n) + "/square.jpg",
                                    "(c) Demo Observer (fictitious), some rights reserved (CC BY)", "cc-by"});
    return PhotoReply::json(observationsJson({observation}));
  }
  return std::nullopt;
}

// Chunked delivery takes precedence over a declared length, and a plain body is used when neither
// is asked for. The callbacks own copies of the reply because they run after this function has
// returned.
void PhotoSources::send(const std::string& key, const PhotoReply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.location) res.set_header("Location", *reply.location);
  auto streams = _streams;
  auto count = [streams, key](uint64_t n) {
    std::lock_guard lock(streams->mutex);
    streams->sent[key] += n;
  };
  auto pause = [streams](int64_t micros) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    // Polling every 2 ms lets release() end a long wait almost at once.
    while (!streams->released && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };

  if (reply.generatedBytes || reply.chunked || reply.dripMicros > 0) {
    // generatedBytes sets the full size whatever the body's length: a longer body is cut and a
    // shorter one is padded.
    uint64_t total = reply.generatedBytes ? *reply.generatedBytes : reply.body.size();
    res.set_chunked_content_provider(
        reply.contentType, [reply, total, streams, count, pause](size_t offset, httplib::DataSink& sink) {
          // Returning false aborts the transfer, so the client sees a broken answer, not a
          // properly finished one.
          if (streams->released) return false;
          if (offset >= total) {
            sink.done();
            return true;
          }
          if (reply.dripMicros > 0) pause(reply.dripMicros);
          if (streams->released) return false;
          size_t n = static_cast<size_t>(std::min<uint64_t>(reply.chunkBytes, total - offset));
          std::string chunk;
          chunk.reserve(n);
          if (offset < reply.body.size()) chunk = reply.body.substr(offset, n);
          // Padding makes large answers possible without holding them in memory. With 10 generated
          // bytes, chunks of 4 and the body "abc", the pieces are "abcx", "xxxx" and "xx".
          chunk.resize(n, 'x');
          if (!sink.write(chunk.data(), chunk.size())) return false;
          // Counted after a successful write, so bytesSent() leaves out a chunk that the client no
          // longer accepted.
          count(chunk.size());
          return true;
        });
    return;
  }
  if (reply.declaredLength) {
    // The header promises declaredLength bytes whatever the body holds. A shorter body makes the
    // callback fail once it runs out, which gives the client a truncated download.
    res.set_content_provider(static_cast<size_t>(*reply.declaredLength), reply.contentType,
                             [reply, count](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= reply.body.size()) return false;  // the promised rest never comes
                               size_t n = std::min({length, reply.chunkBytes, reply.body.size() - offset});
                               if (!sink.write(reply.body.data() + offset, n)) return false;
                               count(n);
                               return true;
                             });
    return;
  }
  res.set_content(reply.body, reply.contentType);
  // The full size is counted as soon as the body is handed over, since httplib sends it after the
  // handler returns.
  count(reply.body.size());
}

// Builds a gallery page in the order of the images. Empty optional fields leave out their
// attribute, and an image without a caption goes into a div, not a figure.
std::string PhotoSources::toolboxHtml(const std::string& title, const std::vector<PageImage>& images) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     escapeHtml(title) +
                     "</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n<header><nav><a "
                     "href=\"/\">Plant Toolbox</a></nav></header>\n<main>\n<h1>" +
                     escapeHtml(title) + "</h1>\n<section class=\"gallery\">\n";
  for (const auto& image : images) {
    std::string tag = "<img";
    // Lazy loading: the real address sits in a data attribute, src holds a placeholder.
    if (image.attribute != "src") tag += " src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"";
    tag += " " + image.attribute + "=\"" + escapeHtml(image.address) + "\"";
    if (!image.alt.empty()) tag += " alt=\"" + escapeHtml(image.alt) + "\"";
    if (!image.title.empty()) tag += " title=\"" + escapeHtml(image.title) + "\"";
    if (!image.dataCaption.empty()) tag += " data-caption=\"" + escapeHtml(image.dataCaption) + "\"";
    if (!image.attribution.empty()) tag += " data-attrib=\"" + escapeHtml(image.attribution) + "\"";
    // Escaping lets the licence's own HTML travel inside an attribute; a reader has to unescape it
    // once to get the markup back.
    if (!image.licenseHtml.empty()) tag += " data-license=\"" + escapeHtml(image.licenseHtml) + "\"";
    tag += " loading=\"lazy\">";
    if (!image.figcaption.empty())
      html += "<figure class=\"plant-image\">" + tag + "<figcaption>" + escapeHtml(image.figcaption) +
              "</figcaption></figure>\n";
    else
      html += "<div class=\"plant-image\">" + tag + "</div>\n";
  }
  return html + "</section>\n</main>\n<footer>Demo material</footer>\n</body>\n</html>\n";
}

std::string PhotoSources::commonsJson(const std::vector<CommonsFile>& files) {
  // An empty search has no "query" member at all, so clients must cope with its absence, not just
  // with an empty page list.
  if (files.empty()) return R"({"batchcomplete":""})";
  auto metaValue = [](const std::string& value, const char* source) {
    return "{\"value\":" + quote(value) + ",\"source\":\"" + source + "\",\"hidden\":\"\"}";
  };
  std::string pages;
  // Ids count down from here in steps of 7: the first file gets 40999993 and the second 40999986.
  // A parser that sorts the object's keys therefore sees the files in reverse.
  int64_t pageId = 41000000;
  int index = 1;
  for (const auto& file : files) {
    if (!pages.empty()) pages += ",";
    std::string meta = "{\"ImageDescription\":" + metaValue(file.descriptionHtml, "commons-desc-page") +
                       ",\"Artist\":" + metaValue(file.artistHtml, "commons-desc-page") +
                       ",\"LicenseShortName\":" + metaValue(file.licenseShortName, "commons-desc-page") +
                       ",\"LicenseUrl\":" + metaValue(file.licenseUrl, "commons-desc-page") + "}";
    std::string info = "{\"thumburl\":" + quote(file.thumbUrl) +
                       ",\"thumbwidth\":1200,\"thumbheight\":900,\"url\":" + quote(file.url) +
                       ",\"descriptionurl\":" + quote(file.descriptionUrl) +
                       ",\"descriptionshorturl\":" + quote(file.descriptionUrl) + ",\"extmetadata\":" + meta + "}";
    // Page ids deliberately fall as the rank rises: the answer's order, not
    // the ids, gives the ranking.
    std::string id = std::to_string(pageId - index * 7);
    pages += quote(id) + ":{\"pageid\":" + id + ",\"ns\":6,\"title\":" + quote(file.title) +
             ",\"index\":" + std::to_string(index) + ",\"imagerepository\":\"local\",\"imageinfo\":[" + info + "]}";
    ++index;
  }
  // The continue block is written however few files there are, so its presence does not prove that
  // more results exist.
  return R"({"batchcomplete":"","continue":{"gsroffset":12,"continue":"gsroffset||"},"query":{"pages":{)" + pages +
         "}}}";
}

std::string PhotoSources::observationsJson(const std::vector<Observation>& observations) {
  std::string results;
  for (const auto& o : observations) {
    if (!results.empty()) results += ",";
    std::string photos;
    for (const auto& p : o.photos) {
      if (!photos.empty()) photos += ",";
      // The photo id is derived from the address, so the same address has the same id in different
      // answers.
      photos += "{\"id\":" + std::to_string(hashOf(p.url) % 1000000) + ",\"url\":" + quote(p.url);
      // A missing attribution drops the member, while a missing licence code is written as null,
      // so clients meet both forms of absence.
      if (p.attribution) photos += ",\"attribution\":" + quote(*p.attribution);
      photos += ",\"license_code\":" + (p.licenseCode ? quote(*p.licenseCode) : std::string("null")) + "}";
    }
    results += "{";
    // An observation without an id is written without the member, which lets callers produce
    // incomplete records.
    if (o.id) results += "\"id\":" + std::to_string(*o.id) + ",";
    results += "\"quality_grade\":\"research\",\"taxon\":{\"id\":" + std::to_string(hashOf(o.taxonName) % 100000) +
               ",\"name\":" + quote(o.taxonName) + ",\"rank\":\"species\"},\"photos\":[" + photos + "]}";
  }
  return "{\"total_results\":" + std::to_string(observations.size()) + ",\"page\":1,\"per_page\":15,\"results\":[" +
         results + "]}";
}

}  // namespace hvl::peers
