/*
 * Decides whether a finished publication is fully present in the reconciled library, and condenses
 * the accepted evidence into one digest. The batch, receipts and baseline come from the outbox;
 * the change-feed pages and the reconciled snapshot come from the caller. Each receipt is matched
 * to its planned item, its feed event and the reconciled record, and then each difference between
 * the two snapshots must be explained by an event. A refusal throws, so a digest is returned only
 * when all checks have held.
 */
#include "app/publication/receipt_validation.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <regex>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/publication/archived_publication.h"
#include "app/publication/batch_builder.h"
#include "app/publication/change_feed.h"
#include "app/sync/publication_snapshot.h"

namespace hvl {
namespace {

std::string canonical(const Json& value) { return canonicalText(value, CanonicalForm::storage); }

// Accepts null and non-objects, so lookups can be chained. The pointer refers into the object and
// lasts no longer than it.
const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Floating values are refused even when whole, such as 1.0, and so is an unsigned value above the
// int64 maximum, which would not survive the conversion.
std::optional<int64_t> integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return value->get<int64_t>();
}

// A missing member is unequal even to an expected null, unlike in memberText.
bool same(const Json* value, const Json& expected) { return value && *value == expected; }

// Missing members compare as null, as a map lookup gives them.
std::string memberText(const Json& object, const char* key) {
  const Json* value = member(&object, key);
  return canonical(value ? *value : Json(nullptr));
}

std::string keyOf(const std::string& kind, const std::string& id) { return kind + ":" + id; }

}  // namespace

const Json* RecordIndex::find(const std::string& id) const {
  auto it = records.find(id);
  return it == records.end() ? nullptr : &it->second;
}

RecordIndex _recordIndexOf(const Json& snapshot, const std::string& key) {
  static const std::regex idPattern("^[A-Za-z0-9_:.@-]{1,128}$");
  const Json* list = member(&snapshot, key.c_str());
  needFormat(list && list->is_array(), "Invalid JSON object");
  RecordIndex index;
  for (const auto& record : *list) {
    needFormat(record.is_object(), "Invalid JSON object");
    const Json* id = member(&record, "id");
    needFormat(id && id->is_string() && std::regex_match(id->get<std::string>(), idPattern),
               "Invalid archived server record ID");
    std::string text = id->get<std::string>();
    // emplace keeps the first record of a repeated id, so without this refusal the second would go
    // unchecked.
    needFormat(index.records.emplace(text, record).second, "Duplicate reconciled record");
    index.ids.push_back(text);
  }
  return index;
}

// Has to join the parts exactly as the plan does, since the result is compared with the citation
// that was sent; another trimming, order or separator here would reject good publications.
std::string ReceiptValidation::_citation(const Json& metadata) {
  std::vector<std::string> parts;
  for (const char* key : {"citation", "credit", "source"}) {
    const Json* value = member(&metadata, key);
    if (!value || !value->is_string()) continue;
    std::string trimmed = text::trim(value->get<std::string>());
    if (trimmed.empty() || std::find(parts.begin(), parts.end(), trimmed) != parts.end()) continue;
    parts.push_back(std::move(trimmed));
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " | ") + part;
  return joined;
}

