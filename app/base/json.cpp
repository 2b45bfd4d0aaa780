/*
 * Turns JSON values into text and text into values, with nesting held to kMaxJsonDepth both ways.
 * Writing goes through Writer; the canonical functions first run canonicalize, which rebuilds the
 * value with sorted keys, and fingerprint hashes the text that results. Plain parsing scans the
 * text with readable and then lets nlohmann build the value, while the parsers with limits feed
 * nlohmann's events to a BudgetedBuilder, which charges for each piece before building it. A
 * stream takes the same route through ChunkSource and ChunkIterator. In these parsers nlohmann's
 * own exceptions become a FormatError with the caller's message.
 */
#include "app/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"

namespace hvl {
namespace {

constexpr const char* kTooDeep = "JSON nesting is deeper than supported.";
constexpr const char* kNotUtf8 = "JSON text is not valid UTF-8.";
constexpr const char* kUnsupported = "Unsupported JSON value";

// Writes one value; `depth` counts the arrays and objects around it. A
// canonical text also refuses keys and texts that are not valid UTF-8.
class Writer {
 public:
  Writer(std::string& out, bool canonical) : _out(out), _canonical(canonical) {}

  // Members come out in the order the value holds them, so any sorting has to be done beforehand
  // by canonicalize.
  void value(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
        _out += "null";
        break;
      case Json::value_t::boolean:
        _out += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        _out += std::to_string(value.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        _out += std::to_string(value.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        _out += formatReal(value.get<double>());
        break;
      case Json::value_t::string:
        string(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array: {
        // The outermost container has depth 0, so 256 levels are written and the 257th is refused,
        // the same bound the parsers apply.
        if (depth >= kMaxJsonDepth) throw FormatError(kTooDeep);
        _out += '[';
        bool first = true;
        for (const auto& item : value) {
          if (!first) _out += ',';
          first = false;
          this->value(item, depth + 1);
        }
        _out += ']';
        break;
      }
      case Json::value_t::object: {
        if (depth >= kMaxJsonDepth) throw FormatError(kTooDeep);
        _out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
          if (!first) _out += ',';
          first = false;
          string(key);
          _out += ':';
          this->value(item, depth + 1);
        }
        _out += '}';
        break;
      }
      default:
        // Binary and discarded values have no JSON form and end here; formatReal refuses a
        // non-finite real with the same text.
        throw ArgumentError("Converting object to an encodable object failed");
    }
  }

 private:
  void string(std::string_view text) {
    if (_canonical && !text::isValidUtf8(text)) throw FormatError(kNotUtf8);
    appendJsonString(_out, text);
  }

  std::string& _out;
  bool _canonical;
};

// `depth` counts the arrays and objects around the value.
Json canonicalize(const Json& value, CanonicalForm form, int depth) {
  // In the storage form, a value that cannot be written is copied unchanged and left for Writer to
  // refuse, so the two forms can fail at different steps.
  const bool publication = form == CanonicalForm::publication;
  switch (value.type()) {
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) throw FormatError(publication ? kUnsupported : kTooDeep);
      using Member = std::pair<const std::string*, const Json*>;
      std::vector<Member> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (publication && !text::isValidUtf8(it.key())) throw FormatError("Invalid JSON object key");
        members.emplace_back(&it.key(), &it.value());
      }
      // Sorts pointers, so no value is copied before its place is known. UTF-16 order is not byte
      // order: U+1F600 starts with the unit D83D and sorts before U+FF61, though its UTF-8 bytes
      // are the greater.
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return text::compareUtf16(*a.first, *b.first) < 0; });
      // Json keeps insertion order, so adding the members in sorted order is what makes the
      // written text sorted.
      Json out = Json::object();
      for (const auto& [key, item] : members) out.emplace(*key, canonicalize(*item, form, depth + 1));
      return out;
    }
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) throw FormatError(publication ? kUnsupported : kTooDeep);
      Json out = Json::array();
      for (const auto& item : value) out.push_back(canonicalize(item, form, depth + 1));
      return out;
    }
    case Json::value_t::number_float:
      if (publication && !std::isfinite(value.get<double>())) throw FormatError(kUnsupported);
      return value;
    case Json::value_t::string:
      if (publication && !text::isValidUtf8(value.get_ref<const std::string&>())) throw FormatError(kUnsupported);
      return value;
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value;
    default:
      if (publication) throw FormatError(kUnsupported);
      return value;
  }
}

