#include "app/core/library_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  return entry.fields.find(key).value_or(std::string_view());
}

// The group and subgroup ranks of an entry, by the rules of LibrarySort::locate.
std::pair<int, int> rankOf(const Plant& entry) {
  if (const auto kind = entry.fields.find(EntryTypes::kKindKey)) {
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

// What a search compares a byte as: ASCII capitals as small letters.
inline unsigned char folded(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// Where a search may find its query: the byte at `anchor` and its neighbour
// at `anchor + step` (step -1 or 1; 0 for a one-byte query), folded.
struct Anchor {
  size_t at;
  int step;
  unsigned char byte, next;
};

inline bool sameFolded(unsigned char c, unsigned char wanted) {
  return ((wanted >= 'a' && wanted <= 'z') ? (c | 0x20) : c) == wanted;
}

// The first place p in [from, end) where text[p] and text[p + step] may hold
// the anchor's bytes, or npos. p + step stays inside the text.
size_t findAnchor(std::string_view text, size_t from, size_t end, const Anchor& anchor) {
  const char* data = text.data();
  size_t p = from;
#if defined(__SSE2__)
  auto foldOf = [](unsigned char c) { return _mm_set1_epi8((c >= 'a' && c <= 'z') ? 0x20 : 0); };
  const __m128i byte = _mm_set1_epi8(char(anchor.byte)), byteFold = foldOf(anchor.byte);
  const __m128i next = _mm_set1_epi8(char(anchor.next)), nextFold = foldOf(anchor.next);
  auto hits = [&](size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + anchor.step));
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, byteFold), byte),
                         _mm_cmpeq_epi8(_mm_or_si128(b, nextFold), next));
  };
  // The neighbour's block must fit as well: 16 bytes from p + step.
  const size_t room = text.size() - (anchor.step > 0 ? 1 : 0);
  const size_t stop = std::min(end, room >= 16 ? room - 15 : 0);
  for (; p + 48 < stop; p += 64) {
    const __m128i h0 = hits(p), h1 = hits(p + 16), h2 = hits(p + 32), h3 = hits(p + 48);
    if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3)))) continue;
    break;
  }
  for (; p < stop; p += 16)
    if (const int found = _mm_movemask_epi8(hits(p))) {
      const size_t hit = p + size_t(__builtin_ctz(unsigned(found)));
      return hit < end ? hit : std::string_view::npos;
    }
#endif
  for (; p < end; ++p)
    if (sameFolded(static_cast<unsigned char>(data[p]), anchor.byte) &&
        sameFolded(static_cast<unsigned char>(data[p + anchor.step]), anchor.next))
      return p;
  return std::string_view::npos;
}

