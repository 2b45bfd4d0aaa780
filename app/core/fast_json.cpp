/*
 * Parses JSON rows in a single forward pass, without building a document tree. A Reader walks the
 * text; readPairs() collects an object's members under shared keys, and the public functions turn
 * them into maps, except readCleanTraits(), which filters values while it reads. Scratch lists are
 * thread-local and reused, so each call first clears what the last one left. The output map is
 * assigned only after the whole text has been accepted, so a false answer leaves it unchanged.
 */
#include "app/core/fast_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/base/text.h"

namespace hvl::fastjson {

namespace {

// Multiplying kOnes by a byte value repeats that byte in all eight positions; kHighs picks the top
// bit of each.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Any byte of the block is a quote, a backslash, a control character or above ASCII.
bool stopsPlainRun(uint64_t block) {
  // XOR with a repeated character turns its matches into zero bytes, which this finds. A borrow
  // may also flag a byte above a real zero, but never without one, so the yes-or-no answer is
  // exact.
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // A byte under 0x20 wraps when 0x20 is taken off: 0x1F gives 0xFF, with the top bit set, while
  // 'A' (0x41) gives 0x21. Bytes from 0x80 up are masked out here and caught by the last term.
  const uint64_t below20 = (block - kOnes * 0x20) & ~block & kHighs;
  return (hasZero(block ^ (kOnes * '"')) | hasZero(block ^ (kOnes * '\\')) | below20 | (block & kHighs)) != 0;
}

// A cursor over text that must outlive it. It never moves back, so a failed string() cannot be
// retried, whereas a failed take() has skipped only white space and serves as a test for what
// comes next.
class Reader {
 public:
  explicit Reader(std::string_view s) : _s(s) {}

  void space() {
    while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\n' || _s[_i] == '\r' || _s[_i] == '\t')) ++_i;
  }
  bool take(char c) {
    space();
    if (_i < _s.size() && _s[_i] == c) {
      ++_i;
      return true;
    }
    return false;
  }
  bool atEnd() {
    space();
    return _i == _s.size();
  }

