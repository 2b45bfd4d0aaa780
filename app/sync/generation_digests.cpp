#include "app/sync/generation_digests.h"

#include <chrono>
#include <map>
#include <optional>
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
};

GenerationDigests::GenerationDigests() : _state(std::make_unique<State>()) {}
GenerationDigests::~GenerationDigests() = default;

GenerationDigests::Scope::Scope() {
  if (active) return;
  _owned = std::make_unique<GenerationDigests>();
  active = _owned.get();
}

GenerationDigests::Scope::~Scope() {
  if (_owned) active = nullptr;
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
  const int64_t startNs = nowNs();
  const std::optional<Identity> before = platform::regularFileIdentity(database);
  const std::optional<uint32_t> counter = before ? platform::sqliteChangeCounter(database) : std::nullopt;
  std::optional<std::tuple<Key, uint32_t>> key;
  if (before && counter) {
    key.emplace(keyOf(*before), *counter);
    const auto known = active->_state->databases.find(*key);
    if (known != active->_state->databases.end()) return known->second;
  }
  std::vector<std::string> result = check();
  if (before) readBytes += uint64_t(before->size);
  if (key && settled(*before, startNs) && platform::regularFileIdentity(database) == before &&
      platform::sqliteChangeCounter(database) == counter)
    active->_state->databases[*key] = result;
  return result;
}

uint64_t GenerationDigests::bytesRead() { return readBytes; }

}  // namespace hvl
