#include "app/sync/publication_snapshot.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/sync/revision_sync_records.h"

namespace hvl {
namespace {

bool integerWithin(const Json* value, int64_t low, int64_t high) {
  auto v = jsonInt64(value);
  return v && *v >= low && *v <= high;
}

// A deep copy through the publication canonical text, so that every value in
// it is plain JSON and the copy shares nothing with the caller's value. The
// text is kept: written again, the copy gives the same text.
Json publicationCopy(const Json& record, std::string& text) {
  text = canonicalText(record, CanonicalForm::publication);
  Json copy = parseJson(text, "Expected publication JSON object");
  needFormat(copy.is_object(), "Expected publication JSON object");
  return copy;
}

// Record positions by identifier; identifiers are ASCII, so byte order is
// UTF-16 code unit order.
std::vector<size_t> idOrder(const std::vector<Json>& records) {
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return records[a].at("id").get_ref<const std::string&>() < records[b].at("id").get_ref<const std::string&>();
  });
  return order;
}

// The digest of the normal form's canonical text, written from the records'
// texts instead of from copies of them: the canonical text sorts keys, so
// `photos` comes before `plants`.
std::string normalFormDigest(const std::vector<Json>& plantRecords, const std::vector<std::string>& plantTexts,
                             const std::vector<Json>& photoRecords, const std::vector<std::string>& photoTexts) {
  Sha256 hash;
  auto list = [&](const std::vector<Json>& records, const std::vector<std::string>& texts) {
    hash.update("[");
    bool first = true;
    for (size_t i : idOrder(records)) {
      if (!first) hash.update(",");
      first = false;
      hash.update(texts[i]);
    }
    hash.update("]");
  };
  hash.update("{\"photos\":");
  list(photoRecords, photoTexts);
  hash.update(",\"plants\":");
  list(plantRecords, plantTexts);
  hash.update("}");
  return hash.finishHex();
}

}  // namespace

const Json* PublicationRecordIndex::find(const std::string& id) const {
  auto it = _positions.find(id);
  return it == _positions.end() ? nullptr : &_records[it->second];
}

const std::string* PublicationRecordIndex::canonicalTextOf(const std::string& id) const {
  auto it = _positions.find(id);
  return it == _positions.end() ? nullptr : &_texts[it->second];
}

bool PublicationSnapshot::isRecordIdentifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

PublicationRecordIndex PublicationSnapshot::index(const Json& snapshot, const std::string& collection,
                                                  bool fileBacked) {
  const Json* list = snapshot.is_object() ? jsonMember(snapshot, collection.c_str()) : nullptr;
  needFormat(list && list->is_array(), "Missing record collection");
  if (!fileBacked) {
    size_t limit = collection == "plants" ? inlinePlantLimit : inlinePhotoLimit;
    needFormat(list->size() <= limit, "Synthetic record limit exceeded");
  }
  PublicationRecordIndex result;
  result._records.reserve(list->size());
  result._texts.reserve(list->size());
  for (const Json& item : *list) {
    needFormat(item.is_object(), "Expected publication JSON object");
    std::string text;
    Json copy = publicationCopy(item, text);
    const Json* id = jsonMember(copy, "id");
    needFormat(id && isRecordIdentifier(*id), "Invalid record identifier");
    const auto& key = id->get_ref<const std::string&>();
    needFormat(!result._positions.count(key), "Duplicate record identifier");
    result._positions.emplace(key, result._records.size());
    result._records.push_back(std::move(copy));
    result._texts.push_back(std::move(text));
  }
  return result;
}

