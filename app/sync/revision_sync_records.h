#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace hvl {

// Records of the sync service's read side. Each reader takes a JSON object
// and checks its fields in the order listed, so the first bad field is the
// one reported; failures are SyncPreviewFailures unless noted.

struct SyncStatus {
  std::string service;
  std::string schema;
  std::string sourceSha256;
  bool productionData = false;  // not a boolean: FormatError
  int64_t plants = 0;
  int64_t deleted = 0;
  int64_t photos = 0;
  int64_t latestEventId = 0;

  static SyncStatus fromJson(const Json& object);
};

struct SyncChange {
  int64_t seq = 0;
  std::string kind;
  std::string id;
  int64_t revision = 0;
  std::string operation;
  std::string actor;

  static SyncChange fromJson(const Json& object);
};

struct SyncPlantRecord {
  std::string id;
  int64_t revision = 0;
  bool deleted = false;
  Json plant;  // an object with object-valued `fields` and `traits`, as received

  static SyncPlantRecord fromJson(const Json& object);
};

struct SyncPhotoMeta {
  static constexpr int64_t maxBytes = 52428800;

  std::string id;
  std::string plantId;
  std::string category;
  std::string sha256;
  int64_t bytes = 0;
  std::optional<Json> metadata;  // absent when the key is absent

  static SyncPhotoMeta fromJson(const Json& object);
};

namespace sync_fields {
// A non-empty text, else "Invalid server string field: <key>.".
std::string requiredText(const Json& object, const std::string& key);
// An integer of 0 or more, else "Invalid server numeric field: <key>.".
int64_t requiredCount(const Json& object, const std::string& key);
}  // namespace sync_fields

}  // namespace hvl
