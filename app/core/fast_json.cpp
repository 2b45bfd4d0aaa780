#include "app/core/fast_json.h"

#include "app/base/text.h"

namespace hvl::fastjson {

namespace {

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

  bool string(std::string& out) {
    space();
    if (_i >= _s.size() || _s[_i] != '"') return false;
    ++_i;
    out.clear();
    while (_i < _s.size()) {
      const size_t start = _i;
      while (_i < _s.size() && _s[_i] != '"' && _s[_i] != '\\' && static_cast<unsigned char>(_s[_i]) >= 0x20) ++_i;
      out.append(_s.data() + start, _i - start);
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

 private:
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

bool asciiOnly(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class ReadValue, class Map>
bool readObject(std::string_view json, Map& out, ReadValue readValue) {
  if (!asciiOnly(json) && !text::isValidUtf8(json)) return false;
  Reader r(json);
  Map result;
  // Stored entries hold up to 56 catalog fields and a few underscore keys.
  result.reserve(64);
  if (!r.take('{')) return false;
  if (!r.take('}')) {
    std::string key;
    do {
      if (!r.string(key) || !r.take(':')) return false;
      typename Map::Entry::second_type value;
      if (!readValue(r, value)) return false;
      result.set(key, std::move(value));
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  if (!r.atEnd()) return false;
  out = std::move(result);
  return true;
}

}  // namespace

bool readTextObject(std::string_view json, InsertionMap<std::string>& out) {
  return readObject(json, out, [](Reader& r, std::string& value) { return r.string(value); });
}

bool readTextListObject(std::string_view json, TraitMap& out) {
  return readObject(json, out, [](Reader& r, std::vector<std::string>& values) {
    if (!r.take('[')) return false;
    if (r.take(']')) return true;
    do {
      std::string v;
      if (!r.string(v)) return false;
      values.push_back(std::move(v));
    } while (r.take(','));
    return r.take(']');
  });
}

}  // namespace hvl::fastjson
