#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/accounts/protected_string_store.h"

namespace hvl::peers {

// A stand-in for the device's Secret Service, in memory, with switches that
// make its reads, writes or removals fail as an unavailable service does.
class MemoryProtectedStringStore final : public ProtectedStringStore {
 public:
  std::optional<std::string> read(const std::string& key) const override;
  void write(const std::string& key, const std::string& value) const override;
  void remove(const std::string& key) const override;

  std::atomic<bool> failReads{false};
  std::atomic<bool> failWrites{false};
  std::atomic<bool> failRemoves{false};

  // Entries by full (scoped) key, for tests to inspect or damage.
  std::map<std::string, std::string> entries() const;
  void setEntry(const std::string& fullKey, const std::string& value);
  int writeCount() const { return _writes.load(); }

 private:
  mutable std::mutex _mutex;
  mutable std::map<std::string, std::string> _entries;
  mutable std::atomic<int> _writes{0};
};

}  // namespace hvl::peers
