/*
 * Turns a batch's payload into the ordered list of requests to send. Each change is checked and
 * converted according to its kind, plants and photographs are collected separately and then
 * joined, and request ids are given last because they depend on the final position. A single bad
 * change throws, so a caller gets the whole plan or none. The batch is the only input, which is
 * what lets a rebuilt plan carry equal ids.
 */
#include "app/publication/publication_plan.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/publication/batch_builder.h"
#include "app/publication/folder_guard.h"

namespace hvl {
namespace {

// The server's record ids: 1-128 of ASCII letters, digits and _ : . @ -.
bool isServerRecordId(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& id = value->get_ref<const std::string&>();
  // Length and characters are both judged by bytes, so a letter such as é already fails on its
  // first byte.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A missing member and an explicit null count as the same thing.
bool absent(const Json* value) { return !value || value->is_null(); }

Json plantItem(const Json& change, const std::string& id) {
  const Json* operation = jsonMember(change, "operation");
  const bool tombstone = operation && *operation == "tombstone";
  needFormat(operation && (tombstone || *operation == "upsert"), "Unsupported plant operation");
  const Json* expected = jsonMember(change, "expected_record");
  // No expected record gives 0. A record with revision 7 gives 7, and one whose revision is
  // missing, not an integer or negative is refused.
  int64_t expectedRevision = 0;
  if (!absent(expected)) {
    expectedRevision = jsonInt64(jsonMember(*expected, "revision")).value_or(-1);
    needFormat(expectedRevision >= 0, "Invalid expected server revision");
  }
  const Json* record = jsonMember(change, "record");
  const Json* plant = record ? jsonMember(*record, "plant") : nullptr;
  const Json* plantId = plant ? jsonMember(*plant, "id") : nullptr;
  const Json* deleted = plant ? jsonMember(*plant, "deleted") : nullptr;
  // The operation and the plant's own deleted flag must agree both ways: a tombstone with deleted
  // false is refused, and so is an upsert with deleted true.
  needFormat(plant && plant->is_object() && plantId && *plantId == id && deleted && deleted->is_boolean() &&
                 deleted->get<bool>() == tombstone,
             "Plant identity or tombstone differs");
  Json item = Json::object();
  item["kind"] = "plant";
  item["id"] = id;
  item["expected_revision"] = expectedRevision;
  item["plant"] = *plant;
  return item;
}

// The distinct non-blank citation, credit and source, in that order.
std::string citationOf(const Json* metadata) {
  std::vector<std::string> parts;
  for (const char* key : {"citation", "credit", "source"}) {
    const Json* value = metadata ? jsonMember(*metadata, key) : nullptr;
    if (!value || !value->is_string()) continue;
    // Trimming comes before the duplicate test: citation "Herbarium", credit " Herbarium " and
    // source "Field" join to "Herbarium | Field".
    std::string text = text::trim(value->get_ref<const std::string&>());
    if (text.empty() || std::find(parts.begin(), parts.end(), text) != parts.end()) continue;
    parts.push_back(std::move(text));
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " | ") + part;
  return joined;
}

Json photoItem(const Json& change, const std::string& id, const Json* media) {
  const Json* operation = jsonMember(change, "operation");
  needFormat(operation && *operation == "upsert" && absent(jsonMember(change, "expected_record")),
             "Committed photograph replacement/deletion unsupported");
  const Json& record = outbox_sql::_map(change.contains("record") ? change.at("record") : outbox_sql::_none());
  const std::string citation = citationOf(jsonMember(record, "metadata"));
  // The limit applies to the joined text, separators included: two different 300-character parts
  // make 603 and are refused, though each would fit alone.
  const size_t citationLength = text::utf16Length(citation);
  needFormat(citationLength >= 1 && citationLength <= 600, "Archived upload requires recorded citation");
  const Json* category = jsonMember(record, "category");
  bool knownCategory = false;
  for (const char* name : {"whole", "leaf", "flower", "fruit", "bark_stem"})
    knownCategory = knownCategory || (category && *category == name);
  needFormat(knownCategory, "Unsupported archived photograph category");
  const Json* sha256 = jsonMember(record, "sha256");
  needFormat(sha256 && isDigest(*sha256), "Invalid photograph digest");
  // Without media the record's own byte count is passed on, null if missing, and file_name stays
  // null.
  Json bytes = record.contains("bytes") ? record.at("bytes") : Json(nullptr);
  Json fileName = nullptr;
  if (media) {
    const Json* entry = jsonMember(*media, id.c_str());
    const Json* entryBytes = entry ? jsonMember(*entry, "bytes") : nullptr;
    // The entry's byte count must be an integer before the two counts are compared; otherwise two
    // empty optionals would compare equal and let missing sizes through.
    needFormat(entry && jsonMember(*entry, "sha256") && *jsonMember(*entry, "sha256") == *sha256 && entryBytes &&
                   jsonInt64(entryBytes) && jsonInt64(entryBytes) == jsonInt64(&bytes),
               "File-backed media identity differs");
    bytes = *entryBytes;
    fileName = entry->contains("file_name") ? entry->at("file_name") : Json(nullptr);
  }
  const Json* plantId = jsonMember(record, "plant_id");
  needFormat(isServerRecordId(plantId), "Invalid archived server record ID");
  Json item = Json::object();
  item["kind"] = "photo";
  item["id"] = id;
  item["plant_id"] = *plantId;
  item["category"] = *category;
  item["sha256"] = *sha256;
  item["bytes"] = bytes;
  item["citation"] = citation;
  item["file_name"] = fileName;
  // The joined citation alone reads as a legacy photograph when it comes back:
  // the credit and source travel with it, as given, as a replacement sends them.
  const Json* metadata = jsonMember(record, "metadata");
  // These keep their original spacing, while the citation was built from trimmed text; a missing
  // or non-string value leaves its key out of the item.
  for (const char* key : {"credit", "source"}) {
    const Json* value = metadata ? jsonMember(*metadata, key) : nullptr;
    if (value && value->is_string()) item[key] = *value;
  }
  return item;
}

}  // namespace

std::vector<Json> PublicationPlan::plan(const PublicationBatch& batch) {
  const Json payload = parseJson(batch.payload(), "Invalid JSON object");
  outbox_sql::_map(payload);
  const Json* changes = jsonMember(payload, "changes");
  needFormat(changes && changes->is_array(), "Invalid JSON object");
  const Json* format = jsonMember(payload, "format");
  // media stays null for every other format, and that null makes photoItem skip the media
  // comparison.
  const Json* media = format && *format == BatchBuilder::fileBackedFormat ? jsonMember(payload, "media") : nullptr;
  if (format && *format == BatchBuilder::fileBackedFormat) outbox_sql::_map(media ? *media : outbox_sql::_none());

  std::vector<Json> plants, photos;
  for (const Json& change : *changes) {
    outbox_sql::_map(change);
    const Json* id = jsonMember(change, "id");
    needFormat(isServerRecordId(id), "Invalid archived server record ID");
    const Json* kind = jsonMember(change, "kind");
    needFormat(kind && (*kind == "plant" || *kind == "photo"), "Unsupported operation type");
    if (*kind == "plant")
      plants.push_back(plantItem(change, id->get<std::string>()));
    else
      photos.push_back(photoItem(change, id->get<std::string>(), media));
  }
  std::vector<Json> items = std::move(plants);
  for (auto& photo : photos) items.push_back(std::move(photo));
  // Positions run over the joined list: payload order photo, plant, plant gives the plants 0 and 1
  // and the photograph 2. A different ordering above would change the ids of a batch that is
  // already partly sent.
  for (size_t position = 0; position < items.size(); ++position)
    items[position]["request_id"] = sha256Hex(batch.batchSha256() + ":" + std::to_string(position));
  return items;
}

}  // namespace hvl
