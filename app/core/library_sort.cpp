#include "app/core/library_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/traits.h"

namespace hvl {

namespace {

const std::vector<std::string> kGroups = {"Trees",    "Shrubs",  "Ground Covers", "Perennials", "Annuals",      "Palms",
                                          "Interior", "Grasses", "Vines",         "Other",      "Uncategorized"};
const std::vector<std::string> kFoliage3 = {"Deciduous", "Semi Evergreen", "Evergreen"};
const std::vector<std::string> kFoliage2 = {"Deciduous", "Evergreen"};
const std::vector<std::string> kPerennial = {"Herbaceous", "Hardy"};
const std::vector<std::string> kAnnual = {"Cool Season", "Warm Season"};
const std::vector<std::string> kOther = {"Diseases", "Insects", "Weeds"};
const std::vector<std::string> kNone = {};

enum GroupIndex {
  trees,
  shrubs,
  groundCovers,
  perennials,
  annuals,
  palms,
  interior,
  grasses,
  vines,
  other,
  uncategorized
};

const std::vector<std::string>& subgroupsOfRank(int rank) {
  switch (rank) {
    case trees:
    case shrubs:
      return kFoliage3;
    case groundCovers:
      return kFoliage2;
    case perennials:
      return kPerennial;
    case annuals:
      return kAnnual;
    case other:
      return kOther;
    default:
      return kNone;
  }
}

// Lower case without a trip through ICU for plain ASCII, which is nearly every
// catalog text; ICU's root lower case agrees with it there.
std::string lowerText(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return text::lower(s);
  return text::asciiLower(s);
}

// Decodes one UTF-8 character at `i` (advancing it); invalid bytes read as themselves.
char32_t nextChar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra <= 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  char32_t value = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return value;
}

// White space as a regular expression's \s sees it.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void appendValues(std::string& out, const TraitMap& traits, std::string_view group) {
  if (const auto* values = traits.find(group))
    for (const std::string& value : *values) {
      out += ' ';
      out += value;
    }
}

int compareKeys(const LibraryPlacement& pa, std::string_view latinA, std::string_view idA, const LibraryPlacement& pb,
                std::string_view latinB, std::string_view idB) {
  if (pa.groupRank != pb.groupRank) return pa.groupRank < pb.groupRank ? -1 : 1;
  if (pa.subgroupRank != pb.subgroupRank) return pa.subgroupRank < pb.subgroupRank ? -1 : 1;
  if (int c = text::compareUtf16(latinA, latinB)) return c;
  return text::compareUtf16(idA, idB);
}

}  // namespace

const std::vector<std::string>& LibrarySort::groups() { return kGroups; }

const std::vector<std::string>& LibrarySort::subgroupsOf(std::string_view group) {
  auto found = std::find(kGroups.begin(), kGroups.end(), group);
  if (found == kGroups.end()) return kNone;
  return subgroupsOfRank(static_cast<int>(found - kGroups.begin()));
}

