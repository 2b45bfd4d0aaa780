// Conversions between the stage manifest, the verified snapshot and the rows
// of the library database.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {
namespace {

// Inclusive limit, counted in UTF-16 units: a credit or source of 4096 units is still short, one
// of 4097 is not.
constexpr size_t kMaxAttributionUnits = 4096;
// The span a calendar time may cover: 100,000,000 days either side of the epoch.
constexpr int64_t kMaxTimestampMicros = 8640000000000000000;

// Unsigned values are tested first, because the JSON type also reports them as integers and
// reading one above INT64_MAX as int64_t would change its value. A float fails even when it is
// whole, so 5.0 is no integer here.
bool isInteger(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(INT64_MAX);
  return value.is_number_integer();
}

// An absent key and an explicit null both read as null, so callers need no separate presence test.
// The result refers into the map or to one shared null, and must not outlive the map.
const Json& member(const Json& map, const char* key) {
  static const Json null;
  auto it = map.find(key);
  return it == map.end() ? null : *it;
}

bool isShortText(const Json& value) {
  return value.is_string() && text::utf16Length(value.get_ref<const std::string&>()) <= kMaxAttributionUnits;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional sign, then decimal digits or "0x" and hexadecimal digits; none
// when the text is anything else or leaves the 64-bit range.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix: "0x1F" gives 31, while a bare "0x" stays
  // decimal and is refused at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // The negative range reaches one further than the positive one, so the magnitude is gathered
  // unsigned against its own limit.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(INT64_MAX);
  uint64_t value = 0;
  for (char c : s) {
    int digit = base == 16 ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and value
    // 922337203685477580, a next digit 7 leaves the quotient at 922337203685477580 and passes; an
    // 8 lowers it to 922337203685477579 and the text is refused.
    if (digit < 0 || value > (limit - uint64_t(digit)) / uint64_t(base)) return std::nullopt;
    value = value * uint64_t(base) + uint64_t(digit);
  }
  // The magnitude 2^63 has no positive int64_t, so it can't be converted and then negated like the
  // others.
  if (negative) return value == (uint64_t(1) << 63) ? INT64_MIN : -int64_t(value);
  return int64_t(value);
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; parseDateTime tests it earlier in
// the same condition.
int daysInMonth(int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Counts years from March, so that a leap day falls at the end of its year. 1970-01-01 becomes
  // year 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080
  // - 719468 gives 0.
  year -= month <= 2;
  // Rounds down for negative years too, which keeps yearOfEra within 0 to 399: year -1 falls in
  // era -1 as year 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Reads ISO 8601 fields one by one: a scanner, since the texts come from the
// server and a backtracking matcher recurses once per character.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : _text(text) {}

  bool atEnd() const { return _at == _text.size(); }
  // Moves on only when the character matches, so an optional separator is taken by calling this
  // and ignoring the result.
  bool take(char c) {
    if (_at < _text.size() && _text[_at] == c) {
      ++_at;
      return true;
    }
    return false;
  }
  bool takeOneOf(std::string_view set, char* taken = nullptr) {
    if (_at < _text.size() && set.find(_text[_at]) != std::string_view::npos) {
      if (taken) *taken = _text[_at];
      ++_at;
      return true;
    }
    return false;
  }
  bool digit() const { return _at < _text.size() && _text[_at] >= '0' && _text[_at] <= '9'; }
  // Exactly two digits, or nothing consumed.
  bool twoDigits(int& out) {
    if (_at + 1 >= _text.size() || !isDigit(_text[_at]) || !isDigit(_text[_at + 1])) return false;
    out = (_text[_at] - '0') * 10 + (_text[_at + 1] - '0');
    _at += 2;
    return true;
  }
  size_t digitRun() const {
    size_t end = _at;
    while (end < _text.size() && isDigit(_text[end])) ++end;
    return end - _at;
  }
  size_t position() const { return _at; }
  void seek(size_t at) { _at = at; }
  std::string_view slice(size_t from, size_t to) const { return _text.substr(from, to - from); }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view _text;
  size_t _at = 0;
};

// The fraction is in microseconds and the offset in signed minutes, positive east of UTC. Parts
// the text leaves out keep their zeros.
struct DateTimeFields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;
  int64_t offsetMinutes = 0;
};

// Everything after the year: [-]MM[-]DD[(T| )hh[[:]mm[[:]ss[(.|,)f+]]][zone]].
// Each optional part is taken whenever it can be: leaving it would leave a
// digit or a colon that nothing after it accepts.
bool scanAfterYear(DateTimeScanner& s, DateTimeFields& f) {
  s.take('-');
  if (!s.twoDigits(f.month)) return false;
  s.take('-');
  if (!s.twoDigits(f.day)) return false;
  if (s.atEnd()) return true;
  if (!s.takeOneOf("T ")) return false;
  if (!s.twoDigits(f.hour)) return false;
  // The colon is taken before it is known whether minutes follow. Without them the position
  // returns here, so a dangling colon is seen by the zone rules and refused; the seconds work the
  // same way.
  const size_t beforeMinute = s.position();
  s.take(':');
  if (s.twoDigits(f.minute)) {
    const size_t beforeSecond = s.position();
    s.take(':');
    if (s.twoDigits(f.second)) {
      if (s.takeOneOf(".,")) {
        const size_t digits = s.digitRun();
        if (digits == 0) return false;
        // Keeps six digits and pads on the right, so .5 becomes 500000 and .1234567 becomes
        // 123456. The seek then skips the whole run, including digits that were cut off.
        std::string first(s.slice(s.position(), s.position() + std::min<size_t>(digits, 6)));
        first.resize(6, '0');
        f.fraction = std::stoll(first);
        s.seek(s.position() + digits);
      }
    } else {
      s.seek(beforeSecond);
    }
  } else {
    s.seek(beforeMinute);
  }
  if (s.atEnd()) return true;
  s.take(' ');
  if (s.takeOneOf("zZ")) return s.atEnd();
  char sign = 0;
  if (!s.takeOneOf("+-", &sign)) return false;
  int hours = 0, minutes = 0;
  if (!s.twoDigits(hours)) return false;
  if (!s.atEnd()) {
    s.take(':');
    if (!s.twoDigits(minutes)) return false;
  }
  if (!s.atEnd()) return false;
  // "+0230" gives 150 and "-0130" gives -90. The sign is applied to the sum so that it covers the
  // minutes as well.
  f.offsetMinutes = hours * 60 + minutes;
  if (sign == '-') f.offsetMinutes = -f.offsetMinutes;
  return true;
}

// A signed year of four to six digits, the longest that lets the rest read.
std::optional<DateTimeFields> scanDateTime(std::string_view text) {
  // The text ends at its first NUL, as a C string would.
  text = text.substr(0, text.find('\0'));
  DateTimeScanner s(text);
  const size_t signLength = s.takeOneOf("+-") ? 1 : 0;
  const size_t run = s.digitRun();
  if (run < 4) return std::nullopt;
  // Without separators the year runs into the month, so lengths are tried from the longest. For
  // "20240115T10Z", years 202401 and 20240 leave text that can't be read, and 2024 leaves month
  // 01, day 15, hour 10. Only the shape counts here; calendar ranges are tested later by
  // parseDateTime.
  for (size_t length = std::min<size_t>(run, 6); length >= 4; --length) {
    DateTimeFields f;
    DateTimeScanner rest(text);
    rest.seek(signLength + length);
    if (!scanAfterYear(rest, f)) continue;
    f.year = std::stoll(std::string(text.substr(0, signLength + length)));
    return f;
  }
  return std::nullopt;
}

// An ISO 8601 date-time in microseconds since the epoch. Fields outside their
// calendar range (month 13, hour 25) are refused rather than carried over.
std::optional<int64_t> parseDateTime(const std::string& text) {
  const std::optional<DateTimeFields> fields = scanDateTime(text);
  if (!fields) return std::nullopt;
  const int64_t year = fields->year;
  const int month = fields->month, day = fields->day;
  const int hour = fields->hour, minute = fields->minute, second = fields->second;
  // The month test must precede the day test, which looks up the month's length. A second of 60 is
  // refused, so leap seconds have no value.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const int64_t fraction = fields->fraction;
  const int64_t offsetMinutes = fields->offsetMinutes;
  // Six year digits keep the seconds well inside 64 bits; the bound then keeps
  // the microseconds there too.
  const int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  // This coarse bound comes before the multiplication, which could otherwise overflow; the exact
  // bound follows on the microseconds.
  if (seconds > kMaxTimestampMicros / 1000000 + 1 || seconds < -kMaxTimestampMicros / 1000000 - 1) return std::nullopt;
  // The fraction is added before the epoch too: 1969-12-31T23:59:59.5Z has seconds -1 and fraction
  // 500000, giving -500000.
  const int64_t micros = seconds * 1000000 + fraction;
  if (micros > kMaxTimestampMicros || micros < -kMaxTimestampMicros) return std::nullopt;
  return int64_t(micros);
}

// Ends in Z, or in +hh:mm, -hhmm and the like.
bool endsWithZone(std::string_view text) {
  if (!text.empty() && (text.back() == 'z' || text.back() == 'Z')) return true;
  auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (!DateTimeScanner::isDigit(text[i])) return false;
    return true;
  };
  auto offsetAt = [&](size_t length, bool colon) {
    // The length must be tested before the subtraction, which is unsigned and would wrap on a
    // shorter text. It also keeps the indexes below in range.
    if (text.size() < length) return false;
    const size_t at = text.size() - length;
    return (text[at] == '+' || text[at] == '-') && digits(at + 1, 2) && (!colon || text[at + 3] == ':') &&
           digits(at + (colon ? 4 : 3), 2);
  };
  return offsetAt(6, true) || offsetAt(5, false);
}

