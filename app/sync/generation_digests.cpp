#include "app/sync/generation_digests.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "app/base/errors.h"
#include "app/platform/file_hash.h"
#include "app/platform/file_identity.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using Identity = platform::FileIdentity;

// Older than this before its read, a file cannot have been written again in
// the same timestamp tick without its change time moving.
constexpr int64_t kSettledNs = 100'000'000;
// Below this, reading the files again at every check costs less than waiting
// for them to settle.
constexpr int64_t kSettleWorthBytes = 16 * 1024 * 1024;

thread_local GenerationDigests* active = nullptr;
thread_local uint64_t readBytes = 0;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settled(const Identity& identity, int64_t startNs) {
  return startNs - std::max(identity.modifiedNs, identity.changedNs) >= kSettledNs;
}

using Key = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;
Key keyOf(const Identity& identity) {
  return {identity.device, identity.inode, identity.size, identity.modifiedNs, identity.changedNs};
}

}  // namespace

struct GenerationDigests::State {
  std::map<Key, Hashed> files;
  std::map<std::tuple<Key, uint32_t>, std::vector<std::string>> databases;
  std::map<std::string, std::vector<std::string>> databasesByDigest;
};

GenerationDigests::GenerationDigests() : _state(std::make_unique<State>()) {}
GenerationDigests::~GenerationDigests() = default;

GenerationDigests::Scope::Scope() {
  if (active) return;
  _owned = std::make_unique<GenerationDigests>();
  active = _owned.get();
  _activated = true;
}

GenerationDigests::Scope::Scope(GenerationDigests& shared) {
  if (active) return;
  active = &shared;
  _activated = true;
}

GenerationDigests::Scope::~Scope() {
  if (_activated) active = nullptr;
}

GenerationDigests::Hashed GenerationDigests::of(const fs::path& file) {
  requirePlainFile(file);
  if (!active) return digestFile(file);
  const int64_t startNs = nowNs();
  const std::optional<Identity> before = platform::regularFileIdentity(file);
  if (!before) return digestFile(file);
  auto& files = active->_state->files;
  if (const auto known = files.find(keyOf(*before)); known != files.end()) return known->second;
  Hashed hashed = digestFile(file);
  readBytes += hashed.bytes;
  const std::optional<Identity> after = platform::regularFileIdentity(file);
  if (after && *after == *before && uint64_t(after->size) == hashed.bytes && settled(*after, startNs))
    files[keyOf(*after)] = hashed;
  return hashed;
}

std::vector<std::string> GenerationDigests::checkedDatabase(const fs::path& database,
                                                            const std::function<std::vector<std::string>()>& check) {
  if (!active) return check();
  State& state = *active->_state;
  const int64_t startNs = nowNs();
  const std::optional<Identity> before = platform::regularFileIdentity(database);
  const std::optional<uint32_t> counter = before ? platform::sqliteChangeCounter(database) : std::nullopt;
  std::optional<std::tuple<Key, uint32_t>> key;
  if (before && counter) {
    key.emplace(keyOf(*before), *counter);
    const auto known = state.databases.find(*key);
    if (known != state.databases.end()) return known->second;
  }
  // The digest is what the fingerprint reads next anyway; taken first, it
  // names the bytes the check is about to read.
  std::optional<std::string> digest;
  if (before) {
    digest = of(database).sha256;
    const auto same = state.databasesByDigest.find(*digest);
    if (same != state.databasesByDigest.end()) return same->second;
  }
  std::vector<std::string> result = check();
  if (before) readBytes += uint64_t(before->size);
  if (key && digest && settled(*before, startNs) && platform::regularFileIdentity(database) == before &&
      platform::sqliteChangeCounter(database) == std::get<1>(*key)) {
    state.databases[*key] = result;
    state.databasesByDigest[*digest] = result;
  }
  return result;
}

void GenerationDigests::awaitSettled(const std::vector<fs::path>& files) {
  if (!active) return;
  int64_t bytes = 0;
  int64_t newestNs = 0;
  for (const fs::path& file : files) {
    const std::optional<Identity> identity = platform::regularFileIdentity(file);
    if (!identity) continue;
    bytes += identity->size;
    newestNs = std::max({newestNs, identity->modifiedNs, identity->changedNs});
  }
  if (bytes < kSettleWorthBytes) return;
  const int64_t waitNs = newestNs + kSettledNs - nowNs();
  if (waitNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs + 1'000'000));
}

uint64_t GenerationDigests::bytesRead() { return readBytes; }

}  // namespace hvl
