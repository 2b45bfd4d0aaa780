#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/base/errors.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_reader.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {

// One empty library for every input, opened on first use.
inline PlantStorage& fuzzLibrary() {
  static TempHome* home = new TempHome();
  static PlantStorage* storage = [] {
    const auto workspace = platform::applicationSupportFolder() / "HVL_ProductionWorkspace";
    std::filesystem::create_directories(workspace);
    writeFile(workspace / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
    HvlProductionStorage::admitWorkspace(workspace);
    WorkspaceFixture::makeGeneration(workspace / "TVN_X12_X21B11_persistent");
    auto* opened = new PlantStorage();
    opened->open(workspace / "TVN_X12_X21B11_persistent");
    return opened;
  }();
  (void)home;
  return *storage;
}

// The first byte chooses the reader: the whole inspection of a bundle, the ZIP
// reader alone (every entry inflated), or the manifest decoder. Failures of the
// system's own kinds are the expected answers to bad input; anything else
// escapes and is a finding.
inline void fuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        SyncService(fuzzLibrary()).inspect(bytes);
        break;
      case 1: {
        ZipReader reader(bytes);
        for (const ZipReader::Entry& entry : reader.entries())
          if (entry.declaredSize <= (1u << 24)) reader.read(entry);
        break;
      }
      default:
        bundle::decodeManifest(bytes);
    }
  } catch (const Failure&) {
  }
}

}  // namespace hvl::test
