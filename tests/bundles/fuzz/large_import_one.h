#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/bundles/file_backed_import.h"
#include "app/bundles/zip_writer.h"
#include "app/core/catalog.h"
#include "app/core/plant.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"
#include "tools/zip_extraction.h"

namespace hvl::test {

// The large road in one process: each input makes a backup.zip, unpacked by
// the extraction into a fresh marked root beside a library of one entry, and
// what it wrote is inspected against that library, as the import does before
// its review. The first byte chooses what the rest is: the archive itself
// (even), or its manifest.json (odd), archived here beside one photograph
// photos/a.jpg, so that changes to the manifest reach the inspection whole.
// Refusals of the extraction and failures of the system's own kinds are the
// expected answers to bad input; anything else escapes and is a finding.
// Every root is removed after its input.
class LargeImportFuzz {
 public:
  static constexpr const char* kKnownId = "00000000000000000000000000000001";

  LargeImportFuzz() : _scope(_library.workspace()) {
    Catalog::load(HVL_ASSETS_DIR);
    LibrarySyncRecord::initializeDisposableSyncMetadata(_library.storage());
    LibrarySyncRecord::recordDisposableServerRevisions(_library.storage(),
                                                       LibrarySyncRecord::revisionEvidenceFingerprint(0, {}), 0, {});
    Plant plant = Plant::empty(kKnownId, _library.storage().deviceId(), TestClock::kJanuary2026);
    plant.setField(2, "Acer rubrum");
    _library.storage().save(plant, "create");
    _archive = _library.workspace() / "TVN_X18C7_fuzz" / "backup.zip";
    std::filesystem::create_directories(_archive.parent_path());
  }

  // True when the archive was extracted and its inspection accepted.
  bool run(const uint8_t* data, size_t size) {
    if (size == 0) return false;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
      writeFile(_archive, std::string(rest));
    } else {
      std::filesystem::remove(_archive);
      ZipWriter writer(_archive, TestClock::kJanuary2026);
      writer.addBytes("manifest.json", rest);
      writer.addBytes("photos/a.jpg", "\xFF\xD8\xFF photo bytes");
      writer.finish();
    }
    const std::filesystem::path root = _library.workspace() / ("TVN_X18C6_" + std::to_string(++_runs));
    std::filesystem::create_directories(root);
    writeFile(root / "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
    bool accepted = false;
    try {
      zip_extraction::extract(_archive.c_str(), root.c_str());
      FileBackedImport::inspectDisposableFileBackup(_library.storage(), root);
      accepted = true;
    } catch (const zip_extraction::Refusal&) {
    } catch (const Failure&) {
    }
    std::filesystem::remove_all(root);
    return accepted;
  }

 private:
  LibraryFixture _library;
  platform::TemporaryFolderScope _scope;
  std::filesystem::path _archive;
  int _runs = 0;
};

}  // namespace hvl::test
