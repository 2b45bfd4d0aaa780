#pragma once

#include <filesystem>

namespace hvl {

// The generation swap of a library folder. The paths below are defined with
// the production guards (app/core), which the library store needs.
class R19DisposableAtomicSwap {
 public:
  static constexpr const char* fixtureMarkerName = "X21B9_PERSISTENT_ONLY.txt";
  static constexpr const char* fixtureMarkerValue = "HVL_X21B9_PERSISTENT_DISPOSABLE_ONLY_V1";

  // <admitted workspace>/StepR19_X17D_<last element of library>.
  static std::filesystem::path applicationTransactionRoot(const std::filesystem::path& library);
  // The parent under which generations of `dir` may be created.
  static std::filesystem::path x21b9FixtureParent(const std::filesystem::path& dir, bool publicationOutbox = false);
  // <system root>/HVL/v0.4.8-build/Testing/PersistentTransactions
  static std::filesystem::path fixtureParent();
};

}  // namespace hvl
