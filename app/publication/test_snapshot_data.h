#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/core/plant.h"

namespace hvl {

// A desktop test copy of a NAS library, read and validated whole. The copy is
// made outside the program; nothing here writes to it.
struct TestSnapshotData {
  static constexpr const char* folderPrefix = "TVN_L6_DesktopPreview_";
  static constexpr const char* markerName = "NO_PRODUCTION_APPLY.txt";
  static constexpr const char* markerSentence = "No NAS recovery, apply, or publish";
  static constexpr uint64_t maxProvenanceBytes = 5242880;

  // Ordered by Latin name without regard to ASCII case.
  std::vector<Plant> entries;
  // Every photograph, grouped by its entry id in the order the database gave them.
  std::map<std::string, std::vector<Photo>> photographsByEntry;
  std::filesystem::path photoFolder;

  // The photographs of one entry (none when it has none).
  const std::vector<Photo>& photographsOf(const std::string& entryId) const;

  // The one folder in the temporary folder that looks like a test copy (a
  // name with the prefix and a marker file, links followed: `load` refuses
  // them). FormatError when there are none or several.
  static std::filesystem::path findTestCopy();
  // Validates the copy (location, marker, file kinds, sizes, database
  // integrity, exact counts, photo names) and reads it. FormatError with the
  // refusal's sentence; the database is opened read-only and always closed.
  static TestSnapshotData load(const std::filesystem::path& folder);
};

}  // namespace hvl
