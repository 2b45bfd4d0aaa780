/*
 * Keeps the entries in a map under their scoped keys, guarded by one mutex; read, write and remove
 * test their failure switch first, so a failing call throws before it touches the map or the write
 * count.
 */
#include "tests/peers/memory_protected_store.h"

namespace hvl::peers {

namespace {
[[noreturn]] void unavailable() { throw ProtectedStoreFailure("Protected device storage is unavailable: test switch"); }
}  // namespace

std::optional<std::string> MemoryProtectedStringStore::read(const std::string& key) const {
  if (failReads) unavailable();
  std::lock_guard lock(_mutex);
  auto it = _entries.find(scoped(key));
  if (it == _entries.end()) return std::nullopt;
  return it->second;
}

void MemoryProtectedStringStore::write(const std::string& key, const std::string& value) const {
  if (failWrites) unavailable();
  std::lock_guard lock(_mutex);
  _entries[scoped(key)] = value;
  ++_writes;
}

void MemoryProtectedStringStore::remove(const std::string& key) const {
  if (failRemoves) unavailable();
  std::lock_guard lock(_mutex);
  _entries.erase(scoped(key));
}

std::map<std::string, std::string> MemoryProtectedStringStore::entries() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

// Takes the key as stored, without scoped(), and bypasses failWrites and the write count.
void MemoryProtectedStringStore::setEntry(const std::string& fullKey, const std::string& value) {
  std::lock_guard lock(_mutex);
  _entries[fullKey] = value;
}

}  // namespace hvl::peers
