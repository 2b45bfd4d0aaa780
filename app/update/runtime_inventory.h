#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/update/application_version.h"

namespace hvl {

enum class UpdatePathKind { runtime, updater, protectedData, unknown };

// The path rules of a Windows update: only approved runtime files may be
// named, never the library, photographs, backups, databases or staging.
struct UpdateBoundary {
  // Names of the runtime this build ships, lower case. The runner is
  // `halvenor` on this platform in every rule alike (the handoff's root
  // check, this inventory and the runner's health road), so a runtime laid
  // out from its signed inventory runs as it is; `hortavel` is the other
  // product's runner, a known name that is never this application.
  static constexpr std::string_view runnerExecutable = "halvenor";
  static constexpr std::string_view otherRunnerExecutable = "hortavel";
  static constexpr std::string_view engineLibrary = "hvl_ui_engine.dll";
  static constexpr std::string_view nativeAssetsManifest = "native_assets.json";
  static constexpr std::string_view nativeInteropLibrary = "hvl_native_interop.dll";
  static constexpr std::string_view engineAssetFolder = "engine_assets";

  static UpdatePathKind classify(std::string_view path);
  // The sorted normalised paths, or the first refusal.
  static std::vector<std::string> validateReplacementPaths(const std::vector<std::string>& paths);
  static std::vector<std::string> _components(std::string_view path);
  static bool _databaseFile(std::string_view name);
};

struct RuntimeFile {
  std::string path;  // lower case
  int64_t sizeBytes = 0;
  std::string sha256;
};

// Rows by lower-cased path, in row order.
struct RuntimeInventory {
  std::vector<RuntimeFile> files;

  static RuntimeInventory validate(const std::vector<RuntimeFile>& rows);
  const RuntimeFile* find(std::string_view path) const;
};

struct VerifiedRuntimeInventory {
  ApplicationVersion version;
  UpdateChannel channel = UpdateChannel::production;
  RuntimeInventory inventory;
  std::string inventoryBytes;
  std::string signatureBytes;
  std::string publicKey;
};

class RuntimeInventoryVerifier {
 public:
  // StateError "Invalid inventory publisher key." unless 32 bytes, not all zero.
  RuntimeInventoryVerifier(UpdateChannel channel, std::string_view publicKey);
  VerifiedRuntimeInventory verify(std::string_view inventoryBytes, const ApplicationVersion& expected,
                                  std::string_view signatureBytes) const;

 private:
  UpdateChannel _channel;
  std::string _key;
};

struct VerifiedRuntimeTransition {
  VerifiedRuntimeInventory previous;
  VerifiedRuntimeInventory incoming;

  static VerifiedRuntimeTransition create(const VerifiedRuntimeInventory& incoming,
                                          const VerifiedRuntimeInventory& previous);
};

}  // namespace hvl