std::string joined(const std::vector<const char*>& names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// Returns its argument, so checks can be nested around member(). An absent key arrives as null and
// is refused like any other value that is no object.
const Json& StageReconciliation::_objectOf(const Json& value) {
  // Keys are always texts in this JSON model.
  needFormat(value.is_object(), "Expected record object");
  return value;
}

// Refuses the whole collection if one record is no object or its id is missing, empty, not a text
// or repeated. An empty list gives an empty index.
Json StageReconciliation::_indexById(const Json& map, const std::string& collection) {
  const Json& list = member(_objectOf(map), collection.c_str());
  needFormat(list.is_array(), "Missing record collection");
  Json index = Json::object();
  // The object's own insertion looks for an existing key first; the set
  // already proves the id is new, so entries are appended directly.
  auto& entries = index.get_ref<Json::object_t&>();
  entries.reserve(list.size());
  std::unordered_set<std::string> seen;
  seen.reserve(list.size());
  for (const Json& record : list) {
    _objectOf(record);
    const Json& id = member(record, "id");
    // The insertion stands last, so the set only sees non-empty texts; its result turns false on a
    // repeated id.
    needFormat(id.is_string() && !id.get_ref<const std::string&>().empty() &&
                   seen.insert(id.get_ref<const std::string&>()).second,
               "Invalid or repeated record identity");
    entries.Container::emplace_back(id.get_ref<const std::string&>(), record);
  }
  return index;
}

// Numbers and integer texts are taken as microseconds as they stand, without the calendar bound
// that date texts get. Whole floats count as integers; fractions, infinities and NaN give nothing.
std::optional<int64_t> StageReconciliation::parseServerTimestamp(const Json& value) {
  if (value.is_number_integer()) {
    if (!isInteger(value)) return std::nullopt;
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0)
      return int64_t(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = text::trim(value.get_ref<const std::string&>());
  // Integers are tried before dates, so "20240115" means 20240115 microseconds and not a day in
  // January.
  if (auto integer = parseInteger(text)) return integer;
  // A text without a recognised zone is read as UTC.
  if (!endsWithZone(text)) text += "Z";
  return parseDateTime(text);
}

// Works on a copy and replaces only the two times. A time that can't be read becomes null rather
// than an error here; _plantRowOf refuses such a document later.
Json StageReconciliation::_normalizePlantTimestamps(const Json& document) {
  Json copy = _objectOf(document);
  // Access by key adds a null when the plant is absent, and the next check then refuses it.
  Json& plant = copy["plant"];
  _objectOf(plant);
  for (const char* key : {"created_at", "updated_at"}) {
    auto time = parseServerTimestamp(member(plant, key));
    plant[key] = time ? Json(*time) : Json();
  }
  return copy;
}

// Credit and source must be texts but may be empty. The time must already be a nonnegative
// integer: unlike plant times, photo times aren't parsed from text.
bool StageReconciliation::_completePhotoMetadata(const Json& value) {
  if (!value.is_object()) return false;
  const Json& updatedAt = member(value, "updated_at");
  return isShortText(member(value, "credit")) && isShortText(member(value, "source")) && isInteger(updatedAt) &&
         updatedAt.get<int64_t>() >= 0;
}

// Both collections are indexed first, so a bad or repeated id in either stops the conversion
// before any record is built. The indexes keep list order, and so do the results.
Json StageReconciliation::snapshotFromVerifiedManifest(const Json& manifest, bool prepareLegacyPhotosForLocalReview) {
  const Json photoIndex = _indexById(manifest, "photos");
  const Json plantIndex = _indexById(manifest, "plants");

  Json plants = Json::array();
  for (const auto& [id, document] : plantIndex.items()) plants.push_back(_normalizePlantTimestamps(document));

  Json photos = Json::array();
  for (const auto& [id, entry] : photoIndex.items()) {
    const Json& metadata = member(entry, "metadata");
    Json review = member(entry, "attribution_review_required");
    // Incomplete metadata forces a review only in this mode; otherwise the manifest's own flag is
    // carried over, null included.
    if (prepareLegacyPhotosForLocalReview && !_completePhotoMetadata(metadata)) review = true;
    // Records are rebuilt from named keys, so other manifest keys are dropped and absent ones
    // become null.
    Json record = Json::object();
    for (const char* key : {"id", "plant_id", "category", "sha256", "bytes", "metadata_available"})
      record[key] = member(entry, key);
    record["attribution_review_required"] = review;
    if (metadata.is_object()) {
      Json kept = Json::object();
      for (const char* key : {"credit", "source", "updated_at"}) kept[key] = member(metadata, key);
      // The citation survives only in legacy preparation, for a photo whose flag is exactly true.
      // In all other cases it is left out of the snapshot.
      const Json& citation = member(metadata, "citation");
      if (prepareLegacyPhotosForLocalReview && review == Json(true) && citation.is_string())
        kept["citation"] = citation;
      record["metadata"] = std::move(kept);
    } else {
      record["metadata"] = metadata;
    }
    photos.push_back(std::move(record));
  }
  Json snapshot = Json::object();
  snapshot["plants"] = std::move(plants);
  snapshot["photos"] = std::move(photos);
  return snapshot;
}

// The revision comes from the caller because the row has none. The id and deleted flag are written
// at both levels, which _plantRowOf requires to agree.
Json StageReconciliation::_plantDocumentOf(const Json& row, int64_t revision) {
  _objectOf(row);
  // Only the number 1 means deleted; a missing or null column reads as not deleted.
  const bool deleted = member(row, "deleted") == Json(1);
  auto decoded = [&](const char* key) {
    const Json& text = member(row, key);
    needFormat(text.is_string(), "Expected record object");
    return parseJson(text.get_ref<const std::string&>(), "Invalid JSON.", uniqueJsonKeys());
  };
  Json plant = Json::object();
  for (const char* key : {"id", "latin", "common"}) plant[key] = member(row, key);
  plant["fields"] = decoded("fields_json");
  plant["traits"] = decoded("traits_json");
  for (const char* key : {"created_at", "updated_at", "updated_by"}) plant[key] = member(row, key);
  plant["deleted"] = deleted;

  Json document = Json::object();
  document["id"] = member(row, "id");
  document["revision"] = revision;
  document["deleted"] = deleted;
  document["plant"] = std::move(plant);
  return document;
}

// The reverse of _plantDocumentOf, with the revision dropped. Missing objects are refused at once,
// while the value checks are all evaluated first so that the error can name every one that fails.
Json StageReconciliation::_plantRowOf(const Json& document) {
  _objectOf(document);
  const Json& plant = _objectOf(member(document, "plant"));
  const Json& fields = _objectOf(member(plant, "fields"));
  const Json& traits = _objectOf(member(plant, "traits"));

  const Json& latin = member(plant, "latin");
  const Json& common = member(plant, "common");
  const Json& createdAt = member(plant, "created_at");
  const Json& updatedAt = member(plant, "updated_at");
  const bool fieldTexts = std::all_of(fields.begin(), fields.end(), [](const Json& v) { return v.is_string(); });
  const bool traitLists = std::all_of(traits.begin(), traits.end(), [](const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
  });
  const bool timesAreIntegers = isInteger(createdAt) && isInteger(updatedAt);

  // Each condition stands alone and tests a type before reading the value. A null created_at
  // beside an integer updated_at therefore lists three names: its type, its sign and the order of
  // the times.
  const std::pair<const char*, bool> checks[] = {
      {"record/plant identity", member(document, "id") == member(plant, "id")},
      {"deleted flag agreement", member(document, "deleted") == member(plant, "deleted")},
      {"deleted flag type", member(plant, "deleted").is_boolean()},
      {"Latin name type", latin.is_string()},
      {"Latin name present", latin.is_string() && !text::trim(latin.get_ref<const std::string&>()).empty()},
      {"common name type", common.is_string()},
      {"updated_by type", member(plant, "updated_by").is_string()},
      {"created_at type", isInteger(createdAt)},
      {"updated_at type", isInteger(updatedAt)},
      {"created_at nonnegative", isInteger(createdAt) && createdAt.get<int64_t>() >= 0},
      {"updated_at not before created_at", timesAreIntegers && updatedAt.get<int64_t>() >= createdAt.get<int64_t>()},
      {"field values are strings", fieldTexts},
      {"trait values are string lists", traitLists},
  };
  std::vector<const char*> failing;
  for (const auto& [name, holds] : checks)
    if (!holds) failing.push_back(name);
  if (!failing.empty()) throw FormatError("Invalid application plant record (" + joined(failing) + ")");

  const Json& latinField = member(fields, "2");
  const Json& commonField = member(fields, "4");
  // Fields "2" and "4" repeat the Latin and common names. They may be absent, but when present
  // they must equal them, or the row would hold two different names.
  needFormat((!fields.contains("2") || latinField == latin) && (!fields.contains("4") || commonField == common),
             "Plant name fields disagree");

  Json row = Json::object();
  row["id"] = member(plant, "id");
  row["latin"] = latin;
  row["common"] = common;
  row["fields_json"] = jsonText(fields);
  row["traits_json"] = jsonText(traits);
  row["created_at"] = createdAt;
  row["updated_at"] = updatedAt;
  row["updated_by"] = member(plant, "updated_by");
  // Stored as 1 or 0, the form _plantDocumentOf reads back.
  row["deleted"] = member(plant, "deleted") == Json(true) ? 1 : 0;
  return row;
}

// Decides by content alone, and throws for empty or unknown bytes instead of returning a default.
std::string StageReconciliation::_imageExtension(std::string_view bytes) {
  auto begins = [&](std::string_view prefix, size_t at = 0) {
    return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
  };
  if (begins("\xFF\xD8\xFF")) return "jpg";
  if (begins(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped. The test needs 12 bytes,
  // well within the 32 that _photoNamePrefix reads.
  if (bytes.size() >= 12 && begins("RIFF") && begins("WEBP", 8)) return "webp";
  throw FormatError("Unsupported remote image format");
}

}  // namespace hvl