// The query (lower-case ASCII) at `at` with the text's letters folded. Lower
// case maps ASCII to ASCII alone, whatever surrounds it, so a run of ASCII
// bytes that matches folded matches the lowered value too; matches that need
// a letter above ASCII are found among the lowered values.
bool matchesAt(std::string_view text, size_t at, std::string_view query) {
  for (size_t k = 0; k < query.size(); ++k)
    if (folded(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(query[k])) return false;
  return true;
}

bool holdsFolded(std::string_view text, std::string_view query, const Anchor& anchor) {
  if (text.size() < query.size()) return false;
  const size_t end = text.size() - query.size() + anchor.at + 1;  // past the last place of a match's anchor
  for (size_t at = anchor.at;;) {
    const size_t hit = findAnchor(text, at, end, anchor);
    if (hit == std::string_view::npos) return false;
    if (matchesAt(text, hit - anchor.at, query)) return true;
    at = hit + 1;
  }
}

// Appends the lower case of a value and the NUL that ends it.
void appendLowered(std::string& out, std::string_view value) {
  out += lowerText(value);
  out += '\0';
}

void countBytes(std::vector<size_t>& counts, std::string_view text) {
  for (size_t i = 0; i < text.size(); i += 8) ++counts[folded(static_cast<unsigned char>(text[i]))];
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

bool mirrorsName(const Plant& plant, const std::string& key, std::string_view value) {
  return (key == "2" && value == plant.latin) || (key == "4" && value == plant.common);
}

}  // namespace

LibraryIndex::Part LibraryIndex::indexPart(const Plant* begin, const Plant* end) {
  Part part;
  const VocabularyTexts& vocabulary = vocabularyTexts();
  part.entries.reserve(size_t(end - begin));
  part.latins.reserve(size_t(end - begin));
  for (const Plant* plant = begin; plant != end; ++plant) {
    const auto owner = uint32_t(plant - begin);
    auto lowered = [&](std::string_view value) {
      part.loweredStarts.push_back(part.lowered.size());
      part.loweredOwners.push_back(owner);
      appendLowered(part.lowered, value);
    };
    const auto [groupRank, subgroupRank] = rankOf(*plant);
    const bool asciiLatin = isAscii(plant->latin), asciiCommon = isAscii(plant->common);
    const bool searchLatin = asciiLatin && plant->fields.find("2") != std::string_view(plant->latin);
    const bool searchCommon = asciiCommon && plant->fields.find("4") != std::string_view(plant->common);
    part.latins.push_back(lowerText(plant->latin));
    if (!asciiLatin) lowered(plant->latin);
    if (!asciiCommon) lowered(plant->common);
    countBytes(part.byteCounts, plant->latin);
    countBytes(part.byteCounts, plant->common);
    countBytes(part.byteCounts, plant->fields.text());
    // Fields 2 and 4 mirror the names: the same text need not be held twice.
    for (const auto& [key, value] : plant->fields)
      if (!isAscii(value) && !mirrorsName(*plant, key, value)) lowered(value);
    const auto vocabularyBegin = uint32_t(part.vocabularyIds.size());
    for (const auto& [group, values] : plant->traits)
      for (const std::string& value : values) {
        const int id = vocabularyId(vocabulary, group, value);
        if (id >= 0)
          part.vocabularyIds.push_back(uint16_t(id));
        else
          lowered(value);
      }
    part.entries.push_back({plant, groupRank, subgroupRank, 0, searchLatin, searchCommon, vocabularyBegin,
                            uint32_t(part.vocabularyIds.size())});
  }
  return part;
}

LibraryIndex::LibraryIndex(const std::vector<Plant>& entries) {
  // Ranking every entry reads its texts; a few threads share a large list,
  // and their parts are joined in order.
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
  std::vector<std::string> latins;
  latins.reserve(entries.size());
  size_t size = 0, values = 0, ids = 0;
  for (const Part& part : parts) {
    size += part.lowered.size();
    values += part.loweredStarts.size();
    ids += part.vocabularyIds.size();
  }
  _lowered.reserve(size);
  _loweredStarts.reserve(values + 1);
  _loweredOwners.reserve(values);
  _vocabularyIds.reserve(ids);
  _entries.reserve(entries.size());
  for (Part& part : parts) {
    const size_t offset = _lowered.size();
    const auto entryOffset = uint32_t(_entries.size());
    _lowered += part.lowered;
    for (size_t start : part.loweredStarts) _loweredStarts.push_back(offset + start);
    for (uint32_t owner : part.loweredOwners) _loweredOwners.push_back(entryOffset + owner);
    const auto idOffset = uint32_t(_vocabularyIds.size());
    _vocabularyIds.insert(_vocabularyIds.end(), part.vocabularyIds.begin(), part.vocabularyIds.end());
    for (Entry entry : part.entries) {
      entry.vocabularyBegin += idOffset;
      entry.vocabularyEnd += idOffset;
      _entries.push_back(entry);
    }
    for (std::string& latin : part.latins) latins.push_back(std::move(latin));
    for (size_t b = 0; b < 256; ++b) _byteCounts[b] += part.byteCounts[b];
    part = Part();
  }
  _loweredStarts.push_back(_lowered.size());
  // The order does not depend on the query: ranking once here leaves each
  // query an integer sort of the entries that pass.
  std::vector<char> plainNames(_entries.size());
  for (size_t i = 0; i < _entries.size(); ++i) plainNames[i] = isAscii(latins[i]) && isAscii(_entries[i].plant->id);
  std::vector<size_t> sorted(_entries.size());
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    const Entry& x = _entries[a];
    const Entry& y = _entries[b];
    if (x.groupRank != y.groupRank) return x.groupRank < y.groupRank;
    if (x.subgroupRank != y.subgroupRank) return x.subgroupRank < y.subgroupRank;
    // ASCII byte order is code-unit order.
    const bool plain = plainNames[a] && plainNames[b];
    if (int c = plain ? latins[a].compare(latins[b]) : text::compareUtf16(latins[a], latins[b])) return c < 0;
    return plain ? x.plant->id < y.plant->id : text::compareUtf16(x.plant->id, y.plant->id) < 0;
  });
  for (size_t i = 0; i < sorted.size(); ++i) _entries[sorted[i]].order = i;
  // Reading the texts where they lie, in address order, lets the memory
  // system fetch ahead.
  _texts.reserve(_entries.size());
  for (size_t i = 0; i < _entries.size(); ++i) {
    const std::string_view text = _entries[i].plant->fields.text();
    if (text.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("Entry fields exceed 4 GiB.");
    _texts.push_back({text.data(), uint32_t(text.size()), uint32_t(i)});
  }
  std::sort(_texts.begin(), _texts.end(),
            [](const Text& a, const Text& b) { return std::less<const char*>()(a.data, b.data); });
}

