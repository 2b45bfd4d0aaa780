/*
 * Turns library entries and photographs into JSON objects and database rows and back again.
 * Reading a plant checks types first and throws TypeError on a mismatch, turns field values that
 * are not texts into texts, and passes traits through a cleaning step. Plant rows first try a
 * direct reader for the two JSON columns and fall back to a full parse when it declines.
 * Photographs are built through one constructor, which enforces the attribution limit and leaves
 * out storage for empty attribution.
 */
#include "app/core/plant.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/fast_json.h"
#include "app/core/type_error.h"

namespace hvl {

namespace {

// A missing key gives a reference to one lasting null value, so callers treat an absent key and an
// explicit null alike. The map must already be known to be an object, which fromJson checks first.
const Json& required(const Json& map, const char* key) {
  static const Json missing;
  auto it = map.find(key);
  return it == map.end() ? missing : *it;
}

std::string requireText(const Json& map, const char* key) {
  const Json& v = required(map, key);
  if (!v.is_string()) throw TypeError(std::string("Plant field '") + key + "' must be a text.");
  return v.get<std::string>();
}

std::string optionalText(const Json& map, const char* key) {
  const Json& v = required(map, key);
  if (v.is_null()) return {};
  if (!v.is_string()) throw TypeError(std::string("Plant field '") + key + "' must be a text.");
  return v.get<std::string>();
}

// Takes whole numbers only: a float such as 5.0 is refused, as are texts and null.
int64_t requireInteger(const Json& map, const char* key) {
  const Json& v = required(map, key);
  if (v.is_number_integer()) {
    // is_number_integer is also true for unsigned values. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion to int64_t, so it is refused
    // here.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      throw TypeError(std::string("Plant field '") + key + "' must be an integer.");
    return v.get<int64_t>();
  }
  throw TypeError(std::string("Plant field '") + key + "' must be an integer.");
}

// Values that are not texts become texts on the way in, so 5 is held as "5" and a nested array as
// its JSON text. fieldsJson then writes them back as strings, not in their first type.
FieldMap fieldsFrom(const Json& object) {
  FieldMap fields;
  fields.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) fields.set(it.key(), jsonValueText(it.value()));
  fields.shrink();
  return fields;
}

Json fieldsJson(const FieldMap& fields) {
  Json object = Json::object();
  for (const auto& [key, value] : fields) object[key] = std::string(value);
  return object;
}

// The result refers to the text inside the row, so it is valid only while the row lives and is
// unchanged. Plant::fromRow relies on this when it points the string views of RowView at these
// texts.
const std::string& rowText(const SqlRow& row, const char* column) {
  const SqlValue* v = row.find(column);
  if (!v || !std::holds_alternative<std::string>(*v))
    throw TypeError(std::string("Column '") + column + "' must be a text.");
  return std::get<std::string>(*v);
}

int64_t rowInteger(const SqlRow& row, const char* column) {
  const SqlValue* v = row.find(column);
  if (!v || !std::holds_alternative<int64_t>(*v))
    throw TypeError(std::string("Column '") + column + "' must be an integer.");
  return std::get<int64_t>(*v);
}

// setField drops writes to these numbers. fieldsFrom does not apply this test, so such keys in
// loaded JSON are kept.
bool isPhotoField(int n) { return n == 1 || n == 18 || n == 26 || n == 34 || n == 43 || n == 52; }

}  // namespace

std::string jsonValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Unsigned values have their own case because those above INT64_MAX would print as negative
    // numbers through the signed one.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return formatReal(value.get<double>());
    default:
      return jsonText(value);
  }
}

Plant Plant::empty(std::string id, std::string deviceId, Micros now) {
  Plant p;
  p.id = std::move(id);
  p.updated_by = std::move(deviceId);
  p.created_at = now;
  p.updated_at = now;
  p.traits = Traits::empty();
  return p;
}

Json Plant::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["latin"] = latin;
  j["common"] = common;
  j["fields"] = fieldsJson(fields);
  j["traits"] = Traits::toJson(traits);
  j["updated_at"] = updated_at;
  j["created_at"] = created_at;
  j["updated_by"] = updated_by;
  j["deleted"] = deleted;
  return j;
}