void PublicationSnapshot::validatePlant(const Json& record, const std::string& id) {
  const Json* recordId = jsonMember(record, "id");
  needFormat(recordId && isRecordIdentifier(*recordId), "Invalid record identifier");
  needFormat(integerWithin(jsonMember(record, "revision"), 0, std::numeric_limits<int64_t>::max()),
             "Invalid plant revision");
  const Json* deleted = jsonMember(record, "deleted");
  needFormat(deleted && deleted->is_boolean(), "Missing explicit tombstone state");
  // The document must read as the sync service's plant record would.
  SyncPlantRecord::fromJson(record);
  const Json& plant = record.at("plant");
  const Json* plantId = jsonMember(plant, "id");
  const Json* plantDeleted = jsonMember(plant, "deleted");
  bool sameIdentity = *recordId == id && plantId && plantId->is_string() && *plantId == id;
  bool sameTombstone = plantDeleted && plantDeleted->is_boolean() && *plantDeleted == *deleted;
  needFormat(sameIdentity && sameTombstone, "Plant identity or tombstone mismatch");
  const Json* latin = jsonMember(plant, "latin");
  needFormat(latin && latin->is_string() && !text::trim(latin->get_ref<const std::string&>()).empty(),
             "Missing plant identity fields");
}

void PublicationSnapshot::validatePhoto(const Json& record, const PublicationRecordIndex& plants, bool fileBacked) {
  const Json* id = jsonMember(record, "id");
  const Json* plantId = jsonMember(record, "plant_id");
  needFormat(id && isRecordIdentifier(*id), "Invalid record identifier");
  needFormat(plantId && isRecordIdentifier(*plantId), "Invalid record identifier");
  const Json* plant = plants.find(plantId->get<std::string>());
  const Json* plantDeleted = plant ? jsonMember(*plant, "deleted") : nullptr;
  needFormat(plantDeleted && plantDeleted->is_boolean() && !plantDeleted->get<bool>(),
             "Photograph references missing or deleted plant");
  const Json* category = jsonMember(record, "category");
  needFormat(category && category->is_string() && !category->get_ref<const std::string&>().empty(),
             "Invalid photograph category");
  const Json* sha256 = jsonMember(record, "sha256");
  needFormat(sha256 && isDigest(*sha256) &&
                 integerWithin(jsonMember(record, "bytes"), 1, fileBacked ? fileBackedPhotoBytes : inlinePhotoBytes),
             "Invalid photograph digest or length");
}

void PublicationSnapshot::validateRecords(const PublicationRecordIndex& plants, const PublicationRecordIndex& photos,
                                          bool fileBacked) {
  for (const Json& plant : plants.records()) validatePlant(plant, plant.at("id").get<std::string>());
  for (const Json& photo : photos.records()) validatePhoto(photo, plants, fileBacked);
}

Json PublicationSnapshot::validatedSnapshot(const Json& snapshot, bool fileBacked) {
  PublicationRecordIndex plants = index(snapshot, "plants", fileBacked);
  PublicationRecordIndex photos = index(snapshot, "photos", fileBacked);
  validateRecords(plants, photos, fileBacked);
  // The copies are the caller's alone, so they move into the normal form;
  // copying them once more through their text would give equal values.
  auto sorted = [](PublicationRecordIndex& index) {
    Json list = Json::array();
    for (size_t i : idOrder(index._records)) list.push_back(std::move(index._records[i]));
    return list;
  };
  Json normal = Json::object();
  normal["plants"] = sorted(plants);
  normal["photos"] = sorted(photos);
  return normal;
}

PublicationSnapshot::Validated PublicationSnapshot::validated(const Json& snapshot, bool fileBacked) {
  Validated result{index(snapshot, "plants", fileBacked), index(snapshot, "photos", fileBacked), std::string()};
  validateRecords(result.plants, result.photos, fileBacked);
  result.fingerprint =
      normalFormDigest(result.plants._records, result.plants._texts, result.photos._records, result.photos._texts);
  return result;
}

namespace {

// A run holds its baseline, its target and what its ending stages.
constexpr size_t kMemoEntries = 3;

}  // namespace

