#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"

namespace hvl {

class PlantStorage;

// Accepted-baseline files: beside the library folder, one file per accepted
// server cursor and write, named <library path>_rc_baseline_<cursor>_<token>.json
// and holding {cursor, evidence, fingerprint, snapshot} written compactly in
// that order. A file is valid for a library when cursor and evidence equal the
// library's x13_sync_state row and the fingerprint equals the file-backed
// fingerprint of its snapshot. Files are never overwritten or deleted.
inline constexpr std::string_view kAcceptedBaselineInfix = "_rc_baseline_";
inline constexpr std::string_view kPendingBaselinePrefix = "HVL_PendingBaseline_";

// One accepted-baseline file as read from the workspace.
struct AcceptedBaselineFile {
  std::filesystem::path path;
  Json record;  // decoded object; cursor and evidence already matched
};

// Names the files of a library begin with: "<library name>_rc_baseline_".
std::string acceptedBaselinePrefix(const std::filesystem::path& library);

// {cursor, evidence, fingerprint of the snapshot, snapshot}.
Json acceptedBaselineRecord(int64_t cursor, const std::string& evidence, const Json& snapshot);

// A snapshot as one run writes it into several files: its compact text and
// its file-backed fingerprint, each taken once.
struct BaselineSnapshot {
  explicit BaselineSnapshot(const Json& snapshot);
  std::string text;         // jsonText of the snapshot
  std::string fingerprint;  // fileBackedSnapshotFingerprint of the snapshot
};

// jsonText of acceptedBaselineRecord(cursor, evidence, snapshot), written
// around the snapshot's text.
std::string acceptedBaselineText(int64_t cursor, const std::string& evidence, const BaselineSnapshot& snapshot);

// jsonText of {cursor, manifest_sha256, snapshot}: the accepted record an
// apply writes after activation.
std::string acceptedRecordText(int64_t cursor, const std::string& manifestSha256, const BaselineSnapshot& snapshot);

// The two refusals of a write; the opener's rebuild uses its own sentences.
struct BaselineWriteRefusals {
  std::string verification = "Persistent baseline verification differs.";
  std::string destination = "Persistent baseline destination already exists.";
};

// Writes a new accepted-baseline file: HVL_PendingBaseline_<token>.json made
// exclusively beside the library, written and flushed, read back and checked
// value by value, then moved to a fresh final name without replacing anything.
// A failure after the temporary file was made leaves it in place. Returns the
// final path.
std::filesystem::path writeAcceptedBaseline(const std::filesystem::path& library, int64_t cursor,
                                            const std::string& evidence, const Json& snapshot,
                                            const BaselineWriteRefusals& refusals = {});
std::filesystem::path writeAcceptedBaseline(const std::filesystem::path& library, int64_t cursor,
                                            const std::string& evidence, const BaselineSnapshot& snapshot,
                                            const BaselineWriteRefusals& refusals = {});

// Decodes the record writeAcceptedBaseline would write for these values, so
// that a read-back finding those very bytes knows them by their digest. A
// record that does not decode is not remembered.
void decodeAcceptedBaselineAhead(int64_t cursor, const std::string& evidence, const BaselineSnapshot& snapshot);

// The file side of persisting an accepted baseline after a cursor change: the
// store's x13_sync_state row (id 1, read through the store) must name the
// cursor ("Accepted persistent cursor differs."), then its evidence is written
// with the snapshot. Returns the final path.
std::filesystem::path persistAcceptedBaseline(PlantStorage& storage, const Json& snapshot, int64_t cursor);
std::filesystem::path persistAcceptedBaseline(PlantStorage& storage, const BaselineSnapshot& snapshot, int64_t cursor);

// Every plain file of the library's workspace named by the prefix whose cursor
// and evidence equal the given ones, in directory order. A named file that is
// not a UTF-8 JSON object stops the read (FormatError or TypeError).
std::vector<AcceptedBaselineFile> matchingAcceptedBaselines(const std::filesystem::path& library, int64_t cursor,
                                                            const std::string& evidence);

// The first file's snapshot, when every file carries the fingerprint of that
// snapshot and a snapshot of that fingerprint; StateError(disagreement)
// otherwise. `files` must not be empty.
Json agreeingAcceptedSnapshot(const std::vector<AcceptedBaselineFile>& files, const std::string& disagreement);

// The snapshot accepted at the library's cursor and evidence, as the opener
// loads it: "No accepted baseline matches the persistent library cursor." when
// no file matches, "Persistent synchronization baseline differs." when the
// matching files disagree.
Json acceptedSnapshotForCursor(const std::filesystem::path& library, int64_t cursor, const std::string& evidence);

// After restart recovery made a committed generation live, with the
// transaction root still in place: reads the library's sync state through a
// direct read-only connection (closed on every path), finds the matching
// accepted-baseline files or rebuilds one from the completed evidence and the
// single staged snapshot.json of its manifest digest, and requires the files
// to agree ("Recovered persistent baseline fingerprint differs."). A recovered
// cursor 0 without revision rows (a library that was never synchronised)
// needs no file. Returns the snapshot (empty lists at cursor 0).
Json checkRecoveredBaseline(const std::filesystem::path& library, const std::filesystem::path& transactionRoot);

// Moves the transaction root to <root>_history_<token>:
// "Recovered transaction archive already exists." when that name is taken.
std::filesystem::path archiveRecoveredTransaction(const std::filesystem::path& transactionRoot);

}  // namespace hvl
