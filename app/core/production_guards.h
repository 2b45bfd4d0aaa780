#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hvl {

namespace fs = std::filesystem;

// Edition constants fixed at build time.
struct HvlEditionConfiguration {
  static constexpr std::string_view workspaceName = "HVL_ProductionWorkspace";
  static constexpr std::string_view workspaceMarkerName = "HVL_WORKSPACE.txt";
  static constexpr std::string_view workspaceMarkerValue = "HVL_PRODUCTION_WORKSPACE_V1";
  // This build's edition is one the synchronisation runtime is authorised for.
  static bool editionAdmitted();
  // Runs only for an edition the gate refuses.
  [[noreturn]] static void requireDevelopmentRuntime();
  // The gate itself: passes, or fails through requireDevelopmentRuntime.
  static void requireAdmittedEdition();
};

// The NAS identity of the edition.
class HvlNasConfiguration {
 public:
  static void requireNasConfiguration();
  static std::string authHost();
  static std::string syncHost();
  static std::string authOrigin();  // https://<auth host>/
  static std::string syncOrigin();  // https://<sync host>/
  static std::string serviceIdentity();
  static std::string sourceSha256();
  static bool expectsProductionData();
  static bool acceptsSyncOrigin(std::string_view uri);
  static bool validHost(std::string_view host);

  // Tests of a standalone or misconfigured edition replace the constants.
  struct Identity {
    bool standalone = false;
    std::string authHost;
    std::string syncHost;
    std::string sourceSha256;
  };
  static void overrideForTesting(std::optional<Identity> identity);

 private:
  static Identity current();
};

// The admitted workspace and the guards of every library, transaction-root and
// generation path. Every refusal is a StateError with a fixed sentence.
class HvlProductionStorage {
 public:
  static constexpr std::string_view libraryName = "TVN_X12_X21B11_persistent";
  static constexpr std::string_view libraryMarkerName = "HVL_PRODUCTION_LIBRARY.txt";
  static constexpr std::string_view libraryMarkerValue = "HVL_PRODUCTION_LIBRARY_V1";
  static constexpr std::string_view databaseName = "plants.sqlite";
  static constexpr std::string_view photosName = "photos";
  static constexpr std::string_view transactionRootName = "StepR19_X17D_TVN_X12_X21B11_persistent";
  static constexpr std::string_view pendingActivationName = "X17D_Pending.json";

  static fs::path expectedWorkspace();
  static void admitWorkspace(const fs::path& dir);
  static fs::path requireWorkspace();
  // The transaction root of a generation swap of `library`, in the workspace.
  static fs::path transactionRootOf(const fs::path& library);
  static std::optional<fs::path> admittedWorkspace();
  // Forget the admitted workspace (tests only; the program never un-admits).
  static void resetForTesting();

  static void requireLibrary(const fs::path& dir);
  static void requireActiveLibraryPath(const fs::path& dir);
  static void requireTransactionRoot(const fs::path& dir);
  static void requireGeneration(const fs::path& generation, const fs::path& transactionRoot);
  static void copyGenerationIdentity(const fs::path& target, const fs::path& source, const fs::path& transactionRoot);

  // Shared checks, also used by the start-up and opener steps.
  static void requireDirectory(const fs::path& dir);
  static void requireMarker(const fs::path& dir, std::string_view name, std::string_view value);
  // True when dir/name is a plain marker file holding value (trimmed).
  static bool markerHolds(const fs::path& file, std::string_view value);

  // Pending-activation checks of the store.
  static bool isDisposableRoot(const fs::path& library);
  static bool isPathAbsent(const fs::path& path);
  static void checkPendingActivation(const fs::path& library);
};

}  // namespace hvl
