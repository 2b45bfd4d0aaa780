#include "app/core/insertion_map.h"

#include <array>
#include <mutex>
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

}  // namespace hvl