void LibraryIndex::matchAscii(std::string_view query, size_t at, std::vector<char>& passed) const {
  // The anchor with a neighbour: two bytes rule out most places at once.
  const int step = query.size() == 1 ? 0 : at + 1 < query.size() ? 1 : -1;
  const Anchor anchor{at, step, static_cast<unsigned char>(query[at]), static_cast<unsigned char>(query[at + step])};
  auto scan = [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const Text& text = _texts[k];
      if (!passed[text.entry] && holdsFolded(std::string_view(text.data, text.size), query, anchor))
        passed[text.entry] = 1;
    }
  };
  for (size_t i = 0; i < _entries.size(); ++i) {
    const Entry& entry = _entries[i];
    if ((entry.searchLatin && holdsFolded(entry.plant->latin, query, anchor)) ||
        (entry.searchCommon && holdsFolded(entry.plant->common, query, anchor)))
      passed[i] = 1;
  }
  scan(0, _texts.size());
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
    std::vector<char> passed(_entries.size(), 0);
    // The lowered values, in one pass led by the query's rarest byte (found
    // with memchr); after a match the rest of that entry's values are skipped.
    size_t anchor = 0;
    for (size_t i = 1; i < query.size(); ++i)
      if (_byteCounts[static_cast<unsigned char>(query[i])] < _byteCounts[static_cast<unsigned char>(query[anchor])])
        anchor = i;
    const char* begin = _lowered.data();
    const char* end = begin + _lowered.size();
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
      size_t value = static_cast<size_t>(std::upper_bound(_loweredStarts.begin(), _loweredStarts.end(), offset) -
                                         _loweredStarts.begin()) -
                     1;
      const uint32_t owner = _loweredOwners[value];
      passed[owner] = 1;
      while (value + 1 < _loweredOwners.size() && _loweredOwners[value + 1] == owner) ++value;
      at = begin + _loweredStarts[value + 1];
    }
    // The entries' own texts, folded. Lower case never makes an ASCII
    // capital, and bytes above ASCII differ between a text and its lower
    // case, so a query holding either can match only the lowered values.
    const bool asciiQuery = std::all_of(query.begin(), query.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    if (asciiQuery) matchAscii(query, anchor, passed);
    // Then the entries whose vocabulary trait values hold the query.
    const VocabularyTexts& vocabulary = vocabularyTexts();
    std::vector<char> matching(vocabulary.lowered.size(), 0);
    bool any = false;
    for (size_t id = 0; id < matching.size(); ++id)
      if (vocabulary.lowered[id].find(query) != std::string::npos) {
        matching[id] = 1;
        any = true;
      }
    for (size_t i = 0; i < _entries.size(); ++i) {
      const Entry& entry = _entries[i];
      if (!passed[i] && any)
        for (uint32_t k = entry.vocabularyBegin; k < entry.vocabularyEnd; ++k)
          if (matching[_vocabularyIds[k]]) {
            passed[i] = 1;
            break;
          }
      if (passed[i]) passing.push_back(&entry);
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