// nlohmann's reader takes a NUL for the end of the input ("{}\0x" would pass)
// and builds values of any depth, so both are refused before it runs.
bool readable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // Quotes are followed only to ignore brackets inside strings; the grammar is left to the parser.
  // A stray closer can take the depth below zero, but the parser stops with an error at that
  // closer, before reaching what follows.
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Skips the escaped character, so in "a\"[" the inner quote does not end the string and the
      // bracket is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The top level of an object as the parser reports it; below it only the
// depth is followed.
class TopLevelScan : public nlohmann::json_sax<Json> {
 public:
  explicit TopLevelScan(const JsonTopMember& member) : _member(member) {}

  bool object() const { return _object; }

  bool null() override {
    return value([] { return Json(); });
  }
  bool boolean(bool v) override {
    return value([&] { return Json(v); });
  }
  bool number_integer(number_integer_t v) override {
    return value([&] { return Json(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value([&] { return Json(v); });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return value([&] { return Json(v); });
  }
  bool string(string_t& v) override {
    return value([&] { return Json(std::move(v)); });
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (_depth == 1) _name = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <typename Make>
  bool value(Make make) {
    // Depth 0 means the whole text is a bare scalar, which is refused; returning false stops the
    // parser. At depth 1 the value is made and handed over. Deeper down `make` is not called, so
    // nothing is built.
    if (_depth == 0) return false;
    if (_depth == 1) _member(_name, make());
    return true;
  }
  bool open(bool isObject) {
    // In {"a":1,"b":[2,{"c":3}]} the callback gets a with 1, then b with an empty array as the
    // array opens at depth 1; the 2 and the c lie deeper and are passed over. A top-level array is
    // refused, so depth 1 is always inside the outermost object and _name belongs to the value
    // being reported.
    if (_depth == 0) {
      if (!isObject) return false;
      _object = true;
    } else if (!value([&] { return isObject ? Json::object() : Json::array(); })) {
      return false;
    }
    return ++_depth <= kMaxJsonDepth;
  }
  bool close() {
    --_depth;
    return true;
  }

  const JsonTopMember& _member;
  std::string _name;
  int _depth = 0;
  bool _object = false;
};

// Builds the value as the parser reports each piece, counting what it will
// take and refusing repeated keys on the way. The estimate errs high: a value
// and its slot in its container, the container's own block, a member's key
// and a string's heap block each counted with their allocation overhead.
// (nlohmann's callback parser rescans the parent on every object end, which
// is quadratic in an array of objects; this stays linear.)
class BudgetedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The message and the limits are held by reference, so both must outlive the builder.
  BudgetedBuilder(Json& result, const std::string& message, const JsonLimits& limits)
      : _dom(result), _message(message), _limits(limits) {}

  bool null() { return scalar() && _dom.null(); }
  bool boolean(bool value) { return scalar() && _dom.boolean(value); }
  bool number_integer(number_integer_t value) { return scalar() && _dom.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar() && _dom.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return scalar() && _dom.number_float(value, text); }
  bool string(string_t& value) {
    // A string of 20 characters costs 48 + 48 + (20 + 32) = 148; one of 15 or fewer costs 96.
    add(kValue + kStringObject + heapBytes(value));
    return _dom.string(value);
  }
  bool binary(binary_t& value) { return scalar() && _dom.binary(value); }
  bool start_object(std::size_t size) {
    open();
    // One set for each open object: a name may recur in a nested or neighbouring object, but not
    // within the same one.
    if (_limits.uniqueKeys) _keys.emplace_back();
    return _dom.start_object(size);
  }
  bool key(string_t& key) {
    add(kMember + heapBytes(key));
    if (_limits.uniqueKeys && !_keys.empty()) {
      if (!_keys.back().insert(key).second)
        throw FormatError(_limits.duplicateKey.empty() ? _message : _limits.duplicateKey);
      // The set holds a second copy of the key, so it is charged again. The charge stays after the
      // set is dropped, since _spent only grows.
      add(kMember + heapBytes(key));
    }
    return _dom.key(key);
  }
  bool end_object() {
    --_depth;
    if (_limits.uniqueKeys && !_keys.empty()) _keys.pop_back();
    return _dom.end_object();
  }
  bool start_array(std::size_t size) {
    open();
    return _dom.start_array(size);
  }
  bool end_array() {
    --_depth;
    return _dom.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // The DOM builder throws the parser's error here, and the parse functions turn it into a
    // FormatError.
    return _dom.parse_error(position, token, error);
  }

 private:
  static constexpr uint64_t kValue = 48;
  static constexpr uint64_t kContainer = 48;
  static constexpr uint64_t kMember = 96;
  static constexpr uint64_t kStringObject = 48;

  // Texts past the small-string buffer live in a block of their own.
  static uint64_t heapBytes(const std::string& text) { return text.size() > 15 ? text.size() + 32 : 0; }

  // Returns true so that the charge can stand before the build in one && expression; passing the
  // budget is reported by a throw, not by false.
  bool scalar() {
    add(kValue);
    return true;
  }
  void open() {
    // Checked before the container is made. Without unique keys, {"a":1} comes to 96 for the
    // object, 96 for the member and 48 for the number, 240 in all.
    if (++_depth > kMaxJsonDepth) throw FormatError(_message);
    add(kValue + kContainer);
  }
  void add(uint64_t bytes) {
    _spent += bytes;
    if (_limits.maxMemory != 0 && _spent > _limits.maxMemory)
      throw FormatError(_limits.tooLarge.empty() ? _message : _limits.tooLarge);
  }

  Dom _dom;
  const std::string& _message;
  const JsonLimits& _limits;
  uint64_t _spent = 0;
  int _depth = 0;
  std::vector<std::set<std::string, std::less<>>> _keys;
};

// The characters of a text read in pieces, as the parser's input iterator.
// A NUL is refused as it is met: the parser would take it for the end.
class ChunkSource {
 public:
  ChunkSource(const JsonChunkReader& read, const std::string& message) : _read(read), _message(message) {
    _buffer.resize(1 << 16);
    // Filled at once, so that atEnd is right for an empty text before the first advance.
    fill();
  }
  bool atEnd() const { return _at == _size; }
  // The reference points into _buffer and holds only until advance, which may overwrite the piece
  // with the next one.
  const char& current() const { return _buffer[_at]; }
  void advance() {
    // The next piece is loaded as soon as the last character of this one is passed, so _at ==
    // _size can only mean the end. A short piece does not end the text.
    if (++_at == _size) fill();
  }

 private:
  void fill() {
    _at = 0;
    _size = _read(_buffer.data(), _buffer.size());
    // A count larger than the buffer is taken as the end of the text, which keeps _size within
    // _buffer.
    if (_size > _buffer.size()) _size = 0;
    if (std::memchr(_buffer.data(), 0, _size)) throw FormatError(_message);
  }

  const JsonChunkReader& _read;
  const std::string& _message;
  std::vector<char> _buffer;
  size_t _at = 0;
  size_t _size = 0;
};

// Input iterator over a ChunkSource it does not own. Copies share the source's single position. A
// null source stands for the end, so a default-made iterator is the end of any text.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ChunkIterator() = default;
  explicit ChunkIterator(ChunkSource* source) : _source(source && !source->atEnd() ? source : nullptr) {}
  reference operator*() const { return _source->current(); }
  ChunkIterator& operator++() {
    _source->advance();
    if (_source->atEnd()) _source = nullptr;
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ChunkIterator& other) const { return _source == other._source; }
  bool operator!=(const ChunkIterator& other) const { return _source != other._source; }

 private:
  ChunkSource* _source = nullptr;
};

}  // namespace

std::string formatReal(double value) {
  if (!std::isfinite(value)) throw ArgumentError("Converting object to an encodable object failed");
  // Zero lies below 1e-6 and would otherwise come out in exponent form. The sign is read with
  // signbit because -0.0 compares equal to 0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits and decimal exponent from the scientific form.
  char buf[64];
  // 1234.5 gives 1.2345e+03, from which come the digits 12345 and the exponent 3; point is then 4
  // and splits them into 1234 and 5.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  // Writing the exponent from an int drops the zero padding of to_chars: 1.5e-07 becomes 1.5e-7.
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
    return out;
  }
  int point = exponent + 1;  // digits before the decimal point
  // 0.00125 has the digits 125 and exponent -3, so point is -2 and two zeros follow the decimal
  // point.
  if (point <= 0) {
    out += "0.";
    out += std::string(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    // 1500.0 has the digits 15 and point 4, so two zeros are added. The closing .0 keeps a real
    // apart from an integer, so that parsing the text gives a real again.
    out += digits;
    out += std::string(size_t(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
  return out;
}

// Written in runs: stored texts are long and nearly all of them need no escape.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters; multi-byte UTF-8
    // passes through unchanged and unchecked.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the plain bytes before this one. For a"b the runs are a and b with the escape between
    // them; the append after the loop writes the last run.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string quoteJsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// UTF-8 is not checked here: invalid bytes are written as they are, where canonicalText refuses
// them.
std::string jsonText(const Json& value) {
  std::string out;
  Writer(out, false).value(value, 0);
  return out;
}

Json canonicalValue(const Json& value, CanonicalForm form) { return canonicalize(value, form, 0); }

std::string canonicalText(const Json& value, CanonicalForm form) {
  std::string out;
  // Writer's own UTF-8 check catches what canonicalize lets pass in the storage form.
  Writer(out, true).value(canonicalize(value, form, 0), 0);
  return out;
}

// Key order does not change the result, but array order and the kind of number do: 2 and 2.0 are
// written differently.
std::string fingerprint(const Json& value, CanonicalForm form) { return sha256Hex(canonicalText(value, form)); }

Json parseJson(std::string_view text, const std::string& message) {
  // Repeated keys are not refused on this path; that takes limits with uniqueKeys.
  if (!readable(text)) throw FormatError(message);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    throw FormatError(message);
  }
}

Json parseJson(std::string_view text, const std::string& message, const JsonLimits& limits) {
  // Only the NUL needs a check beforehand, as the builder refuses deep nesting when each container
  // opens.
  if (text.find('\0') != std::string_view::npos) throw FormatError(message);
  Json result;
  BudgetedBuilder builder(result, message, limits);
  try {
    // The returned bool is not needed, because the builder reports failure by throwing.
    Json::sax_parse(text.begin(), text.end(), &builder);
    return result;
  } catch (const nlohmann::json::exception&) {
    // A FormatError from the builder is no nlohmann exception and passes by this catch, keeping
    // its tooLarge or duplicateKey text.
    throw FormatError(message);
  }
}

Json parseJsonStream(const JsonChunkReader& read, const std::string& message, const JsonLimits& limits) {
  // Reads its first piece right here, and must outlive the iterators that point to it.
  ChunkSource source(read, message);
  Json result;
  BudgetedBuilder builder(result, message, limits);
  try {
    Json::sax_parse(ChunkIterator(&source), ChunkIterator(), &builder);
    return result;
  } catch (const nlohmann::json::exception&) {
    throw FormatError(message);
  }
}

// The pointer leads into `object` and holds only while that lives unchanged. The search goes
// member by member, so its cost grows with the object.
const Json* jsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> jsonInt64(const Json* value) {
  // Null is accepted so that the result of jsonMember can be passed straight in.
  if (!value) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned numbers. 9223372036854775807
  // passes, one more gives none, and so does 2.0, being a real.
  if (value->is_number_unsigned()) {
    const uint64_t v = value->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

bool scanJsonTopLevel(std::string_view text, const JsonTopMember& member) {
  if (text.find('\0') != std::string_view::npos) return false;
  TopLevelScan scan(member);
  try {
    // A nlohmann exception thrown inside the callback also ends as false; other exceptions reach
    // the caller.
    return Json::sax_parse(text, &scan) && scan.object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace hvl