  // A string token. Texts without escapes (nearly all) become one exactly
  // sized string; bytes above ASCII must form valid UTF-8.
  bool string(std::string& out) {
    space();
    if (_i >= _s.size() || _s[_i] != '"') return false;
    const size_t start = ++_i;
    unsigned char seen = 0;
    // Eight bytes at a time while none ends the plain run or leaves ASCII.
    while (_i + 8 <= _s.size()) {
      // Copying through memcpy allows a read at any alignment.
      uint64_t block;
      std::memcpy(&block, _s.data() + _i, 8);
      // Leaves the stopping block unread; the byte loop below finds the exact place and also takes
      // bytes above ASCII.
      if (stopsPlainRun(block)) break;
      _i += 8;
    }
    while (_i < _s.size()) {
      const unsigned char c = static_cast<unsigned char>(_s[_i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Gathers the top bits, so UTF-8 is checked only when needed. The blocks skipped above were
      // pure ASCII and need no part in this.
      seen |= c;
      ++_i;
    }
    if (_i >= _s.size()) return false;
    const std::string_view plain = _s.substr(start, _i - start);
    if ((seen & 0x80) && !text::isValidUtf8(plain)) return false;
    if (_s[_i] == '"') {
      ++_i;
      // Growing a string by assignment rounds its room up; a new one is exact.
      if (plain.size() > out.capacity())
        out = std::string(plain);
      else
        out.assign(plain.data(), plain.size());
      return true;
    }
    out.assign(plain.data(), plain.size());
    return escaped(out);
  }

 private:
  // The rest of a string from its first escape or control character.
  bool escaped(std::string& out) {
    // Each round takes a plain piece and then one escape. Pieces can be checked for UTF-8
    // separately, since the quote, backslash or control character ending one is ASCII and cannot
    // lie inside a valid multi-byte sequence.
    while (_i < _s.size()) {
      const size_t start = _i;
      unsigned char seen = 0;
      while (_i < _s.size() && _s[_i] != '"' && _s[_i] != '\\' && static_cast<unsigned char>(_s[_i]) >= 0x20)
        seen |= static_cast<unsigned char>(_s[_i++]);
      const std::string_view plain = _s.substr(start, _i - start);
      if ((seen & 0x80) && !text::isValidUtf8(plain)) return false;
      out.append(plain);
      if (_i >= _s.size()) return false;
      const char c = _s[_i];
      if (c == '"') {
        ++_i;
        return true;
      }
      if (c != '\\') return false;  // raw control character
      if (++_i >= _s.size()) return false;
      switch (_s[_i++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (_i + 1 >= _s.size() || _s[_i] != '\\' || _s[_i + 1] != 'u') return false;
            _i += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Takes exactly four hex digits of either case, shifting in four bits each: "00e9" gives 0xE9.
  bool hex4(uint32_t& cp) {
    if (_i + 4 > _s.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = _s[_i++];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= uint32_t(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= uint32_t(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= uint32_t(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9
  // becomes C3 A9. Surrogates must be ruled out before the call.
  static void utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string_view _s;
  size_t _i = 0;
};

// A list of strings: `[` string, ... `]`.
bool readTextList(Reader& r, std::vector<std::string>& values) {
  // Appends to values, so the caller passes an empty list. A trailing comma fails, because
  // string() then meets the bracket.
  if (!r.take('[')) return false;
  if (r.take(']')) return true;
  do {
    std::string v;
    if (!r.string(v)) return false;
    values.push_back(std::move(v));
  } while (r.take(','));
  return r.take(']');
}

// Reads `{ key: value, ... }` as (shared key, value) pairs in first-seen
// order; a repeated key replaces the value in its first place, as the
// general parser does.
template <class V, class ReadValue>
bool readPairs(std::string_view json, std::vector<std::pair<const std::string*, V>>& pairs, ReadValue readValue) {
  // On false, pairs may hold the members read so far, so callers must not use it.
  // {"a":"1","b":"2","a":"3"} gives a=3, b=2.
  Reader r(json);
  pairs.clear();
  if (!r.take('{')) return false;
  if (!r.take('}')) {
    std::string key;
    do {
      if (!r.string(key) || !r.take(':')) return false;
      V value{};
      if (!readValue(r, value)) return false;
      const std::string* shared = sharedKey(key);
      // Compares pointers instead of texts, relying on sharedKey() to return the same pointer for
      // equal keys.
      auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == shared; });
      if (same != pairs.end())
        same->second = std::move(value);
      else
        pairs.emplace_back(shared, std::move(value));
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  return r.atEnd();
}

template <class V>
void fill(InsertionMap<V>& out, std::vector<std::pair<const std::string*, V>>& pairs) {
  InsertionMap<V> result;
  result.reserve(pairs.size());
  for (auto& [key, value] : pairs) result.appendShared(key, std::move(value));
  out = std::move(result);
}

}  // namespace

bool readTextObject(std::string_view json, FieldMap& out) {
  // Reused by each thread, so a row costs no allocation but the map's two.
  thread_local std::vector<std::pair<const std::string*, std::string>> pairs;
  if (!readPairs(json, pairs, [](Reader& r, std::string& value) { return r.string(value); })) return false;
  size_t bytes = 0;
  // Counts one byte more per value for its NUL, so "ab" and "" need 4 bytes.
  for (const auto& pair : pairs) bytes += pair.second.size() + 1;
  FieldMap result;
  result.reserve(pairs.size(), bytes);
  for (const auto& [key, value] : pairs) result.appendShared(key, value);
  out = std::move(result);
  return true;
}

bool readTextObject(std::string_view json, FieldMap& out, std::string& texts) {
  thread_local std::vector<std::pair<const std::string*, std::string>> pairs;
  thread_local std::vector<std::pair<uint32_t, std::string_view>> values;
  // Nothing is added to texts until the row has parsed fully, so a declined row leaves no bytes
  // behind in the shared buffer.
  if (!readPairs(json, pairs, [](Reader& r, std::string& value) { return r.string(value); })) return false;
  values.clear();
  // These views point into pairs and hold until its next use; pending() copies them before that.
  for (const auto& [key, value] : pairs) values.emplace_back(sharedKeyId(key), value);
  out = FieldMap::pending(texts, values);
  return true;
}

bool readTextListObject(std::string_view json, TraitMap& out) {
  thread_local std::vector<std::pair<const std::string*, std::vector<std::string>>> pairs;
  if (!readPairs(json, pairs, readTextList)) return false;
  fill(out, pairs);
  return true;
}

bool readCleanTraits(std::string_view json, TraitMap& out) {
  const std::vector<TraitGroup>& vocabulary = Traits::vocabulary();
  // Runs parallel to the vocabulary, as does kept below: index g means the same group in all
  // three.
  static const std::vector<const std::string*> groupKeys = [&] {
    std::vector<const std::string*> keys;
    for (const TraitGroup& group : vocabulary) keys.push_back(sharedKey(group.name));
    return keys;
  }();
  // Each group's kept values, reused by each thread across rows.
  thread_local std::vector<std::vector<std::string>> kept(vocabulary.size());
  for (auto& values : kept) values.clear();

  Reader r(json);
  if (!r.take('{')) return false;
  if (!r.take('}')) {
    std::string key, value;
    do {
      if (!r.string(key) || !r.take(':') || !r.take('[')) return false;
      size_t g = 0;
      while (g < vocabulary.size() && vocabulary[g].name != key) ++g;
      // A repeated group replaces what came before it, as with the general parser.
      std::vector<std::string>* into = g < vocabulary.size() ? &kept[g] : nullptr;
      if (into) into->clear();
      if (!r.take(']')) {
        do {
          if (!r.string(value)) return false;
          // In a do-while loop, continue goes on to the take(',') test, so the lists of unknown
          // groups are still parsed and checked but their values dropped.
          if (!into) continue;
          const std::vector<std::string>& allowed = vocabulary[g].values;
          // Keeps a value only if the vocabulary allows it and it is not yet in the list; first
          // occurrences set the order.
          if (std::find(allowed.begin(), allowed.end(), value) != allowed.end() &&
              std::find(into->begin(), into->end(), value) == into->end())
            into->push_back(value);
        } while (r.take(','));
        if (!r.take(']')) return false;
      }
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  if (!r.atEnd()) return false;

  // Lists every vocabulary group in vocabulary order, empty ones too, whatever order the row had.
  // The values are copied, not moved, so kept retains its strings for the next row.
  TraitMap result;
  result.reserve(vocabulary.size());
  for (size_t g = 0; g < vocabulary.size(); ++g)
    result.appendShared(groupKeys[g], std::vector<std::string>(kept[g].begin(), kept[g].end()));
  out = std::move(result);
  return true;
}

}  // namespace hvl::fastjson
