#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvl {

// The one copy of a key text that every map holding that key points to. A
// library holds the same few dozen keys (catalog numbers, underscore keys,
// trait groups) in every entry, so a map keeps a pointer per key instead of a
// string. Key texts stay for the life of the process.
const std::string* sharedKey(std::string_view text);
// A number for each shared key text, for maps that hold many keys: half the
// room of a pointer. Numbers stay for the life of the process.
uint32_t sharedKeyId(const std::string* key);
inline uint32_t sharedKeyId(std::string_view text) { return sharedKeyId(sharedKey(text)); }
const std::string& sharedKeyText(uint32_t id);

// A text-keyed map that keeps the order in which keys were first inserted.
// Replacing a value keeps its place; a removed key re-inserted goes last.
// Entries hold few keys (at most a few dozen), so a linear search is fastest.
// Iterating gives (first, second) pairs of references to the key and value.
template <class V>
class InsertionMap {
  struct Slot {
    const std::string* key;
    V value;
    bool operator==(const Slot& other) const { return key == other.key && value == other.value; }
  };

 public:
  // A key and its value as a stand-alone copy.
  using Entry = std::pair<std::string, V>;

  template <bool Const>
  struct Ref {
    const std::string& first;
    std::conditional_t<Const, const V&, V&> second;
    operator Entry() const { return Entry(first, second); }
  };

  template <bool Const>
  class Iterator {
    using SlotPointer = std::conditional_t<Const, const Slot*, Slot*>;

   public:
    struct Arrow {
      Ref<Const> ref;
      const Ref<Const>* operator->() const { return &ref; }
    };
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Ref<Const>;
    using pointer = Arrow;

    Iterator() = default;
    explicit Iterator(SlotPointer at) : _at(at) {}
    // A mutable iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(_at); }

    reference operator*() const { return {*_at->key, _at->value}; }
    Arrow operator->() const { return {**this}; }
    Iterator& operator++() {
      ++_at;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++_at;
      return before;
    }
    Iterator& operator--() {
      --_at;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --_at;
      return before;
    }
    Iterator& operator+=(difference_type n) {
      _at += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      _at -= n;
      return *this;
    }
    Iterator operator+(difference_type n) const { return Iterator(_at + n); }
    Iterator operator-(difference_type n) const { return Iterator(_at - n); }
    friend Iterator operator+(difference_type n, const Iterator& it) { return it + n; }
    difference_type operator-(const Iterator& other) const { return _at - other._at; }
    reference operator[](difference_type n) const { return *(*this + n); }
    bool operator==(const Iterator& other) const { return _at == other._at; }
    auto operator<=>(const Iterator& other) const { return _at <=> other._at; }

   private:
    SlotPointer _at = nullptr;
  };

  using const_iterator = Iterator<true>;
  using iterator = Iterator<false>;

  const V* find(std::string_view key) const {
    for (const Slot& s : _slots)
      if (*s.key == key) return &s.value;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (Slot& s : _slots)
      if (*s.key == key) return &s.value;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string_view key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    _slots.push_back({sharedKey(key), std::move(value)});
  }
  bool erase(std::string_view key) {
    for (auto it = _slots.begin(); it != _slots.end(); ++it)
      if (*it->key == key) {
        _slots.erase(it);
        return true;
      }
    return false;
  }
  void reserve(size_t n) { _slots.reserve(n); }
  size_t size() const { return _slots.size(); }
  bool empty() const { return _slots.empty(); }
  const_iterator begin() const { return const_iterator(_slots.data()); }
  const_iterator end() const { return const_iterator(_slots.data() + _slots.size()); }
  iterator begin() { return iterator(_slots.data()); }
  iterator end() { return iterator(_slots.data() + _slots.size()); }
  bool operator==(const InsertionMap& other) const { return _slots == other._slots; }

  // For decoders, which find each key's shared text once: the value under a
  // shared key, and appending under a shared key the map does not hold yet.
  V* findShared(const std::string* key) {
    for (Slot& s : _slots)
      if (s.key == key) return &s.value;
    return nullptr;
  }
  void appendShared(const std::string* key, V value) { _slots.push_back({key, std::move(value)}); }

 private:
  std::vector<Slot> _slots;
};

}  // namespace hvl
