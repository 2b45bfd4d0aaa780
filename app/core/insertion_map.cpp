#include "app/core/insertion_map.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "app/core/traits.h"

namespace hvl {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// "0".."99", found without a lookup.
const std::array<std::string, 100>& numberKeys() {
  static const std::array<std::string, 100> keys = [] {
    std::array<std::string, 100> out;
    for (int i = 0; i < 100; ++i) out[i] = std::to_string(i);
    return out;
  }();
  return keys;
}

// Keys nearly every library holds, read without a lock (never changed after it is made).
const KeySet& commonKeys() {
  static const KeySet keys = [] {
    KeySet out;
    for (const char* key :
         {"_entry_kind", "_research_sources", "_accepted_name", "_name_status", "_taxon_verification"})
      out.emplace(key);
    for (const char* category : {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"}) {
      out.emplace(std::string("_photo_origin_") + category);
      out.emplace(std::string("_photo_credit_") + category);
    }
    for (const TraitGroup& group : Traits::vocabulary()) out.emplace(group.name);
    return out;
  }();
  return keys;
}

}  // namespace

const std::string* sharedKey(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return &numberKeys()[size_t(text[0] - '0')];
  if (text.size() == 2 && text[0] >= '1' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9')
    return &numberKeys()[size_t((text[0] - '0') * 10 + (text[1] - '0'))];
  const KeySet& common = commonKeys();
  if (auto it = common.find(text); it != common.end()) return &*it;
  // Set nodes never move, so their texts can be pointed to.
  static std::mutex mutex;
  static KeySet others;
  std::lock_guard lock(mutex);
  auto it = others.find(text);
  if (it == others.end()) it = others.emplace(text).first;
  return &*it;
}

namespace {

// Key numbers: "0".."99" are their own numbers, then come the common keys,
// then others as they are first numbered. Texts are found by number without
// a lock, in chunks that never move once made.
class KeyNumbers {
 public:
  static constexpr uint32_t kChunk = 1024, kChunks = 4096;

  KeyNumbers() {
    for (const std::string& key : numberKeys()) add(&key);
    for (const std::string& key : commonKeys()) _fixed.emplace(&key, add(&key));
  }
  uint32_t idOf(const std::string* key) {
    const std::string* numbers = numberKeys().data();
    if (key >= numbers && key < numbers + numberKeys().size()) return uint32_t(key - numbers);
    if (auto it = _fixed.find(key); it != _fixed.end()) return it->second;
    std::lock_guard lock(_mutex);
    auto it = _others.find(key);
    if (it == _others.end()) it = _others.emplace(key, add(key)).first;
    return it->second;
  }
  const std::string& text(uint32_t id) const {
    return *_chunks[id / kChunk].load(std::memory_order_acquire)[id % kChunk].load(std::memory_order_acquire);
  }

 private:
  uint32_t add(const std::string* key) {
    const uint32_t id = _count;
    if (id / kChunk >= kChunks) throw std::length_error("Too many distinct field keys.");
    if (id % kChunk == 0)
      _chunks[id / kChunk].store(new std::atomic<const std::string*>[kChunk], std::memory_order_release);
    _chunks[id / kChunk].load(std::memory_order_relaxed)[id % kChunk].store(key, std::memory_order_release);
    ++_count;
    return id;
  }

  std::array<std::atomic<std::atomic<const std::string*>*>, kChunks> _chunks{};
  uint32_t _count = 0;
  std::unordered_map<const std::string*, uint32_t> _fixed;  // read without a lock once made
  std::mutex _mutex;
  std::unordered_map<const std::string*, uint32_t> _others;
};

KeyNumbers& keyNumbers() {
  static KeyNumbers* numbers = new KeyNumbers();  // lives as long as the key texts
  return *numbers;
}

}  // namespace

uint32_t sharedKeyId(const std::string* key) { return keyNumbers().idOf(key); }
const std::string& sharedKeyText(uint32_t id) { return keyNumbers().text(id); }

}  // namespace hvl