std::shared_ptr<const PublicationSnapshot::Validated> PublicationSnapshot::validatedOnce(const Json& snapshot,
                                                                                         bool fileBacked) {
  ValidationMemo* memo = ValidationMemo::active();
  if (!memo) return std::make_shared<const Validated>(validated(snapshot, fileBacked));
  // The text names the value exactly: members in their order, every number
  // with its kind. A value it cannot write is validated without the memo.
  std::string text;
  try {
    text = jsonText(snapshot);
  } catch (const std::exception&) {
    return std::make_shared<const Validated>(validated(snapshot, fileBacked));
  }
  for (auto it = memo->_entries.begin(); it != memo->_entries.end(); ++it)
    if (it->fileBacked == fileBacked && it->text == text) {
      auto found = it->validated;
      // The latest use goes last, so the oldest is dropped first.
      std::rotate(it, it + 1, memo->_entries.end());
      return found;
    }
  ++memo->validations;
  auto made = std::make_shared<const Validated>(validated(snapshot, fileBacked));
  if (memo->_entries.size() >= kMemoEntries) memo->_entries.erase(memo->_entries.begin());
  memo->_entries.push_back(ValidationMemo::Entry{fileBacked, std::move(text), made});
  return made;
}

namespace {

// Values that depend on one exact text alone, kept by the digest of that
// text: they hold for the life of the process. Only digests and the small
// values are kept, never the texts.
template <typename Value>
class DigestMemo {
 public:
  std::optional<Value> find(const std::string& key) {
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [known, value] : _entries)
      if (known == key) return value;
    return std::nullopt;
  }
  void add(std::string key, Value value) {
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& entry : _entries)
      if (entry.first == key) return;
    if (_entries.size() >= kEntries) _entries.erase(_entries.begin());
    _entries.emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr size_t kEntries = 8;
  std::mutex _mutex;
  std::vector<std::pair<std::string, Value>> _entries;
};

// Fingerprints taken outside a run's memo, by the digest of the exact text
// they came from.
class FingerprintMemo {
 public:
  // `text` is the snapshot's jsonText when the caller holds it.
  template <typename Take>
  std::string of(const Json& snapshot, bool fileBacked, const std::string_view* text, Take take) {
    std::string key;
    try {
      key = std::string(fileBacked ? "f" : "i") + (text ? sha256Hex(*text) : sha256Hex(jsonText(snapshot)));
    } catch (const std::exception&) {
      return take();
    }
    if (std::optional<std::string> known = _memo.find(key)) return *known;
    std::string fingerprint = take();
    _memo.add(std::move(key), fingerprint);
    return fingerprint;
  }

 private:
  DigestMemo<std::string> _memo;
};

DigestMemo<PublicationSnapshot::BaselineTextTop>& baselineTexts() {
  static DigestMemo<PublicationSnapshot::BaselineTextTop> memo;
  return memo;
}

std::string memoFingerprint(const Json& snapshot, bool fileBacked, const std::string_view* text = nullptr) {
  if (PublicationSnapshot::ValidationMemo::active())
    return PublicationSnapshot::validatedOnce(snapshot, fileBacked)->fingerprint;
  static FingerprintMemo memo;
  return memo.of(snapshot, fileBacked, text,
                 [&] { return PublicationSnapshot::validated(snapshot, fileBacked).fingerprint; });
}

}  // namespace

void PublicationSnapshot::rememberBaselineText(const std::string& textSha256, const BaselineTextTop& top) {
  baselineTexts().add(textSha256, top);
}

std::optional<PublicationSnapshot::BaselineTextTop> PublicationSnapshot::knownBaselineText(
    const std::string& textSha256) {
  return baselineTexts().find(textSha256);
}

std::string PublicationSnapshot::snapshotFingerprint(const Json& snapshot) { return memoFingerprint(snapshot, false); }

std::string PublicationSnapshot::fileBackedSnapshotFingerprint(const Json& snapshot) {
  return memoFingerprint(snapshot, true);
}

std::string PublicationSnapshot::fileBackedSnapshotFingerprint(const Json& snapshot, std::string_view text) {
  return memoFingerprint(snapshot, true, &text);
}

}  // namespace hvl
