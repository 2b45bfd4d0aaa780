#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/workspace.h"

namespace hvl::test {

// What an activation hands the generation swap, laid out in an admitted
// workspace: the library generation (a real plants.sqlite written through the
// store, photographs, both markers; the store closed again), an annex beside
// it, the transaction root with its marker, and in it a candidate generation
// that differs from the library (one more entry with a photograph, one
// photograph's bytes replaced).
struct SwapLayout {
  std::filesystem::path workspace;
  std::filesystem::path library;
  std::filesystem::path root;
  std::filesystem::path candidate;
};

// Builds the layout in `workspace` (made and admitted here). With
// withCandidate false the root and candidate are left out.
SwapLayout buildSwapLayout(const std::filesystem::path& workspace, bool withCandidate = true);
// The transaction root and its marker.
void makeTransactionRoot(const std::filesystem::path& root);
// A copy of a generation's four entries into a new folder.
void copyGeneration(const std::filesystem::path& from, const std::filesystem::path& to);
// Adds an entry with one photograph (row and file) straight into a
// generation's database; returns the photograph's file name.
std::string addEntryWithPhoto(const std::filesystem::path& generation, const std::string& latin);
// Runs one statement on a generation's database (for defects).
void execute(const std::filesystem::path& generation, const std::string& sql);

// The activation evidence text (canonical JSON) and its pending file in a root.
std::string activationEvidence(const std::string& candidateSha256, const std::string& manifestSha256,
                               const std::string& sourceSha256);
void writePendingEvidence(const std::filesystem::path& root, const std::string& candidateSha256,
                          const std::string& manifestSha256, const std::string& sourceSha256);

// One line per entry below `dir` (recursive, links not followed): relative
// path, kind, and for files the size and SHA-256. Sorted, so two listings
// compare equal exactly when nothing was added, removed, moved or changed.
std::vector<std::string> treeListing(const std::filesystem::path& dir);

// Relative paths of the swap records below `dir` still under their temporary
// name (a journal or flag whose rename never happened), recursively.
std::vector<std::string> unpublishedSwapRecords(const std::filesystem::path& dir);

// A temporary home whose workspace holds a swap layout.
class GenerationFixture : public WorkspaceFixture {
 public:
  explicit GenerationFixture(bool withCandidate = true);
  const SwapLayout& layout() const { return _layout; }
  std::filesystem::path candidate() const { return _layout.candidate; }

 private:
  SwapLayout _layout;
};

}  // namespace hvl::test
