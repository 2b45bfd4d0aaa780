#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/core/field_map.h"
#include "app/core/insertion_map.h"
#include "app/core/sql_row.h"
#include "app/core/traits.h"

namespace hvl {

// One library entry: a plant, disease, insect or weed. A mutable value; whoever
// holds it owns it.
struct Plant {
  std::string id;
  std::string latin;   // mirrors catalog field 2
  std::string common;  // mirrors catalog field 4
  FieldMap fields;     // "1".."56" and the underscore keys
  TraitMap traits;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  std::string updated_by;
  bool deleted = false;

  // A new entry: empty names and fields, every trait group empty, both times `now`.
  static Plant empty(std::string id, std::string deviceId, Micros now = nowMicros());

  // Keys in order: id, latin, common, fields, traits, updated_at, created_at,
  // updated_by, deleted. Names and fields exactly as held.
  Json toJson() const;
  // TypeError for a missing or mistyped required key; traits come back cleaned.
  static Plant fromJson(const Json& map);

  // Columns of the plants table; latin and common trimmed.
  SqlRow toRow() const;
  static Plant fromRow(const SqlRow& row);

  // The columns of a plants row with their types checked, as fromRow reads
  // them; lets a reader decode straight from a statement's current row.
  struct RowView {
    std::string_view id, latin, common, fields_json, traits_json, updated_by;
    int64_t updated_at = 0, created_at = 0, deleted = 0;
  };
  static Plant fromRow(const RowView& row);
  // The same for a decoder of many rows on one thread: the fields pending on
  // `fieldTexts` (FieldMap::pending) when they take the direct reader.
  static Plant fromRow(const RowView& row, std::string& fieldTexts);

  // The value of catalog field n, or the empty text.
  std::string field(int n) const;
  // Photo fields store nothing; fields 2 and 4 also set latin / common.
  void setField(int n, std::string value);
  // An independent, cleaned copy (through the JSON form).
  Plant copy() const;

  bool operator==(const Plant&) const = default;
};

// One photograph of an entry. Immutable; credit and source hold at most 4096
// UTF-16 code units each.
class Photo {
 public:
  static constexpr size_t kMaxAttribution = 4096;

  // FormatError "Photograph attribution exceeds 4096 characters." for a longer credit or source.
  Photo(std::string id, std::string plantId, std::string category, std::string fileName, int64_t updatedAt,
        std::string credit = {}, std::string source = {});

  const std::string& id() const { return _id; }
  const std::string& plant_id() const { return _plantId; }
  const std::string& category() const { return *_category; }
  const std::string& file_name() const { return _fileName; }
  int64_t updated_at() const { return _updatedAt; }
  const std::string& credit() const;
  const std::string& source() const;

  // id, plant_id, category, file_name, updated_at; credit and source only when
  // either is non-empty.
  Json toJson() const;
  SqlRow toRow() const;
  static Photo fromRow(const SqlRow& row);

  bool operator==(const Photo& other) const;

 private:
  struct Attribution {
    std::string credit, source;
  };

  // A library holds thousands of photographs with one of a few categories and
  // mostly without attribution: the category is a shared text, and the
  // attribution is held only when there is one.
  std::string _id;
  std::string _plantId;
  const std::string* _category;
  std::string _fileName;
  int64_t _updatedAt;
  std::shared_ptr<const Attribution> _attribution;
};

// The default text form of a JSON value: 5 -> "5", true -> "true", null -> "null".
std::string jsonValueText(const Json& value);

}  // namespace hvl