namespace {

// _norm written into `out` (cleared first): lower case, "-" and "_" as spaces,
// white space runs as one space, trimmed.
void normInto(std::string_view input, std::string& out) {
  out.clear();
  bool ascii = true;
  for (unsigned char c : input)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    // The white space of plain ASCII text: tab, line feed, vertical tab, form feed, carriage return, space.
    bool pendingSpace = false;
    for (char c : input) {
      if (c == '-' || c == '_' || c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        pendingSpace = true;
        continue;
      }
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return;
  }
  const std::string lowered = text::lower(input);
  bool pendingSpace = false;
  for (size_t i = 0; i < lowered.size();) {
    size_t start = i;
    char32_t c = nextChar(lowered, i);
    if (c == '-' || c == '_' || isSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out.append(lowered, start, i - start);
  }
}

}  // namespace

std::string LibrarySort::_norm(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  normInto(input, out);
  return out;
}

bool LibrarySort::_has(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

namespace {

std::string_view fieldText(const Plant& entry, std::string_view key) {
  const std::string* value = entry.fields.find(key);
  return value ? std::string_view(*value) : std::string_view();
}

// The group and subgroup ranks of an entry, by the rules of LibrarySort::locate.
std::pair<int, int> rankOf(const Plant& entry) {
  if (const std::string* kind = entry.fields.find(EntryTypes::kKindKey)) {
    // Only the three other kinds count; any other text is a Plant.
    if (*kind == "Disease") return {other, 0};
    if (*kind == "Insect") return {other, 1};
    if (*kind == "Weed") return {other, 2};
  }
  // The texts are rebuilt for every entry; their buffers are kept per thread.
  thread_local std::string raw, habit, foliage, otherText, both;
  raw.assign(fieldText(entry, "5"));
  appendValues(raw, entry.traits, "Growth habit");
  normInto(raw, habit);
  raw.assign(fieldText(entry, "6"));
  appendValues(raw, entry.traits, "Foliage habit");
  normInto(raw, foliage);
  raw.assign(fieldText(entry, "8"));
  raw += ' ';
  raw += fieldText(entry, "9");
  normInto(raw, otherText);

  using LS = LibrarySort;
  int group;
  // The order of these tests decides overlaps (a habit with "rush" in it is a
  // grass before it can be a shrub); the group order only orders the list.
  if (LS::_has(habit, {"ground cover", "groundcover"}))
    group = groundCovers;
  else if (LS::_has(habit, {"palm", "cycad"}))
    group = palms;
  else if (LS::_has(habit, {"interior", "indoor", "houseplant", "house plant"}))
    group = interior;
  else if (LS::_has(habit, {"grass", "sedge", "rush"}))
    group = grasses;
  else if (LS::_has(habit, {"vine", "climber", "climbing"}))
    group = vines;
  else if (LS::_has(habit, {"tree"}))
    group = trees;
  else if (LS::_has(habit, {"shrub", "bush"}))
    group = shrubs;
  else if (LS::_has(habit, {"perennial"}))
    group = perennials;
  else if (LS::_has(habit, {"annual"}))
    group = annuals;
  else
    group = uncategorized;

  std::string_view subgroup;
  if (group == trees || group == shrubs || group == groundCovers) {
    if (LS::_has(foliage, {"semi evergreen", "semievergreen"}))
      subgroup = "Semi Evergreen";
    else if (LS::_has(foliage, {"deciduous"}))
      subgroup = "Deciduous";
    else if (LS::_has(foliage, {"evergreen"}))
      subgroup = "Evergreen";
  } else if (group == perennials || group == annuals) {
    both = habit;
    both += ' ';
    both += otherText;
    if (group == perennials) {
      if (LS::_has(both, {"herbaceous"}))
        subgroup = "Herbaceous";
      else if (LS::_has(both, {"hardy"}))
        subgroup = "Hardy";
    } else {
      if (LS::_has(both, {"cool season", "cool weather", "winter annual"}))
        subgroup = "Cool Season";
      else if (LS::_has(both, {"warm season", "warm weather", "summer annual"}))
        subgroup = "Warm Season";
    }
  }
  // A subgroup missing from the group's list (none found, or "Semi Evergreen"
  // in "Ground Covers") ranks as "Other / Unspecified", after the listed ones.
  const auto& list = subgroupsOfRank(group);
  if (list.empty()) return {group, 0};
  return {group, int(std::find(list.begin(), list.end(), subgroup) - list.begin())};
}

LibraryPlacement placementOf(int groupRank, int subgroupRank) {
  LibraryPlacement result;
  result.groupRank = groupRank;
  result.subgroupRank = subgroupRank;
  result.group = kGroups[groupRank];
  const auto& list = subgroupsOfRank(groupRank);
  if (!list.empty())
    result.subgroup =
        size_t(subgroupRank) < list.size() ? list[subgroupRank] : std::string(LibrarySort::otherUnspecified);
  return result;
}

}  // namespace

LibraryPlacement LibrarySort::locate(const Plant& entry) {
  const auto [group, subgroup] = rankOf(entry);
  return placementOf(group, subgroup);
}

int LibrarySort::compare(const Plant& a, const Plant& b) {
  return compareKeys(locate(a), lowerText(a.latin), a.id, locate(b), lowerText(b.latin), b.id);
}

std::string libraryQuery(std::string_view searchText) { return text::trim(lowerText(searchText)); }

bool matchesLibraryQuery(const Plant& entry, std::string_view query) {
  if (query.empty()) return true;
  auto holds = [query](std::string_view value) { return lowerText(value).find(query) != std::string::npos; };
  if (holds(entry.latin) || holds(entry.common)) return true;
  for (const auto& [key, value] : entry.fields)
    if (holds(value)) return true;
  for (const auto& [group, values] : entry.traits)
    for (const std::string& value : values)
      if (holds(value)) return true;
  return false;
}

namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight ASCII bytes with A-Z lowered.
uint64_t lowerAscii8(uint64_t block) {
  const uint64_t atLeastA = block + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = block + kOnes * (0x7F - 'Z');
  const uint64_t upper = atLeastA & ~aboveZ & kHighs;
  return block | (upper >> 2);
}

// Appends the lower case of a value and the NUL that ends it. ASCII is
// lowered eight bytes at a time; other text goes through ICU.
void appendLowered(std::string& out, std::string_view value) {
  const size_t at = out.size();
  out.resize(at + value.size());
  char* to = out.data() + at;
  const char* from = value.data();
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t block;
    std::memcpy(&block, from + i, 8);
    if (block & kHighs) break;
    block = lowerAscii8(block);
    std::memcpy(to + i, &block, 8);
  }
  for (; i < value.size(); ++i) {
    const char c = from[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.resize(at);
      out += text::lower(value);
      out += '\0';
      return;
    }
    to[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  out += '\0';
}

}  // namespace

namespace {

// The trait vocabulary's values lower-cased, numbered group after group.
struct VocabularyTexts {
  std::vector<const std::string*> groupKeys;  // shared key texts, as maps hold them
  std::vector<uint16_t> firstIds;             // of each group
  std::vector<std::string> lowered;
};

const VocabularyTexts& vocabularyTexts() {
  static const VocabularyTexts texts = [] {
    VocabularyTexts out;
    for (const TraitGroup& group : Traits::vocabulary()) {
      out.groupKeys.push_back(sharedKey(group.name));
      out.firstIds.push_back(uint16_t(out.lowered.size()));
      for (const std::string& value : group.values) out.lowered.push_back(lowerText(value));
    }
    return out;
  }();
  return texts;
}

// The vocabulary number of a group's value, or -1 for a group or value outside it.
int vocabularyId(const VocabularyTexts& texts, const std::string& group, const std::string& value) {
  for (size_t g = 0; g < texts.groupKeys.size(); ++g) {
    if (texts.groupKeys[g] != &group) continue;
    const std::vector<std::string>& values = Traits::vocabulary()[g].values;
    for (size_t v = 0; v < values.size(); ++v)
      if (values[v] == value) return texts.firstIds[g] + int(v);
    return -1;
  }
  return -1;
}

bool mirrorsName(const Plant& plant, const std::string& key, const std::string& value) {
  return (key == "2" && value == plant.latin) || (key == "4" && value == plant.common);
}

}  // namespace

LibraryIndex::Part LibraryIndex::indexPart(const Plant* begin, const Plant* end) {
  Part part;
  const VocabularyTexts& vocabulary = vocabularyTexts();
  // Lower case keeps the length of ASCII text, so this is nearly always exact
  // (trait values outside the vocabulary, rare, grow it once).
  size_t size = 0, vocabularyCount = 0;
  for (const Plant* plant = begin; plant != end; ++plant) {
    size += plant->latin.size() + plant->common.size() + 2;
    // Fields 2 and 4 mirror the names: the same text need not be searched twice.
    for (const auto& [key, value] : plant->fields)
      if (!mirrorsName(*plant, key, value)) size += value.size() + 1;
    for (const auto& [group, values] : plant->traits) vocabularyCount += values.size();
  }
  part.text.reserve(size);
  part.entries.reserve(size_t(end - begin));
  part.starts.reserve(size_t(end - begin));
  part.vocabularyIds.reserve(vocabularyCount);
  for (const Plant* plant = begin; plant != end; ++plant) {
    const auto [groupRank, subgroupRank] = rankOf(*plant);
    const size_t start = part.text.size();
    part.starts.push_back(start);
    appendLowered(part.text, plant->latin);
    const size_t latinSize = part.text.size() - start - 1;
    const bool plainNames = isAscii(std::string_view(part.text).substr(start, latinSize)) && isAscii(plant->id);
    appendLowered(part.text, plant->common);
    for (const auto& [key, value] : plant->fields)
      if (!mirrorsName(*plant, key, value)) appendLowered(part.text, value);
    const auto vocabularyBegin = uint32_t(part.vocabularyIds.size());
    for (const auto& [group, values] : plant->traits)
      for (const std::string& value : values) {
        const int id = vocabularyId(vocabulary, group, value);
        if (id >= 0)
          part.vocabularyIds.push_back(uint16_t(id));
        else
          appendLowered(part.text, value);
      }
    part.entries.push_back({plant, groupRank, subgroupRank, 0, latinSize, plainNames, vocabularyBegin,
                            uint32_t(part.vocabularyIds.size())});
  }
  return part;
}

LibraryIndex::LibraryIndex(const std::vector<Plant>& entries) {
  // Reading every entry's texts is bound by memory reads; a few threads share
  // a large list, and their parts are joined in order.
  constexpr size_t kPerThread = 2500;
  const size_t threads = std::clamp<size_t>(entries.size() / kPerThread, 1, 4);
  std::vector<Part> parts(threads);
  const Plant* first = entries.data();
  auto range = [&](size_t t) {
    return std::pair(first + entries.size() * t / threads, first + entries.size() * (t + 1) / threads);
  };
  {
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&, t] {
        const auto [begin, end] = range(t);
        parts[t] = indexPart(begin, end);
      });
    const auto [begin, end] = range(0);
    parts[0] = indexPart(begin, end);
    for (std::thread& helper : helpers) helper.join();
  }
  if (threads == 1) {
    _text = std::move(parts[0].text);
    _entries = std::move(parts[0].entries);
    _starts = std::move(parts[0].starts);
    _vocabularyIds = std::move(parts[0].vocabularyIds);
  } else {
    size_t size = 0, ids = 0;
    for (const Part& part : parts) {
      size += part.text.size();
      ids += part.vocabularyIds.size();
    }
    _text.reserve(size);
    _vocabularyIds.reserve(ids);
    _entries.reserve(entries.size());
    _starts.reserve(entries.size() + 1);
    for (Part& part : parts) {
      const size_t offset = _text.size();
      _text += part.text;
      for (size_t start : part.starts) _starts.push_back(offset + start);
      const auto idOffset = uint32_t(_vocabularyIds.size());
      _vocabularyIds.insert(_vocabularyIds.end(), part.vocabularyIds.begin(), part.vocabularyIds.end());
      for (Entry entry : part.entries) {
        entry.vocabularyBegin += idOffset;
        entry.vocabularyEnd += idOffset;
        _entries.push_back(entry);
      }
      part = Part();
    }
  }
  _starts.push_back(_text.size());
  // Every eighth byte: the counts only choose which byte of a query to look
  // for first, so a sample serves as well as the whole.
  const auto* bytes = reinterpret_cast<const unsigned char*>(_text.data());
  for (size_t i = 0; i < _text.size(); i += 8) ++_byteCounts[bytes[i]];
  // The order does not depend on the query: ranking once here leaves each
  // query an integer sort of the entries that pass.
  std::vector<size_t> sorted(_entries.size());
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  auto latinOf = [this](size_t i) { return std::string_view(_text).substr(_starts[i], _entries[i].latinSize); };
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    const Entry& x = _entries[a];
    const Entry& y = _entries[b];
    if (x.groupRank != y.groupRank) return x.groupRank < y.groupRank;
    if (x.subgroupRank != y.subgroupRank) return x.subgroupRank < y.subgroupRank;
    const bool plain = x.plainNames && y.plainNames;
    if (int c = plain ? latinOf(a).compare(latinOf(b)) : text::compareUtf16(latinOf(a), latinOf(b))) return c < 0;
    return plain ? x.plant->id < y.plant->id : text::compareUtf16(x.plant->id, y.plant->id) < 0;
  });
  for (size_t i = 0; i < sorted.size(); ++i) _entries[sorted[i]].order = i;
}

