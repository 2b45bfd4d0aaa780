/*
 * Edits a map's packed text and keeps the end offsets in step with it. Changes go through
 * ownText(), which first separates the map from a shared buffer. Decoders instead call pending()
 * for each row and then share() once, which makes those maps readable.
 */
#include "app/core/field_map.h"

#include <limits>
#include <stdexcept>

namespace hvl {

namespace {

// Stops below the 32-bit maximum so that end + 1, the start of the next value, still fits.
uint32_t checkedEnd(size_t end) {
  if (end >= std::numeric_limits<uint32_t>::max()) throw std::length_error("Entry fields exceed 4 GiB.");
  return uint32_t(end);
}

}  // namespace

std::string& FieldMap::ownText() {
  const std::string_view current = text();
  // The buffer is used as it is only if this map alone holds it and its text fills it exactly;
  // otherwise the text is copied and _begin reset.
  if (!_text || _text.use_count() != 1 || _begin != 0 || _text->size() != current.size()) {
    _text = std::make_shared<std::string>(current);
    _begin = 0;
  }
  return *_text;
}

void FieldMap::appendShared(const std::string* key, std::string_view value) {
  std::string& text = ownText();
  const uint32_t end = checkedEnd(text.size() + value.size());
  text.append(value);
  text += '\0';
  _items.push_back({sharedKeyId(key), end});
}

void FieldMap::set(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < _items.size(); ++i) {
    if (sharedKeyText(_items[i].key) != key) continue;
    const size_t begin = beginOf(i);
    const size_t old = _items[i].end - begin;
    // The value may be a view into this map's own text.
    const std::string copy(value);
    std::string& text = ownText();
    checkedEnd(text.size() - old + copy.size());
    text.replace(begin, old, copy);
    // Later values shift by the change in length: with "ab" and "c" the ends are 2 and 4, and
    // setting the first to "xyz" makes them 3 and 5.
    for (size_t k = i; k < _items.size(); ++k) _items[k].end = uint32_t(_items[k].end - old + copy.size());
    return;
  }
  appendShared(sharedKey(key), std::string(value));
}

bool FieldMap::erase(std::string_view key) {
  for (size_t i = 0; i < _items.size(); ++i) {
    if (sharedKeyText(_items[i].key) != key) continue;
    const size_t begin = beginOf(i);
    // Includes the value's NUL, so no empty slot remains and later ends drop by the same amount.
    const size_t removed = _items[i].end + 1 - begin;
    ownText().erase(begin, removed);
    _items.erase(_items.begin() + std::ptrdiff_t(i));
    for (size_t k = i; k < _items.size(); ++k) _items[k].end = uint32_t(_items[k].end - removed);
    return true;
  }
  return false;
}

void FieldMap::shrink() {
  _items.shrink_to_fit();
  // Shrinking may move the text, which would break views held through other maps on the same
  // buffer.
  if (_text && _text.use_count() == 1) _text->shrink_to_fit();
}

FieldMap FieldMap::pending(std::string& texts, const std::vector<std::pair<uint32_t, std::string_view>>& values) {
  FieldMap map;
  map._items.reserve(values.size());
  const size_t begin = texts.size();
  checkedEnd(begin);
  map._begin = uint32_t(begin);
  for (const auto& [key, value] : values) {
    // Ends count from this map's begin, not from the start of texts.
    const uint32_t end = checkedEnd(texts.size() - begin + value.size());
    texts.append(value);
    texts += '\0';
    map._items.push_back({key, end});
  }
  return map;
}

void FieldMap::share(FieldMap* const* maps, size_t count, std::string&& texts) {
  // Items without a buffer mark a map as pending, so maps that own their text are passed over.
  auto shared = std::make_shared<std::string>(std::move(texts));
  for (size_t i = 0; i < count; ++i)
    if (!maps[i]->_text && !maps[i]->_items.empty()) maps[i]->_text = shared;
}

}  // namespace hvl