void ReceiptValidation::_validateReconciledRecords(const std::string& approvedFeedFingerprint, const Json& baseline,
                                                   int64_t cursor, const PublicationBatch& batch,
                                                   const std::vector<Json>& pages, const Json& reconciled,
                                                   const Json& receipts, int64_t watermark) {
  const std::vector<SyncChange> events = ChangeFeed::parse(approvedFeedFingerprint, cursor, pages, watermark);
  // Both maps point into events, which must therefore stay unchanged until the function ends.
  std::map<int64_t, const SyncChange*> bySeq;
  std::map<std::string, const SyncChange*> latest;
  for (const auto& event : events) {
    bySeq[event.seq] = &event;
    auto& slot = latest[keyOf(event.kind, event.id)];
    // Feed order decides which event is latest, so the revisions of one record must rise strictly:
    // 3 then 4 passes, 3 then 3 is refused.
    needFormat(!slot || event.revision > slot->revision, "Record change revisions did not advance");
    slot = &event;
  }

  const RecordIndex reconciledPlants = _recordIndexOf(reconciled, "plants");
  const RecordIndex reconciledPhotos = _recordIndexOf(reconciled, "photos");
  const RecordIndex baselinePlants = _recordIndexOf(baseline, "plants");
  const RecordIndex baselinePhotos = _recordIndexOf(baseline, "photos");

  const auto shared = ArchivedPublication::_sharedPlan(batch);
  const std::vector<Json>& plan = *shared;
  // Receipts are matched by position, receipt i to plan item i, so the counts must agree before
  // the loop indexes both.
  needFormat(receipts.is_array() && receipts.size() == plan.size(), "Incomplete publication receipts");
  for (size_t i = 0; i < plan.size(); ++i) {
    const Json& item = plan[i];
    const Json& receipt = receipts[i];
    // Comes before the optionals below are dereferenced, which requires a receipt with integer
    // revision and seq.
    ArchivedPublication::_validateReceipt(item, receipt, cursor);
    const std::string kind = item["kind"].get<std::string>();
    const std::string id = item["id"].get<std::string>();
    const int64_t revision = *integer(member(&receipt, "revision"));
    auto found = bySeq.find(*integer(member(&receipt, "seq")));
    const SyncChange* event = found == bySeq.end() ? nullptr : found->second;
    needFormat(event && event->kind == kind && event->id == id && event->revision == revision,
               "Publication receipt not represented in change feed");
    auto newest = latest.find(keyOf(kind, id));
    // Compares pointers: if the receipt stands for revision 3 and the feed later holds revision 4
    // of the same record, newest is the later event and the publication is refused.
    needFormat(newest != latest.end() && newest->second == event, "Published record changed after acknowledgment");

    if (kind == "plant") {
      needFormat(same(member(&receipt, "operation"), event->operation), "Plant receipt operation differs");
      const Json* record = reconciledPlants.find(id);
      needFormat(record && integer(member(record, "revision")) == revision,
                 "Published plant revision missing from library");
      const Json* published = member(record, "plant");
      const Json& sent = item["plant"];
      needFormat(published && published->is_object() && sent.is_object(), "Invalid JSON object");
      // Only these members are compared, so others in the published plant may differ from what was
      // sent.
      for (const char* key : {"id", "latin", "common", "fields", "traits", "deleted"})
        needFormat(memberText(*published, key) == memberText(sent, key),
                   std::string("Published plant content differs: ") + key);
    } else {
      needFormat(event->operation == "create", "Photograph event is not a creation");
      const Json* record = reconciledPhotos.find(id);
      needFormat(record && same(member(record, "plant_id"), item["plant_id"]) &&
                     same(member(record, "category"), item["category"]) &&
                     same(member(record, "sha256"), item["sha256"]) &&
                     integer(member(record, "bytes")) == item["bytes"].get<int64_t>(),
                 "Published photograph missing or changed");
      const Json* metadata = member(record, "metadata");
      needFormat(metadata && metadata->is_object(), "Invalid JSON object");
      const Json* review = member(record, "attribution_review_required");
      // A photograph flagged for review passes only if its metadata is available; a missing flag
      // fails both cases.
      bool attributed = same(review, false) || (same(review, true) && same(member(record, "metadata_available"), true));
      needFormat(_citation(*metadata) == item["citation"].get<std::string>() && attributed,
                 "Published photograph attribution differs");
    }
  }

  // Receipts cover just what this batch sent. This walk covers the rest: each id from either
  // snapshot must be unchanged or backed by its latest event.
  auto explain = [&](const std::string& kind, const RecordIndex& before, const RecordIndex& after) {
    std::vector<std::string> ids = before.ids;
    for (const auto& id : after.ids)
      if (!before.find(id)) ids.push_back(id);
    for (const auto& id : ids) {
      const Json* b = before.find(id);
      const Json* r = after.find(id);
      needFormat(r != nullptr, "Physical record removal requires explicit review");
      auto found = latest.find(keyOf(kind, id));
      const SyncChange* event = found == latest.end() ? nullptr : found->second;
      if (!event) {
        // A record that is new in the reconciled snapshot but has no event is refused here too,
        // since b is null.
        needFormat(b && canonical(*b) == canonical(*r), "Unexplained snapshot change");
      } else if (kind == "plant") {
        // A new plant starts from 0, and a baseline plant without a readable revision from the
        // int64 maximum, which no event can exceed. Baseline 4 with event and reconciled revision
        // 5 passes; baseline 5 with event 5 is refused.
        int64_t previous = b ? integer(member(b, "revision")).value_or(std::numeric_limits<int64_t>::max()) : 0;
        needFormat(integer(member(r, "revision")) == event->revision && previous < event->revision,
                   "Unrelated plant revision not reconciled");
      } else {
        // Photographs may only be added: one already in the baseline is refused as soon as the
        // feed names it.
        needFormat(!b && event->operation == "create" && event->revision == 1,
                   "Unsupported committed photograph event");
      }
    }
  };
  explain("plant", baselinePlants, reconciledPlants);
  explain("photo", baselinePhotos, reconciledPhotos);

  // explain visits ids found in a snapshot, so an event for a record in neither would go unnoticed
  // without this pass.
  for (const auto& [key, event] : latest) {
    const RecordIndex& index = event->kind == "plant" ? reconciledPlants : reconciledPhotos;
    needFormat(index.find(event->id) != nullptr, "Change-feed record missing from reconciled library");
  }
}

