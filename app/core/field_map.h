#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/insertion_map.h"

namespace hvl {

// An entry's fields: text keys to text values, in the order keys were first
// inserted (replacing a value keeps its place; a removed key re-inserted goes
// last). A library holds tens of thousands of entries of a few dozen mostly
// short fields each, so a map keeps its values in one buffer, each followed by
// a NUL, and per field only its key's number and where its value ends. Maps
// read together can share one buffer (share): a search then reads their texts
// as one run of memory. A shared buffer is copied before a map changes.
// Values are read as views that last until the map next changes.
class FieldMap {
  struct Item {
    uint32_t key;  // sharedKeyId
    uint32_t end;  // of the value from _begin, before its NUL
    bool operator==(const Item&) const = default;
  };

 public:
  // A key and its value as a stand-alone copy.
  using Entry = std::pair<std::string, std::string>;

  struct Ref {
    const std::string& first;
    std::string_view second;
    operator Entry() const { return Entry(first, std::string(second)); }
  };

  class Iterator {
   public:
    struct Arrow {
      Ref ref;
      const Ref* operator->() const { return &ref; }
    };
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Ref;
    using pointer = Arrow;

    Iterator() = default;
    Iterator(const FieldMap* map, size_t at) : _map(map), _at(at) {}
    reference operator*() const { return {sharedKeyText(_map->_items[_at].key), _map->valueAt(_at)}; }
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
    bool operator==(const Iterator& other) const { return _at == other._at; }

   private:
    const FieldMap* _map = nullptr;
    size_t _at = 0;
  };
  using const_iterator = Iterator;
  using iterator = Iterator;

  std::optional<std::string_view> find(std::string_view key) const {
    for (size_t i = 0; i < _items.size(); ++i)
      if (sharedKeyText(_items[i].key) == key) return valueAt(i);
    return std::nullopt;
  }
  bool contains(std::string_view key) const { return find(key).has_value(); }
  void set(std::string_view key, std::string_view value);
  bool erase(std::string_view key);
  void reserve(size_t fields, size_t textBytes = 0) {
    _items.reserve(fields);
    ownText().reserve(textBytes);
  }
  size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, _items.size()}; }
  bool operator==(const FieldMap& other) const { return _items == other._items && text() == other.text(); }

  // Every value in order, each followed by a NUL: a search that holds no NUL
  // finds its text within one value.
  std::string_view text() const {
    return _text ? std::string_view(*_text).substr(_begin, _items.empty() ? 0 : _items.back().end + 1)
                 : std::string_view();
  }
  // For a decoder of many maps on one thread, which keeps their texts in one
  // buffer: a map whose values go to the end of `texts` (which must not be
  // cut back before share), not usable until share has handed it the buffer.
  static FieldMap pending(std::string& texts, const std::vector<std::pair<uint32_t, std::string_view>>& values);
  // Hands every pending map of these the finished buffer of their texts.
  static void share(FieldMap* const* maps, size_t count, std::string&& texts);
  // For decoders, which find each key's shared text once: appending under a
  // shared key the map does not hold yet.
  void appendShared(const std::string* key, std::string_view value);
  // Frees the room that building the map left over.
  void shrink();

 private:
  size_t beginOf(size_t i) const { return i == 0 ? 0 : _items[i - 1].end + 1; }
  std::string_view valueAt(size_t i) const {
    const size_t begin = beginOf(i);
    return text().substr(begin, _items[i].end - begin);
  }
  // This map's text in a buffer of its own, ready to change.
  std::string& ownText();

  std::vector<Item> _items;
  std::shared_ptr<std::string> _text;  // none while empty; may be shared (see share)
  uint32_t _begin = 0;                 // of this map's text in _text
};

}  // namespace hvl