Plant Plant::fromJson(const Json& map) {
  if (!map.is_object()) throw TypeError("A plant record must be an object.");
  Plant p;
  p.id = requireText(map, "id");
  p.latin = optionalText(map, "latin");
  p.common = optionalText(map, "common");
  const Json& fields = required(map, "fields");
  if (!fields.is_null()) {
    if (!fields.is_object()) throw TypeError("Plant field 'fields' must be an object.");
    p.fields = fieldsFrom(fields);
  }
  const Json& traits = required(map, "traits");
  if (!traits.is_null() && !traits.is_object()) throw TypeError("Plant field 'traits' must be an object.");
  // Missing traits arrive here as null, which the check above lets through together with objects.
  p.traits = Traits::clean(traits);
  p.updated_at = requireInteger(map, "updated_at");
  p.created_at = requireInteger(map, "created_at");
  p.updated_by = requireText(map, "updated_by");
  const Json& deleted = required(map, "deleted");
  // Only a JSON true marks the record deleted; a missing key, the number 1 or the text "true" all
  // read as not deleted.
  p.deleted = deleted.is_boolean() && deleted.get<bool>();
  return p;
}

SqlRow Plant::toRow() const {
  SqlRow row;
  row.add("id", id);
  // Names are trimmed here but not in toJson, so an entry whose names have outer spaces does not
  // compare equal to itself after a trip through a row.
  row.add("latin", text::trim(latin));
  row.add("common", text::trim(common));
  row.add("fields_json", jsonText(fieldsJson(fields)));
  row.add("traits_json", jsonText(Traits::toJson(traits)));
  row.add("updated_at", updated_at);
  row.add("created_at", created_at);
  row.add("updated_by", updated_by);
  row.add("deleted", int64_t(deleted ? 1 : 0));
  return row;
}

Plant Plant::fromRow(const SqlRow& row) {
  RowView view;
  view.id = rowText(row, "id");
  view.latin = rowText(row, "latin");
  view.common = rowText(row, "common");
  view.fields_json = rowText(row, "fields_json");
  view.traits_json = rowText(row, "traits_json");
  view.updated_by = rowText(row, "updated_by");
  view.updated_at = rowInteger(row, "updated_at");
  view.created_at = rowInteger(row, "created_at");
  view.deleted = rowInteger(row, "deleted");
  return fromRow(view);
}

// Decodes one row with a text buffer of its own. The fields may still be pending on that buffer
// after the inner call, so share must take it over before this function returns.
Plant Plant::fromRow(const RowView& row) {
  std::string texts;
  Plant p = fromRow(row, texts);
  texts.shrink_to_fit();
  FieldMap* fields = &p.fields;
  FieldMap::share(&fields, 1, std::move(texts));
  return p;
}

Plant Plant::fromRow(const RowView& row, std::string& fieldTexts) {
  Plant p;
  p.id = row.id;
  p.latin = row.latin;
  p.common = row.common;
  p.updated_by = row.updated_by;
  p.updated_at = row.updated_at;
  p.created_at = row.created_at;
  // Only 1 means deleted; 0 and other integers read as not deleted.
  p.deleted = row.deleted == 1;

  // Stored rows are nearly always flat objects of texts; read those directly.
  if (!fastjson::readTextObject(row.fields_json, p.fields, fieldTexts)) {
    // The direct reader declined, so the full parser decides whether the text is malformed or just
    // holds other value types. The assignment below replaces whatever p.fields held before.
    Json fields = parseJson(row.fields_json, "Invalid fields_json.");
    if (!fields.is_object()) throw TypeError("Column 'fields_json' must hold a JSON object.");
    p.fields = fieldsFrom(fields);
  }
  if (!fastjson::readCleanTraits(row.traits_json, p.traits)) {
    Json traits = parseJson(row.traits_json, "Invalid traits_json.");
    if (!traits.is_object()) throw TypeError("Column 'traits_json' must hold a JSON object.");
    p.traits = Traits::clean(traits);
  }
  return p;
}

