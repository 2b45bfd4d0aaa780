#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvl {

// A text-keyed map that keeps the order in which keys were first inserted.
// Replacing a value keeps its place; a removed key re-inserted goes last.
// Entries hold few keys (at most a few dozen), so a linear search is fastest.
template <class V>
class InsertionMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;
  using iterator = typename std::vector<Entry>::iterator;

  const V* find(std::string_view key) const {
    for (const Entry& e : _entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (Entry& e : _entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    _entries.emplace_back(std::move(key), std::move(value));
  }
  bool erase(std::string_view key) {
    for (auto it = _entries.begin(); it != _entries.end(); ++it)
      if (it->first == key) {
        _entries.erase(it);
        return true;
      }
    return false;
  }
  void reserve(size_t n) { _entries.reserve(n); }
  size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  iterator begin() { return _entries.begin(); }
  iterator end() { return _entries.end(); }
  bool operator==(const InsertionMap& other) const { return _entries == other._entries; }

 private:
  std::vector<Entry> _entries;
};

}  // namespace hvl
