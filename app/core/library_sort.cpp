#include "app/core/library_sort.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/base/text.h"
#include "app/core/entry_types.h"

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

LibraryPlacement placement(int groupRank, const std::string& subgroup) {
  const auto& list = subgroupsOfRank(groupRank);
  LibraryPlacement result;
  result.groupRank = groupRank;
  result.group = kGroups[groupRank];
  if (list.empty()) return result;
  auto found = std::find(list.begin(), list.end(), subgroup);
  result.subgroupRank = static_cast<int>(found - list.begin());
  result.subgroup = found == list.end() ? std::string(LibrarySort::otherUnspecified) : subgroup;
  return result;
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

std::string LibrarySort::_norm(std::string_view input) {
  std::string lowered = lowerText(input);
  std::string out;
  out.reserve(lowered.size());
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
  return out;
}

bool LibrarySort::_has(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

LibraryPlacement LibrarySort::locate(const Plant& entry) {
  std::string kind = EntryTypes::kind(entry);
  if (kind != "Plant") return placement(other, kind == "Disease" ? "Diseases" : kind == "Insect" ? "Insects" : "Weeds");

  std::string habitText = entry.field(5);
  appendValues(habitText, entry.traits, "Growth habit");
  std::string foliageText = entry.field(6);
  appendValues(foliageText, entry.traits, "Foliage habit");
  const std::string habit = _norm(habitText);
  const std::string foliage = _norm(foliageText);
  const std::string otherText = _norm(entry.field(8) + " " + entry.field(9));

  int group;
  // The order of these tests decides overlaps (a habit with "rush" in it is a
  // grass before it can be a shrub); the group order only orders the list.
  if (_has(habit, {"ground cover", "groundcover"}))
    group = groundCovers;
  else if (_has(habit, {"palm", "cycad"}))
    group = palms;
  else if (_has(habit, {"interior", "indoor", "houseplant", "house plant"}))
    group = interior;
  else if (_has(habit, {"grass", "sedge", "rush"}))
    group = grasses;
  else if (_has(habit, {"vine", "climber", "climbing"}))
    group = vines;
  else if (_has(habit, {"tree"}))
    group = trees;
  else if (_has(habit, {"shrub", "bush"}))
    group = shrubs;
  else if (_has(habit, {"perennial"}))
    group = perennials;
  else if (_has(habit, {"annual"}))
    group = annuals;
  else
    group = uncategorized;

  std::string subgroup;
  if (group == trees || group == shrubs || group == groundCovers) {
    if (_has(foliage, {"semi evergreen", "semievergreen"}))
      subgroup = "Semi Evergreen";
    else if (_has(foliage, {"deciduous"}))
      subgroup = "Deciduous";
    else if (_has(foliage, {"evergreen"}))
      subgroup = "Evergreen";
  } else if (group == perennials) {
    const std::string both = habit + " " + otherText;
    if (_has(both, {"herbaceous"}))
      subgroup = "Herbaceous";
    else if (_has(both, {"hardy"}))
      subgroup = "Hardy";
  } else if (group == annuals) {
    const std::string both = habit + " " + otherText;
    if (_has(both, {"cool season", "cool weather", "winter annual"}))
      subgroup = "Cool Season";
    else if (_has(both, {"warm season", "warm weather", "summer annual"}))
      subgroup = "Warm Season";
  }
  return placement(group, subgroup);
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

LibraryIndex::LibraryIndex(const std::vector<Plant>& entries) {
  _entries.reserve(entries.size());
  _starts.reserve(entries.size() + 1);
  for (const Plant& plant : entries) {
    Entry entry{&plant, LibrarySort::locate(plant), 0, lowerText(plant.latin)};
    _starts.push_back(_text.size());
    auto add = [this](std::string_view lowered) {
      _text += lowered;
      _text += '\0';
    };
    add(entry.latinLower);
    add(lowerText(plant.common));
    for (const auto& [key, value] : plant.fields) add(lowerText(value));
    for (const auto& [group, values] : plant.traits)
      for (const std::string& value : values) add(lowerText(value));
    _entries.push_back(std::move(entry));
  }
  _starts.push_back(_text.size());
  for (unsigned char c : _text) ++_byteCounts[c];
  // The order does not depend on the query: ranking once here leaves each
  // query an integer sort of the entries that pass.
  std::vector<Entry*> sorted;
  sorted.reserve(_entries.size());
  for (Entry& entry : _entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
    return compareKeys(a->placement, a->latinLower, a->plant->id, b->placement, b->latinLower, b->plant->id) < 0;
  });
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i]->order = i;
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
  }
  std::sort(passing.begin(), passing.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });

  LibraryListing listing;
  listing.count = passing.size();
  int groupRank = -1, subgroupRank = -1;
  for (const Entry* entry : passing) {
    const LibraryPlacement& at = entry->placement;
    // Sorted by rank, so a new rank starts a new group or subgroup.
    const bool newGroup = listing.groups.empty() || at.groupRank != groupRank;
    if (newGroup) {
      listing.groups.push_back({at.group, 0, {}});
      groupRank = at.groupRank;
    }
    LibraryGroup& group = listing.groups.back();
    if (newGroup || at.subgroupRank != subgroupRank) {
      group.subgroups.push_back({at.subgroup, {}});
      subgroupRank = at.subgroupRank;
    }
    group.subgroups.back().entries.push_back(entry->plant);
    ++group.count;
  }
  return listing;
}

}  // namespace hvl
