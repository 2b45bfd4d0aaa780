#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/update/application_version.h"

namespace hvl {

// One platform package of a release, as the signed manifest names it.
struct ApplicationUpdatePackage {
  UpdatePlatform platform = UpdatePlatform::windows;
  std::string path;  // as written, relative to the channel's folder
  int64_t sizeBytes = 0;
  std::string sha256;  // lower case

  static constexpr int64_t maxSizeBytes = 2147483648LL;
  static ApplicationUpdatePackage fromJson(UpdatePlatform platform, const Json& object);
};

// The release manifest's kept fields; schema, application and publication
// time are checked and dropped.
struct ApplicationUpdateManifest {
  static constexpr size_t maxBytes = 131072;

  UpdateChannel channel = UpdateChannel::production;
  ApplicationVersion version;
  std::string releaseNotes;
  std::vector<std::pair<UpdatePlatform, ApplicationUpdatePackage>> packages;  // manifest order

  // FormatError with the first failed rule's sentence.
  static ApplicationUpdateManifest parse(std::string_view bytes, UpdateChannel expected);
  // The windows package when this release is newer than `installed`.
  std::optional<ApplicationUpdatePackage> candidateFor(const ApplicationVersion& installed) const;
};

}  // namespace hvl
