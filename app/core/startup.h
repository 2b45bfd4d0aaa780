#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "app/base/time.h"

namespace hvl::startup {

namespace fs = std::filesystem;

inline constexpr const char* kDiagnosticName = "HVL_StartupDiagnostic.txt";

// Creates the production workspace in the support folder when it is absent
// (under a temporary name with its marker, then moved into place, so no crash
// leaves a workspace without a marker), or verifies the one there. Returns the
// resolved workspace. An existing workspace is never repaired.
fs::path prepareWorkspace(const fs::path& supportFolder);

// Lays out the first library folder of a fresh workspace (both markers, an
// empty database file, photos/), built under a temporary name and moved into
// place. Does nothing when the workspace already holds a library folder or any
// trace of a generation swap, publication outbox or accepted baseline: those
// belong to recovery. Returns true when it created the folder.
bool ensureFirstLibrary(const fs::path& workspace);

// The diagnostic file's text for a failure at `when`.
std::string diagnosticText(std::exception_ptr error, Micros when);
// Writes HVL_StartupDiagnostic.txt into the support folder (replacing an
// earlier one); errors while writing are ignored.
void writeDiagnostic(std::exception_ptr error, Micros when);
// The two debug lines of a failed start.
void reportToDebugOutput(std::exception_ptr error);
// The blocked screen's message for a failure.
std::string blockedMessage(std::exception_ptr error);

}  // namespace hvl::startup
