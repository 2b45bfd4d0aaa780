/*
 * Compares two validated snapshots, a baseline and a result, and turns their differences into the
 * canonical payload text of a publication batch. Both entry points run the same course: check the
 * cursor, validate and fingerprint the snapshots, walk the plants, walk the photos, then hand the
 * collected changes and media to one shared finishing step. They differ in how strict they are:
 * the file-backed form accepts only new photos and refers to staged files by name, while the
 * inline form also replaces or removes photos and embeds their bytes as base64. Any failed check
 * abandons the whole batch, since nothing is returned before the last one has passed.
 */
#include "app/publication/batch_builder.h"

#include <limits>
#include <optional>
#include <set>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_photo_provenance.h"

namespace hvl {
namespace {

// A missing or non-boolean member is neither true nor false here, so a flag that must be false has
// to be present and cannot simply be left out.
bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
bool isFalse(const Json* value) { return value && value->is_boolean() && !value->get<bool>(); }

std::string canonical(const Json& value) { return canonicalText(value, CanonicalForm::publication); }

// Both snapshots validated once, with their records by id and fingerprints;
// ids are ASCII, so the sorted union is also UTF-16 code unit order.
struct Compared {
  // These pointers keep the validated snapshots alive; the index references taken in both prepare
  // methods point into them, so the Compared object must outlive those references.
  std::shared_ptr<const PublicationSnapshot::Validated> baselineValidated, resultValidated;
  const PublicationSnapshot::Validated& baseline() const { return *baselineValidated; }
  const PublicationSnapshot::Validated& result() const { return *resultValidated; }
  // The union matters because an id found only in the baseline is a removal and must be visited
  // too. Baseline {a, b} and result {b, c} give a, b, c, and that fixed order makes the list of
  // changes repeatable.
  static std::set<std::string> ids(const PublicationRecordIndex& a, const PublicationRecordIndex& b) {
    std::set<std::string> all;
    for (const auto* index : {&a, &b})
      for (const Json& record : index->records()) all.insert(record.at("id").get<std::string>());
    return all;
  }
  // The record is in both snapshots with the same canonical text.
  static bool unchanged(const PublicationRecordIndex& a, const PublicationRecordIndex& b, const std::string& id) {
    const std::string* before = a.canonicalTextOf(id);
    const std::string* after = b.canonicalTextOf(id);
    return before && after && *before == *after;
  }
};

Compared compare(const Json& baseline, const Json& result, bool fileBacked) {
  auto b = PublicationSnapshot::validatedOnce(baseline, fileBacked);
  auto r = PublicationSnapshot::validatedOnce(result, fileBacked);
  return Compared{std::move(b), std::move(r)};
}

// A null pointer becomes an explicit JSON null, so every change carries the same five keys. A new
// record has a null expected_record, and a removed photo has a null record.
Json change(const std::string& kind, const std::string& operation, const std::string& id, const Json* expected,
            const Json* record) {
  Json c = Json::object();
  c["expected_record"] = expected ? *expected : Json(nullptr);
  c["id"] = id;
  c["kind"] = kind;
  c["operation"] = operation;
  c["record"] = record ? *record : Json(nullptr);
  return c;
}

PublicationBatch finish(const char* format, int64_t cursor, const std::string& baselineSha256,
                        const std::string& resultSha256, Json changes, Json media) {
  Json payload = Json::object();
  payload["baseline_sha256"] = baselineSha256;
  payload["changes"] = std::move(changes);
  payload["expected_cursor"] = cursor;
  payload["format"] = format;
  payload["media"] = std::move(media);
  // Written as a constant: no input to either prepare method can make a batch claim production
  // authorization.
  payload["production_authorized"] = false;
  payload["result_sha256"] = resultSha256;
  return PublicationBatch(canonical(payload));
}

}  // namespace

bool BatchBuilder::isStagedFileName(const Json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  // The empty test comes first because back() must not be called on an empty string.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.back() == '.') return false;
  // Explicit ASCII ranges keep the answer independent of the locale; a slash, a space or any byte
  // of a multi-byte UTF-8 character is refused.
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

PublicationBatch BatchBuilder::prepareFileBacked(const std::string& baselineFingerprint, const Json& baseline,
                                                 int64_t expectedCursor, const Json& result, const Json& media) {
  needFormat(expectedCursor >= 0, "Invalid expected cursor");
  const Compared snapshots = compare(baseline, result, true);
  needFormat(snapshots.baseline().fingerprint == baselineFingerprint, "Approved file-backed baseline differs");
  const PublicationRecordIndex& baselinePlants = snapshots.baseline().plants;
  const PublicationRecordIndex& resultPlants = snapshots.result().plants;
  const PublicationRecordIndex& baselinePhotos = snapshots.baseline().photos;
  const PublicationRecordIndex& resultPhotos = snapshots.result().photos;

  Json changes = Json::array();
  for (const std::string& id : Compared::ids(baselinePlants, resultPlants)) {
    const Json* b = baselinePlants.find(id);
    const Json* r = resultPlants.find(id);
    // A plant may not just vanish from the result; deleting it means keeping its record with
    // deleted set to true.
    needFormat(r, "Explicit plant tombstone required");
    // Unchanged plants must be skipped before the revision rule, because their revision is equal
    // on both sides and would fail it.
    if (Compared::unchanged(baselinePlants, resultPlants, id)) continue;
    const int64_t revision = *jsonInt64(jsonMember(*r, "revision"));
    const bool deleted = isTrue(jsonMember(*r, "deleted"));
    // The revision must step by exactly one, or start at 1 for a plant the baseline lacks. From
    // baseline revision 4 only 5 passes; 4 with altered content and 6 are both refused.
    bool valid = revision == (b ? *jsonInt64(jsonMember(*b, "revision")) + 1 : 1);
    // A new plant cannot arrive already deleted, and a deleted plant cannot come back.
    if (!b && deleted) valid = false;
    if (b && isTrue(jsonMember(*b, "deleted")) && !deleted) valid = false;
    needFormat(valid, "Invalid proposed plant revision or tombstone");
    changes.push_back(change("plant", deleted ? "tombstone" : "upsert", id, b, r));
  }

  needFormat(media.is_object(), "Expected publication JSON object");
  Json used = Json::object();
  for (const std::string& id : Compared::ids(baselinePhotos, resultPhotos)) {
    const Json* b = baselinePhotos.find(id);
    const Json* r = resultPhotos.find(id);
    if (Compared::unchanged(baselinePhotos, resultPhotos, id)) continue;
    // In this form photos are add-only: a baseline photo that is gone or whose canonical text
    // differs stops the batch.
    needFormat(!b && r, "Committed photo replacement or removal unsupported");
    const Json* metadata = jsonMember(*r, "metadata");
    needFormat(metadata && metadata->is_object(), "Expected publication JSON object");
    needFormat(isTrue(jsonMember(*r, "metadata_available")) && isFalse(jsonMember(*r, "attribution_review_required")) &&
                   RevisionPhotoProvenance::classify(*metadata) == RevisionPhotoProvenance::creditRecorded,
               "Photograph attribution is unresolved");
    const Json* entry = jsonMember(media, id.c_str());
    const Json* fileName = entry ? jsonMember(*entry, "file_name") : nullptr;
    const Json* sha256 = entry ? jsonMember(*entry, "sha256") : nullptr;
    const Json* bytes = entry ? jsonMember(*entry, "bytes") : nullptr;
    // The pointers are tested before they are dereferenced, and the byte count is tested for being
    // an integer before the comparison, because two empty optionals would compare equal.
    needFormat(sha256 && bytes && fileName && *sha256 == r->at("sha256") && jsonInt64(bytes) &&
                   jsonInt64(bytes) == jsonInt64(&r->at("bytes")) && isStagedFileName(*fileName),
               "Invalid file-backed photograph reference");
    // The entry is rebuilt from the three checked fields, so any other key the caller put in the
    // media map stays out of the payload.
    used[id] = Json{{"bytes", *jsonInt64(bytes)}, {"file_name", *fileName}, {"sha256", *sha256}};
    changes.push_back(change("photo", "upsert", id, nullptr, r));
  }

  // The media map must match the added photos exactly. If it names p1 and p2 but only p1 is new,
  // used holds 1 entry against 2 and the batch is refused. A batch of plant changes alone passes
  // with an empty map, 0 against 0.
  bool consistent = !changes.empty() && used.size() == media.size();
  for (const auto& item : media.items()) consistent = consistent && used.contains(item.key());
  needFormat(consistent, "Empty or inconsistent publication inventory");
  return finish(fileBackedFormat, expectedCursor, baselineFingerprint, snapshots.result().fingerprint,
                std::move(changes), std::move(used));
}

// Media is looked up by digest rather than by photo id, and entries in mediaBytes that no changed
// photo needs are ignored instead of refused.
PublicationBatch BatchBuilder::prepare(const std::string& baselineFingerprint, const Json& mediaBytes,
                                       const Json& baseline, int64_t expectedCursor, const Json& result) {
  needFormat(expectedCursor >= 0, "Invalid expected cursor");
  const Compared snapshots = compare(baseline, result, false);
  needFormat(isDigest(baselineFingerprint) && snapshots.baseline().fingerprint == baselineFingerprint,
             "Approved publication baseline differs");
  const PublicationRecordIndex& baselinePlants = snapshots.baseline().plants;
  const PublicationRecordIndex& resultPlants = snapshots.result().plants;
  const PublicationRecordIndex& baselinePhotos = snapshots.baseline().photos;
  const PublicationRecordIndex& resultPhotos = snapshots.result().photos;

  Json changes = Json::array();
  for (const std::string& id : Compared::ids(baselinePlants, resultPlants)) {
    const Json* b = baselinePlants.find(id);
    const Json* r = resultPlants.find(id);
    needFormat(r, "Explicit plant tombstone required");
    if (Compared::unchanged(baselinePlants, resultPlants, id)) continue;
    const bool deleted = isTrue(jsonMember(*r, "deleted"));
    needFormat(b || !deleted, "Unknown plant tombstone rejected");
    if (b) {
      // Looser than the file-backed rule: the revision only has to grow, so 4 to 6 is accepted
      // here.
      needFormat(*jsonInt64(jsonMember(*r, "revision")) > *jsonInt64(jsonMember(*b, "revision")),
                 "Modified plant revision must advance");
      needFormat(!isTrue(jsonMember(*b, "deleted")) || deleted, "Tombstone resurrection not supported");
    }
    changes.push_back(change("plant", deleted ? "tombstone" : "upsert", id, b, r));
  }

  needFormat(mediaBytes.is_object(), "Expected publication JSON object");
  Json media = Json::object();
  int64_t total = 0;
  for (const std::string& id : Compared::ids(baselinePhotos, resultPhotos)) {
    const Json* b = baselinePhotos.find(id);
    const Json* r = resultPhotos.find(id);
    if (Compared::unchanged(baselinePhotos, resultPhotos, id)) continue;
    // A removal carries the baseline record as the expected one and needs neither provenance nor
    // media, so it skips the checks below.
    if (!r) {
      changes.push_back(change("photo", "remove", id, b, nullptr));
      continue;
    }
    const Json* metadata = jsonMember(*r, "metadata");
    needFormat(metadata && metadata->is_object() && isTrue(jsonMember(*r, "metadata_available")) &&
                   isFalse(jsonMember(*r, "attribution_review_required")),
               "Changed photograph lacks resolved provenance");
    needFormat(RevisionPhotoProvenance::classify(*metadata) == RevisionPhotoProvenance::creditRecorded,
               "Changed photograph requires attribution review");
    const std::string digest = r->at("sha256").get<std::string>();
    const Json* values = jsonMember(mediaBytes, digest.c_str());
    needFormat(values, "Selected photograph media missing");
    std::string bytes;
    bool valid = values->is_array();
    if (valid) {
      bytes.reserve(values->size());
      for (const Json& v : *values) {
        auto n = jsonInt64(&v);
        // One element that is not an integer from 0 to 255 spoils the whole photo; 256 is refused
        // rather than wrapped to 0.
        if (!n || *n < 0 || *n > 255) {
          valid = false;
          break;
        }
        bytes.push_back(char(uint8_t(*n)));
      }
    }
    // The decoded bytes must agree with the record in both length and digest; a failed decode
    // short-circuits, so a partial buffer is never hashed.
    valid = valid && int64_t(bytes.size()) == *jsonInt64(&r->at("bytes")) && sha256Hex(bytes) == digest;
    needFormat(valid, "Selected photograph media differs");
    // Photos with the same digest share one media entry and count once. Two records of one 10 MiB
    // image total 10485760 bytes and fit the limit; two different 10 MiB images total 20971520 and
    // do not. The limit applies to raw bytes, before base64 makes them about a third longer.
    if (!media.contains(digest)) {
      total += int64_t(bytes.size());
      needFormat(total <= inlineMediaLimit, "Synthetic publication media limit exceeded");
      media[digest] = base64Encode(bytes);
    }
    changes.push_back(change("photo", "upsert", id, b, r));
  }
  needFormat(!changes.empty(), "No publication changes");
  return finish(inlineFormat, expectedCursor, baselineFingerprint, snapshots.result().fingerprint, std::move(changes),
                std::move(media));
}

}  // namespace hvl