// An absent field and one stored as an empty text give the same result.
std::string Plant::field(int n) const {
  const auto v = fields.find(std::to_string(n));
  return v ? std::string(*v) : std::string();
}

// The mirroring runs one way: assigning latin or common directly leaves fields "2" and "4" as they
// were. The value is moved into the map last because the mirrors copy from it first.
void Plant::setField(int n, std::string value) {
  if (isPhotoField(n)) return;
  if (n == 2) latin = value;
  if (n == 4) common = value;
  fields.set(std::to_string(n), std::move(value));
}

Plant Plant::copy() const { return fromJson(toJson()); }

Photo::Photo(std::string id, std::string plantId, std::string category, std::string fileName, int64_t updatedAt,
             std::string credit, std::string source)
    : _id(std::move(id)),
      _plantId(std::move(plantId)),
      _category(sharedKey(category)),
      _fileName(std::move(fileName)),
      _updatedAt(updatedAt) {
  // The limit counts UTF-16 code units, so a character outside the basic plane counts as two and
  // 2048 of them just fit. Both texts are still intact here; they are moved only after the check.
  if (text::utf16Length(credit) > kMaxAttribution || text::utf16Length(source) > kMaxAttribution)
    throw FormatError("Photograph attribution exceeds 4096 characters.");
  if (!credit.empty() || !source.empty())
    _attribution = std::make_shared<const Attribution>(Attribution{std::move(credit), std::move(source)});
}

namespace {
// credit() and source() return references, so the empty result needs an object that outlives the
// call.
const std::string kNoAttribution;
}  // namespace

const std::string& Photo::credit() const { return _attribution ? _attribution->credit : kNoAttribution; }
const std::string& Photo::source() const { return _attribution ? _attribution->source : kNoAttribution; }

bool Photo::operator==(const Photo& other) const {
  // Shared category texts are one per text, so their addresses compare them.
  return _id == other._id && _plantId == other._plantId && _category == other._category &&
         _fileName == other._fileName && _updatedAt == other._updatedAt && credit() == other.credit() &&
         source() == other.source();
}

Json Photo::toJson() const {
  Json j = Json::object();
  j["id"] = _id;
  j["plant_id"] = _plantId;
  j["category"] = category();
  j["file_name"] = _fileName;
  j["updated_at"] = _updatedAt;
  if (_attribution) {
    j["credit"] = _attribution->credit;
    j["source"] = _attribution->source;
  }
  return j;
}

SqlRow Photo::toRow() const {
  SqlRow row;
  row.add("id", _id);
  row.add("plant_id", _plantId);
  row.add("category", category());
  row.add("file_name", _fileName);
  row.add("updated_at", _updatedAt);
  row.add("credit", credit());
  row.add("source", source());
  return row;
}

namespace {

// A missing column and SQL NULL both read as no attribution. Another type or an overlong text
// throws an error naming the column, before the constructor's more general check is reached.
std::string readAttribution(const SqlRow& row, const char* column) {
  const SqlValue* v = row.find(column);
  if (!v || std::holds_alternative<std::monostate>(*v)) return {};
  if (std::holds_alternative<std::string>(*v)) {
    const std::string& s = std::get<std::string>(*v);
    if (text::utf16Length(s) <= Photo::kMaxAttribution) return s;
  }
  throw FormatError(std::string("Invalid photograph ") + column + " metadata.");
}

}  // namespace

Photo Photo::fromRow(const SqlRow& row) {
  std::string id = rowText(row, "id");
  std::string plantId = rowText(row, "plant_id");
  std::string category = rowText(row, "category");
  std::string fileName = rowText(row, "file_name");
  int64_t updatedAt = rowInteger(row, "updated_at");
  std::string credit = readAttribution(row, "credit");
  std::string source = readAttribution(row, "source");
  return Photo(std::move(id), std::move(plantId), std::move(category), std::move(fileName), updatedAt,
               std::move(credit), std::move(source));
}

}  // namespace hvl
