/*
 * Loads the field labels into one process-wide list and answers lookups from it, while the split
 * into photo and text rows comes from constants and works before any load. One mutex guards the
 * list, and readers get copies, so a later load cannot change what they hold.
 */
#include "app/core/catalog.h"

#include <algorithm>
#include <mutex>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/core/type_error.h"
#include "app/platform/fs.h"

namespace hvl {

namespace {

std::mutex labelsMutex;
std::vector<std::string> loadedLabels;

}  // namespace

void Catalog::load(const std::filesystem::path& assetsFolder) {
  const std::string text = platform::readFile(assetsFolder / kAssetName, 1 << 20);
  const Json document = parseJson(text, "Invalid catalog label asset.");
  if (!document.is_array()) throw TypeError("The catalog label asset must be a JSON array.");
  std::vector<std::string> labels;
  bool valid = document.size() == size_t(kFieldCount);
  for (const Json& label : document) {
    if (!label.is_string()) {
      valid = false;
      break;
    }
    labels.push_back(label.get<std::string>());
  }
  // Tests valid first: labels[1] is sure to exist only when both the count and the type of each
  // item have passed.
  need(valid && labels[1] == "Latin Name", "Original Morvessa field mapping is invalid.");
  // Locks only after parsing and checking, so a rejected asset leaves the earlier labels in place.
  std::lock_guard lock(labelsMutex);
  loadedLabels = std::move(labels);
}

std::vector<std::string> Catalog::labels() {
  std::lock_guard lock(labelsMutex);
  return loadedLabels;
}

std::string Catalog::label(int n) {
  std::lock_guard lock(labelsMutex);
  if (n < 1 || size_t(n) > loadedLabels.size()) return {};
  return loadedLabels[size_t(n - 1)];
}

bool Catalog::isPhotoRow(int n) { return std::find(photoRows.begin(), photoRows.end(), n) != photoRows.end(); }

std::vector<int> Catalog::textRows() {
  std::vector<int> rows;
  for (int n = 1; n <= kFieldCount; ++n)
    if (!isPhotoRow(n)) rows.push_back(n);
  return rows;
}

}  // namespace hvl
