#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/base/json.h"
#include "app/base/thread_scope.h"

namespace hvl {

// The records of one collection of a publication snapshot, keyed by their
// identifier and kept in list order. Each record is a deep copy made through
// the publication canonical text.
class PublicationRecordIndex {
 public:
  // Records in the order of the list they came from.
  const std::vector<Json>& records() const { return _records; }
  // The record with that identifier; null when there is none.
  const Json* find(const std::string& id) const;
  // The publication canonical text of the record with that identifier (the
  // text it was copied through); null when there is none.
  const std::string* canonicalTextOf(const std::string& id) const;
  size_t size() const { return _records.size(); }

 private:
  friend class PublicationSnapshot;
  std::vector<Json> _records;
  std::vector<std::string> _texts;
  std::unordered_map<std::string, size_t> _positions;
};

// A publication snapshot is a map of `plants` (id, revision, deleted, plant)
// and `photos` (id, plant_id, category, sha256, bytes) records. It is checked,
// put into its normal form (only the two lists, each sorted by id) and
// fingerprinted. The inline form (`fileBacked` false) caps the counts and
// photograph sizes for snapshots that travel with their bytes; the file-backed
// form only caps a photograph at the size a staged asset may have.
//
// Every refusal is a FormatError with one fixed sentence, except a plant
// document without object `fields` and `traits`, which is the read client's
// SyncPreviewFailure "Invalid remote plant payload.". The checks run in a fixed
// order so that the first failure met is the one reported.
class PublicationSnapshot {
 public:
  static constexpr size_t inlinePlantLimit = 32;
  static constexpr size_t inlinePhotoLimit = 160;
  static constexpr int64_t inlinePhotoBytes = 1048576;
  static constexpr int64_t fileBackedPhotoBytes = 52428800;

  PublicationSnapshot() = delete;

  // Digest of the publication canonical text of the inline normal form.
  static std::string snapshotFingerprint(const Json& snapshot);
  // The same for the file-backed form: the fingerprint that outbox, baseline
  // files, bindings and recovery store and compare.
  static std::string fileBackedSnapshotFingerprint(const Json& snapshot);
  // The same for a caller that already holds the snapshot's jsonText, which
  // the process-wide memo is keyed by: the text is not written again.
  static std::string fileBackedSnapshotFingerprint(const Json& snapshot, std::string_view text);

  // What an accepted-baseline text decodes to at its top level: an object
  // with these members and a `snapshot` of this file-backed fingerprint.
  struct BaselineTextTop {
    int64_t cursor = 0;
    std::string evidence;
    std::string fingerprint;
    std::string snapshotFingerprint;
    bool operator==(const BaselineTextTop&) const = default;
  };
  // Remembered for the life of the process by the SHA-256 of the whole text,
  // once a read of exactly those bytes proved it: the same bytes decode the
  // same way, so a later read of them need not decode them again. Only the
  // last few texts are kept, and only their digests and top-level values.
  static void rememberBaselineText(const std::string& textSha256, const BaselineTextTop& top);
  static std::optional<BaselineTextTop> knownBaselineText(const std::string& textSha256);

  // The normal form: exactly `plants` and `photos`, each sorted by id.
  static Json validatedSnapshot(const Json& snapshot, bool fileBacked = false);

  // One validation of a snapshot, for callers that need its records and its
  // fingerprint together: each record is copied once, and the fingerprint is
  // written from the texts the copies came from.
  struct Validated {
    PublicationRecordIndex plants;
    PublicationRecordIndex photos;
    std::string fingerprint;
  };
  static Validated validated(const Json& snapshot, bool fileBacked = false);
  // The same, shared: within a ValidationMemo's Scope a snapshot of the same
  // JSON text is validated once.
  static std::shared_ptr<const Validated> validatedOnce(const Json& snapshot, bool fileBacked = false);

  // The last few validations of one run (a publication and its ending), each
  // kept with the exact text it came from. Active on the thread that made the
  // Scope; without one every call validates.
  class ValidationMemo : public ThreadScoped<ValidationMemo> {
   public:
    // Validations actually begun while the memo was active.
    int64_t validations = 0;

   private:
    friend class PublicationSnapshot;
    struct Entry {
      bool fileBacked = false;
      std::string text;
      std::shared_ptr<const Validated> validated;
    };
    std::vector<Entry> _entries;
  };
  // The records of `plants` or `photos` by identifier, in list order.
  static PublicationRecordIndex index(const Json& snapshot, const std::string& collection, bool fileBacked = false);

  // 1 to 128 ASCII letters, digits, '_' or '-'.
  static bool isRecordIdentifier(const Json& value);

 private:
  static void validatePlant(const Json& record, const std::string& id);
  static void validatePhoto(const Json& record, const PublicationRecordIndex& plants, bool fileBacked);
  static void validateRecords(const PublicationRecordIndex& plants, const PublicationRecordIndex& photos,
                              bool fileBacked);
};

}  // namespace hvl