LibraryListing LibraryIndex::list(std::string_view query) const {
  std::vector<const Entry*> passing;
  passing.reserve(_entries.size());
  if (query.empty()) {
    for (const Entry& entry : _entries) passing.push_back(&entry);
  } else if (query.find('\0') != std::string_view::npos) {
    // Values are kept apart by NULs, so only such a query could match across
    // two of them: it is checked value by value.
    for (const Entry& entry : _entries)
      if (matchesLibraryQuery(*entry.plant, query)) passing.push_back(&entry);
  } else {
    // One pass over all the text, led by the query's rarest byte (found with
    // memchr); after a match the rest of that entry is skipped.
    size_t anchor = 0;
    for (size_t i = 1; i < query.size(); ++i)
      if (_byteCounts[static_cast<unsigned char>(query[i])] < _byteCounts[static_cast<unsigned char>(query[anchor])])
        anchor = i;
    const char* begin = _text.data();
    const char* end = begin + _text.size();
    const char* at = begin;  // candidates start here or later
    while (static_cast<size_t>(end - at) >= query.size()) {
      const void* hit = std::memchr(at + anchor, query[anchor], static_cast<size_t>(end - at) - anchor);
      if (!hit) break;
      const char* candidate = static_cast<const char*>(hit) - anchor;
      if (static_cast<size_t>(end - candidate) < query.size()) break;
      if (std::memcmp(candidate, query.data(), query.size()) != 0) {
        at = candidate + 1;
        continue;
      }
      const size_t offset = static_cast<size_t>(candidate - begin);
      const size_t index =
          static_cast<size_t>(std::upper_bound(_starts.begin(), _starts.end(), offset) - _starts.begin()) - 1;
      passing.push_back(&_entries[index]);
      at = begin + _starts[index + 1];
    }
    // Then the entries whose vocabulary trait values hold the query.
    const VocabularyTexts& vocabulary = vocabularyTexts();
    std::vector<char> matching(vocabulary.lowered.size(), 0);
    bool any = false;
    for (size_t id = 0; id < matching.size(); ++id)
      if (vocabulary.lowered[id].find(query) != std::string::npos) {
        matching[id] = 1;
        any = true;
      }
    if (any) {
      std::vector<char> passed(_entries.size(), 0);
      for (const Entry* entry : passing) passed[size_t(entry - _entries.data())] = 1;
      for (size_t i = 0; i < _entries.size(); ++i) {
        if (passed[i]) continue;
        const Entry& entry = _entries[i];
        for (uint32_t k = entry.vocabularyBegin; k < entry.vocabularyEnd; ++k)
          if (matching[_vocabularyIds[k]]) {
            passing.push_back(&entry);
            break;
          }
      }
    }
  }
  std::sort(passing.begin(), passing.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });

  LibraryListing listing;
  listing.count = passing.size();
  int groupRank = -1, subgroupRank = -1;
  for (const Entry* entry : passing) {
    // Sorted by rank, so a new rank starts a new group or subgroup.
    const bool newGroup = listing.groups.empty() || entry->groupRank != groupRank;
    if (newGroup) {
      listing.groups.push_back({kGroups[entry->groupRank], 0, {}});
      groupRank = entry->groupRank;
    }
    LibraryGroup& group = listing.groups.back();
    if (newGroup || entry->subgroupRank != subgroupRank) {
      group.subgroups.push_back({placementOf(entry->groupRank, entry->subgroupRank).subgroup, {}});
      subgroupRank = entry->subgroupRank;
    }
    group.subgroups.back().entries.push_back(entry->plant);
    ++group.count;
  }
  return listing;
}

}  // namespace hvl