std::string ReceiptValidation::validateFileBackedApplicationReceipts(const OutboxStore& outbox,
                                                                     const std::string& approvedFeedFingerprint,
                                                                     const std::string& approvedReconciledFingerprint,
                                                                     const std::vector<Json>& pages,
                                                                     const Json& reconciled, int64_t watermark) {
  // One connection serves all three reads and is closed before the comparison, which works on
  // values already loaded.
  auto db = outbox._open();
  PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  Json progress = ArchivedPublication::_progress(*db, batch);
  OutboxState state = OutboxStore::_state(*db);
  db.reset();

  Json payload = parseJson(batch.payload(), "Expected publication JSON object", uniqueJsonKeys());
  needFormat(payload.is_object() && same(member(&payload, "format"), BatchBuilder::fileBackedFormat) &&
                 progress["phase"] == "done",
             "Incomplete file-backed publication");
  // The fingerprint and the record checks use the same reparsed copy, so the content that was
  // approved is the content compared.
  Json copy = parseJson(jsonText(reconciled), "Invalid JSON object");
  needFormat(copy.is_object(), "Invalid JSON object");
  needFormat(PublicationSnapshot::fileBackedSnapshotFingerprint(copy) == approvedReconciledFingerprint,
             "Approved reconciled snapshot differs");
  _validateReconciledRecords(approvedFeedFingerprint, state.snapshot, state.cursor, batch, pages, copy,
                             progress["receipts"], watermark);
  // The pages enter through their approved fingerprint, not in full. Equal inputs give an equal
  // digest, and this function itself stores nothing in the outbox.
  Json record{{"baseline_cursor", state.cursor},
              {"batch_sha256", batch.batchSha256()},
              {"feed_sha256", approvedFeedFingerprint},
              {"format", recordFormat},
              {"production_authorized", false},
              {"receipts", progress["receipts"]},
              {"reconciled_sha256", approvedReconciledFingerprint},
              {"watermark", watermark}};
  return sha256Hex(canonical(record));
}

}  // namespace hvl
