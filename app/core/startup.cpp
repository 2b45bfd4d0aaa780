/*
 * Prepares the folders a start needs and reports a start that failed. prepareWorkspace yields the
 * resolved workspace folder, and ensureFirstLibrary builds a first library inside a workspace.
 * Both assemble a complete folder under a token name and then move it to its final name, so a
 * half-built one does not appear there. The remaining functions turn an exception into a file,
 * debug lines or a screen message.
 */
#include "app/core/startup.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/debug.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"

namespace hvl::startup {
namespace {

using platform::EntryKind;

constexpr std::string_view kLibraryMaintenanceMarker = "X12_DISPOSABLE_ONLY.txt";
constexpr std::string_view kLibraryMaintenanceValue = "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1";

// Names whose presence means a swap, publication or baseline is in play: the
// library folder may be away on purpose, so nothing may be created in its place.
bool isRecoveryTrace(const std::string& name) {
  // The first prefix covers HvlProductionStorage::transactionRootName. HVL_PendingLibrary_ is not
  // listed, so a folder left by a broken-off ensureFirstLibrary does not stop the next attempt.
  return text::startsWith(name, "StepR19_X17D_") || text::startsWith(name, "TVN_X10B_") ||
         text::startsWith(name, "TVN_X12_X21B11_persistent_rc_baseline_") ||
         text::startsWith(name, "HVL_PendingBaseline_");
}

void removeQuietly(const fs::path& path) {
  // The error code overload keeps a failed cleanup from replacing the exception being handled;
  // what could not be removed stays behind.
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

fs::path prepareWorkspace(const fs::path& supportFolder) {
  const std::string name(HvlEditionConfiguration::workspaceName);
  const std::string markerName(HvlEditionConfiguration::workspaceMarkerName);
  const std::string markerValue(HvlEditionConfiguration::workspaceMarkerValue);
  const fs::path workspace = supportFolder / name;

  EntryKind kind = platform::kindOf(workspace);
  if (kind == EntryKind::absent) {
    const fs::path temp = supportFolder / (name + ".pending-" + newToken());
    platform::createDirectory(temp);
    try {
      platform::createExclusive(temp / markerName, markerValue);
      faultPoint("startup.workspace.marked");
      platform::moveNoReplace(temp, workspace);
    } catch (const FileSystemError&) {
      removeQuietly(temp);
      // Another start may have made it meanwhile; then it is examined below.
      if (platform::kindOf(workspace) == EntryKind::absent) throw;
    }
    // Read again, since kind still says absent from before the move.
    kind = platform::kindOf(workspace);
  }
  need(kind == EntryKind::directory, "Release candidate workspace is not a directory.");

  // The support folder may itself be reached through a link, the workspace may not. If /a resolves
  // to /b, the workspace under /a has to resolve to /b/HVL_ProductionWorkspace; a link elsewhere
  // gives a different path and is refused.
  auto resolved = platform::resolvedPath(workspace);
  auto resolvedSupport = platform::resolvedPath(supportFolder);
  need(resolved && resolvedSupport && *resolved == *resolvedSupport / name,
       "Linked release candidate workspace rejected.");

  need(HvlProductionStorage::markerHolds(*resolved / markerName, markerValue),
       "Release candidate workspace marker differs.");
  return *resolved;
}

bool ensureFirstLibrary(const fs::path& workspace) {
  const std::string libraryName(HvlProductionStorage::libraryName);
  if (!platform::isAbsent(workspace / libraryName)) return false;
  for (const std::string& entry : platform::listNames(workspace))
    if (isRecoveryTrace(entry)) return false;

  const fs::path temp = workspace / ("HVL_PendingLibrary_" + newToken());
  platform::createDirectory(temp);
  try {
    platform::createDirectory(temp / std::string(HvlProductionStorage::photosName));
    // PlantStorage opens the database without the create flag, so the file has to exist. Being
    // empty, it reports user_version 0, and the store then creates the schema, provided that
    // photos is empty.
    platform::createExclusive(temp / std::string(HvlProductionStorage::databaseName), "");
    platform::createExclusive(temp / std::string(HvlProductionStorage::libraryMarkerName),
                              HvlProductionStorage::libraryMarkerValue);
    platform::createExclusive(temp / std::string(kLibraryMaintenanceMarker), kLibraryMaintenanceValue);
    faultPoint("startup.library.built");
    platform::moveNoReplace(temp, workspace / libraryName);
  } catch (...) {
    // A failed move is rethrown even if the library exists by then, unlike in prepareWorkspace,
    // which goes on to examine the folder it finds.
    removeQuietly(temp);
    throw;
  }
  return true;
}

std::string diagnosticText(std::exception_ptr error, Micros when) {
  const std::string type = failureTypeName(error);
  // Stays the type name unless the failure is a StateError, so other exceptions leave their
  // message out of the text.
  std::string detail = type;
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    detail = e.message();
  } catch (...) {
  }
  std::string text = "HVL production startup failure\n";
  text += "Time: " + formatIso8601Local(when) + "\n";
  text += "Type: " + type + "\n";
  text += detail + "\n";
  std::string stack = failureStack(error);
  if (stack.empty()) stack = "(no stack trace)\n";
  if (stack.back() != '\n') stack += '\n';
  text += stack;
  return text;
}

// The text is completed under a token name and then renamed over the old diagnostic, so a failure
// before the rename leaves the old one in place.
void writeDiagnostic(std::exception_ptr error, Micros when) {
  try {
    const fs::path support = platform::applicationSupportFolder();
    const fs::path target = support / kDiagnosticName;
    const fs::path temp = support / (std::string(kDiagnosticName) + ".pending-" + newToken());
    platform::createExclusive(temp, diagnosticText(error, when));
    // The diagnostic is replaced on every failed start.
    fs::rename(temp, target);
    platform::flushDirectory(support);
  } catch (...) {
  }
}

void reportToDebugOutput(std::exception_ptr error) {
  platform::debugLine("HVL_V048_STARTUP_ERROR: " + failureTypeName(error));
  // Only a StateError adds the second line.
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    platform::debugLine("HVL_V048_STARTUP_DETAIL: " + e.message());
  } catch (...) {
  }
}

std::string blockedMessage(std::exception_ptr error) {
  return "Production startup blocked.\n\nError type: " + failureTypeName(error) +
         "\nDetails: " + describeFailure(error) + "\n\nPreserve the existing workspace.";
}

}  // namespace hvl::startup
