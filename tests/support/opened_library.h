#pragma once

#include <memory>

#include "app/core/startup.h"
#include "app/platform/folders.h"
#include "app/publication/nas_library.h"
#include "tests/support/workspace.h"

namespace hvl::test {

// A workspace opened the way start-up opens it: admitted, its first library
// made, and the persistent library opened with the workspace lock held.
// Header-only, since only tests that link the publication code use it.
class OpenedLibrary {
 public:
  OpenedLibrary() : scope(ws.workspace()) {
    ws.admit();
    startup::ensureFirstLibrary(ws.workspace());
    nas = NasLibrary::openPersistent();
  }
  ~OpenedLibrary() {
    nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
  }
  WorkspaceFixture ws;
  platform::TemporaryFolderScope scope;
  std::unique_ptr<NasLibrary> nas;
};

}  // namespace hvl::test
